// Path resolution inside the library root and the scan cache helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "service/library_service.h"
#include "util/path.h"

namespace framestash::service {
namespace {

constexpr int kMaxLinks = 255;

bool isSlash(char c) { return c == '/'; }

std::string_view stripSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Follows every symbolic link along `path`, component by component, and
// returns the cleaned result. A relative path stays relative unless a link
// points somewhere absolute. A component that does not exist yet (or lies
// under a file) is kept as it is and the resolution goes on: nothing below
// it can be a link, but a later ".." may climb back out of it, and what
// follows then must be resolved too. Cleaning the rest lexically instead
// would turn "missing/../link" into "link" without ever following it. So a
// path running through a link that leads out of the library is seen for
// what it is, even when its last components are yet to be created. Fails on
// a loop of links and on a component that cannot be examined for another
// reason, which might hide a link.
util::Result<std::string> resolveLinks(std::string path) {
  std::size_t vol_len = (!path.empty() && isSlash(path[0])) ? 1 : 0;
  std::string dest = path.substr(0, vol_len);
  int links = 0;
  for (std::size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && isSlash(path[start])) ++start;
    end = start;
    while (end < path.size() && !isSlash(path[end])) ++end;
    if (end == start) break;
    const std::string_view part(path.data() + start, end - start);
    if (part == ".") continue;
    if (part == "..") {
      // Back up over the last component of what is resolved so far, unless
      // there is none or it is a ".." that had to be kept.
      std::size_t r = dest.size();
      while (r > vol_len && !isSlash(dest[r - 1])) --r;
      const std::string_view last = std::string_view(dest).substr(r);
      if (last.empty() || last == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r > vol_len ? r - 1 : vol_len);
      }
      continue;
    }
    if (dest.size() > vol_len && !isSlash(dest.back())) dest += '/';
    dest += part;

    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return util::Error::FromErrno("lstat " + dest, errno);
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return util::Error("too many links");
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(dest.c_str(), buf.data(), buf.size());
    if (n < 0) return util::Error::FromErrno("readlink " + dest, errno);
    if (static_cast<std::size_t>(n) >= buf.size()) return util::Error("readlink " + dest + ": link grew while read");
    const std::string link(buf.data(), static_cast<std::size_t>(n));
    path = link + path.substr(end);
    if (!link.empty() && isSlash(link[0])) {
      dest.assign(1, '/');
      vol_len = 1;
      end = 1;
    } else {
      // A relative link replaces the last component of what is resolved.
      std::size_t r = dest.size();
      while (r > vol_len && !isSlash(dest[r - 1])) --r;
      dest.resize(r > vol_len ? r - 1 : vol_len);
      end = 0;
    }
  }
  return util::CleanPath(dest);
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return util::JoinPath(cwd, path);
}

// Whether the cleaned `path` is `root` or lies below it. Relative forms are
// compared as absolute paths, so that a relative root and a link to an
// absolute path inside it agree.
bool isWithin(const std::string& root, const std::string& path) {
  const std::string abs_root = absolute(root);
  const std::string abs_path = absolute(path);
  if (abs_path == abs_root) return true;
  if (abs_root == "/") return !abs_path.empty() && abs_path[0] == '/';
  return abs_path.size() > abs_root.size() && abs_path.compare(0, abs_root.size(), abs_root) == 0 &&
         abs_path[abs_root.size()] == '/';
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// `target` relative to `base`, lexically; empty when there is no such path
// (one absolute and one relative, or `base` climbing with "..").
std::optional<std::string> relativePath(const std::string& base, const std::string& target) {
  std::string b = util::CleanPath(base);
  std::string t = util::CleanPath(target);
  if (b == t) return ".";
  if (b == ".") b.clear();
  const bool b_abs = !b.empty() && b[0] == '/';
  const bool t_abs = !t.empty() && t[0] == '/';
  if (b_abs != t_abs) return std::nullopt;
  const auto bp = splitPath(b_abs ? std::string_view(b).substr(1) : std::string_view(b));
  const auto tp = splitPath(t_abs ? std::string_view(t).substr(1) : std::string_view(t));
  std::size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < bp.size(); ++i) {
    if (bp[i] == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out += '/';
    out += tp[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

LibraryService::LibraryService(std::string libraryDir, std::string ffmpegPath, std::string ffprobePath,
                               LibraryOptions options)
    : libraryDir_(std::move(libraryDir)),
      ffmpegPath_(std::move(ffmpegPath)),
      ffprobePath_(std::move(ffprobePath)),
      options_(std::move(options)),
      scanTTL_(options_.scanTTL),
      thumbFailed_(1024),
      scanCache_(options_.scanCacheSize),
      infoMemo_(std::max<std::size_t>(options_.infoMemoSize, 1)) {}

std::string LibraryService::libraryRoot() const {
  const std::string cleaned = util::CleanPath(libraryDir_);
  auto resolved = resolveLinks(cleaned);
  return resolved.ok() ? *resolved : cleaned;
}

util::Result<std::string> LibraryService::resolveItemDir(std::string_view relPath) const {
  static const util::Error kInvalidPath("invalid path");
  // A NUL byte would silently cut the path short in every system call.
  if (relPath.find('\0') != std::string_view::npos) return kInvalidPath;
  const std::string_view stripped = stripSlashes(relPath);
  const std::string root = libraryRoot();
  if (stripped.empty() || stripped == ".") return root;
  const std::string joined = util::JoinPath(root, std::string(stripped));
  auto resolved = resolveLinks(joined);
  if (!resolved.ok()) return kInvalidPath;
  if (!isWithin(root, *resolved)) return kInvalidPath;
  // Under a relative root, a link to the root's absolute path names the root
  // in another spelling; answer with the root's own, so that callers that
  // must never touch the root (Delete) recognise it.
  if (absolute(*resolved) == absolute(root)) return root;
  return *resolved;
}

bool LibraryService::insideRoot(const std::string& path) const {
  auto resolved = resolveLinks(util::CleanPath(path));
  return resolved.ok() && isWithin(libraryRoot(), *resolved);
}

util::Result<std::string> LibraryService::ResolveWithinLibrary(const std::string& path) const {
  return resolveItemDir(util::CleanPath(path));
}

std::optional<LibraryService::ItemPtr> LibraryService::getCachedScan(const std::string& relPath) {
  if (scanTTL_ <= Clock::duration::zero()) return std::nullopt;
  auto entry = scanCache_.Get(relPath);
  if (!entry || now() - entry->at > scanTTL_) return std::nullopt;
  return entry->item;
}

void LibraryService::putCachedScan(const std::string& relPath, ItemPtr item) {
  if (scanTTL_ <= Clock::duration::zero()) return;
  scanCache_.Put(relPath, ScanCacheEntry{std::move(item), now()});
}

void LibraryService::evictCachedScan(std::string_view relPath) {
  scanCache_.Delete(std::string(stripSlashes(relPath)));
}

void LibraryService::evictCachedDir(const std::string& dir) {
  if (auto rel = relativePath(libraryRoot(), dir)) scanCache_.Delete(*rel);
}

}  // namespace framestash::service
