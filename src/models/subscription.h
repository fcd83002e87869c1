// Subscription: a channel or playlist URL refreshed on a schedule into one
// library folder that it owns.
//
// A plain value; copy it freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/time_text.h"

namespace framestash::models {

struct Subscription {
  std::int64_t ID = 0;                       // assigned by the database on insert
  std::string Name;                          // display name
  std::string URL;                           // the source handed to yt-dlp
  bool Enabled = true;                       // false: paused, never due
  std::string RefreshMode;                   // "overwrite", "skip" or "metadata"
  std::string ScheduleKind;                  // "hourly", "daily", "weekly", "monthly" or "cron"
  std::string CronExpr;                      // the effective expression as saved
  std::optional<std::int64_t> PresetID;      // absent: the default preset
  std::string FormatOverride;                // empty for none
  std::string CustomFlags;                   // empty for none
  std::string OutputDir;                     // library-relative folder, required
  bool PruneRemoved = false;                 // delete items the source no longer lists
  std::optional<util::TimePoint> LastRunAt;  // when a run was last queued
  std::optional<util::TimePoint> NextRunAt;  // absent: due at the next check
  std::optional<std::string> LastStatus;     // last outcome; absent: none yet
  util::TimePoint CreatedAt{};               // database default (UTC)
};

}  // namespace framestash::models
