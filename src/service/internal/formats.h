// yt-dlp's JSON metadata turned into format rows; internal to the service
// module and its tests.
#pragma once

#include <string_view>

#include "service/download_service.h"

namespace framestash::service::internal {

// The rows of a "-J" document: its "formats", or, when it has none, the
// first entry's together with that entry's title ("the first entry" when
// untitled). Errors: "parse yt-dlp JSON: <cause>".
util::Result<DownloadService::FormatListing> parseFormatJSON(std::string_view json);

}  // namespace framestash::service::internal
