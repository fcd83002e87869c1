// Download execution benchmark: a fake yt-dlp prints 200,000 progress lines
// as fast as it can; the run is executed as a worker would run it. Reports
// the wall time, the CPU time of this process (the worker side) beside that
// of the fake program and its children, how many row changes the database
// saw, and whether the stored log is complete.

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
#include "util/fs.h"
#include "util/log.h"

namespace framestash {
namespace {

// The script below prints this many lines, and run() exits 0 only when the stored log holds
// exactly this many newlines, so this one constant drives both the load and the check.
constexpr int kLines = 200000;

// Joins whole seconds and microseconds: tv_sec 2 with tv_usec 500000 gives 2.5.
double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// Reads SQLite's total_changes(), the count of rows changed through this connection; yields -1
// when the statement cannot be prepared, returns no row or has no value.
std::int64_t totalChanges(database::Database& db) {
  auto conn = db.Acquire();
  auto stmt = conn->Prepare("SELECT total_changes()");
  if (!stmt.ok() || !stmt->Step().value_or(false)) return -1;
  return stmt->Int64(0).value_or(-1);
}

int run() {
  log::SetDefault(std::make_shared<const log::Logger>(log::level::kError, log::Format::kText));
  auto dir = util::TempDir::Create(std::filesystem::temp_directory_path().string(), "framestash-bench-");
  if (!dir.ok()) return 1;
  config::Config cfg;
  cfg.DBPath = dir->path() + "/framestash.db";
  cfg.TempDir = dir->path() + "/temp";
  cfg.LibraryDir = dir->path() + "/library";
  // The service runs the script written here in place of the real program, so no network is
  // involved.
  cfg.YTDLPPath = dir->path() + "/fake-yt-dlp";
  cfg.FFprobePath = "ffprobe";
  std::filesystem::create_directories(cfg.LibraryDir);
  std::ofstream(cfg.YTDLPPath) << "#!/bin/sh\nseq " << kLines
                               << " | sed 's/^/[download]  42.0% of ~ 100.00MiB at  3.21MiB\\/s ETA 00:17 (frag /'\n";
  // owner_all gives the owner read, write and execute and clears the other bits; without execute
  // the service could not start the script.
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
  // The service is given the addresses of the objects above, so they are declared first and live
  // until run() returns.
  service::DownloadService downloads({.downloads = &download_repo,
                                      .presets = &presets,
                                      .settings = &settings,
                                      .subscriptions = &subscriptions,
                                      .cfg = &cfg,
                                      .progress = &progress,
                                      .library = &library});
  auto job = downloads.Create({.URL = "https://example.test/long"});
  if (!job.ok()) return 1;

  // Taken after Create, so inserting the job itself is not part of the difference.
  const std::int64_t changes_before = totalChanges(**db);
  // RUSAGE_CHILDREN counts only children that have ended and been waited for, including sh, seq
  // and sed, so the fake program's time shows only once the run has collected it.
  rusage self_before{}, kids_before{};
  getrusage(RUSAGE_SELF, &self_before);
  getrusage(RUSAGE_CHILDREN, &kids_before);
  const auto start = std::chrono::steady_clock::now();
  (void)downloads.ExecuteDownload(util::Context::Background(), *job);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage self_after{}, kids_after{};
  getrusage(RUSAGE_SELF, &self_after);
  getrusage(RUSAGE_CHILDREN, &kids_after);
  const std::int64_t changes = totalChanges(**db) - changes_before;

  auto stored = download_repo.GetByID(job->ID);
  // A failed lookup or an unset log gives an empty string, which counts as zero lines and exit
  // status 2.
  const std::string logs = stored.ok() ? stored->Logs.value_or("") : "";
  std::size_t lines = 0;
  for (char c : logs) lines += c == '\n';
  // Counts user and system time of the whole process, so every thread the run uses is included.
  const double worker_cpu = seconds(self_after.ru_utime) + seconds(self_after.ru_stime) -
                            seconds(self_before.ru_utime) - seconds(self_before.ru_stime);
  const double fake_cpu = seconds(kids_after.ru_utime) + seconds(kids_after.ru_stime) - seconds(kids_before.ru_utime) -
                          seconds(kids_before.ru_stime);
  std::printf("lines printed        %d\n", kLines);
  std::printf("lines stored         %zu (%zu bytes)\n", lines, logs.size());
  std::printf("wall time            %.3f s\n", wall);
  std::printf("worker CPU           %.3f s\n", worker_cpu);
  std::printf("fake yt-dlp CPU      %.3f s (with its pipeline)\n", fake_cpu);
  std::printf("database row changes %lld (claim, log batches, final status)\n", static_cast<long long>(changes));
  // Exit status 0 means a complete log, 2 a short or long one, and 1 a failed set-up.
  return lines == static_cast<std::size_t>(kLines) ? 0 : 2;
}

}  // namespace
}  // namespace framestash

int main() { return framestash::run(); }
