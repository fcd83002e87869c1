// File-level steps of importing a finished download into the library: naming,
// choosing a free directory, moving files across file systems, probing
// durations and recognising media by content.
//
// Free functions are safe from any thread. MimeSniffer guards its library
// handle and may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace framestash::service::internal {

// The longest directory name an import creates, in bytes.
inline constexpr std::size_t kMaxDirNameBytes = 240;

// Trims Unicode white space, replaces / \ : * ? " < > | and every control
// character (C0 with NUL, DEL, C1) with "-", trims again; an empty or
// all-dots result is "untitled"; longer than 240 bytes is cut by
// truncateDirName.
std::string sanitizeDirName(std::string_view text);

// Cuts to at most 240 bytes without splitting a UTF-8 character, trims, and
// gives "untitled" for an empty or all-dots result.
std::string truncateDirName(std::string_view text);

// How many names uniqueDir tries: `<name>` and `<name>-1` up to
// `<name>-9999`.
inline constexpr int kMaxItemDirCandidates = 10000;

// Creates and returns the first free directory of `<base>/<name>`,
// `<base>/<name>-1`, `<base>/<name>-2`, ... (mode 0755). Choosing and creating
// are one step (mkdir fails on an existing path), so two imports of the same
// title never share a directory. Stops when `ctx` is done, after
// kMaxItemDirCandidates names, and at any failure other than an existing
// path. Errors: "choose item directory: ...".
util::Result<std::string> uniqueDir(const util::Context& ctx, const std::string& base, const std::string& name);

// Renames `source` to `destination` only when nothing is there yet; an
// existing destination, even an empty directory, fails with EEXIST.
util::Status renameNoReplace(const std::string& source, const std::string& destination);

// Renames `source` to `destination`; across file systems copies (keeping the
// permission bits, within the umask) and then deletes the source. A failed
// copy removes the partial destination and keeps the source.
util::Status moveFile(const std::string& source, const std::string& destination);

// The container duration of `file` in whole seconds (halves rounded up), from
// ffprobe; nullopt when ffprobe fails, is cancelled or prints no positive
// number.
std::optional<std::int64_t> probeDuration(const util::Context& ctx, const std::string& ffprobe_path,
                                          const std::string& file);

// True for the names yt-dlp gives unfinished downloads (".part", ".ytdl",
// ".temp", ".part-Frag12"): such files are never media, whatever they sniff
// as.
bool isPartialDownloadName(std::string_view name);

// Content-based MIME types through libmagic. Thread safety: Sniff may be
// called from any thread; calls are serialised on the one handle.
class MimeSniffer {
 public:
  static util::Result<std::unique_ptr<MimeSniffer>> New();
  ~MimeSniffer();
  MimeSniffer(const MimeSniffer&) = delete;
  MimeSniffer& operator=(const MimeSniffer&) = delete;

  // The MIME type of the file's leading bytes, such as "video/mp4".
  util::Result<std::string> Sniff(const std::string& path);

  // True when the file sniffs as audio or video and is not a partial download.
  bool IsMedia(const std::string& path);

 private:
  struct Handle;
  explicit MimeSniffer(Handle* handle) : handle_(handle) {}
  std::mutex mu_;  // guards handle_ (libmagic handles are not thread-safe)
  Handle* handle_;
};

}  // namespace framestash::service::internal
