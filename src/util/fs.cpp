/*
 * Creates directories, creates temporary directories and files, and lists directories on the POSIX
 * file system. TempDir and TempFile each own one path in path_, made with a unique name by their
 * Create factory. Moving hands the path over and empties the source. The destructor removes any
 * path still held, so Release must be called to keep it. MkdirAll and ReadDir keep no state and
 * report failures as Error values built from errno.
 */
#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace framestash::util {

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // One stat settles an existing path: a directory succeeds at once, and anything else is refused
  // without creating anything.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir " + path, ENOTDIR);
  }
  // Create from the top down so each level gets the mode.
  std::filesystem::path p(path);
  std::filesystem::path current;
  // Walks the components, growing current one level at a time from an empty start: "/a/b" creates
  // "/a" then "/a/b", and a relative "a/b" creates "a" then "a/b".
  for (const auto& part : p) {
    current /= part;
    // The root, and the empty part a trailing slash leaves, are joined into current but never
    // passed to mkdir.
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), mode) != 0) {
      const int err = errno;
      // EEXIST can come from a level that already existed or that appeared meanwhile; stat decides
      // whether the walk may go on past it.
      if (err == EEXIST && ::stat(current.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        // A file where a directory of the path belongs.
        return Error::FromErrno("mkdir " + path, ENOTDIR);
      }
      return Error::FromErrno("mkdir " + current.string(), err);
    }
  }
  return Ok();
}

Result<TempDir> TempDir::Create(const std::string& parent, std::string_view prefix) {
  std::string pattern = (std::filesystem::path(parent) / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp rewrites the X's in place, so the pattern is copied into a writable, NUL-terminated
  // buffer that holds the created name afterwards.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Error::FromErrno("mkdtemp " + pattern, errno);
  return TempDir(std::string(buf.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // The held directory is removed before the other's path is taken over; the self check keeps a
  // self-move from deleting its own directory.
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { (void)Remove(); }

std::string TempDir::Release() { return std::exchange(path_, {}); }

Status TempDir::Remove() {
  if (path_.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // The path is cleared even when removal fails, so the destructor never retries and a second
  // Remove returns Ok.
  const std::string path = std::exchange(path_, {});
  if (ec) return Error("remove " + path + ": " + ec.message());
  return Ok();
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::string name = dir;
  if (name.empty() || name.back() != '/') name += '/';
  name += prefix;
  name += "XXXXXX";
  name += suffix;
  // The suffix length tells mkostemps where the six X's end, and the name is rewritten in place
  // through data(). O_CLOEXEC keeps the descriptor out of any child started before it is closed
  // below.
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return Error::FromErrno("create temporary file " + dir + "/" + std::string(prefix) + "*" + std::string(suffix),
                            errno);
  }
  ::close(fd);
  return TempFile(std::move(name));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

std::string TempFile::Release() { return std::exchange(path_, {}); }

void TempFile::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  // closedir runs on every return through the unique_ptr's deleter.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return Error::FromErrno("open " + dir, errno);
  std::vector<DirEntry> entries;
  while (true) {
    // readdir reports an error only through errno, and the fstatat below
    // may leave errno set for an entry that vanished meanwhile: clear it
    // right before the call and read it right after.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return Error::FromErrno("readdirent " + dir, errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems report no type in the entry; fstatat then decides without following links,
    // and a failing stat counts as not a directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace framestash::util
