/*
 * Escapers for inserted values. Each one appends to `out` and never clears it. There is HTML
 * entity escaping, percent escaping for URL queries, and an escaper for the start of a URL that
 * filters the scheme first and then percent-escapes the bytes that are never valid in a URL.
 */
#include "handler/internal/html_escape.h"

#include "util/format.h"

namespace framestash::handler::internal {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Writes two upper-case hex digits, high nibble first: a space (0x20) gives "%20" and 0xE9 gives
// "%E9".
void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Bytes that may not appear literally in a URL: controls, space, non-ASCII
// and the characters that RFC 3986 leaves out.
bool invalidInURL(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"':
    case '\'':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// Lowers ASCII letters only, without regard to locale. equalsLower expects `lower_word` to be
// lower case already.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsLower(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  // Unchanged runs are copied with one append each. For "a<b" it copies "a" and appends "&lt;",
  // and the append after the loop copies "b".
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

// Unlike the URL-start escaper, this also escapes reserved characters such as '/', '?' and '&', so
// a value cannot add its own query parameters.
void AppendQueryEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      appendPercent(out, c);
    }
  }
}

void AppendPathEscaped(std::string& out, std::string_view text) { AppendHtmlEscaped(out, util::URLEncodePath(text)); }

bool HasSafeScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view before = url.substr(0, colon);
  // In "a/b:c" a '/' comes before the colon, so it is a relative path, not a scheme. "mailto:x"
  // has no '/' there and is refused.
  if (before.find('/') != std::string_view::npos) return true;  // a colon in a relative path
  return equalsLower(before, "http") || equalsLower(before, "https");
}

void AppendURLEscaped(std::string& out, std::string_view url) {
  if (!HasSafeScheme(url)) {
    out += "#ZgotmplZ";
    return;
  }
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // Quotes, '<' and '>' are percent-escaped here, so the result needs no separate HTML-escaping
    // pass.
    if (invalidInURL(c)) {
      appendPercent(out, c);
    } else if (c == '&') {
      out += "&amp;";  // the only byte left that HTML-escaping changes
    } else {
      out += ch;
    }
  }
}

}  // namespace framestash::handler::internal
