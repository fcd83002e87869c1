// FrameStash: the entry point. Builds one of everything, serves the web
// interface until SIGINT or SIGTERM, then stops everything in reverse order of
// dependence, the server first.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "handler/handler.h"
#include "handler/password.h"
#include "repository/download_repository.h"
#include "repository/preset_repository.h"
#include "repository/settings_repository.h"
#include "repository/subscription_repository.h"
#include "server/server.h"
#include "service/download_service.h"
#include "service/library_service.h"
#include "service/preset_service.h"
#include "service/progress_cache.h"
#include "service/settings_service.h"
#include "service/subscription_run.h"
#include "service/subscription_service.h"
#include "tools/tools.h"
#include "util/context.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/path.h"
#include "util/process.h"
#include "worker/pool.h"
#include "worker/scheduler.h"

namespace framestash {
namespace {

constexpr const char* kHashHint = "htpasswd -bnBC 12 \"\" 'your-password' | tr -d ':\\n'";

[[noreturn]] void fatal(std::string_view message, log::Attrs attrs = {}) {
  log::Error(message, attrs);
  // Ends at once: background threads are not stopped and nothing is flushed
  // beyond the record just written (the logger writes unbuffered).
  std::_Exit(1);
}

// Blocks SIGINT and SIGTERM in every thread and hands them to one watcher
// thread, which fires `shutdown` on the first and absorbs the rest, so a
// second signal cannot cut shutdown short. Must run before any other thread
// starts, so that they all inherit the mask.
void watchSignals(const util::Context& shutdown) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, shutdown] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) shutdown.Cancel();
    }
  }).detach();
}

void checkCredentials(const config::Config& cfg) {
  if (cfg.Username.empty() || cfg.PasswordHash.empty()) {
    fatal("FRAMESTASH_USERNAME and FRAMESTASH_PASSWORD_HASH are required", {{"hint", kHashHint}});
  }
  if (util::Status s = handler::ValidatePasswordHash(cfg.PasswordHash); !s.ok()) {
    fatal("FRAMESTASH_PASSWORD_HASH is not usable", {{"err", s.error()}, {"hint", kHashHint}});
  }
}

void addToolsToPath(const std::string& bin_dir) {
  const char* old = std::getenv("PATH");
  const std::string path = (old == nullptr || *old == '\0') ? bin_dir : bin_dir + ":" + old;
  if (::setenv("PATH", path.c_str(), 1) != 0) {
    log::Error("failed to add the managed tool directory to PATH",
               {{"dir", bin_dir}, {"err", util::Error::FromErrno("setenv PATH", errno)}});
  }
}

void checkDependencies(const config::Config& cfg) {
  struct Dependency {
    const char* name;
    const std::string& path;
    bool managed;
  };
  const Dependency deps[] = {
      {"yt-dlp", cfg.YTDLPPath, cfg.YTDLPManaged},
      {"ffmpeg", cfg.FFmpegPath, false},
      {"ffprobe", cfg.FFprobePath, false},
  };
  for (const Dependency& d : deps) {
    if (util::LookPath(d.path).ok()) continue;
    if (d.managed) {
      log::Info("managed dependency missing, a download will be attempted", {{"dependency", d.name}, {"path", d.path}});
    } else {
      log::Warn("dependency not found in PATH, related features will fail until it is installed",
                {{"dependency", d.name}, {"path", d.path}});
    }
  }
}

void createDirectories(const config::Config& cfg) {
  for (const std::string& dir :
       {cfg.DataDir, cfg.LibraryDir, cfg.TempDir, cfg.BinDir, util::JoinPath(cfg.DataDir, "archives")}) {
    if (util::Status s = util::MkdirAll(dir, 0755); !s.ok()) {
      fatal("failed to create directory", {{"dir", dir}, {"err", s.error()}});
    }
  }
}

// Installs missing managed tools in the background; start-up does not wait.
std::jthread installTools(const util::Context& shutdown, tools::Manager& manager, service::SettingsService& settings) {
  auto current = settings.GetAll();
  if (!current.ok()) {
    log::Error("failed to read settings for tool install", {{"err", current.error()}});
    return {};
  }
  const auto js = current->JSRuntimeEnabled ? tools::JSRuntime::kEnabled : tools::JSRuntime::kDisabled;
  return std::jthread([&manager, shutdown, js] {
    if (util::Status s = manager.Ensure(shutdown, js); !s.ok()) log::Error("tool install failed", {{"err", s.error()}});
  });
}

int run(int argc, char** argv) {
  if (argc > 1) {
    const std::vector<std::string> extra(argv + 1, argv + argc);
    std::fprintf(stderr,
                 "framestash takes no arguments; configure it with FRAMESTASH_* environment variables (got %s)\n",
                 util::QuoteList(extra).c_str());
    return 2;
  }

  const util::Context shutdown = util::Context::Background();
  watchSignals(shutdown);

  const config::Config cfg = config::New();
  cfg.SetupLogging();

  checkCredentials(cfg);
  addToolsToPath(cfg.BinDir);
  checkDependencies(cfg);
  createDirectories(cfg);

  auto opened = database::Database::New(cfg);
  if (!opened.ok()) fatal("failed to initialize database", {{"err", opened.error()}});
  std::unique_ptr<database::Database> db = std::move(opened).value();

  repository::PresetRepository preset_repo(*db);
  repository::DownloadRepository download_repo(*db);
  repository::SettingsRepository settings_repo(*db);
  repository::SubscriptionRepository subscription_repo(*db);
  service::PresetService presets(preset_repo);
  service::LibraryService library(cfg.LibraryDir, cfg.FFmpegPath, cfg.FFprobePath);
  service::SettingsService settings(settings_repo);
  service::SubscriptionService subscriptions(subscription_repo, cfg);
  service::ProgressCache progress;
  service::DownloadService downloads({.downloads = &download_repo,
                                      .presets = &presets,
                                      .settings = &settings,
                                      .subscriptions = &subscriptions,
                                      .cfg = &cfg,
                                      .progress = &progress,
                                      .library = &library});
  downloads.RemoveStaleCookieFiles();
  service::SubscriptionRun subscription_run(downloads, library, cfg);
  downloads.SetSubscriptionRunSteps(&subscription_run);

  auto made_manager = tools::Manager::New(cfg);
  if (!made_manager.ok()) fatal("failed to initialize tool manager", {{"err", made_manager.error()}});
  std::unique_ptr<tools::Manager> manager = std::move(made_manager).value();
  // Joined when run() returns; by then the shutdown token has fired, which
  // cancels its transfers and kills its trial runs.
  std::jthread install_task = installTools(shutdown, *manager, settings);

  worker::Pool pool(downloads, cfg.Workers);
  pool.Start();

  // Queues due subscriptions into the running pool; stopped before it.
  worker::Scheduler scheduler(subscriptions, downloads, &settings, manager.get(), pool,
                              std::chrono::seconds(cfg.SchedulerInterval));
  scheduler.Start();

  handler::HandlerOptions handler_options;
  // Thumbnails and subtitle tracks outlive the request that asked for them,
  // but not the server.
  handler_options.background = shutdown;
  auto made_handler = handler::Handler::New(cfg, {.presets = &presets,
                                                  .downloads = &downloads,
                                                  .library = &library,
                                                  .settings = &settings,
                                                  .subscriptions = &subscriptions,
                                                  .pool = &pool,
                                                  .tools = manager.get()},
                                              std::move(handler_options));
  if (!made_handler.ok()) fatal("failed to initialize handler", {{"err", made_handler.error()}});
  std::unique_ptr<handler::Handler> web_handler = std::move(made_handler).value();
  server::Server server(cfg, *web_handler);

  log::Info(
      "FrameStash starting",
      {{"data_dir", cfg.DataDir}, {"library_dir", cfg.LibraryDir}, {"temp_dir", cfg.TempDir}, {"user", cfg.Username}});

  // Blocks until the shutdown signal and a graceful stop, or until the
  // listener fails. Every connection thread has ended when it returns.
  const util::Status served = server.Start(shutdown);

  log::Info("shutting down");
  scheduler.Stop();
  pool.Stop();
  if (util::Status s = db->Checkpoint(); !s.ok()) log::Warn("database checkpoint failed", {{"err", s.error()}});
  if (util::Status s = db->Close(); !s.ok()) log::Warn("failed to close database", {{"err", s.error()}});
  log::Info("shutdown complete");
  if (!served.ok()) fatal("server error", {{"err", served.error()}});
  return 0;
}

}  // namespace
}  // namespace framestash

int main(int argc, char** argv) { return framestash::run(argc, argv); }
