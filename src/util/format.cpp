/*
 * Text helpers for display: clock and byte-size strings, percent-encoding of URL paths, and
 * quoting of arbitrary bytes into an escaped, double-quoted string. Quote and IsBareWord share one
 * UTF-8 decoder built on utf8proc and one printability test based on Unicode category. Because of
 * that, bytes that are not valid UTF-8 are escaped or refused one byte at a time, without failing
 * the whole call.
 */
#include "util/format.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace framestash::util {
namespace {

// Lowercase digits for Quote's \x escapes; URLEncodePath uses its own uppercase table.
constexpr char kHex[] = "0123456789abcdef";

// Printable as Go's strconv defines it: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool isPrintable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Decodes one character at the front of `text`. Returns the number of bytes
// it takes, or 0 when the first byte does not start valid UTF-8.
std::size_t decodeRune(std::string_view text, utf8proc_int32_t* cp) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                            static_cast<utf8proc_ssize_t>(text.size()), cp);
  // utf8proc_iterate returns a negative code for an invalid sequence; mapping it to 0 lets callers
  // handle a single bad byte.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// These bytes stay literal inside a path segment; every other byte except '/' is percent-encoded.
bool unreservedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string FormatClock(std::int64_t seconds) {
  // Negative input is clamped, so it prints "0:00".
  if (seconds < 0) seconds = 0;
  const std::int64_t hours = seconds / 3600;
  // For example, 3725 gives 1 hour, 2 minutes and 5 seconds, printed "1:02:05"; below an hour it
  // prints "2:05" with no hour part.
  const std::int64_t minutes = (seconds / 60) % 60;
  const std::int64_t secs = seconds % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{}:{:02}", minutes, secs);
}

std::string FormatBytes(std::int64_t count) {
  if (count < 1024) return fmt::format("{} B", count);
  std::int64_t value = count / 1024;
  std::int64_t divisor = 1024;
  int unit = 0;
  // Integer division picks the unit. For 1536 the loop does not run: value 1, divisor 1024, giving
  // "1.5 KiB". For 5×2^30 it runs twice, giving divisor 2^30 and "5.0 GiB".
  while (value >= 1024) {
    value /= 1024;
    ++unit;
    divisor *= 1024;
  }
  // Dividing as double keeps the fraction that the integer value dropped.
  return fmt::format("{:.1f} {}iB", static_cast<double>(count) / static_cast<double>(divisor), "KMGTPE"[unit]);
}

std::string URLEncodePath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || unreservedInPath(c)) {
      out += ch;  // '/' here separates segments
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    // ASCII is handled byte by byte. Named escapes come first; then other control bytes and DEL
    // become \x escapes.
    if (c < 0x80) {
      text.remove_prefix(1);
      switch (c) {
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '"':
          out += "\\\"";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    utf8proc_int32_t cp = 0;
    const std::size_t n = decodeRune(text, &cp);
    // An invalid lead byte is written as \x plus that byte, and decoding resumes at the next byte.
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      text.remove_prefix(1);
      continue;
    }
    if (isPrintable(cp)) {
      out.append(text.substr(0, n));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

// For example, {"a", "b c"} gives ["a" "b c"].
std::string QuoteList(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(texts[i]);
  }
  out += ']';
  return out;
}

// False for empty text, for ASCII space, control characters, '=', '"' or DEL, and for invalid
// UTF-8, unprintable code points or Unicode space separators.
bool IsBareWord(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return false;
      text.remove_prefix(1);
      continue;
    }
    utf8proc_int32_t cp = 0;
    const std::size_t n = decodeRune(text, &cp);
    if (n == 0 || !isPrintable(cp) || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace framestash::util
