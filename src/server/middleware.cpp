/*
 * Wraps a HandlerFunc in one of three layers. The first is a request logger that watches the
 * response through a pass-through writer. The second is a recoverer that turns an escaping
 * exception into a stack report and a 500. The third sets fixed security headers before the inner
 * handler runs. Each factory moves `next` into the lambda it returns, and all per-request state
 * (the recording writer, the start time) lives on that call's stack, so concurrent requests share
 * nothing here.
 */
#include "server/middleware.h"

#include <execinfo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "handler/url.h"
#include "util/log.h"

namespace framestash::server {
namespace {

// Passes everything through and keeps what the request log reports.
class RecordingWriter final : public handler::ResponseWriter {
 public:
  // Holds the caller's writer by reference and forwards every call to it, so it must not outlive
  // the request it wraps.
  explicit RecordingWriter(handler::ResponseWriter& inner) : inner_(inner) {}

  handler::http::fields& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status is kept: a later WriteHeader still reaches the inner writer, but the
    // log reports the first one.
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  util::Status Write(std::string_view data) override {
    // A body written with no status first counts as 200, e.g. a lone Write("ok") logs status 200
    // and bytes 2.
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
    return inner_.Write(data);
  }
  util::Status SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (status_ == 0) status_ = 200;
    util::Status s = inner_.SendFile(fd, offset, length);
    // Bytes are added only when the send succeeds, and then as the full requested length.
    if (s.ok()) bytes_ += length;
    return s;
  }
  int Status() const override { return status_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  handler::ResponseWriter& inner_;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
};

// The failure and the stack that caught it, on standard error. Written in
// one piece through the log's lock: records from other threads share the
// stream, and a report taken line by line could land between their pieces
// (or they between its lines).
void writeStack(std::string_view what) {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::string report = "panic: " + std::string(what) + "\n";
  // backtrace_symbols returns one malloc'd block holding every name, so a single free releases it
  // all; it can return null.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  for (int i = 0; i < count; ++i) {
    if (symbols) {
      report += symbols.get()[i];
    } else {  // out of memory for the names: the addresses still help
      char address[32];
      std::snprintf(address, sizeof address, "[%p]", frames[i]);
      report += address;
    }
    report += '\n';
  }
  log::WriteWhole(2, report);
}

}  // namespace

handler::HandlerFunc RequestLogger(handler::HandlerFunc next) {
  return [next = std::move(next)](handler::ResponseWriter& w, handler::Request& r) {
    RecordingWriter recorder(w);
    const auto start = std::chrono::steady_clock::now();
    // Logged even when an inner handler aborts the response.
    struct LogOnExit {
      RecordingWriter& recorder;
      handler::Request& r;
      std::chrono::steady_clock::time_point start;
      // Runs when the lambda returns or when an exception unwinds through it, so a failing request
      // is logged with the status seen so far (0 if none).
      ~LogOnExit() {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        auto decoded = handler::PathUnescape(r.Path());
        log::Info("request",
                  {{"method", r.Method()},
                   {"path", decoded.ok() ? *decoded : std::string(r.Path())},
                   {"status", recorder.Status()},
                   {"bytes", static_cast<std::int64_t>(recorder.bytes())},
                   {"duration_ms", static_cast<std::int64_t>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())}});
      }
    } log_on_exit{recorder, r, start};
    next(recorder, r);
  };
}

handler::HandlerFunc Recoverer(handler::HandlerFunc next) {
  return [next = std::move(next)](handler::ResponseWriter& w, handler::Request& r) {
    try {
      next(w, r);
      return;
    } catch (const handler::AbortResponse&) {
      throw;
    } catch (const std::exception& e) {
      writeStack(e.what());
    } catch (...) {
      writeStack("unknown exception");
    }
    // The comparison is exact: "upgrade" or "keep-alive, Upgrade" still gets the 500.
    if (r.Header("Connection") != "Upgrade") w.WriteHeader(500);
  };
}

handler::HandlerFunc SecurityHeaders(handler::HandlerFunc next, Transport transport) {
  return [next = std::move(next), transport](handler::ResponseWriter& w, handler::Request& r) {
    // Set before `next`, so a handler that sets the same field later replaces the value.
    auto& h = w.Header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("X-XSS-Protection", "1; mode=block");
    h.set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.set("Content-Security-Policy",
          "default-src 'self'; script-src 'none'; style-src 'self' 'unsafe-inline'; media-src 'self' blob:;");
    // 31536000 seconds is 365 days.
    if (transport == Transport::kHTTPS) h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    next(w, r);
  };
}

}  // namespace framestash::server
