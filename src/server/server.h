// Server: the web interface's one listener, its middleware and its routes.
//
// Every request passes, outermost first, the request log, the recoverer,
// the security headers and the sign-in check, whatever its path, and then
// the router, which sees the raw request path.
//
// Thread safety: Start from one thread; the chain runs on every connection's
// thread at once.
#pragma once

#include "config/config.h"
#include "handler/handler.h"
#include "handler/http.h"
#include "server/http_server.h"
#include "server/router.h"
#include "util/context.h"
#include "util/error.h"

namespace framestash::server {

class Server {
 public:
  // Builds the middleware and the routes. `options` default to the
  // configuration's port on every interface.
  Server(const config::Config& cfg, handler::Handler& handler);
  Server(const config::Config& cfg, handler::Handler& handler, HttpServerOptions options);

  // Serves until `ctx` is done, then shuts down gracefully (20 s); returns
  // the listener's failure, the deadline error, or nothing.
  util::Status Start(const util::Context& ctx);

  // The whole chain, middleware and router, for tests that need no socket.
  void Serve(handler::ResponseWriter& w, handler::Request& r) const { chain_(w, r); }

 private:
  void setupRoutes();

  const config::Config& cfg_;
  handler::Handler& handler_;
  HttpServerOptions options_;
  Router router_;
  handler::HandlerFunc chain_;
};

// Serves the files built into the program under /static/: the "*" route
// value, percent-decoded once, names the file exactly.
void ServeStatic(handler::ResponseWriter& w, handler::Request& r);

}  // namespace framestash::server
