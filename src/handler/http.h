// Requests and responses as the page handlers see them.
//
// The server parses each request, wraps its connection in a ResponseWriter
// and runs the handler chain on the connection's own thread; tests build a
// Request from texts and record the answer with a ResponseRecorder. Neither
// type may be shared between threads: one request, one thread.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handler/url.h"
#include "util/context.h"
#include "util/error.h"

namespace framestash::handler {

namespace http = boost::beast::http;

// The largest form body ParseForm reads unless told otherwise.
inline constexpr std::size_t kDefaultFormLimit = 10 << 20;

// Where a request's body comes from: the connection in the server, a text in
// tests. ReadAll is called at most once per request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body; fails with "http: request body too large" beyond `limit`
  // bytes, or with the connection's error.
  virtual util::Result<std::string> ReadAll(std::size_t limit) = 0;
};

class Request {
 public:
  // `target` is the raw request target ("/library?sort=name"); `header` must
  // outlive the request; `body` may be null for a request without one.
  Request(std::string_view method, std::string_view target, const http::fields& header, util::Context ctx,
          BodySource* body);

  std::string_view Method() const { return method_; }
  // The target exactly as sent.
  std::string_view Target() const { return target_; }
  // The target's path, still percent-escaped: routing and the sign-in check
  // both look at this one string.
  std::string_view Path() const { return path_; }
  std::string_view RawQuery() const { return raw_query_; }

  // The first value of a header field, or "" when absent.
  std::string_view Header(std::string_view name) const;
  const http::fields& Headers() const { return header_; }

  // The value of the first cookie called `name`; nullopt when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Done when the client goes away or the server gives up on the request.
  const util::Context& Context() const { return ctx_; }

  // Route parameters, set by the router: "id" for a {id} segment and "*" for
  // the rest of the path, both still percent-escaped.
  void SetParam(std::string_view name, std::string_view value) { params_[std::string(name)] = std::string(value); }
  std::string_view Param(std::string_view name) const;

  // The decoded query; malformed pairs are left out.
  const Values& Query() const;

  // The raw body, at most `limit` bytes.
  util::Result<std::string> ReadBody(std::size_t limit);

  // Reads a form posted as application/x-www-form-urlencoded (any other body
  // type gives an empty form) and the query. Fails when the body is too large
  // or malformed. Idempotent.
  util::Status ParseForm(std::size_t limit = kDefaultFormLimit);
  // The first value of `key` in the posted form, else in the query; "" when
  // neither has it. Precondition: ParseForm succeeded.
  std::string_view FormValue(std::string_view key) const;
  const Values& PostForm() const { return post_form_; }

 private:
  std::string method_;
  std::string target_;
  std::string_view path_;       // into target_
  std::string_view raw_query_;  // into target_
  const http::fields& header_;
  util::Context ctx_;
  BodySource* body_;
  bool body_read_ = false;
  std::map<std::string, std::string, std::less<>> params_;
  mutable std::optional<Values> query_;
  std::optional<util::Status> form_status_;
  Values post_form_;
};

// The answer to one request. The status line and headers go out on the first
// Write, SendFile or the end of the handler, whichever comes first; header
// changes after that have no effect.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual http::fields& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; implies status 200 when none was set.
  virtual util::Status Write(std::string_view data) = 0;
  // Streams `length` bytes of the open file `fd` from `offset` without
  // reading them into memory. The caller sets Content-Length first.
  virtual util::Status SendFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // The status written so far; 0 when nothing was written.
  virtual int Status() const = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// Thrown by a handler to drop the connection without an answer; the recoverer
// passes it on untouched. The only exception a handler may throw on purpose.
struct AbortResponse {};

enum class SameSite { kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  // Absent: a session cookie. Zero or negative: delete now (Max-Age=0).
  std::optional<std::int64_t> max_age;
  bool http_only = true;
  bool secure = false;
  SameSite same_site = SameSite::kLax;
};

// Adds a Set-Cookie line. Bytes a cookie value cannot hold are dropped, and a
// value with a space or a comma is quoted; a name that is not a token gives
// no cookie at all.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

// The plain-text answer: Content-Type text/plain, the text and a line feed.
void PlainError(ResponseWriter& w, std::string_view text, int status);

// A redirect with `status` (303 See Other unless told otherwise).
void Redirect(ResponseWriter& w, std::string_view location, int status = 303);

// Records an answer in memory, for tests and for rendering into a buffer.
class ResponseRecorder : public ResponseWriter {
 public:
  http::fields& Header() override { return header_; }
  void WriteHeader(int status) override;
  util::Status Write(std::string_view data) override;
  util::Status SendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  int Status() const override { return status_; }

  const std::string& Body() const { return body_; }
  const http::fields& Headers() const { return header_; }
  // Every Set-Cookie line, in order.
  std::vector<std::string> SetCookies() const;

 private:
  http::fields header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace framestash::handler
