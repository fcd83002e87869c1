#include "worker/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "support/log_capture.h"
#include "support/pipeline.h"

namespace framestash::worker {
namespace {

using namespace std::chrono_literals;
using models::Subscription;
using util::TimePoint;

// Polls `done` until it holds or a generous deadline passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds within = 60s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The scheduler over real services and a real database. The pool is never
// started: jobs it is handed stay "queued", which is what the active-run
// rule looks at, and no download changes a subscription's status under the
// test.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    // A schedule whose next activation is about half a year away, so that
    // no subscription the test visited becomes due again while it runs.
    const auto far = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 180 * 24h);
    std::tm tm{};
    localtime_r(&far, &tm);
    far_cron_ = fmt::format("0 12 {} {} *", tm.tm_mday, tm.tm_mon + 1);
  }

  Subscription Created(const std::string& name, std::optional<TimePoint> next, bool enabled = true) {
    Subscription s;
    s.Name = name;
    s.URL = "https://example.com/" + name;
    s.RefreshMode = "skip";
    s.ScheduleKind = "cron";
    s.CronExpr = far_cron_;
    s.OutputDir = name;
    s.Enabled = enabled;
    s.NextRunAt = next;
    EXPECT_TRUE(p.subscriptions.Create(s).ok());
    return s;
  }

  Subscription Get(std::int64_t id) {
    auto s = p.subscriptions.GetByID(id);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : Subscription{};
  }

  // The jobs created for subscription `id`.
  std::vector<models::Download> Jobs(std::int64_t id) {
    std::vector<models::Download> out;
    auto all = p.download_repo.GetAll("", "", 1000, 0);
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return out;
    for (const auto& d : *all) {
      if (d.SubscriptionID == id) out.push_back(d);
    }
    return out;
  }

  std::unique_ptr<Scheduler> NewScheduler(std::chrono::milliseconds interval, tools::Manager* manager = nullptr) {
    return std::make_unique<Scheduler>(p.subscriptions, p.downloads, &p.settings, manager, pool, interval);
  }

  testing::Pipeline p;
  Pool pool{p.downloads, 1};
  std::string far_cron_;
};

TEST_F(SchedulerTest, VisitsEachDueSubscriptionOnce) {
  const TimePoint start = std::chrono::system_clock::now();
  const TimePoint earlier = start - 2h;
  const TimePoint long_ago = start - 24h * 30;

  const Subscription queued = Created("queued", earlier);
  Subscription busy = Created("busy", earlier);
  ASSERT_TRUE(p.subscriptions.MarkRun(busy.ID, long_ago, earlier, "completed").ok());
  ASSERT_TRUE(p.downloads.CreateForSubscription(busy).ok());  // its previous run, still queued
  Subscription failing = Created("failing", earlier);
  failing.CustomFlags = "--limit-rate\x01";  // refused when the job is created
  ASSERT_TRUE(p.subscriptions.Update(failing).ok());
  Subscription misnamed = Created("misnamed kind", earlier);
  misnamed.ScheduleKind = "Daily";
  ASSERT_TRUE(p.subscriptions.Update(misnamed).ok());
  const Subscription paused = Created("paused", long_ago, false);
  const Subscription fresh = Created("fresh", std::nullopt);
  const Subscription fresh_paused = Created("fresh but paused", std::nullopt, false);

  testing::LogCapture logs;
  auto scheduler = NewScheduler(1s);
  scheduler->Start();
  // The backfill runs before Start returns.
  const Subscription backfilled = Get(fresh.ID);
  ASSERT_TRUE(backfilled.NextRunAt);
  EXPECT_GT(*backfilled.NextRunAt, start + 24h * 100);
  EXPECT_FALSE(Get(fresh_paused.ID).NextRunAt) << "paused subscriptions are not backfilled";

  ASSERT_TRUE(WaitFor([&] {
    return Get(queued.ID).LastStatus && Get(busy.ID).LastStatus == "skipped" && Get(failing.ID).LastStatus &&
           Get(misnamed.ID).LastStatus;
  }));
  // A few more ticks, in which nothing visited may be visited again.
  std::this_thread::sleep_for(2500ms);
  scheduler->Stop();
  const TimePoint stop = std::chrono::system_clock::now();

  const Subscription q = Get(queued.ID);
  EXPECT_EQ(q.LastStatus, "queued");
  ASSERT_TRUE(q.LastRunAt);
  EXPECT_GE(*q.LastRunAt, start);
  EXPECT_EQ(q.NextRunAt, p.subscriptions.ComputeNextRun(q, *q.LastRunAt).value());
  const auto jobs = Jobs(queued.ID);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Status, "queued");
  EXPECT_EQ(jobs[0].URL, queued.URL);
  EXPECT_EQ(jobs[0].OutputDir, queued.OutputDir);

  const Subscription b = Get(busy.ID);
  EXPECT_EQ(b.LastStatus, "skipped");
  EXPECT_EQ(b.LastRunAt, long_ago) << "a skipped visit keeps the last run";
  ASSERT_TRUE(b.NextRunAt);
  EXPECT_GT(*b.NextRunAt, stop);
  EXPECT_EQ(Jobs(busy.ID).size(), 1u) << "no second job while one is queued";

  const Subscription f = Get(failing.ID);
  EXPECT_EQ(f.LastStatus, "error");
  ASSERT_TRUE(f.NextRunAt);
  EXPECT_GT(*f.NextRunAt, stop);
  EXPECT_TRUE(Jobs(failing.ID).empty());

  // An unknown kind still runs, and then waits a day.
  const Subscription m = Get(misnamed.ID);
  EXPECT_EQ(m.LastStatus, "queued");
  ASSERT_TRUE(m.LastRunAt && m.NextRunAt);
  EXPECT_EQ(*m.NextRunAt, *m.LastRunAt + 24h);
  EXPECT_EQ(Jobs(misnamed.ID).size(), 1u);

  for (const Subscription& untouched : {paused, fresh, fresh_paused}) {
    EXPECT_FALSE(Get(untouched.ID).LastStatus) << untouched.Name;
    EXPECT_TRUE(Jobs(untouched.ID).empty()) << untouched.Name;
  }
  EXPECT_EQ(Get(paused.ID).NextRunAt, long_ago);
  EXPECT_EQ(Get(fresh.ID).NextRunAt, backfilled.NextRunAt);

  // The log lines, read after the loop ended.
  // Subscriptions created in the same second are visited in no set order.
  const auto queued_lines = logs.WithMessage("scheduler: queued subscription");
  ASSERT_EQ(queued_lines.size(), 2u);
  const auto& line = queued_lines[0]["subscription_id"] == queued.ID ? queued_lines[0] : queued_lines[1];
  EXPECT_EQ(line["subscription_id"], queued.ID);
  EXPECT_EQ(line["download_id"], jobs[0].ID);
  EXPECT_EQ(line["next_run"], util::FormatRFC3339(*q.NextRunAt));
  const auto skipped_lines = logs.WithMessage("scheduler: active run in progress, skipping");
  ASSERT_EQ(skipped_lines.size(), 1u);
  EXPECT_EQ(skipped_lines[0]["subscription_id"], busy.ID);
  const auto error_lines = logs.WithMessage("scheduler: failed to queue subscription");
  ASSERT_EQ(error_lines.size(), 1u);
  EXPECT_EQ(error_lines[0]["subscription_id"], failing.ID);
  const auto deferred = logs.WithMessage("scheduler: invalid schedule, deferring");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["subscription_id"], misnamed.ID);
  EXPECT_EQ(deferred[0]["err"], "unknown schedule kind \"Daily\"");
}

TEST_F(SchedulerTest, FirstCheckRunsAtStartWithoutWaitingForATick) {
  // However many activations passed while the process was down, one run.
  const Subscription missed = Created("missed", std::chrono::system_clock::now() - 24h * 40);
  auto scheduler = NewScheduler(1h);
  scheduler->Start();
  ASSERT_TRUE(WaitFor([&] { return Get(missed.ID).LastStatus.has_value(); }));
  scheduler->Stop();  // must not wait for the hour
  EXPECT_EQ(Get(missed.ID).LastStatus, "queued");
  EXPECT_EQ(Jobs(missed.ID).size(), 1u);
}

TEST_F(SchedulerTest, ASubscriptionDueEverySecondIsQueuedThenSkippedWhileItsRunWaits) {
  const Subscription every = Created("every second", std::nullopt);
  Subscription s = every;
  s.CronExpr = "@every 1s";
  ASSERT_TRUE(p.subscriptions.Update(s).ok());
  auto scheduler = NewScheduler(1s);
  scheduler->Start();
  // The backfill gave it a next run a second away; ticks then find it due.
  ASSERT_TRUE(WaitFor([&] { return Get(every.ID).LastStatus == "skipped"; }));
  scheduler->Stop();
  EXPECT_EQ(Jobs(every.ID).size(), 1u);
}

// The daily tool update: a fake yt-dlp records each "-U" it is given.
class SchedulerToolTest : public SchedulerTest {
 protected:
  SchedulerToolTest() {
    p.FakeYTDLP("if [ \"$1\" = -U ]; then echo update >> " + marker_ + "; echo 'Updated yt-dlp to 2099.01.01'; fi\n");
    p.cfg().UpdateExternalTools = true;
    p.cfg().BinDir = p.tdb().dir() + "/bin";
    auto made = tools::Manager::New(p.cfg());
    EXPECT_TRUE(made.ok());
    if (made.ok()) manager_ = std::move(*made);
  }

  int Updates() {
    const std::string text = testing::ReadAll(marker_);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Runs the scheduler until a subscription due every second has been
  // visited on a few ticks, each of which also checks for a tool update.
  void RunSomeTicks() {
    const Subscription ticker = Created("ticker", std::nullopt);
    Subscription s = ticker;
    s.CronExpr = "@every 1s";
    ASSERT_TRUE(p.subscriptions.Update(s).ok());
    auto scheduler = NewScheduler(1s, manager_.get());
    started_ = std::chrono::system_clock::now();
    scheduler->Start();
    std::optional<TimePoint> seen;
    int changes = 0;
    ASSERT_TRUE(WaitFor([&] {
      const auto next = Get(ticker.ID).NextRunAt;
      if (next != seen) {
        seen = next;
        ++changes;
      }
      return changes >= 4;
    }));
    // An update started by a tick finishes on its own thread.
    if (expect_update_) {
      ASSERT_TRUE(WaitFor([&] { return Updates() >= 1; }));
    }
    scheduler.reset();  // stops the loop and joins any update
  }

  const std::string marker_ = p.tdb().dir() + "/updates";
  std::unique_ptr<tools::Manager> manager_;
  TimePoint started_;
  bool expect_update_ = false;
};

TEST_F(SchedulerToolTest, UpdatesOnceADayWhenSwitchedOn) {
  struct Case {
    const char* name;
    bool auto_update;
    std::optional<std::chrono::hours> checked_ago;  // nullopt: never checked
    bool updates;
  };
  const Case cases[] = {
      {"never checked", true, std::nullopt, true},
      {"checked 25 hours ago", true, 25h, true},
      {"checked 23 hours ago", true, 23h, false},
      {"switched off", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(marker_.c_str());
    ASSERT_TRUE(p.settings.SetToolAutoUpdate(c.auto_update).ok());
    p.tdb().Exec("DELETE FROM settings WHERE key = 'tools_checked_at'");  // left by the case before
    std::optional<TimePoint> checked;
    if (c.checked_ago) {
      checked = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - *c.checked_ago);
      ASSERT_TRUE(p.settings.SetToolsCheckedAt(*checked).ok());
    }
    expect_update_ = c.updates;
    testing::LogCapture logs;
    RunSomeTicks();

    EXPECT_EQ(Updates(), c.updates ? 1 : 0) << "once, however many ticks";
    auto settings = p.settings.GetAll();
    ASSERT_TRUE(settings.ok());
    if (c.updates) {
      ASSERT_TRUE(settings->ToolsCheckedAt);
      // Recorded on a tick, not by the pass at start (whole seconds stored).
      EXPECT_GE(*settings->ToolsCheckedAt, std::chrono::floor<std::chrono::seconds>(started_ + 1s));
      const auto finished = logs.WithMessage("scheduled tool update finished");
      ASSERT_EQ(finished.size(), 1u);
      EXPECT_EQ(finished[0]["result"], "yt-dlp: Updated yt-dlp to 2099.01.01");
    } else {
      EXPECT_EQ(settings->ToolsCheckedAt, checked) << "the check time is left alone";
      EXPECT_TRUE(logs.WithMessage("scheduled tool update finished").empty());
    }
  }
}

}  // namespace
}  // namespace framestash::worker
