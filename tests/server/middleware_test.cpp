// The request log, the recoverer and the security headers.
#include "server/middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.h"

namespace framestash::server {
namespace {

using handler::http::field;

handler::ResponseRecorder run(const handler::HandlerFunc& chain, const std::string& target,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  handler::http::fields fields;
  for (auto& [k, v] : headers) fields.insert(k, v);
  handler::Request r("GET", target, fields, util::Context::Background(), nullptr);
  handler::ResponseRecorder w;
  chain(w, r);
  return w;
}

TEST(RequestLoggerTest, LogsStatusBytesAndTheDecodedPath) {
  testing::LogCapture logs;
  auto chain = RequestLogger([](handler::ResponseWriter& w, handler::Request&) {
    w.WriteHeader(201);
    (void)w.Write("hello");
    (void)w.Write(" world");
  });
  run(chain, "/library/item/a%20b?sort=name");
  auto silent = RequestLogger([](handler::ResponseWriter&, handler::Request&) {});
  run(silent, "/quiet");

  auto records = logs.WithMessage("request");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["path"], "/library/item/a b");
  EXPECT_EQ(records[0]["status"], 201);
  EXPECT_EQ(records[0]["bytes"], 11);
  EXPECT_TRUE(records[0]["duration_ms"].is_number_integer());
  EXPECT_EQ(records[0]["level"], "INFO");
  // A handler that writes nothing is logged with status 0 and no bytes.
  EXPECT_EQ(records[1]["status"], 0);
  EXPECT_EQ(records[1]["bytes"], 0);
}

TEST(RecovererTest, AnswersFiveHundredAndKeepsGoing) {
  testing::LogCapture logs;
  auto throwing = [](handler::ResponseWriter&, handler::Request&) { throw std::runtime_error("index out of range"); };
  auto chain = RequestLogger(Recoverer(throwing));
  handler::ResponseRecorder w = run(chain, "/boom");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "");
  auto records = logs.WithMessage("request");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], 500);

  // An upgrade request gets no status from the recoverer.
  handler::ResponseRecorder upgrade = run(Recoverer(throwing), "/ws", {{"Connection", "Upgrade"}});
  EXPECT_EQ(upgrade.Status(), 0);

  // An aborted response passes through untouched.
  auto aborting = [](handler::ResponseWriter&, handler::Request&) { throw handler::AbortResponse{}; };
  EXPECT_THROW(run(Recoverer(aborting), "/abort"), handler::AbortResponse);
}

TEST(SecurityHeadersTest, EveryAnswerCarriesThemAndHttpsAddsHSTS) {
  auto redirect = [](handler::ResponseWriter& w, handler::Request&) { handler::Redirect(w, "/login"); };
  for (Transport t : {Transport::kPlain, Transport::kHTTPS}) {
    handler::ResponseRecorder w = run(SecurityHeaders(redirect, t), "/");
    const auto& h = w.Headers();
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(h["X-Frame-Options"], "DENY");
    EXPECT_EQ(h["X-XSS-Protection"], "1; mode=block");
    EXPECT_EQ(h["Referrer-Policy"], "strict-origin-when-cross-origin");
    EXPECT_EQ(h["Content-Security-Policy"],
              "default-src 'self'; script-src 'none'; style-src 'self' 'unsafe-inline'; media-src 'self' blob:;");
    if (t == Transport::kHTTPS) {
      EXPECT_EQ(h["Strict-Transport-Security"], "max-age=31536000; includeSubDomains");
    } else {
      EXPECT_EQ(h.find("Strict-Transport-Security"), h.end());
    }
  }
}

}  // namespace
}  // namespace framestash::server
