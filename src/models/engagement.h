// Comments and the replay heatmap of an item, as yt-dlp saved them in the
// item's info.json and as the item pages show them.
//
// Plain values, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace framestash::models {

// One comment, placed in its thread.
struct Comment {
  std::string ID;
  std::string Parent;  // the id it answers; "root" or empty at the top level
  std::string Author;  // "author", else "channel"
  std::string Text;
  std::int64_t Timestamp = 0;  // seconds since the epoch, fraction dropped
  // "time_text", else the UTC time as "2024-05-01 13:07" when Timestamp > 0.
  std::string TimeText;
  std::int64_t LikeCount = 0;
  bool AuthorIsUploader = false;
  std::string ReplyTo;  // Author of the answered comment when it is listed
  int Depth = 0;        // nesting level for display, 0 to 4

  bool operator==(const Comment&) const = default;
};

// One bar of the heatmap.
struct HeatmapSegment {
  double StartTime = 0;  // seconds into the video
  double EndTime = 0;
  double Value = 0;
  // Share of the timeline in percent: (EndTime - StartTime) / the largest
  // end time x 100.
  double Width = 0;
  // Bar height in percent, 8 to 100: Value / the largest value x 92 + 8.
  double Height = 0;

  bool operator==(const HeatmapSegment&) const = default;
};

}  // namespace framestash::models
