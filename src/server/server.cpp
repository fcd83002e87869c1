#include "server/server.h"

#include "server/middleware.h"
#include "util/log.h"

namespace framestash::server {
namespace {

HttpServerOptions optionsFor(const config::Config& cfg) {
  HttpServerOptions options;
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
  chain_ = RequestLogger(Recoverer(SecurityHeaders(handler_.RequireAuth(std::move(router)),
                                                   cfg_.IsHTTPS() ? Transport::kHTTPS : Transport::kPlain)));
  setupRoutes();
}

void Server::setupRoutes() {
  handler::Handler& h = handler_;
  auto op = [&h](void (handler::Handler::*fn)(handler::ResponseWriter&, handler::Request&)) {
    return [&h, fn](handler::ResponseWriter& w, handler::Request& r) { (h.*fn)(w, r); };
  };
  auto placeholder = [&h](std::string tab, std::string title) {
    return [&h, tab, title](handler::ResponseWriter& w, handler::Request& r) { h.Placeholder(w, r, tab, title); };
  };

  router_.Handle("*", "/static/*", ServeStatic);
  router_.Handle("GET", "/healthz", op(&handler::Handler::Health));
  router_.Handle("GET", "/login", op(&handler::Handler::LoginForm));
  router_.Handle("POST", "/login", op(&handler::Handler::Login));
  router_.Handle("POST", "/logout", op(&handler::Handler::Logout));
  router_.Handle("GET", "/", op(&handler::Handler::Home));
  router_.Handle("POST", "/theme", op(&handler::Handler::Theme));

  // The pages below are framed but not built yet.
  router_.Handle("GET", "/library", placeholder("library", "Library"));
  router_.Handle("GET", "/queue", placeholder("queue", "Queue"));
  router_.Handle("GET", "/download", placeholder("download", "Download"));
  // Subscriptions.
  router_.Handle("GET", "/subscriptions", op(&handler::Handler::Subscriptions));
  router_.Handle("POST", "/subscriptions", op(&handler::Handler::CreateSubscription));
  router_.Handle("POST", "/subscriptions/{id}", op(&handler::Handler::UpdateSubscription));
  router_.Handle("POST", "/subscriptions/{id}/toggle", op(&handler::Handler::ToggleSubscription));
  router_.Handle("POST", "/subscriptions/{id}/run", op(&handler::Handler::RunSubscription));
  router_.Handle("POST", "/subscriptions/{id}/delete", op(&handler::Handler::DeleteSubscription));
  router_.Handle("GET", "/settings", placeholder("settings", "Settings"));
}

util::Status Server::Start(const util::Context& ctx) {
  const std::string addr = options_.host + ":" + std::to_string(options_.port);
  log::Info("starting server", {{"addr", addr}, {"base_url", cfg_.BaseURL}, {"https", cfg_.IsHTTPS()}});
  HttpServer http(options_, chain_);
  if (util::Status s = http.Listen(); !s.ok()) return s;
  return http.Serve(ctx);
}

}  // namespace framestash::server
