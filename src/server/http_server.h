// HttpServer: the listener and its connections.
//
// Each connection is served on a thread of its own, so an idle keep-alive
// connection, a slow client reading a long media stream or a handler that
// waits minutes for an outside program never holds up anyone else. The
// request line and headers must arrive within the read-header timeout of the
// connection's first byte; an idle keep-alive connection is closed after the
// idle timeout; bodies and responses have no time limit. The parser refuses
// headers beyond the header limit with 431.
//
// Responses are buffered until the handler returns (and then sent with their
// length in one write) unless the handler streams a file, which goes out with
// sendfile(2). A request's context is cancelled when its client hangs up.
//
// Serve stops gracefully when its context is done: the listener closes, idle
// connections close, and requests in progress get up to the shutdown timeout
// to finish. Past that, their contexts are cancelled and their sockets shut,
// and Serve returns the deadline error once their threads have ended.
//
// Thread safety: Listen, Serve and the destructor from one thread; Port from
// any. The root handler runs on many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "handler/http.h"
#include "util/context.h"
#include "util/error.h"

namespace framestash::server {

struct HttpServerOptions {
  std::string host;  // an address to bind; empty for every interface
  int port = 8080;   // 0 picks a free port (tests)
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(20);
  std::size_t header_limit = 1 << 20;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, handler::HandlerFunc root);
  // Waits for every connection thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens: "listen tcp :8080: Address already in use".
  util::Status Listen();
  // The bound port, once Listen succeeded.
  int Port() const;

  // Serves until `ctx` is done (then shuts down gracefully) or accepting
  // fails. Precondition: Listen succeeded. Returns nothing after a clean
  // shutdown, the deadline error when requests outlived the shutdown
  // timeout, or the listener's failure.
  util::Status Serve(const util::Context& ctx);

  struct State;  // internal

 private:
  std::unique_ptr<State> state_;
};

}  // namespace framestash::server
