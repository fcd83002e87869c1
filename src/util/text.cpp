/*
 * Lower-cases and trims UTF-8 text with utf8proc. decodeAt decodes one character and returns its
 * byte length, or 0 where the bytes are not valid UTF-8. ToLower copies ASCII bytes through a fast
 * path and re-encodes every other character's lower-case mapping. TrimSpace scans forward from the
 * start and backward from the end, testing each decoded character with isSpace, and returns a view
 * into the caller's text.
 */
#include "util/text.h"

#include <utf8proc.h>

namespace framestash::util {
namespace {

// Decodes the character starting at `text[i]`; 0 bytes when it is not valid
// UTF-8.
std::size_t decodeAt(std::string_view text, std::size_t i, utf8proc_int32_t* cp) {
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), cp);
  // utf8proc_iterate returns a negative error code for invalid input; mapping it to 0 gives
  // callers a single value to test.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The Unicode White_Space property, which utf8proc does not expose directly.
bool isSpace(utf8proc_int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // ASCII is lowered without decoding: 'Q' (0x51) plus 32 gives 'q' (0x71).
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const std::size_t n = decodeAt(text, i, &cp);
    if (n == 0) {
      // An invalid byte is copied unchanged, and the scan moves on by one byte.
      out += text[i];
      ++i;
      continue;
    }
    // Four bytes hold any encoded code point.
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    i += n;
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    utf8proc_int32_t cp = 0;
    const std::size_t n = decodeAt(text, begin, &cp);
    // Trimming stops at the first invalid byte as well as at the first non-space.
    if (n == 0 || !isSpace(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    utf8proc_int32_t cp = 0;
    // Decoding within text.substr(0, end) cannot read past the current end. If the bytes from
    // start do not form exactly one character ending at end, the tail is invalid and trimming
    // stops.
    const std::size_t n = decodeAt(text.substr(0, end), start, &cp);
    if (n != end - start || !isSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace framestash::util
