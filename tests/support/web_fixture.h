// The web interface on real services, without a socket: requests go through
// the server's whole chain (middleware and routes) into a recorder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "handler/handler.h"
#include "server/server.h"
#include "support/fixed_body.h"
#include "support/pipeline.h"

namespace framestash::testing {

// htpasswd -bnBC 4 "" pw
inline const std::string kTestHash = "$2y$04$0uNICdrzBhQniYP9bQxWr.5Bme7ectKgf2VaTU3/CL.3FfwR07fc.";

class WebFixture {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit WebFixture(handler::HandlerOptions options = {}, std::string base_url = "") {
    pipeline_.cfg().Username = "admin";
    pipeline_.cfg().PasswordHash = kTestHash;
    pipeline_.cfg().BaseURL = std::move(base_url);
    if (!options.now) options.now = [this] { return now_.load(); };
    Build(std::move(options));
  }

  // Builds a fresh handler and server on the same database, as a restart
  // would.
  void Build(handler::HandlerOptions options = {}) {
    if (!options.now) options.now = [this] { return now_.load(); };
    server_.reset();
    handler_.reset();
    auto made = handler::Handler::New(pipeline_.cfg(), Services(), std::move(options));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    handler_ = std::move(made).value();
    server_ = std::make_unique<server::Server>(pipeline_.cfg(), *handler_);
  }

  // Destroys the server and the handler, as shutdown does; Build makes new
  // ones.
  void Stop() {
    server_.reset();
    handler_.reset();
  }

  handler::Services Services() {
    return {.presets = &pipeline_.presets,
            .downloads = &pipeline_.downloads,
            .library = &pipeline_.library_svc,
            .settings = &pipeline_.settings,
            .subscriptions = &pipeline_.subscriptions,
            .pool = pool_,
            .tools = tools_};
  }

  // Hands the jobs that pages create to `pool` (by default there is none and
  // they stay queued), rebuilding the handler with default options.
  void UsePool(worker::Pool* pool) {
    pool_ = pool;
    Build();
  }

  // The tool manager handed to the next Build; none by default.
  void SetTools(tools::Manager* tools) { tools_ = tools; }

  handler::ResponseRecorder Do(const std::string& method, const std::string& target, Headers headers = {},
                               std::string body = "") {
    handler::http::fields fields;
    for (auto& [k, v] : headers) fields.insert(k, v);
    FixedBody source(std::move(body));
    handler::Request r(method, target, fields, util::Context::Background(), &source);
    handler::ResponseRecorder w;
    server_->Serve(w, r);
    return w;
  }

  handler::ResponseRecorder PostForm(const std::string& target, const std::string& form, Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Do("POST", target, std::move(headers), form);
  }

  // Signs in and returns the "session=..." cookie pair.
  std::string SignIn() {
    handler::ResponseRecorder w = PostForm("/login", "username=admin&password=pw");
    EXPECT_EQ(w.Status(), 303);
    for (const std::string& line : w.SetCookies()) {
      if (line.starts_with("session=")) return line.substr(0, line.find(';'));
    }
    ADD_FAILURE() << "no session cookie";
    return "";
  }

  Pipeline& pipeline() { return pipeline_; }
  handler::Handler& handler() { return *handler_; }
  config::Config& cfg() { return pipeline_.cfg(); }
  void SetNow(std::int64_t t) { now_ = t; }
  std::int64_t Now() const { return now_; }

 private:
  std::atomic<std::int64_t> now_{1'800'000'000};
  Pipeline pipeline_;
  worker::Pool* pool_ = nullptr;
  tools::Manager* tools_ = nullptr;
  std::unique_ptr<handler::Handler> handler_;
  std::unique_ptr<server::Server> server_;
};

}  // namespace framestash::testing
