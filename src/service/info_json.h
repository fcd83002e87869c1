// The fields of a yt-dlp info.json that imports and subscription runs read.
// Every other key is ignored. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace framestash::service {

struct InfoJSON {
  std::string ID;           // "id": the item's video id
  std::string Type;         // "_type": "playlist" for a playlist's own file
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string WebpageURL;   // "webpage_url"
};

// Reads the record from `path`. Never fails: an empty path or an unreadable
// file gives the empty record; a file that is not a JSON object, is larger
// than the scan reads (256 MiB), or whose last value under one of the keys
// is neither text nor null, is logged ("ignoring malformed info.json") and
// gives the empty record. A key given twice counts with its last value, as
// in the scan. Memory: the file once, and no index of it.
InfoJSON ReadInfoJSON(const std::string& path);

// The same record from a document's text; the error says why it is
// malformed.
util::Result<InfoJSON> DecodeInfoJSON(std::string_view json);

// True for "info.json" and for names longer than nine bytes that end in
// ".info.json".
bool IsInfoJSONName(std::string_view name);

// The first file in `dir`, in name order, with an info.json name; empty when
// there is none or the directory cannot be read.
std::string FindInfoJSON(const std::string& dir);

}  // namespace framestash::service
