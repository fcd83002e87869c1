#include "service/download_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "repository/preset_repository.h"
#include "repository/settings_repository.h"
#include "repository/subscription_repository.h"
#include "support/temp_database.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;
using models::Download;

class DownloadServiceTest : public ::testing::Test {
 protected:
  DownloadServiceTest()
      : cfg(tdb.cfg()), svc(DownloadService::Deps{&downloads, &presets, &settings, &subscriptions, &cfg, &progress}) {}

  std::int64_t Add(std::string_view status = "queued") {
    DownloadRequest request;
    request.URL = "https://example.com/v";
    auto d = svc.Create(request);
    EXPECT_TRUE(d.ok());
    if (status != "queued") {
      tdb.Exec("UPDATE downloads SET status = '" + std::string(status) + "' WHERE id = " + std::to_string(d->ID));
    }
    return d->ID;
  }
  Download Stored(std::int64_t id) {
    auto d = downloads.GetByID(id);
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : Download{};
  }

  framestash::testing::TempDatabase tdb;
  config::Config cfg;
  repository::DownloadRepository downloads{tdb.db()};
  repository::PresetRepository preset_repo{tdb.db()};
  repository::SettingsRepository settings_repo{tdb.db()};
  repository::SubscriptionRepository subscription_repo{tdb.db()};
  PresetService presets{preset_repo};
  SettingsService settings{settings_repo};
  SubscriptionService subscriptions{subscription_repo, cfg};
  ProgressCache progress;
  DownloadService svc;
};

TEST_F(DownloadServiceTest, CreateBuildsQueuedJobs) {
  tdb.Exec("INSERT INTO presets (name) VALUES ('p')");
  auto plain = svc.Create(DownloadRequest{.URL = "https://example.com/a",
                                          .PresetID = 1,
                                          .FormatOverride = "bestaudio",
                                          .CustomFlags = "-x",
                                          .OutputDir = ""});
  ASSERT_TRUE(plain.ok());
  EXPECT_GT(plain->ID, 0);
  const Download a = Stored(plain->ID);
  EXPECT_EQ(a.Status, "queued");
  EXPECT_EQ(a.PresetID, 1);
  EXPECT_FALSE(a.OutputDir) << "an empty output directory is stored as NULL";
  EXPECT_FALSE(a.SubscriptionID);
  EXPECT_EQ(a.FormatOverride, "bestaudio");
  EXPECT_EQ(a.CustomFlags, "-x");

  models::Subscription sub;
  sub.Name = "s";
  sub.URL = "https://example.com/@c";
  sub.FormatOverride = "worst";
  sub.CustomFlags = "--limit-rate 1M";
  sub.OutputDir = "channels/c";
  ASSERT_TRUE(subscriptions.Create(sub).ok());
  auto run = svc.CreateForSubscription(sub);
  ASSERT_TRUE(run.ok());
  const Download b = Stored(run->ID);
  EXPECT_EQ(b.URL, "https://example.com/@c");
  EXPECT_EQ(b.Status, "queued");
  EXPECT_FALSE(b.PresetID) << "a null preset stays null";
  EXPECT_EQ(b.OutputDir, "channels/c");
  EXPECT_EQ(b.SubscriptionID, sub.ID);
  EXPECT_EQ(b.FormatOverride, "worst");
  EXPECT_EQ(b.CustomFlags, "--limit-rate 1M");
  EXPECT_TRUE(*svc.HasActiveForSubscription(sub.ID));
}

// Flags that can never run are refused when they are saved, not when the
// job runs: a NUL byte would otherwise slip past the reserved-flag check.
TEST_F(DownloadServiceTest, CreateAndPresetSaveRefuseControlCharactersInFlags) {
  using namespace std::string_literals;
  const std::string kRefused = "invalid custom flags: control character U+0000 is not allowed";
  DownloadRequest request;
  request.URL = "https://example.com/a";
  request.CustomFlags = "--exec\0 ls"s;
  auto job = svc.Create(request);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Text(), kRefused);

  models::Subscription sub;
  sub.Name = "s";
  sub.URL = "https://example.com/@c";
  sub.CustomFlags = "--\0\0"s;
  ASSERT_TRUE(subscriptions.Create(sub).ok());
  auto run = svc.CreateForSubscription(sub);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Text(), kRefused);
  auto queued = svc.GetQueued(10);
  ASSERT_TRUE(queued.ok());
  EXPECT_TRUE(queued->empty()) << "nothing was stored";

  models::Preset preset;
  preset.Name = "p";
  preset.CustomFlags = "--exec\0 ls"s;
  const util::Status saved = presets.Save(preset);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().Text(), kRefused);
  EXPECT_TRUE(presets.GetAll()->empty());

  preset.CustomFlags = "--limit-rate 1M\t-x";
  EXPECT_TRUE(presets.Save(preset).ok());
}

TEST_F(DownloadServiceTest, RetryOnlyFromErrorOrCancelled) {
  for (int i = 0; i < 6; ++i) Add();
  const std::int64_t completed = Add("completed");
  ASSERT_EQ(completed, 7);
  auto s = svc.Retry(7);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "download 7 is not in a retryable state");
  EXPECT_EQ(svc.Retry(1).error().Text(), "download 1 is not in a retryable state");
  EXPECT_EQ(svc.Retry(404).error().Text(), "download 404 is not in a retryable state");

  const std::int64_t failed = Add("error");
  progress.Start(failed);
  progress.AppendLog(failed, "stale live line");
  ASSERT_TRUE(svc.Retry(failed).ok());
  EXPECT_EQ(Stored(failed).Status, "queued");
  EXPECT_EQ(progress.Snapshot(failed), "") << "retry drops the old live log";
  ASSERT_TRUE(svc.Retry(Add("cancelled")).ok());
}

TEST_F(DownloadServiceTest, CancelQueuedRunningAndNeither) {
  const std::int64_t queued = Add();
  ASSERT_TRUE(svc.Cancel(queued).ok());
  const Download q = Stored(queued);
  EXPECT_EQ(q.Status, "cancelled");
  EXPECT_TRUE(q.CompletedAt);
  EXPECT_FALSE(*downloads.MarkStarted(queued)) << "a worker holding it can no longer claim it";
  EXPECT_EQ(svc.Cancel(queued).error().Text(), fmt::format("download {} is not running", queued));

  const std::int64_t running = Add();
  ASSERT_TRUE(*downloads.MarkStarted(running));
  // Claimed but not registered yet: refused, the job runs on.
  EXPECT_EQ(svc.Cancel(running).error().Text(), fmt::format("download {} is not running", running));
  std::atomic<int> fired{0};
  {
    auto reg = svc.registerActive(running, [&] { ++fired; });
    ASSERT_TRUE(svc.Cancel(running).ok());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(Stored(running).Status, "downloading") << "execution records the cancellation itself";
    EXPECT_EQ(svc.Cancel(running).error().Text(), fmt::format("download {} is not running", running));
  }
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(svc.Cancel(999).error().Text(), "download 999 is not running");
}

TEST_F(DownloadServiceTest, ActiveRegistrationsEndWithTheirOwner) {
  int fired_old = 0;
  int fired_new = 0;
  {
    auto reg = svc.registerActive(3, [&] { ++fired_old; });
    auto moved = std::move(reg);
  }
  EXPECT_FALSE(svc.cancelDownload(3)) << "the registration removed its entry";

  auto first = std::make_unique<DownloadService::ActiveRegistration>(svc.registerActive(3, [&] { ++fired_old; }));
  auto second = svc.registerActive(3, [&] { ++fired_new; });
  first.reset();  // the older registration must not remove the newer entry
  EXPECT_TRUE(svc.cancelDownload(3));
  EXPECT_EQ(fired_old, 0);
  EXPECT_EQ(fired_new, 1);
}

TEST_F(DownloadServiceTest, DeletesCancelWhatTheyRemoveExceptByStatus) {
  const std::int64_t running = Add("downloading");
  const std::int64_t failed = Add("error");
  const std::int64_t queued = Add();
  std::atomic<int> fired{0};
  auto reg = svc.registerActive(running, [&] { ++fired; });
  progress.Start(running);
  progress.AppendLog(running, "x");

  ASSERT_TRUE(svc.DeleteByStatus("error").ok());
  EXPECT_FALSE(downloads.GetByID(failed).ok());
  EXPECT_TRUE(downloads.GetByID(queued).ok());
  EXPECT_TRUE(downloads.GetByID(running).ok());
  EXPECT_EQ(fired, 0);

  ASSERT_TRUE(svc.Delete(running).ok());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(downloads.GetByID(running).ok());
  EXPECT_EQ(progress.Snapshot(running), "");
  // The run's later bookkeeping matches no row and is harmless.
  EXPECT_TRUE(downloads.MarkCompleted(running, "cancelled").ok());
  EXPECT_FALSE(downloads.GetByID(running).ok());

  std::atomic<int> fired_all{0};
  auto r1 = svc.registerActive(queued, [&] { ++fired_all; });
  auto r2 = svc.registerActive(1000, [&] { ++fired_all; });
  ASSERT_TRUE(svc.DeleteAll().ok());
  EXPECT_EQ(fired_all, 2);
  EXPECT_FALSE(svc.cancelDownload(queued)) << "CancelAll empties the table";
  EXPECT_TRUE(svc.GetAll("", "", 50, 0)->empty());
}

TEST_F(DownloadServiceTest, ResetStalledRemovesBothTempDirsAndKeepsTheLog) {
  for (int i = 0; i < 11; ++i) Add("completed");
  const std::int64_t stalled = Add();
  ASSERT_EQ(stalled, 12);
  ASSERT_TRUE(*downloads.MarkStarted(stalled));
  ASSERT_TRUE(downloads.AppendLogs(stalled, "[download] 40%\n").ok());
  const std::int64_t waiting = Add();

  EXPECT_EQ(svc.tempDirsFor(12), (std::vector<std::string>{cfg.TempDir + "/12", cfg.TempDir + "/12-new"}));
  for (const std::string& dir : svc.tempDirsFor(stalled)) {
    fs::create_directories(dir + "/item-00001");
    std::ofstream(dir + "/item-00001/video.mp4.part") << "partial";
  }
  fs::create_directories(svc.tempDirFor(waiting));

  ASSERT_TRUE(svc.ResetStalledDownloads().ok());
  EXPECT_FALSE(fs::exists(cfg.TempDir + "/12"));
  EXPECT_FALSE(fs::exists(cfg.TempDir + "/12-new"));
  EXPECT_TRUE(fs::exists(svc.tempDirFor(waiting))) << "only stalled jobs lose their directories";
  const Download d = Stored(stalled);
  EXPECT_EQ(d.Status, "queued");
  EXPECT_EQ(d.Logs, "[download] 40%\n");
  EXPECT_TRUE(d.StartedAt);
  EXPECT_EQ(Stored(1).Status, "completed");

  // The next run appends to the old log.
  ASSERT_TRUE(*downloads.MarkStarted(stalled));
  progress.Start(stalled);
  progress.AppendLog(stalled, "[download] 100%");
  svc.flushLogs(stalled);
  EXPECT_EQ(Stored(stalled).Logs, "[download] 40%\n[download] 100%\n");
}

TEST_F(DownloadServiceTest, ReadsShowTheLiveLogAndFlushesAppendInBatches) {
  const std::int64_t id = Add();
  const std::int64_t other = Add();
  progress.Start(id);
  progress.AppendLog(id, "line 1");
  progress.AppendLog(id, "line 2");
  EXPECT_EQ(svc.GetByID(id)->Logs, "line 1\nline 2\n") << "lines not yet in the database are shown";
  EXPECT_FALSE(Stored(id).Logs);

  svc.flushLogs(id);
  EXPECT_EQ(Stored(id).Logs, "line 1\nline 2\n");
  progress.AppendLog(id, "line 3");
  svc.flushLogs(id);
  svc.flushLogs(id);
  svc.flushLogs(other);  // no entry: nothing happens
  EXPECT_EQ(Stored(id).Logs, "line 1\nline 2\nline 3\n");
  EXPECT_FALSE(Stored(other).Logs);

  progress.Delete(id);
  ASSERT_TRUE(downloads.AppendLogs(id, "tail\n").ok());
  EXPECT_EQ(svc.GetByID(id)->Logs, "line 1\nline 2\nline 3\ntail\n") << "after the run the stored log shows";
}

TEST_F(DownloadServiceTest, QueueListLeavesLogsOutAndTheDetailKeepsThem) {
  const std::int64_t running = Add();
  const std::int64_t done = Add();
  ASSERT_TRUE(downloads.AppendLogs(running, "stored line\n").ok());
  ASSERT_TRUE(downloads.AppendLogs(done, "finished\n").ok());
  ASSERT_TRUE(downloads.MarkCompleted(done, "completed").ok());
  progress.Start(running);
  progress.AppendLog(running, "live line");

  auto list = svc.GetAll("", "", 50, 0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  for (const Download& d : *list) {
    EXPECT_FALSE(d.Logs) << "job " << d.ID;
    EXPECT_FALSE(d.URL.empty());
  }
  EXPECT_EQ(svc.GetAll("completed", "", 50, 0)->front().Status, "completed");
  EXPECT_EQ(svc.GetByID(running)->Logs, "live line\n");
  EXPECT_EQ(svc.GetByID(done)->Logs, "finished\n");
}

// A run printing far past the cap, flushed now and then: the stored log is
// the earlier run's log (a restart requeued the job) followed by exactly the
// capped live log, and stays bounded.
TEST_F(DownloadServiceTest, StoredLogFollowsTheCappedLiveLog) {
  ProgressCache small(LogLimits{.head = 100, .tail = 400});
  DownloadService capped(DownloadService::Deps{&downloads, &presets, &settings, &subscriptions, &cfg, &small});
  const std::int64_t id = Add();
  ASSERT_TRUE(downloads.AppendLogs(id, "[download] 40% (before the restart)\n").ok());
  const std::string earlier = *Stored(id).Logs;

  small.Start(id);
  for (int i = 0; i < 300; ++i) {
    small.AppendLog(id, "[download] fragment " + std::to_string(i));
    if (i % 25 == 24) {
      capped.flushLogs(id);
      ASSERT_EQ(Stored(id).Logs, earlier + small.Snapshot(id)) << "after line " << i;
      EXPECT_EQ(capped.GetByID(id)->Logs, small.Snapshot(id));
    }
  }
  const std::string stored = *Stored(id).Logs;
  EXPECT_LE(stored.size(), earlier.size() + 100 + 400 + LogOmissionLine(1u << 20).size() + 1);
  EXPECT_NE(stored.find("[download] fragment 0\n"), std::string::npos);
  EXPECT_NE(stored.find("bytes of output omitted here.\n[download] fragment"), std::string::npos);
  EXPECT_EQ(stored.substr(stored.size() - 24), "[download] fragment 299\n");
}

// A flush that the database refuses is stored by the next one: nothing is
// lost and nothing doubled, before and after the cap.
TEST_F(DownloadServiceTest, RefusedFlushIsStoredByTheNext) {
  ProgressCache small(LogLimits{.head = 32, .tail = 64});
  DownloadService capped(DownloadService::Deps{&downloads, &presets, &settings, &subscriptions, &cfg, &small});
  const std::int64_t id = Add();
  small.Start(id);
  int line = 0;
  auto print = [&](int n) {
    for (int i = 0; i < n; ++i) small.AppendLog(id, "line " + std::to_string(line++));
  };
  print(2);
  capped.flushLogs(id);
  for (int round = 0; round < 3; ++round) {  // appends, then the first rewrite, then a later one
    SCOPED_TRACE(round);
    print(round == 0 ? 1 : 8);
    tdb.Exec("CREATE TRIGGER refuse BEFORE UPDATE OF logs ON downloads BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const std::string before = Stored(id).Logs.value_or("");
    capped.flushLogs(id);
    EXPECT_EQ(Stored(id).Logs.value_or(""), before);
    tdb.Exec("DROP TRIGGER refuse");
    print(1);
    capped.flushLogs(id);
    EXPECT_EQ(Stored(id).Logs, small.Snapshot(id));
  }
}

// The reader and the periodic flusher of one run, racing: the stored log
// receives every byte exactly once.
TEST_F(DownloadServiceTest, ConcurrentFlushesStoreEachLineOnce) {
  const std::int64_t id = Add();
  progress.Start(id);
  constexpr int kLines = 500;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; i < kLines; ++i) progress.AppendLog(id, "line " + std::to_string(i));
    done = true;
  });
  std::vector<std::thread> flushers;
  for (int f = 0; f < 2; ++f) {
    flushers.emplace_back([&] {
      while (!done) svc.flushLogs(id);
    });
  }
  reader.join();
  for (auto& t : flushers) t.join();
  svc.flushLogs(id);
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Stored(id).Logs, expected);
}

// The same race far past the cap: the stored log ends equal to the live log.
TEST_F(DownloadServiceTest, ConcurrentFlushesPastTheCapConverge) {
  ProgressCache small(LogLimits{.head = 256, .tail = 2048});
  DownloadService capped(DownloadService::Deps{&downloads, &presets, &settings, &subscriptions, &cfg, &small});
  const std::int64_t id = Add();
  small.Start(id);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; i < 3000; ++i) small.AppendLog(id, "line " + std::to_string(i));
    done = true;
  });
  std::vector<std::thread> flushers;
  for (int f = 0; f < 2; ++f) {
    flushers.emplace_back([&] {
      while (!done) capped.flushLogs(id);
    });
  }
  reader.join();
  for (auto& t : flushers) t.join();
  capped.flushLogs(id);
  EXPECT_EQ(Stored(id).Logs, small.Snapshot(id));
}

// A user's cancel racing a worker's claim-then-register: whichever way it
// goes, the job ends in one consistent state.
TEST_F(DownloadServiceTest, CancelRacingAWorkerIsConsistent) {
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    const std::int64_t id = Add();
    std::atomic<bool> go{false};
    std::atomic<bool> token_fired{false};
    bool claimed = false;
    util::Status cancel_result;
    std::thread worker([&] {
      while (!go) std::this_thread::yield();
      auto won = downloads.MarkStarted(id);
      claimed = won.ok() && *won;
      if (claimed) {
        auto reg = svc.registerActive(id, [&] { token_fired = true; });
        std::this_thread::yield();
      }
    });
    std::thread user([&] {
      while (!go) std::this_thread::yield();
      cancel_result = svc.Cancel(id);
    });
    go = true;
    worker.join();
    user.join();
    const Download d = Stored(id);
    if (!claimed) {
      EXPECT_TRUE(cancel_result.ok());
      EXPECT_EQ(d.Status, "cancelled");
    } else {
      EXPECT_EQ(d.Status, "downloading");
      EXPECT_EQ(cancel_result.ok(), token_fired.load()) << "a successful cancel of a running job fires its token";
      if (!cancel_result.ok()) {
        EXPECT_EQ(cancel_result.error().Text(), fmt::format("download {} is not running", id));
      }
    }
  }
}

TEST_F(DownloadServiceTest, QueueReadsPassThrough) {
  const std::int64_t a = Add();
  const std::int64_t b = Add();
  auto queued = svc.GetQueued(10);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), 2u);
  EXPECT_TRUE(svc.Ping(util::Context::Background()).ok());
  EXPECT_EQ(svc.GetAll("queued", "", 1, 0)->size(), 1u);
  EXPECT_FALSE(svc.GetByID(a + b + 100).ok());
}

}  // namespace
}  // namespace framestash::service
