// LibraryService: the on-disk library. A directory under the library root
// that holds the marker file ".framestash-item.toml" is an item (one
// downloaded video or audio with its sidecar files); any other directory is a
// folder. The file system and the markers are the whole record: nothing
// about items lives in the database.
//
// This class resolves paths relative to the library root (never letting one
// leave it, symbolic links included), scans items (deriving missing metadata
// from the item's info.json and writing it back to the marker), lists one
// folder at a time through a short-lived scan cache, and renames, deletes,
// finds and prunes items.
//
// Thread safety: one instance is shared by every request handler, worker and
// subscription run. All members may be called from any thread. Scanning,
// resolving and reading hold no lock; the scan cache and the thumbnail
// failure table each guard themselves (see Lru). GetAll spreads the scans
// that miss the cache over up to four short-lived threads of its own, which
// end before it returns. Items handed out are shared
// and immutable: callers only read them. Two scans of one item may both
// write its marker; each write is an atomic replacement, so readers always
// see a complete file and the last writer wins.
//
// Errors: "invalid path" for a path that leaves the library root, "item not
// found", "media file not found", "name must not be empty", "refusing to
// delete library root", and otherwise the system's error texts of reading,
// writing and removing files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "models/library_item.h"
#include "service/lru.h"
#include "util/error.h"

namespace framestash::service {

// Settings that tests change; the defaults are the production values.
struct LibraryOptions {
  using Clock = std::chrono::steady_clock;
  // How long a scanned item is served from the cache; zero or less turns the
  // cache off.
  Clock::duration scanTTL = std::chrono::seconds(10);
  std::size_t scanCacheSize = 1024;
  // The monotonic clock that ages cache entries; empty means Clock::now.
  std::function<Clock::time_point()> now;
};

class LibraryService {
 public:
  using Clock = LibraryOptions::Clock;
  using ItemPtr = std::shared_ptr<const models::LibraryItem>;

  // One folder's contents.
  struct Listing {
    std::vector<ItemPtr> items;
    std::vector<std::string> folders;  // names only
  };

  // Touches no file.
  LibraryService(std::string libraryDir, std::string ffmpegPath, std::string ffprobePath, LibraryOptions options = {});

  LibraryService(const LibraryService&) = delete;
  LibraryService& operator=(const LibraryService&) = delete;

  // `path` lexically cleaned and resolved inside the library root; the empty
  // path is the root. Fails with "invalid path".
  util::Result<std::string> ResolveWithinLibrary(const std::string& path) const;

  // The item at `relPath` (leading and trailing "/" ignored), from the scan
  // cache when fresh. "item not found" for paths that do not resolve inside
  // the root or hold no marker; a directory that cannot be read gives its
  // read error.
  util::Result<ItemPtr> GetByRelPath(std::string_view relPath);

  // The path of the item's media file named exactly `filename`, or "media
  // file not found". This is the only way from a URL to a file that the web
  // interface has, so a file that is a symbolic link leading outside the
  // library root counts as not found.
  util::Result<std::string> GetMediaFile(std::string_view relPath, std::string_view filename);

  // The items and subfolders directly in the folder `path` (relative to the
  // root, empty for the root). `sortBy` is "title", "duration" or anything
  // else for newest first; `filter` keeps items whose name or relative path
  // contains it, ignoring letter case. A path outside the root or a folder
  // that does not exist gives an empty listing.
  util::Result<Listing> GetAll(std::string_view path, std::string_view sortBy, std::string_view filter);

  // Sets the item's display name in its marker (blank names are refused).
  // A marker that cannot be read is left alone and its error returned.
  util::Status Rename(std::string_view relPath, std::string_view newName);

  // Removes the item (or any folder inside the root) with everything below
  // it; a path that does not exist is not an error. The root itself is
  // never removed.
  util::Status Delete(std::string_view relPath);

  // The first item directly in `dir`, in name order, whose video ID is
  // `videoID`. Empty when there is none, `videoID` is empty, or `dir`
  // cannot be read.
  std::optional<std::string> FindByVideoID(const std::string& dir, const std::string& videoID);

  // Removes every item directly in `dir` whose video ID is set and not in
  // `keep`; returns how many were removed, or the error of reading `dir`.
  util::Result<int> PruneToIDSet(const std::string& dir, const std::unordered_set<std::string>& keep);

  // ---- For the other services of this module. ----

  // The files of one item directory.
  struct ItemFiles {
    std::vector<models::MediaFile> mediaFiles;  // sorted by Filepath
    std::string infoJSON;                       // empty when there is none
  };

  // The root with symbolic links resolved, or the cleaned configured path
  // when that fails; a relative root stays relative.
  std::string libraryRoot() const;

  // `relPath` resolved inside the root (symbolic links followed), or
  // "invalid path".
  util::Result<std::string> resolveItemDir(std::string_view relPath) const;

  // The cached item for `relPath` when fresh, else a new scan, then cached.
  util::Result<ItemPtr> scannedItem(const std::string& dir, const std::string& relPath);

  // Scans one item directory (see the .cpp for the derivation rules).
  util::Result<ItemPtr> scanItem(const std::string& dir, const std::string& relPath);

  // The marker in `dir`. A missing marker gives an empty record; one that
  // was read but does not parse is logged ("failed to parse item marker")
  // and gives what could be read. Any other failure to read it is returned
  // ("read <path>: <cause>"), so that nothing derived is written over a
  // marker that is only unreadable for the moment.
  static util::Result<models::ItemMetadata> readMetadata(const std::string& dir);

  // Replaces the marker in `dir` atomically, mode 0644.
  static util::Status writeMetadata(const std::string& dir, const models::ItemMetadata& metadata);

  // Writes `data` to a temporary file ".framestash-*.tmp" beside `path` with
  // mode `permission` and renames it over `path`, so readers see either the
  // old or the new file. No temporary file is left behind on failure.
  static util::Status atomicWrite(const std::string& path, std::string_view data, mode_t permission);

  // The media files and the info.json of an item directory.
  static util::Result<ItemFiles> listItemFiles(const std::string& dir);

  // The file name without its extension.
  static std::string mediaFileStem(std::string_view file);

  // The item's main media file: video before audio, then the largest, then
  // the first. Empty for an item without media files.
  static std::optional<models::MediaFile> primaryMediaFile(const models::LibraryItem& item);

  // Scan cache helpers.
  std::optional<ItemPtr> getCachedScan(const std::string& relPath);
  void putCachedScan(const std::string& relPath, ItemPtr item);
  void evictCachedScan(std::string_view relPath);
  void evictCachedDir(const std::string& dir);

  // Calls `visit(itemDir, metadata)` for every item directly in `dir`, in
  // name order, until it returns false. An item whose marker cannot be read
  // is skipped with a warning ("skipping item with unreadable marker"); `op`
  // names the caller in it.
  util::Status eachItemDir(const std::string& dir, std::string_view op,
                           const std::function<bool(const std::string&, const models::ItemMetadata&)>& visit);

  const std::string& ffmpegPath() const { return ffmpegPath_; }
  const std::string& ffprobePath() const { return ffprobePath_; }

 private:
  struct ScanCacheEntry {
    ItemPtr item;
    Clock::time_point at;
  };

  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

  // Whether `path`, with symbolic links followed, lies inside the root.
  bool insideRoot(const std::string& path) const;

  const std::string libraryDir_;
  const std::string ffmpegPath_;
  const std::string ffprobePath_;
  const LibraryOptions options_;
  const Clock::duration scanTTL_;
  // Media files whose thumbnail extraction failed (always true).
  Lru<bool> thumbFailed_;
  Lru<ScanCacheEntry> scanCache_;
};

// Media extensions (lowercase, with the dot).
bool IsMediaExtension(std::string_view lowered_ext);
bool IsAudioExtension(std::string_view lowered_ext);

// The text from the name's last "." to its end, empty without a "." (a "/"
// is never part of it).
std::string_view FileExtension(std::string_view name);

}  // namespace framestash::service
