// One subtitle track offered to the player of an item page. A plain value.
#pragma once

#include <string>

namespace framestash::models {

struct SubtitleTrack {
  // Track language; also the WebVTT file's name without ".vtt" and the last
  // part of Src.
  std::string Lang;
  std::string Label;  // shown in the player's menu
  // "/media/item/<item path>/subtitles/<Lang>", both parts URL-path-encoded
  // (sidecar names carry the media title, which may hold "?", "#" or "%").
  std::string Src;

  bool operator==(const SubtitleTrack&) const = default;
};

}  // namespace framestash::models
