// Queue page benchmark: 5,000 jobs in the table, the newest of them
// downloading with a live log of a given size, and GET /queue served through
// the whole chain (middleware, routes, handler, templates) many times once
// warm. Reports the median and 95th percentile per live-log size, so that a
// cost that grows with the log shows at once.
//
//   build-bench/bench/queue_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"
#include "handler/handler.h"
#include "repository/download_repository.h"
#include "repository/preset_repository.h"
#include "repository/settings_repository.h"
#include "repository/subscription_repository.h"
#include "server/server.h"
#include "service/download_service.h"
#include "service/library_service.h"
#include "util/fs.h"
#include "util/log.h"

namespace framestash {
namespace {

// kWarmup requests warm caches and are discarded; the kRuns after them are timed, 200 giving a
// median at index 100 and a 95th percentile at index 190.
constexpr int kJobs = 5000;
constexpr int kWarmup = 20;
constexpr int kRuns = 200;

// The empty body of a GET.
class NullBody : public handler::BodySource {
 public:
  // Returns an empty body whatever limit is asked for.
  util::Result<std::string> ReadAll(std::size_t) override { return std::string(); }
};

// Times in milliseconds over the timed runs only; body_bytes is the size of the last response.
struct Figures {
  double median_ms;
  double p95_ms;
  std::size_t body_bytes;
};

// Serves the same GET with the signed cookie kWarmup + kRuns times; any answer other than 200 ends
// the process, so figures never come from an error page.
Figures measure(server::Server& server, const std::string& cookie) {
  handler::http::fields fields;
  fields.insert("Cookie", cookie);
  std::vector<double> ms;
  std::size_t body = 0;
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    NullBody source;
    // A new body source, request and recorder per iteration, built before the clock starts so that
    // only Serve is timed.
    handler::Request r("GET", "/queue", fields, util::Context::Background(), &source);
    handler::ResponseRecorder w;
    const auto start = std::chrono::steady_clock::now();
    server.Serve(w, r);
    const auto end = std::chrono::steady_clock::now();
    if (w.Status() != 200) {
      std::fprintf(stderr, "GET /queue answered %d: %s\n", w.Status(), w.Body().c_str());
      std::exit(1);
    }
    body = w.Body().size();
    if (i >= kWarmup) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank without interpolation: with 200 sorted values, ms[100] and ms[190].
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], body};
}

int run() {
  log::SetDefault(std::make_shared<const log::Logger>(log::level::kError, log::Format::kText));
  auto dir = util::TempDir::Create(std::filesystem::temp_directory_path().string(), "framestash-bench-");
  if (!dir.ok()) return 1;
  config::Config cfg;
  cfg.DataDir = dir->path();
  cfg.DBPath = dir->path() + "/framestash.db";
  cfg.TempDir = dir->path() + "/temp";
  cfg.LibraryDir = dir->path() + "/library";
  cfg.Username = "admin";
  cfg.PasswordHash = "$2y$04$0uNICdrzBhQniYP9bQxWr.5Bme7ectKgf2VaTU3/CL.3FfwR07fc.";
  std::filesystem::create_directories(cfg.LibraryDir);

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

  {
    // Every job carries a stored log of 4 KiB, as finished jobs do; the list
    // must not read them.
    auto conn = (*db)->Acquire();
    // The 5,000 inserts run inside one BEGIN ... COMMIT, so the set-up costs one transaction
    // rather than one per row.
    const std::string log(4096, 'l');
    if (!conn->Exec("BEGIN").ok()) return 1;
    for (int i = 0; i < kJobs; ++i) {
      // Statuses cycle with i: 0 completed, 1 error, 2 cancelled; only error rows get a message.
      const char* status = i % 3 == 0 ? "completed" : (i % 3 == 1 ? "error" : "cancelled");
      // created_at grows by one minute per row, so time order matches insertion order.
      auto stmt = conn->Prepare(
          "INSERT INTO downloads (url, status, logs, error_message, format_override, custom_flags, created_at) "
          "VALUES (?, ?, ?, ?, '', '', datetime('2026-01-01', '+' || ? || ' minutes'))");
      if (!stmt.ok()) return 1;
      (void)stmt->Bind(1, "https://example.test/watch?v=" + std::to_string(i));
      (void)stmt->Bind(2, std::string(status));
      (void)stmt->Bind(3, log);
      (void)stmt->Bind(4, std::string(i % 3 == 1 ? "yt-dlp exited with an error (exit status 1)" : ""));
      (void)stmt->Bind(5, static_cast<std::int64_t>(i));
      if (!stmt->Exec().ok()) return 1;
    }
    // The newest job is the one downloading.
    if (!conn->Exec("UPDATE downloads SET status = 'downloading', started_at = created_at WHERE id = " +
                    std::to_string(kJobs))
             .ok()) {
      return 1;
    }
    // The update above takes id kJobs as the last row inserted into the new table; the progress
    // calls below use the same id for the live log.
    if (!conn->Exec("COMMIT").ok()) return 1;
  }

  auto made = handler::Handler::New(cfg, {.presets = &presets,
                                          .downloads = &downloads,
                                          .library = &library,
                                          .settings = &settings,
                                          .subscriptions = &subscriptions});
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<handler::Handler> web = std::move(made).value();
  // measure() calls Serve directly, so no socket or listener takes part.
  server::Server server(cfg, *web);
  // Expiry in Unix seconds, one hour ahead, which is longer than the runs take.
  const std::int64_t expiry =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  // The cookie is "session=<expiry>|<signature>", the signature coming from the handler's own
  // SignExpiry, so the session is accepted as the handler's.
  const std::string cookie = "session=" + std::to_string(expiry) + "|" + web->SignExpiry(expiry);

  std::printf("GET /queue, %d jobs, newest downloading; %d warm runs each\n", kJobs, kRuns);
  std::printf("%14s %12s %10s %10s %10s\n", "live log", "held", "median", "p95", "page");
  // Progress lines as yt-dlp prints them, ending with the current one.
  const std::string line = "[download]  42.0% of ~ 100.00MiB at    3.21MiB/s ETA 00:17 (frag 12/40)";
  // Bytes appended, counting the newline after each line; the first line appended below is left
  // out.
  std::size_t logged = 0;
  // Start registers live progress for the downloading job before any log line is added.
  progress.Start(kJobs);
  progress.AppendLog(kJobs, "[download] Downloading item 3 of 7");
  // Targets add up: each pass appends only the difference from the previous one, so the four rows
  // measure logs of 0, 1, 16 and 64 MiB, each overshooting by less than one line.
  for (std::size_t target : {std::size_t{0}, std::size_t{1} << 20, std::size_t{16} << 20, std::size_t{64} << 20}) {
    while (logged < target) {
      progress.AppendLog(kJobs, line);
      logged += line.size() + 1;
    }
    const Figures f = measure(server, cookie);
    // Printing the cache's HeldBytes beside the appended bytes shows, per row, how much of the
    // live log the cache keeps.
    std::printf("%11.1f MiB %8.1f MiB %7.2f ms %7.2f ms %7zu B\n", static_cast<double>(logged) / (1 << 20),
                static_cast<double>(progress.HeldBytes(kJobs)) / (1 << 20), f.median_ms, f.p95_ms, f.body_bytes);
  }
  return 0;
}

}  // namespace
}  // namespace framestash

int main() { return framestash::run(); }
