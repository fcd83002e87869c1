// The steps of a subscription run after its yt-dlp run: the metadata
// refresh with its second download, and pruning.

#include "service/subscription_run.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "service/internal/info_merge.h"
#include "service/internal/line_splitter.h"
#include "service/item_marker.h"
#include "service/ytdlp_flags.h"
#include "tools/ytdlp_contract.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/path.h"
#include "util/process.h"
#include "util/scope_guard.h"
#include "util/text.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;
using util::Error;
using util::Status;

// Entry ids are short; a longer line is not an id list at all.
constexpr std::size_t kMaxIDLineBytes = 64 * 1024;
// What an enumeration failure quotes of yt-dlp's standard error.
constexpr std::size_t kStderrTail = 4096;

util::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno("open " + path, errno);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": I/O error");
  return std::move(out).str();
}

// The "item-" directories of `dir`, by name.
util::Result<std::vector<std::string>> entryDirs(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("open " + dir + ": " + ec.message());
  std::vector<std::string> names;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (name.starts_with("item-") && entry.is_directory(type_ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether yt-dlp reads `url` back unchanged from a batch file: it strips
// blanks, drops lines that begin with "#", ";" or "]", cuts a comment after
// a blank and decodes the file as UTF-8.
bool batchSafe(std::string_view url) {
  if (url.empty() || url[0] == '#' || url[0] == ';' || url[0] == ']') return false;
  return std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::unordered_map<std::string, std::string> SubscriptionRun::itemsByVideoID(const std::string& folder) {
  std::unordered_map<std::string, std::string> items;
  // A folder that does not exist yet holds no items.
  (void)library_.eachItemDir(folder, "FindByVideoID", [&](const std::string& dir, const models::ItemMetadata& md) {
    if (!md.VideoID.empty()) items.emplace(md.VideoID, dir);  // the first in name order stays
    return true;
  });
  return items;
}

Status SubscriptionRun::refreshAndAddNew(const util::Context& ctx, const models::Download& download,
                                         const models::Preset& preset, const std::string& working_dir,
                                         const std::string& ytdlp_flags) {
  auto folder = downloads_.resolveBaseLibraryDir(download);
  if (!folder.ok()) return folder.error();
  auto names = entryDirs(working_dir);
  if (!names.ok()) return names.error();

  // One pass over the folder's markers instead of one per entry: a channel
  // of thousands of entries would otherwise read every marker per entry.
  const std::unordered_map<std::string, std::string> known = itemsByVideoID(*folder);
  std::vector<std::string> new_urls;
  std::unordered_set<std::string> seen_urls;
  for (const std::string& name : *names) {
    if (auto err = ctx.Err()) return *err;
    const std::string entry_dir = util::JoinPath(working_dir, name);
    const std::string info_path = FindInfoJSON(entry_dir);
    if (info_path.empty()) continue;
    const InfoJSON info = ReadInfoJSON(info_path);
    if (info.ID.empty() || info.Type == "playlist") continue;
    if (auto found = known.find(info.ID); found != known.end()) {
      if (Status s = applyMetadata(found->second, info_path, info); !s.ok()) {
        log::Warn("metadata refresh failed", {{"dir", entry_dir}, {"err", s.error()}});
      }
      continue;
    }
    // Entries of one page can share their page's URL; fetching it once
    // fetches them all.
    if (!info.WebpageURL.empty() && seen_urls.insert(info.WebpageURL).second) new_urls.push_back(info.WebpageURL);
  }
  if (new_urls.empty()) return util::Ok();
  return downloadFresh(ctx, download, preset, new_urls, ytdlp_flags, known);
}

Status SubscriptionRun::downloadFresh(const util::Context& ctx, const models::Download& download,
                                      const models::Preset& preset, const std::vector<std::string>& urls,
                                      const std::string& ytdlp_flags,
                                      const std::unordered_map<std::string, std::string>& known) {
  const std::string dir = downloads_.tempNewDirFor(download.ID);
  if (Status s = util::MkdirAll(dir, 0755); !s.ok()) return s;
  util::ScopeGuard remove_dir([&dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });

  std::vector<std::string> args = BuildArgs(preset, download.FormatOverride, download.CustomFlags);
  std::unique_ptr<DownloadService::CookieFile> cookies = downloads_.appendCookies(args);
  if (std::find(args.begin(), args.end(), tools::ytdlp::kWriteInfoJSON) == args.end()) {
    args.push_back(tools::ytdlp::kWriteInfoJSON);
  }
  args.insert(args.end(), {tools::ytdlp::kPaths, dir, tools::ytdlp::kOutput, tools::ytdlp::kOutputTemplate});

  // Many URLs go into a batch file, so that the command line stays far below
  // the system's limit; the few that a batch file would change stay on it.
  std::size_t url_bytes = 0;
  for (const std::string& url : urls) url_bytes += url.size() + 1;
  std::vector<std::string> inline_urls;
  if (urls.size() > kMaxURLArgs || url_bytes > kMaxURLArgBytes) {
    std::string batch;
    for (const std::string& url : urls) {
      if (batchSafe(url)) {
        batch += url;
        batch += '\n';
      } else {
        inline_urls.push_back(url);
      }
    }
    const std::string batch_path = util::JoinPath(dir, "new-entries.txt");
    if (Status s = LibraryService::atomicWrite(batch_path, batch, 0600); !s.ok()) {
      return Error::Wrap("write batch file", s.error());
    }
    args.insert(args.end(), {tools::ytdlp::kBatchFile, batch_path});
  } else {
    inline_urls = urls;
  }
  args.push_back(tools::ytdlp::kEndOfOptions);
  args.insert(args.end(), inline_urls.begin(), inline_urls.end());

  const Status run_err = downloads_.runYTDLP(ctx, download, std::move(args));
  if (ctx.Done()) {
    cookies.reset();
    return run_err.ok() ? Status(*ctx.Err()) : run_err;
  }

  // An entry fetched again because it shares its URL with a new one is
  // already in the folder: importing it would make a second copy.
  if (auto fetched = entryDirs(dir); fetched.ok()) {
    for (const std::string& name : *fetched) {
      const std::string entry_dir = util::JoinPath(dir, name);
      const InfoJSON info = ReadInfoJSON(FindInfoJSON(entry_dir));
      if (info.ID.empty() || !known.contains(info.ID)) continue;
      log::Debug("not importing an entry that is already in the library", {{"dir", entry_dir}});
      std::error_code ec;
      fs::remove_all(entry_dir, ec);
    }
  }

  int imported = 0;
  auto count = downloads_.importDownloadedItems(ctx, download, dir, "", ytdlp_flags);
  if (!count.ok()) {
    log::Warn("failed to import new metadata-mode items", {{"err", count.error()}});
  } else {
    imported = count->imported;
  }
  cookies.reset();
  if (imported > 0) return util::Ok();
  return run_err;
}

Status SubscriptionRun::applyMetadata(const std::string& item_dir, const std::string& info_path,
                                      const InfoJSON& fields) {
  const std::string marker_path = util::JoinPath(item_dir, std::string(kItemMarkerName));
  // The marker's bytes are read once: they are both what the change starts
  // from and what a failed install puts back.
  auto raw_marker = readFile(marker_path);
  if (!raw_marker.ok()) return Error::Wrap("read existing marker", raw_marker.error());
  DecodedMarker decoded = DecodeItemMarker(*raw_marker);
  if (decoded.error) log::Warn("failed to parse item marker", {{"path", marker_path}, {"err", *decoded.error}});
  models::ItemMetadata md = std::move(decoded.metadata);
  if (!fields.Title.empty()) md.Name = fields.Title;
  if (!fields.Description.empty()) md.Description = fields.Description;
  if (md.SourceURL.empty() && !fields.WebpageURL.empty()) md.SourceURL = fields.WebpageURL;
  md.VideoID = fields.ID;

  auto refreshed = readFile(info_path);
  if (!refreshed.ok()) return Error::Wrap("read refreshed info JSON", refreshed.error());
  std::string content;
  if (const std::string current = FindInfoJSON(item_dir); !current.empty()) {
    auto existing = readFile(current);
    if (!existing.ok()) return Error::Wrap("read existing info JSON", existing.error());
    auto merged = internal::mergeInfoJSON(*existing, *refreshed);
    if (!merged.ok()) return Error::Wrap("merge refreshed info JSON", merged.error());
    content = std::move(*merged);
  } else {
    content = std::move(*refreshed);
  }

  if (Status s = LibraryService::writeMetadata(item_dir, md); !s.ok()) return s;
  if (Status s = LibraryService::atomicWrite(util::JoinPath(item_dir, "info.json"), content, 0644); !s.ok()) {
    // Both files change or neither: the marker goes back to its old bytes.
    if (Status restored = LibraryService::atomicWrite(marker_path, *raw_marker, 0644); !restored.ok()) {
      return Error::Wrap(fmt::format("install refreshed info JSON: {}; restore marker", s.error().Text()),
                         restored.error());
    }
    return Error::Wrap("install refreshed info JSON", s.error());
  }
  library_.evictCachedDir(item_dir);
  return util::Ok();
}

util::Result<std::unordered_set<std::string>> SubscriptionRun::enumeratePlaylistIDs(const util::Context& ctx,
                                                                                    const std::string& source_url) {
  std::unique_ptr<DownloadService::CookieFile> cookies = downloads_.makeCookieFile();
  const std::optional<std::string> cookie_path = cookies ? std::optional<std::string>(cookies->path) : std::nullopt;
  util::Command cmd =
      util::KillableCommand(ctx, cfg_.YTDLPPath, tools::ytdlp::EnumerationArgs(cookie_path, source_url));
  cmd.SetStdout(util::Stream::kCapture);
  cmd.SetStderr(util::Stream::kCapture);

  // Only the ids are kept, as they arrive: a channel of many thousands of
  // entries costs its ids and nothing more.
  std::unordered_set<std::string> ids;
  internal::LineSplitter lines(
      [&ids](std::string_view line) {
        const std::string_view id = util::TrimSpace(line);
        if (!id.empty() && id != "NA") ids.emplace(id);
      },
      kMaxIDLineBytes);
  std::string err_tail;
  Status status = cmd.Run([&](std::string_view chunk, bool is_stderr) {
    if (!is_stderr) {
      lines.Feed(chunk);
      return;
    }
    err_tail.append(chunk);
    if (err_tail.size() > 2 * kStderrTail) err_tail.erase(0, err_tail.size() - kStderrTail);
  });
  lines.Finish();
  cookies.reset();
  if (!status.ok()) {
    const std::string_view detail = util::TrimSpace(err_tail);
    if (detail.empty()) return Error::Wrap("yt-dlp --flat-playlist failed", status.error());
    return Error::Embed("yt-dlp --flat-playlist failed: ", status.error(), "\n" + std::string(detail));
  }
  if (lines.failed()) {
    return util::Errorf("yt-dlp --flat-playlist failed: output line longer than {} bytes", kMaxIDLineBytes);
  }
  return ids;
}

void SubscriptionRun::pruneSubscription(const util::Context& ctx, const models::Download& download,
                                        const models::Subscription& subscription) {
  const std::int64_t id = subscription.ID;
  auto folder = downloads_.resolveBaseLibraryDir(download);
  if (!folder.ok()) {
    log::Warn("prune skipped", {{"subscription_id", id}, {"err", folder.error()}});
    return;
  }
  // The library root holds what every other download put there; none of it
  // is the subscription's to delete.
  if (*folder == library_.libraryRoot()) {
    log::Warn("prune skipped", {{"subscription_id", id}, {"err", Error("subscription folder is the library root")}});
    return;
  }
  auto listed = enumeratePlaylistIDs(ctx, subscription.URL);
  if (!listed.ok()) {
    log::Warn("prune skipped, enumeration failed", {{"subscription_id", id}, {"err", listed.error()}});
    return;
  }
  if (listed->empty()) {
    log::Warn("prune skipped, source returned no entries", {{"subscription_id", id}});
    return;
  }
  // A listing that names none of the folder's items says more about the
  // listing (an extractor whose ids changed, a page that lists something
  // else) than about the source: taken at its word it would empty the
  // folder.
  std::int64_t with_id = 0;
  bool shared = false;
  (void)library_.eachItemDir(*folder, "PruneToIDSet", [&](const std::string&, const models::ItemMetadata& md) {
    if (md.VideoID.empty()) return true;
    ++with_id;
    shared = listed->contains(md.VideoID);
    return !shared;
  });
  if (with_id > 0 && !shared) {
    log::Warn("prune skipped, no listed entry matches the folder",
              {{"subscription_id", id}, {"listed", static_cast<std::int64_t>(listed->size())}, {"items", with_id}});
    return;
  }
  if (auto err = ctx.Err()) {
    log::Warn("prune skipped", {{"subscription_id", id}, {"err", *err}});
    return;
  }
  auto removed = library_.PruneToIDSet(*folder, *listed);
  if (!removed.ok()) {
    log::Error("prune failed", {{"subscription_id", id}, {"err", removed.error()}});
    return;
  }
  if (*removed > 0) log::Info("pruned items removed upstream", {{"subscription_id", id}, {"removed", *removed}});
}

}  // namespace framestash::service
