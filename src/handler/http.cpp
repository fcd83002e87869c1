/*
 * Implements the request accessors, cookie reading and writing, the plain-text error and redirect
 * answers, and the in-memory recorder. A Request keeps its own copy of the target, and its path
 * and raw query are views into that copy. The query is parsed on first use and cached. ParseForm
 * reads the body through ReadBody, which allows only one read, and caches its status so that
 * repeated calls give the same answer; FormValue relies on that result. ResponseRecorder keeps the
 * first status it is given and buffers every body byte, including file contents read with pread.
 */
#include "handler/http.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/text.h"

namespace framestash::handler {
namespace {

// Control bytes, space, DEL and every byte above it are refused, as is each separator, so
// "session_id" is a token and "a b" or "a=b" is not.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// The empty name is not a token, so SetCookie writes nothing for a cookie without a name, and
// Cookie never matches one.
bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(c); });
}

// RFC 6265 cookie-octet, plus space and comma, which are allowed inside
// quotes.
bool isCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Only spaces and tabs are trimmed, because those are the blanks that appear around cookie pairs
// and header parameters.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a cookie value as sent: surrounding quotes are removed; a value with
// a byte that no cookie may hold makes the cookie invalid.
std::optional<std::string_view> parseCookieValue(std::string_view raw) {
  // Quotes are stripped only when both ends have one. A value of a single `"` is kept as it is and
  // then rejected, because '"' is not a cookie byte. For example, "\"a b\"" reads as a b.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (!isCookieValueByte(b)) return std::nullopt;
  }
  return raw;
}

// Bad bytes are dropped rather than rejected, so "a;b c" becomes "\"ab c\"". The two extra
// reserved bytes are for those quotes.
std::string sanitizeCookieValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    if (isCookieValueByte(static_cast<unsigned char>(c))) out.push_back(c);
  }
  // A space or a comma is only valid inside quotes, so their presence decides the quoting.
  if (out.find_first_of(" ,") != std::string::npos) out = '"' + out + '"';
  return out;
}

// Paths in cookies: any byte but controls and ";".
std::string sanitizeCookiePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != ';') out.push_back(c);
  }
  return out;
}

}  // namespace

Request::Request(std::string_view method, std::string_view target, const http::fields& header, util::Context ctx,
                 BodySource* body)
    : method_(method), target_(target), header_(header), ctx_(std::move(ctx)), body_(body) {
  // The views point into the member target_, not into the argument, so they stay valid after the
  // caller's string is gone. When there is no '?', the whole target is the path and the raw query
  // stays empty; "/a?" also gives an empty query.
  std::string_view t = target_;
  const std::size_t q = t.find('?');
  path_ = t.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = t.substr(q + 1);
}

std::string_view Request::Header(std::string_view name) const {
  auto it = header_.find(name);
  return it == header_.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  // Walks the Cookie fields from the first one found and stops at the first field with another
  // name, so a request that sends several Cookie lines is searched across all of them.
  for (auto it = header_.find(http::field::cookie); it != header_.end() && it->name() == http::field::cookie; ++it) {
    std::string_view line(it->value().data(), it->value().size());
    while (!line.empty()) {
      const std::size_t semi = line.find(';');
      // Parts without '=' are skipped. Names are compared exactly, with case, and must be tokens.
      std::string_view part = trimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name || !isToken(part.substr(0, eq))) continue;
      // An invalid value does not end the search. With "id=a\\b; id=ok", the first id is rejected
      // and "ok" is returned.
      if (auto value = parseCookieValue(part.substr(eq + 1))) return std::string(*value);
    }
  }
  return std::nullopt;
}

std::string_view Request::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string_view() : std::string_view(it->second);
}

const Values& Request::Query() const {
  // The query is parsed on the first call and cached in the mutable field. Its malformed flag is
  // ignored here and only ParseForm reports it.
  if (!query_) query_ = ParseQuery(raw_query_).values;
  return *query_;
}

util::Result<std::string> Request::ReadBody(std::size_t limit) {
  // The flag is set before the read, so a second call fails even if the first one failed. A
  // request without a body reads as "".
  if (body_read_) return util::Error("http: request body already read");
  body_read_ = true;
  if (body_ == nullptr) return std::string();
  return body_->ReadAll(limit);
}

util::Status Request::ParseForm(std::size_t limit) {
  if (form_status_) return *form_status_;
  // The status is cached as success before any work is done. It is replaced by an error if the
  // body or the query turns out to be bad.
  form_status_ = util::Status();
  std::string_view type = Header("Content-Type");
  // Only the media type before ';' counts, without case, so "Application/X-WWW-Form-Urlencoded;
  // charset=UTF-8" matches. Other methods and other types leave the posted form empty.
  type = trimSpace(type.substr(0, type.find(';')));
  const std::string lower = util::ToLower(type);
  if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    if (lower == "application/x-www-form-urlencoded") {
      auto body = ReadBody(limit);
      if (!body.ok()) {
        form_status_ = body.error();
      } else {
        ParsedQuery parsed = ParseQuery(*body);
        // Values are kept even from a malformed body, but the status still fails.
        if (parsed.malformed) form_status_ = util::Error("malformed form body");
        post_form_ = std::move(parsed.values);
      }
    }
  }
  // The query is parsed again here only for its malformed flag, and only when the body was fine.
  if (form_status_->ok() && ParseQuery(raw_query_).malformed) form_status_ = util::Error("malformed query");
  return *form_status_;
}

std::string_view Request::FormValue(std::string_view key) const {
  // A key present in the posted form wins even when its value there is empty.
  if (post_form_.Has(key)) return post_form_.Get(key);
  return Query().Get(key);
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  if (!isToken(cookie.name)) return;
  std::string line = cookie.name + "=" + sanitizeCookieValue(cookie.value);
  if (!cookie.path.empty()) line += "; Path=" + sanitizeCookiePath(cookie.path);
  // A negative age is clamped, so -5 is written as Max-Age=0.
  if (cookie.max_age) line += fmt::format("; Max-Age={}", std::max<std::int64_t>(*cookie.max_age, 0));
  if (cookie.http_only) line += "; HttpOnly";
  if (cookie.secure) line += "; Secure";
  switch (cookie.same_site) {
    case SameSite::kLax:
      line += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      line += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      line += "; SameSite=None";
      break;
  }
  // insert rather than set, so that each cookie gets its own Set-Cookie line.
  w.Header().insert(http::field::set_cookie, line);
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  // Headers are set before WriteHeader because later changes have no effect. The result of Write
  // is discarded.
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void Redirect(ResponseWriter& w, std::string_view location, int status) {
  w.Header().set(http::field::location, location);
  w.WriteHeader(status);
}

void ResponseRecorder::WriteHeader(int status) {
  // Status 0 means unset, and only the first status is kept.
  if (status_ == 0) status_ = status;
}

util::Status ResponseRecorder::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
  return {};
}

// pread reads at explicit offsets and leaves the descriptor's file position alone. Reading happens
// in 64 KiB chunks. If the file ends early, say 40 bytes are left where 100 were asked for, those
// 40 bytes stay in the body and an error is returned.
util::Status ResponseRecorder::SendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  WriteHeader(200);
  std::vector<char> buf(64 * 1024);
  while (length > 0) {
    const ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), length), static_cast<off_t>(offset));
    if (n < 0) return util::Error::FromErrno("read", errno);
    if (n == 0) return util::Error("read: unexpected end of file");
    body_.append(buf.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

std::vector<std::string> ResponseRecorder::SetCookies() const {
  std::vector<std::string> out;
  for (auto it = header_.find(http::field::set_cookie); it != header_.end() && it->name() == http::field::set_cookie;
       ++it) {
    out.emplace_back(it->value());
  }
  return out;
}

}  // namespace framestash::handler
