// Download: one download job, as stored in the downloads table.
//
// A plain value; copy it freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/time_text.h"

namespace framestash::models {

// The stored status texts of a job.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusCancelled = "cancelled";

struct Download {
  std::int64_t ID = 0;                         // assigned by the database on insert
  std::string URL;                             // what yt-dlp is asked to fetch
  std::string Status;                          // one of the kStatus* texts
  std::optional<std::string> Logs;             // accumulated yt-dlp output, one line feed per line
  std::optional<std::string> ErrorMessage;     // why the job ended in "error"
  std::optional<std::int64_t> PresetID;        // absent: the default preset
  std::string FormatOverride;                  // empty for none
  std::string CustomFlags;                     // empty for none
  std::optional<std::string> OutputDir;        // library-relative target; absent when empty
  std::optional<std::int64_t> SubscriptionID;  // set for subscription runs
  std::optional<util::TimePoint> StartedAt;    // when a worker claimed it
  std::optional<util::TimePoint> CompletedAt;  // when it completed or was cancelled
  util::TimePoint CreatedAt{};                 // when it was queued (database default)
};

}  // namespace framestash::models
