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
// finds and prunes items. It also reads media details with ffprobe, makes
// thumbnails and WebVTT subtitle tracks with ffmpeg on first request, and
// reads the comments and heatmap that yt-dlp saved (media_probe.cpp,
// thumbnail.cpp, subtitles.cpp, engagement.cpp).
//
// Thread safety: one instance is shared by every request handler, worker and
// subscription run. All members may be called from any thread. Scanning,
// resolving and reading hold no lock; the scan cache, the info.json memo and
// the thumbnail failure table each guard themselves (see Lru). Thumbnails
// are made under a lock per thumbnail file and one of three permits shared
// by the process; subtitle extraction under a lock per item. No lock of this
// class is held while an outside program runs except those two, which exist
// to serialise that work. GetAll spreads the scans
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

#include <atomic>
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
#include "models/subtitle_track.h"
#include "service/engagement.h"
#include "service/internal/keyed_locks.h"
#include "service/lru.h"
#include "service/media_probe.h"
#include "service/subtitles.h"
#include "util/context.h"
#include "util/error.h"
#include "util/fs.h"

namespace framestash::service {

namespace internal {
struct InfoRead;
}  // namespace internal

// Settings that tests change; the defaults are the production values.
struct LibraryOptions {
  using Clock = std::chrono::steady_clock;
  // How long a scanned item is served from the cache; zero or less turns the
  // cache off.
  Clock::duration scanTTL = std::chrono::seconds(10);
  std::size_t scanCacheSize = 1024;
  // The monotonic clock that ages cache entries; empty means Clock::now.
  std::function<Clock::time_point()> now;
  // Decoded info.json fields kept by file identity, so that re-scanning an
  // unchanged item decodes nothing. Zero turns the memo off.
  std::size_t infoMemoSize = 2048;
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

  // ---- Media details, thumbnails, subtitles, comments and heatmap. ----
  //
  // The operations that run ffmpeg or ffprobe take a context; each run also
  // has its own time limit (ffprobe 30 s, thumbnails 120 s per run,
  // subtitles 300 s per stream). Work started for one page view serves all
  // later ones, so callers pass a context that lives as long as the server,
  // not the request: a browser that goes away does not stop it.

  // Details of the item's media file `filename`, or of its primary media
  // file when `filename` is empty or names none of its files. Errors: those
  // of GetByRelPath, "no media file", and the file's stat error. When
  // ffprobe fails, the result holds the file size alone.
  util::Result<MediaMetadata> GetMetadata(const util::Context& ctx, std::string_view relPath,
                                          std::string_view filename);

  // The thumbnail of the item's media file `filename`: a stored one, or one
  // made now (once per file; concurrent requests wait for the first). Empty
  // when there is none and none can be made; a failed file is not tried
  // again while the failure table remembers it.
  std::optional<std::string> ThumbnailForFile(const util::Context& ctx, std::string_view relPath,
                                              std::string_view filename);

  // The item's "subtitles" directory, or empty text when `relPath` does not
  // resolve inside the root (or that directory leads out of it).
  std::string SubtitleDir(std::string_view relPath) const;

  // The WebVTT file of track `language`: SubtitleDir joined with
  // "<language>.vtt", existing or not. Fails with
  // "resolve subtitle dir for \"<relPath>\"" when SubtitleDir is empty, and
  // with "invalid path" for a language holding "/", "\\" or NUL, or a file
  // that leads out of the root.
  util::Result<std::string> GetSubtitlePath(std::string_view relPath, std::string_view language) const;

  // The item's WebVTT tracks. When its "subtitles" directory is missing or
  // empty, the text subtitle streams of its first video file that has any
  // are extracted there first (once per item at a time; a track appears
  // only complete). Errors: those of GetByRelPath, the failure to create the
  // directory, and "resolve subtitle dir for ..." for a subtitles directory
  // that leads out of the root.
  util::Result<std::vector<models::SubtitleTrack>> GetSubtitles(const util::Context& ctx, std::string_view relPath);

  // The item's comments in thread order and its heatmap bars, read from its
  // info.json afresh; both empty without one. Errors: those of
  // GetByRelPath, of listing the item and reading the file, and
  // "parse engagement info JSON: <cause>".
  util::Result<Engagement> GetEngagement(std::string_view relPath);

  // ffprobe's report on `path` (one run, 30 s limit).
  util::Result<ffprobeOutput> probeStreams(const util::Context& ctx, const std::string& path) const;

  // The details of the file at `path`; only the stat error is returned.
  util::Result<MediaMetadata> probeMedia(const util::Context& ctx, const std::string& path) const;

  // Thumbnails (thumbnail.cpp). The thumbnail of media file P is
  // "<P without extension>.thumbnail" followed by ".webp", ".jpg", ".jpeg"
  // or ".png", searched in that order; made ones end in ".webp" or ".jpg".
  std::optional<std::string> ensureThumbnailForFile(const util::Context& ctx, const models::MediaFile& file);
  std::optional<std::string> findExistingThumbnail(const std::string& mediaPath) const;
  // The position, among the file's attachment streams, of the best image
  // attachment by its name (imageAttachmentScore); -1 when there is none.
  int findImageAttachment(const util::Context& ctx, const std::string& mediaPath) const;
  util::Result<std::string> extractThumbnail(const util::Context& ctx, const models::MediaFile& file) const;
  // Attachment `position` written to a temporary file, removed when the
  // result goes.
  util::Result<util::TempFile> dumpAttachment(const util::Context& ctx, const std::string& mediaPath,
                                              int position) const;
  // Runs ffmpeg with `args` and a working file beside `out`, then renames
  // the working file onto `out`.
  util::Result<std::string> tryWriteThumbnail(const util::Context& ctx, const std::string& out,
                                              std::vector<std::string> args) const;
  // Holds the lock of the thumbnail that `mediaPath` gets (keyed by the
  // thumbnail's name: "a.mp4" and "a.mkv" share one).
  internal::KeyedLocks::Held lockThumbFile(const std::string& mediaPath);

  // Subtitles (subtitles.cpp).
  util::Result<std::vector<subtitleStream>> extractSubtitleInfo(const util::Context& ctx,
                                                                const std::string& mediaPath) const;
  // Stream `index` (among subtitle streams) as WebVTT into `out`, written to
  // a temporary file beside the item and renamed onto `out` when complete.
  util::Status extractSubtitleToVTT(const util::Context& ctx, const std::string& mediaPath, const std::string& out,
                                    int index) const;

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

  // How many info.json files scans have decoded (memo misses); for tests
  // and benchmarks.
  std::uint64_t infoJSONDecodes() const { return infoDecodes_.load(std::memory_order_relaxed); }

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

  // The decoded info.json at `path`, from the memo when the file is
  // unchanged.
  std::shared_ptr<const internal::InfoRead> readInfo(const std::string& path);

  const std::string libraryDir_;
  const std::string ffmpegPath_;
  const std::string ffprobePath_;
  const LibraryOptions options_;
  const Clock::duration scanTTL_;
  // Media files whose thumbnail extraction failed (always true).
  Lru<bool> thumbFailed_;
  Lru<ScanCacheEntry> scanCache_;
  // Decoded info.json files by identity (device, inode, size, modification
  // and change times); off when options_.infoMemoSize is 0.
  Lru<std::shared_ptr<const internal::InfoRead>> infoMemo_;
  std::atomic<std::uint64_t> infoDecodes_{0};
  // One lock per thumbnail file being made, and the three permits that
  // bound extractions across the process (taken while holding a file lock).
  internal::KeyedLocks thumbLocks_;
  internal::Semaphore thumbSem_{3};
  // One lock per item directory whose subtitles are being extracted.
  internal::KeyedLocks subtitleLocks_;
};

// The score of an image attachment by its file name: "cover" 100, "thumb"
// (so also "thumbnail") 80, "poster" 60, "art" 40, else 20; letter case
// ignored.
int imageAttachmentScore(std::string_view filename);

// Media extensions (lowercase, with the dot).
bool IsMediaExtension(std::string_view lowered_ext);
bool IsAudioExtension(std::string_view lowered_ext);

// The text from the name's last "." to its end, empty without a "." (a "/"
// is never part of it).
std::string_view FileExtension(std::string_view name);

}  // namespace framestash::service
