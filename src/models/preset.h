// Preset: a named bundle of download choices that become yt-dlp arguments.
//
// A plain value; copy it freely between threads. A value-initialised Preset
// (every text empty, every flag false, numbers 0) yields no yt-dlp arguments
// and stands in when no preset can be found.
#pragma once

#include <cstdint>
#include <string>

#include "util/time_text.h"

namespace framestash::models {

struct Preset {
  std::int64_t ID = 0;  // 0 for a preset not yet stored
  std::string Name;     // unique, required
  std::string Description;
  bool IsDefault = false;    // the preset used by jobs that name none
  std::string FormatMode;    // "preset", "custom", "default" or empty
  std::string Format;        // selector for "preset" mode ("best", "bestvideo+bestaudio")
  std::string Quality;       // maximum height as decimal text, or empty
  std::string CustomFormat;  // raw selector for "custom" mode
  bool ExtractAudio = false;
  std::string AudioFormat;  // "mp3", "flac", ... or empty for no conversion
  bool EmbedSubs = false;
  std::string SubLangs;  // comma-separated languages or "all"
  bool EmbedThumbnail = false;
  bool EmbedMetadata = false;
  bool WriteInfoJSON = false;
  bool WriteComments = false;
  std::string CommentSort;           // "top", "newest", ...
  std::int64_t MaxComments = 0;      // 0: no limit
  std::string CommentExtractorArgs;  // further extractor arguments
  std::string CustomFlags;           // extra yt-dlp flags in shell-word syntax
  util::TimePoint CreatedAt{};       // database default
};

}  // namespace framestash::models
