// Text forms of numbers, paths and strings that pages, logs and outside
// programs see. All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace framestash::util {

// A duration in seconds as a clock reading: "1:05", "1:01:01". Negative
// values count as 0; hours are neither padded nor limited.
std::string FormatClock(std::int64_t seconds);

// A byte count with a binary unit: "1023 B", "1.5 KiB", "1024.0 KiB".
std::string FormatBytes(std::int64_t count);

// A slash-separated relative path made safe inside a URL path: leading and
// trailing slashes dropped, each segment percent-encoded, empty segments
// kept.
std::string URLEncodePath(std::string_view path);

// The double-quoted, backslash-escaped form of a text: \a \b \f \n \r \t \v
// \\ \" by name, other control bytes and invalid UTF-8 bytes as \xNN,
// non-printable characters as \uNNNN or \UNNNNNNNN, printable non-ASCII
// characters kept.
std::string Quote(std::string_view text);

// Texts quoted one by one inside brackets, separated by blanks: ["a" "b"].
std::string QuoteList(std::span<const std::string> texts);

// True when the text needs no quoting to stand alone as a word in key=value
// output: non-empty, printable, and free of blanks, '=' and '"'.
bool IsBareWord(std::string_view text);

}  // namespace framestash::util
