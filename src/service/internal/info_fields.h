// The few fields of a yt-dlp info.json that scanning an item needs. These
// files can be several megabytes of comments and a listing reads one per
// item, so they are validated and indexed with simdjson (which picks the
// widest vector instructions the processor has) and only these fields are
// copied out. The rare valid document that simdjson cannot hold (an integer
// beyond 64 bits, nesting deeper than 1024) is validated again by
// nlohmann-json's event parser, which has neither limit.
//
// Thread safety: any thread; each thread reuses its own parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace framestash::service::internal {

// Only non-empty JSON strings count: a field is empty when its key is
// missing, holds an empty string or holds another type.
struct InfoFields {
  std::string Title;        // "title"
  std::string WebpageURL;   // "webpage_url"
  std::string URL;          // "url"
  std::string Description;  // "description"
  std::string ID;           // "id"
  // "duration" as a JSON number or a JSON string; monostate otherwise.
  std::variant<std::monostate, double, std::string> Duration;
};

// Files above this size are not read (as if malformed): decoding takes a few
// times the file's size in memory.
inline constexpr std::int64_t kMaxInfoJSONSize = std::int64_t{256} << 20;

// Decodes an info.json text. Fails when the text is not a JSON object.
util::Result<InfoFields> DecodeInfoFields(std::string_view json);

// Outcome of reading an info.json file.
struct InfoRead {
  InfoFields fields;
  // Set when the file could be read but not decoded (also for a file that
  // is too large); empty when it decoded or could not be read at all.
  std::optional<util::Error> malformed;
};
InfoRead ReadInfoFields(const std::string& path);

// The duration in whole seconds (halves rounded up) from a number or a
// decimal text; empty for other types, unparsable text and values that do
// not fit.
std::optional<std::int64_t> infoDuration(const InfoFields& info);

}  // namespace framestash::service::internal
