// Library records: an item as listed and shown, one of its media files, and
// the contents of an item's marker file.
//
// Plain values; a record is used by one thread at a time unless it is shared
// read-only (the library's scan cache hands out `const` items to every
// caller).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace framestash::models {

// One media file of an item.
struct MediaFile {
  std::string Filename;        // name inside the item directory
  std::string Filepath;        // item directory joined with Filename
  bool IsAudio = false;        // the extension is an audio extension
  std::int64_t Duration = -1;  // seconds; -1 when not known
};

// A library item as the listing and the item page see it.
struct LibraryItem {
  std::string Name;
  std::string RelPath;  // relative to the library root, as the caller formed it
  std::string DirPath;  // the resolved item directory
  std::string SourceURL;
  std::int64_t Duration = 0;  // sum of the known (positive) file durations
  std::string Description;
  std::string YtdlpFlags;
  std::vector<MediaFile> MediaFiles;  // sorted by Filepath, byte-wise
};

// The contents of an item's marker file.
struct ItemMetadata {
  std::string Name;
  std::string SourceURL;
  std::string Description;
  std::string VideoID;
  std::string YtdlpFlags;
  // Whole seconds per media file name; ordered by name, which is the order
  // the marker lists them in.
  std::map<std::string, std::int64_t> FileDurations;

  bool operator==(const ItemMetadata&) const = default;
};

}  // namespace framestash::models
