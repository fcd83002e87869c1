// File-system helpers shared by every module: directory creation with a
// mode, and a temporary directory that removes itself.
//
// Thread safety: free functions are safe from any thread; a TempDir is owned
// by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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

}  // namespace framestash::util
