// Flash messages, preference cookies, request parsing and the common answers.

#include <boost/url/parse.hpp>
#include <charconv>
#include <limits>

#include "handler/handler.h"
#include "handler/url.h"
#include "util/log.h"

namespace framestash::handler {
namespace {

// Cookies that only this site's pages read: never Secure, so they work
// before TLS is set up, and never readable by page scripts.
Cookie preferenceCookie(std::string name, std::string value, std::int64_t max_age) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.max_age = max_age;
  return c;
}

}  // namespace

// from_chars rejects a leading '+', so one is stripped here; "+-5" is refused because from_chars
// would otherwise accept the '-'. The whole text must parse, so "12a", " 12", the empty string and
// out-of-range values all give nullopt.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stored as "kind|message" and query-escaped so that the bar and any characters in the message
// survive as a cookie value; the cookie lasts kFlashSeconds.
void SetFlash(ResponseWriter& w, std::string_view kind, std::string_view message) {
  std::string text(kind);
  text += '|';
  text += message;
  SetCookie(w, preferenceCookie("flash", QueryEscape(text), kFlashSeconds));
}

std::optional<Flash> ConsumeFlash(ResponseWriter& w, const Request& r) {
  const std::optional<std::string> raw = r.Cookie("flash");
  if (!raw || raw->empty()) return std::nullopt;
  // The cookie is cleared before decoding, so a flash is shown at most once even when its value
  // turns out to be undecodable.
  SetCookie(w, preferenceCookie("flash", "", 0));
  auto text = QueryUnescape(*raw);
  if (!text.ok()) return std::nullopt;
  // Splits at the first bar, so the message itself may contain '|'.
  const std::size_t bar = text->find('|');
  if (bar == std::string::npos) return std::nullopt;
  Flash flash;
  // Any kind other than "success" becomes "error": "success|Saved" gives success with "Saved",
  // while "info|x" gives error with "x".
  flash.Kind = text->compare(0, bar, "success") == 0 ? "success" : "error";
  flash.Message = text->substr(bar + 1);
  return flash;
}

// An empty name gives the fallback without reading any cookie.
std::string GetCookie(const Request& r, std::string_view name, std::string_view fallback) {
  if (name.empty()) return std::string(fallback);
  std::optional<std::string> value = r.Cookie(name);
  return value ? *value : std::string(fallback);
}

// Writes the 400 itself when the id is missing or not a whole number, so a caller must stop on
// nullopt; zero and negative ids pass.
std::optional<std::int64_t> ParseID(ResponseWriter& w, const Request& r) {
  std::optional<std::int64_t> id = ParseInt64(r.Param("id"));
  if (!id) PlainError(w, "Invalid ID", 400);
  return id;
}

// False means the 400 has already been written and the handler must return without writing
// anything else.
bool ParseForm(ResponseWriter& w, Request& r, std::size_t limit) {
  if (r.ParseForm(limit).ok()) return true;
  PlainError(w, "Invalid form", 400);
  return false;
}

// A non-empty ?sort= both wins and is remembered in the named cookie; otherwise the cookie and
// then the fallback apply. The value is passed on as given, without being checked.
std::string SortFromRequest(ResponseWriter& w, const Request& r, std::string_view cookie, std::string_view fallback) {
  const std::string_view sort = r.Query().Get("sort");
  if (!sort.empty()) {
    SetCookie(w, preferenceCookie(std::string(cookie), std::string(sort), kPreferenceSeconds));
    return std::string(sort);
  }
  return GetCookie(r, cookie, fallback);
}

std::int64_t PageFromRequest(const Request& r) {
  // Pages above this bound would make page times kPageSize overflow int64.
  constexpr std::int64_t kMaxPage = std::numeric_limits<std::int64_t>::max() / kPageSize;
  const std::optional<std::int64_t> page = ParseInt64(r.Query().Get("page"));
  // Missing, malformed, zero, negative or too-large pages all fall back to page 1.
  if (!page || *page < 1 || *page > kMaxPage) return 1;
  return *page;
}

// Query holds every parameter but page, sorted and ending in '&' when not empty, so "page=N" can
// be appended directly; ?sort=name&page=3 gives Query "sort=name&", Prev 2 and Next 4. Prev is 0
// on page 1.
Pagination NewPagination(const Request& r, std::int64_t page, bool has_next) {
  Values query = r.Query();
  query.Erase("page");
  std::string encoded = query.EncodeSorted();
  if (!encoded.empty()) encoded += '&';
  return Pagination{.Page = page, .Prev = page - 1, .Next = page + 1, .HasNext = has_next, .Query = encoded};
}

std::string LocalReferer(const Request& r) {
  const std::string_view referer = r.Header("Referer");
  if (referer.empty()) return "/";
  auto parsed = boost::urls::parse_uri_reference(referer);
  if (!parsed) return "/";
  const std::string_view path(parsed->encoded_path().data(), parsed->encoded_path().size());
  if (path.empty() || path.front() != '/' || path.starts_with("//") || path.starts_with("/\\")) return "/";
  std::string target(path);
  if (parsed->has_query()) {
    target += '?';
    target += std::string_view(parsed->encoded_query().data(), parsed->encoded_query().size());
  }
  return target;
}

// Details go only to the log; the client gets a generic message.
void ServerError(ResponseWriter& w, const Request& r, std::string_view message, const util::Error& err) {
  log::Error(message, {{"method", r.Method()}, {"path", r.Path()}, {"err", err}});
  PlainError(w, "Something went wrong. Please try again.", 500);
}

// The error is logged only when one is given; the message is both logged and flashed.
void RedirectWithError(ResponseWriter& w, const Request& r, std::string_view target, std::string_view message,
                       const std::optional<util::Error>& err) {
  if (err) log::Error(message, {{"method", r.Method()}, {"path", r.Path()}, {"err", *err}});
  SetFlash(w, "error", message);
  Redirect(w, target);
}

void RedirectWithSuccess(ResponseWriter& w, std::string_view target, std::string_view message) {
  SetFlash(w, "success", message);
  Redirect(w, target);
}

}  // namespace framestash::handler
