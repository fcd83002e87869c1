// The item marker file ".framestash-item.toml": its exact text form and its
// reading. Pure functions of their arguments, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/library_item.h"
#include "util/error.h"

namespace framestash::service {

inline constexpr std::string_view kItemMarkerName = ".framestash-item.toml";

// The marker text: the five text keys as `key = "value"` lines in record
// order, a blank line, the "[file_durations]" header, then one line per
// file indented by two blanks with the file name as a quoted key, in byte
// order of the names:
//
//   name = "Clip"
//   source_url = "https://example.com/v"
//   description = ""
//   video_id = "abc"
//   ytdlp_flags = "-f best"
//
//   [file_durations]
//     "clip.mp4" = 212
//
// Quotes, backslashes and control characters are escaped; in the text keys,
// bytes that are not valid UTF-8 are written as U+FFFD so that the file
// always stays readable. A file name that is not UTF-8 is left out of the
// durations (it could only be written changed, and two such names could
// then collide), so the text always reads back as it was written.
std::string EncodeItemMarker(const models::ItemMetadata& metadata);

struct DecodedMarker {
  models::ItemMetadata metadata;  // as far as the text could be read
  std::optional<util::Error> error;
};

// Reads marker text. Unknown keys are ignored and missing keys leave their
// field empty. Text that is not TOML gives an empty record and the parse
// error; a value of the wrong type stops the reading there and gives the
// fields read before it (in record order) and the error. Safe for any
// bytes: text with a character beyond ASCII where TOML allows none (outside
// strings and comments) is refused before parsing, because the parser
// (toml++ 3.3.0) has undefined behaviour on some of them.
DecodedMarker DecodeItemMarker(std::string_view text);

}  // namespace framestash::service
