// Unicode-aware text helpers: lower-casing and trimming by the Unicode
// character tables rather than ASCII rules. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace framestash::util {

// Every character mapped to its simple lower-case form ("ÄBC" -> "äbc").
// Bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view text);

// `text` without leading and trailing white space (Unicode White_Space:
// blanks, tabs, line breaks, no-break and ideographic spaces, ...).
std::string_view TrimSpace(std::string_view text);

}  // namespace framestash::util
