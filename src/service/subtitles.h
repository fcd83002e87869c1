// Choosing the embedded subtitle streams that can become WebVTT tracks. The
// operations that list, extract and locate tracks are methods of
// LibraryService (library_service.h).
//
// Pure functions and plain values: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/media_probe.h"

namespace framestash::service {

// An embedded text subtitle stream chosen for extraction.
struct subtitleStream {
  int Index = 0;      // position among all subtitle streams of the file, from 0
  std::string Lang;   // the file name of its track, without ".vtt"
  std::string Label;  // the title tag, else Lang in upper case

  bool operator==(const subtitleStream&) const = default;
};

// The text subtitle streams ("ass", "ssa", "subrip", "webvtt", "mov_text")
// among `streams`, in order. A stream's language tag comes from the media
// file and becomes a file name, so it is used only when it is 1 to 35 of
// A-Z a-z 0-9 _ -; otherwise (and when it is empty) Lang is "track<Index>".
std::vector<subtitleStream> selectSubtitleStreams(const std::vector<ffprobeStream>& streams);

// Whether `tag` may name a subtitle file: 1 to 35 of A-Z a-z 0-9 _ -.
bool isSafeSubtitleLanguage(std::string_view tag);

}  // namespace framestash::service
