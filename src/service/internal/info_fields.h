// The few fields of a yt-dlp info.json that scanning an item and importing
// one need. These files can be hundreds of megabytes when they carry every
// comment, and a listing reads one per item, so the scan validates and
// indexes them with simdjson (which picks the widest vector instructions the
// processor has) and copies out only these fields. The rare valid document
// that simdjson cannot hold (an integer beyond 64 bits, nesting deeper than
// 1024) is validated again by nlohmann-json's event parser, which has
// neither limit; the import uses that parser alone, which holds no index.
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

// A key given more than once counts with its last value, whatever came
// before it, on every path. A text field is empty when its key is missing,
// holds an empty string or holds another type.
struct InfoFields {
  std::string Title;        // "title"
  std::string WebpageURL;   // "webpage_url"
  std::string URL;          // "url"
  std::string Description;  // "description"
  std::string ID;           // "id"
  std::string Type;         // "_type"
  // "duration" as a JSON number or a JSON string; monostate otherwise.
  std::variant<std::monostate, double, std::string> Duration;
  // The text keys (kInfo... bits) whose value was neither a string nor null.
  unsigned notText = 0;
};

inline constexpr unsigned kInfoTitle = 1u << 0;
inline constexpr unsigned kInfoWebpageURL = 1u << 1;
inline constexpr unsigned kInfoURL = 1u << 2;
inline constexpr unsigned kInfoDescription = 1u << 3;
inline constexpr unsigned kInfoID = 1u << 4;
inline constexpr unsigned kInfoType = 1u << 5;

// Files above this size are not read (as if malformed): decoding takes a few
// times the file's size in memory.
inline constexpr std::int64_t kMaxInfoJSONSize = std::int64_t{256} << 20;

// How a document is decoded; both give the same result for every text.
enum class InfoDecoder {
  // simdjson, which indexes the whole document (several times its size in
  // memory) and is fast: for the listing, which reads one file per item.
  kFast,
  // nlohmann-json's event parser alone, which keeps nothing but the value at
  // hand: for the import, which reads each file once.
  kLean,
};

// Decodes an info.json text. Fails when the text is not a JSON object.
util::Result<InfoFields> DecodeInfoFields(std::string_view json, InfoDecoder decoder = InfoDecoder::kFast);

// Outcome of reading an info.json file.
struct InfoRead {
  InfoFields fields;
  // Set when the file could be read but not decoded (also for a file that
  // is too large); empty when it decoded or could not be read at all.
  std::optional<util::Error> malformed;
  // The identity of the file that was read ("dev:ino:size:mtime:ctime",
  // times to the nanosecond), taken from the open descriptor before and
  // after reading; empty when the file could not be read or changed
  // meanwhile. Equal identities mean equal contents for every writer that
  // goes through the file system (a write moves the change time, which no
  // caller can set back).
  std::string identity;
};

// The identity of the file at `path` as InfoRead gives it; empty when it
// cannot be examined.
std::string infoFileIdentity(const std::string& path);
InfoRead ReadInfoFields(const std::string& path, InfoDecoder decoder = InfoDecoder::kFast);

// The duration in whole seconds (halves rounded up) from a number or a
// decimal text; empty for other types, unparsable text and values that do
// not fit.
std::optional<std::int64_t> infoDuration(const InfoFields& info);

}  // namespace framestash::service::internal
