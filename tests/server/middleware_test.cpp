// The request log, the recoverer and the security headers.
#include "server/middleware.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"
#include "util/fd.h"
#include "util/log.h"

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

// The stack report shares standard error with the log records that other
// threads write meanwhile; every line of both must come out whole, and a
// report's lines together.
TEST(RecovererTest, TheStackReportStaysWholeBesideConcurrentRecords) {
  constexpr int kPanics = 100;
  // Standard error goes to a memory file for the test: such a file does not
  // serialise its position between writers, so unguarded writes overlap.
  util::UniqueFd capture(::memfd_create("stderr", MFD_CLOEXEC));
  util::UniqueFd saved(::dup(2));
  ASSERT_TRUE(capture.valid() && saved.valid());
  ASSERT_EQ(::dup2(capture.get(), 2), 2);
  int records_written = 0;
  {
    const log::Logger logger(log::level::kInfo, log::Format::kJSON, 2);
    std::atomic<bool> done = false;
    std::jthread logging([&] {
      // Logs until the panics are over, so the two overlap however the
      // threads are scheduled.
      for (; !done || records_written == 0; ++records_written) {
        logger.Log(log::level::kInfo, "record", {{"i", records_written}, {"payload", std::string(200, 'r')}});
      }
    });
    auto chain = Recoverer([](handler::ResponseWriter&, handler::Request&) { throw std::runtime_error("boom"); });
    for (int i = 0; i < kPanics; ++i) EXPECT_EQ(run(chain, "/boom").Status(), 500);
    done = true;
  }
  ASSERT_EQ(::dup2(saved.get(), 2), 2);

  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::pread(capture.get(), buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  // backtrace_symbols: "binary(symbol+0x1f) [0x5581e0a4c3f2]".
  const std::regex frame(R"(.*\[0x[0-9a-f]+\])");
  int panics = 0, records = 0, line_no = 0;
  bool in_report = false;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    ++line_no;
    if (line == "panic: boom") {
      ++panics;
      in_report = true;
    } else if (auto record = nlohmann::json::parse(line, nullptr, false); !record.is_discarded()) {
      EXPECT_EQ(record.value("msg", ""), "record") << "line " << line_no;
      ++records;
      in_report = false;
    } else {
      ASSERT_TRUE(in_report && std::regex_match(line, frame))
          << "line " << line_no << " is neither a record nor a frame of a report: " << line;
    }
  }
  EXPECT_EQ(start, text.size()) << "text after the last line";
  EXPECT_EQ(panics, kPanics);
  EXPECT_EQ(records, records_written);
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
