// Settings: the user-editable options, read from the settings key/value
// table into one typed record. The defaults below are what a missing or
// unreadable key reads as.
//
// A plain value; copy it freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/time_text.h"

namespace framestash::models {

struct Settings {
  std::int64_t RefreshInterval = 5;  // seconds between page refreshes
  bool AutoRefreshLibrary = false;
  bool AutoRefreshDownloads = true;
  std::string Cookies;  // Netscape cookies.txt text, as pasted
  bool ToolAutoUpdate = false;
  std::optional<util::TimePoint> ToolsCheckedAt;  // absent: never checked
  bool JSRuntimeEnabled = false;
};

}  // namespace framestash::models
