// Subscription run benchmark: a metadata-mode run with pruning of a channel
// of 20,000 entries, all but a few already in the library. A fake yt-dlp
// writes one info file per entry for the refresh, lists 20,000 ids for the
// prune (the last ten of the folder are gone upstream, 500 are new), and
// takes the 500 new entries from its batch file. Reports the wall time, the
// peak memory of this process during the run (VmHWM after resetting it),
// and what the run did to the folder.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "database/database.h"
#include "repository/download_repository.h"
#include "repository/preset_repository.h"
#include "repository/settings_repository.h"
#include "repository/subscription_repository.h"
#include "service/download_service.h"
#include "service/library_service.h"
#include "service/subscription_run.h"
#include "util/fs.h"
#include "util/log.h"

namespace framestash {
namespace {

constexpr int kEntries = 20000;  // listed by the source
constexpr int kNew = 500;        // listed, not yet in the library
constexpr int kGone = 10;        // in the library, no longer listed

// The fake yt-dlp ({0}: the number of entries): the listing for the prune,
// one info file per entry for the metadata run, and for the second run a
// line that says what reached it.
// clang-format off
constexpr const char* kFakeYTDLP = R"py(#!/usr/bin/python3
import os, sys
args = sys.argv[1:]
if '--flat-playlist' in args:
    for i in range(1, {0} + 1):
        sys.stdout.write('v%d\n' % i)
    sys.exit(0)
home = args[args.index('-P') + 1]
if '--skip-download' in args:
    for i in range(1, {0} + 1):
        d = os.path.join(home, 'item-%05d' % i)
        os.mkdir(d)
        with open(os.path.join(d, 'Entry %d.info.json' % i), 'w') as f:
            f.write('{{"id":"v%d","title":"Entry %d (new title)","description":"d",'
                    '"webpage_url":"https://example.test/watch?v=%d","comments":[]}}' % (i, i, i))
    sys.exit(0)
batch = args[args.index('--batch-file') + 1]
print('batch of %d URLs, %d bytes of arguments' % (sum(1 for _ in open(batch)), sum(len(a) + 1 for a in sys.argv)))
)py";
// clang-format on

// VmHWM of this process in KiB, from /proc/self/status.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resets the peak to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int run() {
  log::SetDefault(std::make_shared<const log::Logger>(log::level::kError, log::Format::kText));
  auto dir = util::TempDir::Create(std::filesystem::temp_directory_path().string(), "framestash-bench-");
  if (!dir.ok()) return 1;
  config::Config cfg;
  cfg.DBPath = dir->path() + "/framestash.db";
  cfg.DataDir = dir->path();
  cfg.TempDir = dir->path() + "/temp";
  cfg.LibraryDir = dir->path() + "/library";
  cfg.YTDLPPath = dir->path() + "/fake-yt-dlp";
  cfg.FFprobePath = "ffprobe";
  const std::string folder = cfg.LibraryDir + "/channel";
  std::filesystem::create_directories(folder);

  // The library: entries kNew+1 .. kEntries+kGone, each with its marker and
  // a small info.json carrying comments.
  for (int i = kNew + 1; i <= kEntries + kGone; ++i) {
    const std::string item = folder + "/Entry " + std::to_string(i);
    std::filesystem::create_directory(item);
    models::ItemMetadata md;
    md.Name = "Entry " + std::to_string(i);
    md.VideoID = "v" + std::to_string(i);
    md.SourceURL = "https://example.test/watch?v=" + std::to_string(i);
    if (!service::LibraryService::writeMetadata(item, md).ok()) return 1;
    std::ofstream(item + "/info.json") << R"({"id":"v)" << i << R"(","title":"Entry )" << i
                                       << R"(","comments":[{"id":"c","text":"hello"}]})";
  }

  std::ofstream(cfg.YTDLPPath) << fmt::format(kFakeYTDLP, kEntries);
  std::filesystem::permissions(cfg.YTDLPPath, std::filesystem::perms::owner_all);

  auto db = database::Database::New(cfg);
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().Text().c_str());
    return 1;
  }
  repository::DownloadRepository download_repo(**db);
  repository::PresetRepository preset_repo(**db);
  repository::SettingsRepository settings_repo(**db);
  repository::SubscriptionRepository subscription_repo(**db);
  service::PresetService presets(preset_repo);
  service::SettingsService settings(settings_repo);
  service::SubscriptionService subscriptions(subscription_repo, cfg);
  service::ProgressCache progress;
  service::LibraryService library(cfg.LibraryDir, "ffmpeg", "ffprobe");
  service::DownloadService downloads({.downloads = &download_repo,
                                      .presets = &presets,
                                      .settings = &settings,
                                      .subscriptions = &subscriptions,
                                      .cfg = &cfg,
                                      .progress = &progress,
                                      .library = &library});
  service::SubscriptionRun steps(downloads, library, cfg);
  downloads.SetSubscriptionRunSteps(&steps);

  models::Subscription sub;
  sub.Name = "Channel";
  sub.URL = "https://example.test/channel";
  sub.RefreshMode = "metadata";
  sub.ScheduleKind = "daily";
  sub.CronExpr = "0 3 * * *";
  sub.OutputDir = "channel";
  sub.PruneRemoved = true;
  if (!subscriptions.Create(sub).ok()) return 1;
  auto job = downloads.CreateForSubscription(sub);
  if (!job.ok()) return 1;

  const long before = peakKiB();
  resetPeak();
  const long baseline = peakKiB();
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = downloads.ExecuteDownload(util::Context::Background(), *job);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = peakKiB();

  std::size_t items = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) items += e.is_directory();
  auto stored = download_repo.GetByID(job->ID);
  const std::string logs = stored.ok() ? stored->Logs.value_or("") : "";
  auto refreshed = service::LibraryService::readMetadata(folder + "/Entry 20000");
  std::printf("entries listed       %d (%d new, %d gone upstream)\n", kEntries, kNew, kGone);
  std::printf("outcome              %s\n", outcome.err.ok() ? "completed" : outcome.err.error().Text().c_str());
  std::printf("items left           %zu (expected %d)\n", items, kEntries - kNew);
  std::printf("refreshed title      %s\n", refreshed.ok() ? refreshed->Name.c_str() : "?");
  std::printf("second run said      %s", logs.c_str());
  std::printf("wall time            %.2f s\n", wall);
  std::printf("peak RSS before run  %.1f MiB (set-up)\n", before / 1024.0);
  std::printf("RSS at run start     %.1f MiB\n", baseline / 1024.0);
  std::printf("peak RSS during run  %.1f MiB\n", peak / 1024.0);
  return outcome.err.ok() && items == static_cast<std::size_t>(kEntries - kNew) ? 0 : 2;
}

}  // namespace
}  // namespace framestash

int main() { return framestash::run(); }
