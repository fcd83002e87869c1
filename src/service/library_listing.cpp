// Listing one folder, and the operations that change items: rename, delete,
// and the walks behind finding by video ID and pruning.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "service/item_marker.h"
#include "service/library_service.h"
#include "util/log.h"
#include "util/path.h"
#include "util/text.h"

namespace framestash::service {
namespace {

// Cold listings scan on up to this many threads, each taking at least this
// many items.
constexpr std::size_t kMaxScanThreads = 4;
constexpr std::size_t kScansPerThread = 8;

struct DirEntry {
  std::string name;
  bool hasMarker = false;  // a directory holding a marker file
};

// The subdirectories of `dir` (symbolic links not followed) other than
// "subtitles", in name order, each with whether it holds a marker.
util::Result<std::vector<DirEntry>> readSubdirs(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return util::Error::FromErrno("open " + dir, errno);
  const int fd = ::dirfd(handle.get());
  std::vector<DirEntry> entries;
  while (true) {
    // errno is cleared right before readdir and read right after it: the
    // stats below leave it set for an entry that vanished meanwhile.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return util::Error::FromErrno("readdirent " + dir, errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || name == "subtitles") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;
    std::string marker(name);
    marker += '/';
    marker += kItemMarkerName;
    struct stat st {};
    entries.push_back(DirEntry{std::string(name), ::fstatat(fd, marker.c_str(), &st, 0) == 0});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

util::Status removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return util::Error::FromErrno("remove " + dir, ec.value());
  return util::Ok();
}

std::int64_t modifiedNanos(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

util::Result<LibraryService::Listing> LibraryService::GetAll(std::string_view path, std::string_view sortBy,
                                                             std::string_view filter) {
  Listing listing;
  auto folder = resolveItemDir(path);
  if (!folder.ok()) {
    log::Warn("library listing: invalid path", {{"path", path}, {"err", folder.error()}});
    return listing;
  }
  auto entries = readSubdirs(*folder);
  if (!entries.ok()) {
    if (entries.error().Errno() == ENOENT) return listing;
    return entries.error();
  }

  // Scan the items (cache first), spreading the scans that miss the cache
  // over a few threads: a cold listing reads one info.json per item, and
  // those can be megabytes each.
  const std::string base(path);
  std::vector<std::pair<std::string, std::string>> wanted;  // (directory, relative path)
  for (const DirEntry& entry : *entries) {
    if (!entry.hasMarker) {
      listing.folders.push_back(entry.name);
      continue;
    }
    wanted.emplace_back(util::JoinPath(*folder, entry.name),
                        base.empty() ? entry.name : util::JoinPath(base, entry.name));
  }
  std::vector<std::optional<util::Result<ItemPtr>>> scanned(wanted.size());
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (auto cached = getCachedScan(wanted[i].second)) {
      scanned[i].emplace(std::move(*cached));
    } else {
      misses.push_back(i);
    }
  }
  std::atomic<std::size_t> next{0};
  auto scan_misses = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < misses.size();) {
      const std::size_t i = misses[k];
      scanned[i].emplace(scannedItem(wanted[i].first, wanted[i].second));
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t threads =
        std::min<std::size_t>({std::thread::hardware_concurrency(), kMaxScanThreads, misses.size() / kScansPerThread});
    try {
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(scan_misses);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started and this one finish.
    }
    scan_misses();
  }

  const std::string lowered_filter = util::ToLower(filter);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    util::Result<ItemPtr>& item = *scanned[i];
    if (!item.ok()) {
      log::Warn("failed to scan item", {{"path", wanted[i].second}, {"err", item.error()}});
      continue;
    }
    if (!lowered_filter.empty() && util::ToLower((*item)->Name).find(lowered_filter) == std::string::npos &&
        util::ToLower((*item)->RelPath).find(lowered_filter) == std::string::npos) {
      continue;
    }
    listing.items.push_back(std::move(*item));
  }

  std::vector<ItemPtr>& items = listing.items;
  if (sortBy == "title") {
    std::vector<std::pair<std::string, ItemPtr>> keyed;
    keyed.reserve(items.size());
    for (ItemPtr& item : items) keyed.emplace_back(util::ToLower(item->Name), std::move(item));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) items[i] = std::move(keyed[i].second);
  } else if (sortBy == "duration") {
    std::sort(items.begin(), items.end(), [](const ItemPtr& a, const ItemPtr& b) { return a->Duration > b->Duration; });
  } else {
    std::vector<std::pair<std::int64_t, ItemPtr>> keyed;
    keyed.reserve(items.size());
    for (ItemPtr& item : items) keyed.emplace_back(modifiedNanos(item->DirPath), std::move(item));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) items[i] = std::move(keyed[i].second);
  }
  // Already in byte order: the entries were read sorted.
  return listing;
}

util::Status LibraryService::Rename(std::string_view relPath, std::string_view newName) {
  const std::string_view name = util::TrimSpace(newName);
  if (name.empty()) return util::Error("name must not be empty");
  auto dir = resolveItemDir(relPath);
  if (!dir.ok()) return dir.error();
  struct stat st {};
  if (::stat(util::JoinPath(*dir, std::string(kItemMarkerName)).c_str(), &st) != 0) {
    return util::Error("item not found", util::ErrorKind::kNotFound);
  }
  auto read = readMetadata(*dir);
  if (!read.ok()) return read.error();
  models::ItemMetadata md = std::move(*read);
  md.Name = std::string(name);
  if (auto status = writeMetadata(*dir, md); !status.ok()) return status;
  evictCachedScan(relPath);
  return util::Ok();
}

util::Status LibraryService::Delete(std::string_view relPath) {
  auto dir = resolveItemDir(relPath);
  if (!dir.ok()) return dir.error();
  if (*dir == libraryRoot()) return util::Error("refusing to delete library root");
  evictCachedScan(relPath);
  return removeTree(*dir);
}

util::Status LibraryService::eachItemDir(
    const std::string& dir, std::string_view op,
    const std::function<bool(const std::string&, const models::ItemMetadata&)>& visit) {
  auto entries = readSubdirs(dir);
  if (!entries.ok()) return entries.error();
  for (const DirEntry& entry : *entries) {
    if (!entry.hasMarker) continue;
    const std::string item_dir = util::JoinPath(dir, entry.name);
    // An item whose marker cannot be read now has no video ID to go by: it
    // is neither found nor pruned.
    auto md = readMetadata(item_dir);
    if (!md.ok()) {
      log::Warn("skipping item with unreadable marker", {{"op", op}, {"dir", item_dir}, {"err", md.error()}});
      continue;
    }
    if (!visit(item_dir, *md)) break;
  }
  return util::Ok();
}

std::optional<std::string> LibraryService::FindByVideoID(const std::string& dir, const std::string& videoID) {
  if (videoID.empty()) return std::nullopt;
  std::optional<std::string> found;
  (void)eachItemDir(dir, "FindByVideoID", [&](const std::string& item_dir, const models::ItemMetadata& md) {
    if (md.VideoID != videoID) return true;
    found = item_dir;
    return false;
  });
  return found;
}

util::Result<int> LibraryService::PruneToIDSet(const std::string& dir, const std::unordered_set<std::string>& keep) {
  int removed = 0;
  auto status = eachItemDir(dir, "PruneToIDSet", [&](const std::string& item_dir, const models::ItemMetadata& md) {
    if (md.VideoID.empty() || keep.contains(md.VideoID)) return true;
    evictCachedDir(item_dir);
    if (auto removal = removeTree(item_dir); !removal.ok()) {
      log::Warn("prune failed to remove item", {{"dir", item_dir}, {"err", removal.error()}});
    } else {
      ++removed;
    }
    return true;
  });
  if (!status.ok()) return status.error();
  return removed;
}

}  // namespace framestash::service
