// Progress of a running download, read from yt-dlp's own progress lines.
//
// yt-dlp runs with --newline, so each progress update is one line of the
// live log:
//
//   [download]  45.3% of   10.00MiB at    1.23MiB/s ETA 00:05
//   [download]  12.0% of ~  50.00MiB at  800.00KiB/s ETA 01:02 (frag 3/25)
//   [download]    1.00MiB at  500.00KiB/s (00:00:02)
//   [download] 100% of   10.00MiB in 00:00:05 at 2.00MiB/s
//   [download] Downloading item 2 of 5
//
// Only these shapes are read. A line worded any other way, or with a value
// that is not what yt-dlp writes there (a percent above 100, an unknown
// unit), yields nothing rather than a guess.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace framestash::service {

struct DownloadProgress {
  std::optional<double> Percent;  // 0 to 100
  std::string Downloaded;         // "4.5 MiB"; empty when unknown
  std::string Total;              // "10.0 MiB", "~50.0 MiB" when estimated; empty when unknown
  std::string Speed;              // "1.2 MiB/s"; empty when unknown
  std::string ETA;                // "00:05", "01:02:03"; empty when unknown
  std::int64_t Item = 0;          // playlist position "item Item of ItemCount"; 0 when not reported
  std::int64_t ItemCount = 0;
};

// One "[download] ..." progress line; nullopt for any other line, and for a
// progress line that knows nothing (yt-dlp's "N/A% at Unknown B/s ETA
// Unknown").
std::optional<DownloadProgress> ParseProgressLine(std::string_view line);

// The progress shown for a live log, from its newest lines: the newest line
// yt-dlp began with "[download]" gives the figures when it is a progress
// line (when it is anything else, such as the start of a new item or a
// destination, there are no figures yet), and the newest "Downloading item N
// of M" line before it gives the playlist position. nullopt when neither is
// there.
std::optional<DownloadProgress> ParseProgress(std::string_view recent_log);

}  // namespace framestash::service
