// Scanning one item: its marker, its files, its info.json, and the metadata
// derived from them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "service/internal/info_fields.h"
#include "service/item_marker.h"
#include "service/library_service.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/path.h"
#include "util/text.h"

namespace framestash::service {
namespace {

// Markers are a few hundred bytes; anything far larger is not one of ours.
constexpr off_t kMaxMarkerSize = 16 << 20;

// Entries are lowercase and include the dot, and lookups compare exactly, so a caller must
// lower-case the extension first (listItemFiles does); IsAudioExtension checks only this list.
constexpr std::array<std::string_view, 6> kAudioExtensions{".mp3", ".wav", ".flac", ".aac", ".opus", ".m4a"};
// IsMediaExtension accepts a name from either this list or the audio one.
constexpr std::array<std::string_view, 5> kVideoExtensions{".mp4", ".webm", ".mkv", ".avi", ".mov"};

// Adds a "/" only when `dir` does not already end with one, so "a/" and "a" both give "a/x"; an
// empty `dir` gives "/x".
std::string joinDir(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Works on the cleaned path, so "a/b/" gives "b"; the root stays "/", and a path without a slash
// comes back whole. scanItem uses it as the last fallback for an item's name.
std::string lastElement(const std::string& dir) {
  const std::string cleaned = util::CleanPath(dir);
  if (cleaned == "/") return cleaned;
  const auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

// The suffix ".info.json" is ten characters, so the size test admits any name that ends with it,
// the bare ".info.json" included.
bool isInfoJSONName(std::string_view name) {
  constexpr std::string_view kSuffix = ".info.json";
  return name == "info.json" || (name.size() > 9 && name.ends_with(kSuffix));
}

// A whole small file. `missing` is set, and nothing else, when there is no
// file; a file larger than `limit` gives `too_large` and no text.
struct SmallFile {
  std::string text;
  bool missing = false;
  bool too_large = false;
};

// Size is taken with fstat on the open descriptor, so the check and the read concern the same
// file. A file of exactly `limit` bytes is still read. If the file shrinks after fstat, the read
// stops at end of file and the text is trimmed; if it grows, only the first st_size bytes are
// read.
util::Result<SmallFile> readSmallFile(const std::string& path, off_t limit) {
  SmallFile file;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      file.missing = true;
      return file;
    }
    return util::Error::FromErrno("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::Error::FromErrno("stat " + path, errno);
  if (st.st_size > limit) {
    file.too_large = true;
    return file;
  }
  file.text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < file.text.size()) {
    const ssize_t n = ::read(fd.get(), file.text.data() + got, file.text.size() - got);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error::FromErrno("read " + path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  file.text.resize(got);
  return file;
}

// Clamps only on positive overflow, e.g. max-5 plus 10 gives max; a negative `b` is added
// unchecked. scanItem passes only positive durations.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

// Scans backwards and stops at a "/", so "dir.d/file" gives empty, "a.tar.gz" gives ".gz",
// ".bashrc" gives ".bashrc" and "name." gives ".".
std::string_view FileExtension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

bool IsAudioExtension(std::string_view lowered_ext) {
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), lowered_ext) != kAudioExtensions.end();
}

bool IsMediaExtension(std::string_view lowered_ext) {
  return IsAudioExtension(lowered_ext) ||
         std::find(kVideoExtensions.begin(), kVideoExtensions.end(), lowered_ext) != kVideoExtensions.end();
}

util::Result<models::ItemMetadata> LibraryService::readMetadata(const std::string& dir) {
  const std::string path = joinDir(dir, kItemMarkerName);
  // Only a missing marker, or one that was read and does not parse, counts
  // as no marker: the scan then derives one and writes it. A marker that
  // cannot be read for now (too many open files, an I/O error) must not be
  // replaced, so that failure ends the caller's work.
  auto file = readSmallFile(path, kMaxMarkerSize);
  if (!file.ok()) return file.error();
  if (file->missing) return models::ItemMetadata{};
  // An oversized marker is handled like an unparsable one: logged, then an empty record, so the
  // scan derives a new marker and writes it over the old.
  if (file->too_large) {
    log::Warn("failed to parse item marker",
              {{"path", path}, {"err", util::Errorf("file is larger than {} bytes", kMaxMarkerSize)}});
    return models::ItemMetadata{};
  }
  // The decoder's metadata is returned even when it reports an error, so fields read before the
  // fault are kept.
  DecodedMarker decoded = DecodeItemMarker(file->text);
  if (decoded.error) log::Warn("failed to parse item marker", {{"path", path}, {"err", *decoded.error}});
  return std::move(decoded.metadata);
}

util::Status LibraryService::writeMetadata(const std::string& dir, const models::ItemMetadata& metadata) {
  return atomicWrite(joinDir(dir, kItemMarkerName), EncodeItemMarker(metadata), 0644);
}

// The temporary file goes in the target's own directory (a path without "/" uses ".", one like
// "/x" uses "/") because rename only replaces atomically within one file system. mkostemps keeps
// the 4-character ".tmp" suffix and fills the XXXXXX; `pattern` exists only for the error text,
// since no name was made.
util::Status LibraryService::atomicWrite(const std::string& path, std::string_view data, mode_t permission) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = joinDir(dir, ".framestash-XXXXXX.tmp");
  const std::string pattern = joinDir(dir, ".framestash-*.tmp");
  util::UniqueFd fd(::mkostemps(name.data(), 4, O_CLOEXEC));
  if (!fd.valid()) return util::Error::FromErrno("open " + pattern, errno);

  auto fail = [&](std::string_view what, int err) {
    fd.Reset();
    ::unlink(name.c_str());
    return util::Error::FromErrno(std::string(what) + " " + name, err);
  };
  // mkostemps creates the file with mode 0600, so the requested mode is set explicitly before any
  // data is written.
  if (::fchmod(fd.get(), permission) != 0) return fail("chmod", errno);
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    written += static_cast<std::size_t>(n);
  }
  // Release hands the descriptor over so it is closed exactly once and its error can be seen; a
  // write error may first appear at close.
  if (::close(fd.Release()) != 0) return fail("close", errno);
  if (::rename(name.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink, which could overwrite it.
    const int err = errno;
    ::unlink(name.c_str());
    return util::Error::FromErrno("rename " + name + " " + path, err);
  }
  return util::Ok();
}

// Skips directories, the marker and names without a media extension; collects info.json candidates
// separately. Symbolic links are not directories here, so a linked media file is listed;
// GetMediaFile later rejects one leading out of the root.
util::Result<LibraryService::ItemFiles> LibraryService::listItemFiles(const std::string& dir) {
  ItemFiles files;
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return util::Error::FromErrno("open " + dir, errno);
  std::vector<std::string> candidates;
  while (true) {
    // readdir reports an error only through errno, and the stat below may
    // leave errno set for an entry that vanished meanwhile: clear it right
    // before the call and read it right after.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return util::Error::FromErrno("readdirent " + dir, errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // When the file system gives no type, fstatat without following links decides; if it fails the
    // entry counts as a file.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir || name == kItemMarkerName) continue;
    if (isInfoJSONName(name)) {
      candidates.push_back(joinDir(dir, name));
      continue;
    }
    const std::string ext = util::ToLower(FileExtension(name));
    if (!IsMediaExtension(ext)) continue;
    files.mediaFiles.push_back(models::MediaFile{
        .Filename = std::string(name),
        .Filepath = joinDir(dir, name),
        .IsAudio = IsAudioExtension(ext),
        .Duration = -1,
    });
  }
  // readdir order is unspecified; sorting by full path, all in one directory, gives byte-wise name
  // order.
  std::sort(files.mediaFiles.begin(), files.mediaFiles.end(),
            [](const models::MediaFile& a, const models::MediaFile& b) { return a.Filepath < b.Filepath; });
  if (!candidates.empty()) {
    // The first candidate by byte order wins, e.g. "a.info.json" before "info.json".
    std::sort(candidates.begin(), candidates.end());
    files.infoJSON = candidates.front();
    if (candidates.size() > 1) log::Warn("multiple info.json files", {{"dir", dir}, {"using", files.infoJSON}});
  }
  return files;
}

// "dir/clip.part.mp4" gives "clip.part"; a name without "." comes back whole.
std::string LibraryService::mediaFileStem(std::string_view file) {
  const auto slash = file.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return std::string(base.substr(0, base.size() - FileExtension(base).size()));
}

// A video replaces an audio choice without measuring sizes; once a video is chosen, audio files
// are skipped. Among files of the same kind, sizes come from stat, an unreadable file counting as
// 0.
std::optional<models::MediaFile> LibraryService::primaryMediaFile(const models::LibraryItem& item) {
  if (item.MediaFiles.empty()) return std::nullopt;
  auto size_of = [](const models::MediaFile& file) -> off_t {
    struct stat st {};
    return ::stat(file.Filepath.c_str(), &st) == 0 ? st.st_size : 0;
  };
  const models::MediaFile* choice = &item.MediaFiles.front();
  // Measured lazily so that an item with one file, or with only one video after audio, triggers no
  // stat.
  off_t choice_size = -1;  // measured only when a comparison needs it
  for (std::size_t i = 1; i < item.MediaFiles.size(); ++i) {
    const models::MediaFile& file = item.MediaFiles[i];
    if (choice->IsAudio && !file.IsAudio) {
      choice = &file;
      choice_size = -1;
      continue;
    }
    if (choice->IsAudio != file.IsAudio) continue;
    if (choice_size < 0) choice_size = size_of(*choice);
    const off_t size = size_of(file);
    // Strictly larger, so on a tie the earlier file in path order stays.
    if (size > choice_size) {
      choice = &file;
      choice_size = size;
    }
  }
  return *choice;
}

// The marker is read first, so an unreadable marker ends the scan before listing. Empty fields are
// then filled from info.json, and the marker is rewritten only when something was derived.
util::Result<LibraryService::ItemPtr> LibraryService::scanItem(const std::string& dir, const std::string& relPath) {
  auto marker = readMetadata(dir);
  if (!marker.ok()) return marker.error();
  models::ItemMetadata md = std::move(*marker);
  auto listed = listItemFiles(dir);
  if (!listed.ok()) return listed.error();
  ItemFiles& files = *listed;

  // An empty static record lets the derivation code read one struct whether or not an info.json
  // exists.
  static const internal::InfoFields kNoInfo;
  std::shared_ptr<const internal::InfoRead> read;
  const internal::InfoFields* info_ptr = &kNoInfo;
  if (!files.infoJSON.empty()) {
    // `read` keeps the decoded record alive while `info_ptr` points into it.
    read = readInfo(files.infoJSON);
    // Logged on every scan, whether the memo answered or not.
    if (read->malformed) {
      log::Warn("ignoring malformed info.json", {{"path", files.infoJSON}, {"err", *read->malformed}});
    } else {
      info_ptr = &read->fields;
    }
  }
  const internal::InfoFields& info = *info_ptr;

  bool write_back = false;
  // Name order: info.json title, then the stem of the first media file in path order, then the
  // directory's own name.
  if (md.Name.empty()) {
    if (!info.Title.empty()) {
      md.Name = info.Title;
    } else if (!files.mediaFiles.empty()) {
      md.Name = mediaFileStem(files.mediaFiles.front().Filename);
    } else {
      md.Name = lastElement(dir);
    }
    write_back = true;
  }
  // Fills an empty field from the first non-empty source, so SourceURL prefers WebpageURL over
  // URL; a field already set is never overwritten.
  auto derive = [&write_back](std::string& field, std::initializer_list<const std::string*> sources) {
    if (!field.empty()) return;
    for (const std::string* source : sources) {
      if (source->empty()) continue;
      field = *source;
      write_back = true;
      return;
    }
  };
  derive(md.SourceURL, {&info.WebpageURL, &info.URL});
  derive(md.Description, {&info.Description});
  derive(md.VideoID, {&info.ID});

  auto item = std::make_shared<models::LibraryItem>();
  for (models::MediaFile& file : files.mediaFiles) {
    // A duration stored in the marker wins. info.json's duration is used only for an item with a
    // single media file and only when positive, and it is then stored in the marker so later scans
    // take it from there.
    if (const auto it = md.FileDurations.find(file.Filename); it != md.FileDurations.end()) {
      file.Duration = it->second;
    } else if (files.mediaFiles.size() == 1) {
      if (const auto seconds = internal::infoDuration(info); seconds && *seconds > 0) {
        file.Duration = *seconds;
        md.FileDurations[file.Filename] = *seconds;
        write_back = true;
      }
    }
    // Unknown durations (-1) are left out of the total.
    if (file.Duration > 0) item->Duration = saturatingAdd(item->Duration, file.Duration);
  }
  item->Name = md.Name;
  item->RelPath = relPath;
  item->DirPath = dir;
  item->SourceURL = md.SourceURL;
  item->Description = md.Description;
  item->YtdlpFlags = md.YtdlpFlags;
  item->MediaFiles = std::move(files.mediaFiles);

  if (write_back) {
    // A failed write-back is only logged; the scanned item is still returned.
    if (auto status = writeMetadata(dir, md); !status.ok()) {
      log::Warn("failed to persist derived metadata", {{"dir", dir}, {"err", status.error()}});
    }
  }
  return ItemPtr(std::move(item));
}

// Lookup needs a non-empty identity of the file; a miss decodes the file and stores the result
// under the identity that the decode itself records. infoDecodes_ counts decodes only, with
// relaxed order since it is a statistic.
std::shared_ptr<const internal::InfoRead> LibraryService::readInfo(const std::string& path) {
  // Large fields would make the memo's memory unbounded; such files are
  // decoded on every scan instead.
  constexpr std::size_t kMaxMemoFields = 16 << 10;
  const bool memo = options_.infoMemoSize > 0;
  if (memo) {
    const std::string identity = internal::infoFileIdentity(path);
    if (!identity.empty()) {
      if (auto hit = infoMemo_.Get(identity)) return *hit;
    }
  }
  infoDecodes_.fetch_add(1, std::memory_order_relaxed);
  auto read = std::make_shared<internal::InfoRead>(internal::ReadInfoFields(path));
  const internal::InfoFields& f = read->fields;
  // The six decoded fields together must not exceed 16 KiB (16384 bytes) for the result to be
  // memoised.
  const std::size_t size =
      f.Title.size() + f.WebpageURL.size() + f.URL.size() + f.Description.size() + f.ID.size() + f.Type.size();
  if (memo && !read->identity.empty() && size <= kMaxMemoFields) infoMemo_.Put(read->identity, read);
  return read;
}

util::Result<LibraryService::ItemPtr> LibraryService::scannedItem(const std::string& dir, const std::string& relPath) {
  // Only successful scans are cached, so a failed scan is tried again on the next call.
  if (auto cached = getCachedScan(relPath)) return *cached;
  auto scanned = scanItem(dir, relPath);
  if (scanned.ok()) putCachedScan(relPath, *scanned);
  return scanned;
}

util::Result<LibraryService::ItemPtr> LibraryService::GetByRelPath(std::string_view relPath) {
  while (!relPath.empty() && relPath.front() == '/') relPath.remove_prefix(1);
  while (!relPath.empty() && relPath.back() == '/') relPath.remove_suffix(1);
  // Trimming slashes first makes "/a/b/" and "a/b" share one cache key; a fresh cache entry is
  // served without touching the file system.
  const std::string key(relPath);
  if (auto cached = getCachedScan(key)) return *cached;
  auto dir = resolveItemDir(key);
  struct stat st {};
  // A path that does not resolve and a directory whose marker cannot be stat'ed both give "item
  // not found".
  if (!dir.ok() || ::stat(joinDir(*dir, kItemMarkerName).c_str(), &st) != 0) {
    return util::Error("item not found", util::ErrorKind::kNotFound);
  }
  return scannedItem(*dir, key);
}

util::Result<std::string> LibraryService::GetMediaFile(std::string_view relPath, std::string_view filename) {
  auto item = GetByRelPath(relPath);
  if (!item.ok()) return item.error();
  for (const models::MediaFile& file : (*item)->MediaFiles) {
    if (file.Filename != filename) continue;
    // The first file with that exact name decides; if its path, with links followed, leaves the
    // root, the search stops and reports not found.
    if (!insideRoot(file.Filepath)) break;
    return file.Filepath;
  }
  return util::Error("media file not found", util::ErrorKind::kNotFound);
}

}  // namespace framestash::service
