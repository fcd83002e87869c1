// One format a URL offers, as the download form lists it. All fields are
// display texts. A plain value.
#pragma once

#include <string>

namespace framestash::models {

struct FormatInfo {
  std::string ID;
  std::string Ext;
  std::string Resolution;  // "1920x1080", "audio only", or empty
  std::string FPS;         // "30", "29.97", or empty
  std::string Channels;    // "2", or empty
  std::string FileSize;    // "1.0 MiB", "~1.0 MiB", or empty
  std::string Codec;       // video codec, else audio codec, else empty
  std::string Note;
};

}  // namespace framestash::models
