// Merging a refreshed yt-dlp info.json into the one an item already has.
// The documents are never decoded into trees: top-level values are kept as
// spans of the input text, so a file carrying every comment costs its own
// size and the merged output, not a tree of it. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace framestash::service::internal {

// The merged document: every key of `existing`, then every key of
// `refreshed` over it, except that "comments" and "heatmap" keep their
// existing value when `refreshed` lacks the key or holds an empty array (or
// null) for it. Written as compact JSON with the keys in byte order. When
// `refreshed` is the JSON null it is returned unchanged, as it is when
// `existing` is not a JSON object (or null). Fails when `refreshed` is
// neither an object nor null: "json: <cause>".
util::Result<std::string> mergeInfoJSON(std::string_view existing, std::string_view refreshed);

// True when `json` is an array without elements, or null.
bool isEmptyJSONArray(std::string_view json);

// `json` without insignificant white space. Precondition: valid JSON.
std::string compactJSON(std::string_view json);

}  // namespace framestash::service::internal
