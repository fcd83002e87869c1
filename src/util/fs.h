// File-system helpers shared by every module: directory creation with a
// mode, and temporary directories and files that remove themselves.
//
// Thread safety: free functions are safe from any thread; a TempDir is owned
// by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace framestash::util {

// Creates `path` and any missing parents with `mode` (subject to the umask).
// An existing directory is fine; an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);

// A directory created with a unique name from a pattern, removed with
// everything below it when the owner lets go (unless released).
class TempDir {
 public:
  // Creates `<parent>/<prefix>XXXXXX`.
  static Result<TempDir> Create(const std::string& parent, std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Keeps the directory; the caller takes over its removal.
  std::string Release();
  // Removes it now, reporting failure.
  Status Remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// An empty file created with a unique name from a pattern and closed at
// once, removed when the owner lets go (unless released): a name for an
// outside program to write to.
class TempFile {
 public:
  // Creates `<dir>/<prefix>XXXXXX<suffix>` with mode 0600.
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix, std::string_view suffix = {});

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // Keeps the file; the caller takes over its removal (or renamed it away).
  std::string Release();

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  void remove();
  std::string path_;
};

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool isDir = false;  // a directory itself, not a link to one
};

// The entries of `dir` other than "." and "..", sorted by name (byte-wise).
// Errors read "open <dir>: <cause>" (kNotFound when it does not exist) or
// "readdirent <dir>: <cause>".
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// The directory for temporary files: $TMPDIR when set and not empty, else
// "/tmp".
std::string TempDirectory();

}  // namespace framestash::util
