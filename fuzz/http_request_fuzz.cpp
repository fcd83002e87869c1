// What the web handlers read from a request: the query, cookies, a form
// body, the Referer. The input is split at the first two line feeds into a
// query string, a Cookie header and a body/Referer text. Nothing crashes; a
// query re-encoded by the pagination reads back as the same pairs; no value
// reaches a Set-Cookie or Location header with a line break; a returned
// referrer is always a local path.
#include <algorithm>
#include <string>

#include "fuzz_target.h"
#include "handler/handler.h"
#include "handler/http.h"
#include "handler/url.h"

namespace {

using namespace framestash::handler;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

class FixedBody : public BodySource {
 public:
  explicit FixedBody(std::string_view body) : body_(body) {}
  framestash::util::Result<std::string> ReadAll(std::size_t limit) override {
    if (body_.size() > limit) return framestash::util::Error("http: request body too large");
    return std::string(body_);
  }

 private:
  std::string_view body_;
};

}  // namespace

FRAMESTASH_FUZZ_TARGET(http_request) {
  const std::string_view text = framestash::fuzz::AsText(data, size);
  const std::size_t first = text.find('\n');
  const std::string_view query = text.substr(0, first);
  const std::string_view rest = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  const std::size_t second = rest.find('\n');
  const std::string_view cookie = rest.substr(0, second);
  const std::string_view tail = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  // The query, as parsed and as the pagination writes it back.
  const ParsedQuery parsed = ParseQuery(query);
  const ParsedQuery again = ParseQuery(parsed.values.EncodeSorted());
  FUZZ_CHECK(!again.malformed);
  std::vector<Values::Pair> want = parsed.values.pairs();
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  FUZZ_CHECK(again.values.pairs() == want);

  // Header values cannot hold line breaks once parsed; the fields below
  // stand for what the server hands over.
  if (hasLineBreak(cookie) || hasLineBreak(tail)) return;
  http::fields fields;
  fields.set(http::field::cookie, cookie);
  fields.set(http::field::referer, tail);
  fields.set(http::field::content_type, "application/x-www-form-urlencoded");
  FixedBody body(tail);
  Request r("POST", "/x?" + std::string(query), fields, framestash::util::Context::Background(), &body);

  for (const char* name : {"session", "flash", "theme", "queue_sort"}) {
    if (auto value = r.Cookie(name)) FUZZ_CHECK(value->find(';') == std::string::npos);
  }
  const std::string referer = LocalReferer(r);
  FUZZ_CHECK(!referer.empty() && referer.front() == '/');
  FUZZ_CHECK(!referer.starts_with("//") && !referer.starts_with("/\\"));
  FUZZ_CHECK(!hasLineBreak(referer));

  const std::int64_t page = PageFromRequest(r);
  FUZZ_CHECK(page >= 1 && page <= 184467440737095516);

  ResponseRecorder w;
  (void)ConsumeFlash(w, r);
  SetFlash(w, "error", tail);
  (void)SortFromRequest(w, r, "queue_sort", "date");
  for (const std::string& line : w.SetCookies()) FUZZ_CHECK(!hasLineBreak(line));
  if (r.ParseForm(4096).ok()) (void)r.FormValue("username");
}
