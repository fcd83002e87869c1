/*
 * Builds the web interface's request chain and route table and runs the listener. The constructor
 * wraps the middleware around a lambda that calls router_ when invoked, then registers the routes
 * on that same router_. Route handlers are thin adapters that call a member function on the
 * borrowed handler::Handler, which, like the config, is held by reference and must outlive the
 * server. Start creates an HttpServer from the stored options and chain, listens, then serves
 * until the context ends.
 */
#include "server/server.h"

#include "server/middleware.h"
#include "util/log.h"

namespace framestash::server {
namespace {

HttpServerOptions optionsFor(const config::Config& cfg) {
  HttpServerOptions options;
  // Only the port comes from the configuration; the host and every other option keep
  // HttpServerOptions' defaults.
  options.port = cfg.Port;
  return options;
}

}  // namespace

Server::Server(const config::Config& cfg, handler::Handler& handler) : Server(cfg, handler, optionsFor(cfg)) {}

Server::Server(const config::Config& cfg, handler::Handler& handler, HttpServerOptions options)
    : cfg_(cfg), handler_(handler), options_(std::move(options)) {
  // Middleware first, then the routes: the chain is fixed before any route
  // can be reached.
  handler::HandlerFunc router = [this](handler::ResponseWriter& w, handler::Request& r) { router_.Serve(w, r); };
  // Outermost first: the logger sees every answer, including a 500 written by the recoverer, and
  // the security headers are set before the sign-in check runs.
  chain_ = RequestLogger(Recoverer(SecurityHeaders(handler_.RequireAuth(std::move(router)),
                                                   cfg_.IsHTTPS() ? Transport::kHTTPS : Transport::kPlain)));
  setupRoutes();
}

void Server::setupRoutes() {
  handler::Handler& h = handler_;
  // Turns a Handler member-function pointer into a HandlerFunc that calls it on the server's
  // handler.
  auto op = [&h](void (handler::Handler::*fn)(handler::ResponseWriter&, handler::Request&)) {
    return [&h, fn](handler::ResponseWriter& w, handler::Request& r) { (h.*fn)(w, r); };
  };

  // Registered for every method; the "*" value names the file below /static/.
  router_.Handle("*", "/static/*", ServeStatic);
  router_.Handle("GET", "/healthz", op(&handler::Handler::Health));
  router_.Handle("GET", "/login", op(&handler::Handler::LoginForm));
  router_.Handle("POST", "/login", op(&handler::Handler::Login));
  router_.Handle("POST", "/logout", op(&handler::Handler::Logout));
  router_.Handle("GET", "/", op(&handler::Handler::Home));
  router_.Handle("POST", "/theme", op(&handler::Handler::Theme));

  // Library pages and media.
  router_.Handle("GET", "/library", op(&handler::Handler::Library));
  // A trailing "*" lets the item value contain slashes; GET and POST reach the same member
  // function.
  router_.Handle("GET", "/library/item/*", op(&handler::Handler::LibraryItem));
  router_.Handle("POST", "/library/item/*", op(&handler::Handler::LibraryItem));
  router_.Handle("GET", "/library/comments/*", op(&handler::Handler::LibraryComments));
  router_.Handle("GET", "/media/item/*", op(&handler::Handler::ServeMediaItem));

  // Queue and download pages.
  router_.Handle("GET", "/queue", op(&handler::Handler::Downloads));
  // GET /queue/clear finds no GET on the fixed "clear" route, so matching falls back here with id
  // "clear"; POST /queue/clear takes the fixed route.
  router_.Handle("GET", "/queue/{id}", op(&handler::Handler::DownloadDetail));
  router_.Handle("POST", "/queue/{id}/delete", op(&handler::Handler::DeleteDownload));
  router_.Handle("POST", "/queue/{id}/retry", op(&handler::Handler::RetryDownload));
  router_.Handle("POST", "/queue/{id}/cancel", op(&handler::Handler::CancelDownload));
  router_.Handle("POST", "/queue/clear", op(&handler::Handler::ClearDownloads));
  router_.Handle("GET", "/download", op(&handler::Handler::DownloadForm));
  router_.Handle("POST", "/download", op(&handler::Handler::CreateDownload));

  // Subscriptions.
  router_.Handle("GET", "/subscriptions", op(&handler::Handler::Subscriptions));
  router_.Handle("POST", "/subscriptions", op(&handler::Handler::CreateSubscription));
  // POST /subscriptions creates, while POST /subscriptions/7 ends at the parameter node and
  // updates.
  router_.Handle("POST", "/subscriptions/{id}", op(&handler::Handler::UpdateSubscription));
  router_.Handle("POST", "/subscriptions/{id}/toggle", op(&handler::Handler::ToggleSubscription));
  router_.Handle("POST", "/subscriptions/{id}/run", op(&handler::Handler::RunSubscription));
  router_.Handle("POST", "/subscriptions/{id}/delete", op(&handler::Handler::DeleteSubscription));

  // Settings: presets, global settings and the managed tools.
  router_.Handle("GET", "/settings", op(&handler::Handler::Settings));
  router_.Handle("POST", "/settings", op(&handler::Handler::UpdateSettings));
  router_.Handle("POST", "/settings/presets", op(&handler::Handler::CreatePreset));
  router_.Handle("POST", "/settings/presets/{id}", op(&handler::Handler::UpdatePreset));
  router_.Handle("POST", "/settings/presets/{id}/delete", op(&handler::Handler::DeletePreset));
  router_.Handle("POST", "/settings/tools", op(&handler::Handler::UpdateToolSettings));
  router_.Handle("POST", "/settings/tools/update", op(&handler::Handler::UpdateTools));
}

util::Status Server::Start(const util::Context& ctx) {
  // Host and port joined by ":"; an empty host gives ":8080" for port 8080.
  const std::string addr = options_.host + ":" + std::to_string(options_.port);
  log::Info("starting server", {{"addr", addr}, {"base_url", cfg_.BaseURL}, {"https", cfg_.IsHTTPS()}});
  // The HttpServer exists only for this call; a failed Listen returns before any request is
  // served.
  HttpServer http(options_, chain_);
  if (util::Status s = http.Listen(); !s.ok()) return s;
  return http.Serve(ctx);
}

}  // namespace framestash::server
