// Scheduler: the one background loop that queues subscriptions when they are
// due and, once a day, starts the automatic update of the managed tools.
//
// Every tick (and once right at Start) it asks for the due subscriptions and
// visits them one after another: each gets its next run moved forward and a
// new download job handed to the worker pool, unless a run of it is still
// queued or downloading ("skipped"). It never downloads anything itself and
// never waits for a download. No failure stops the loop; every one is logged.
//
// Thread safety: Start and Stop are called once each, by the owner (start-up
// and shutdown), from one thread. Everything else runs on the loop thread;
// the fields are set at construction and only read afterwards. The services
// and the pool must outlive the scheduler, and the pool must be stopped only
// after Stop returned.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <thread>

#include "models/subscription.h"
#include "service/download_service.h"
#include "service/settings_service.h"
#include "service/subscription_service.h"
#include "tools/tools.h"
#include "util/context.h"
#include "util/time_text.h"
#include "worker/pool.h"

namespace framestash::worker {

class Scheduler {
 public:
  // Builds a stopped scheduler. An `interval` of zero or less means 60
  // seconds. `settings` and `tools` may be null; the daily tool-update check
  // is then off.
  Scheduler(service::SubscriptionService& subscriptions, service::DownloadService& downloads,
            service::SettingsService* settings, tools::Manager* tools, Pool& pool,
            std::chrono::milliseconds interval);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Stops the loop if it still runs and waits for any tool update it
  // started (cancelled by then).
  ~Scheduler();

  // Gives every enabled subscription without a next run one computed from
  // now (on the caller's thread, so nothing is run at once for them), then
  // starts the loop. Call once, after the pool started.
  void Start();

  // Cancels the scheduler's token and waits for the loop to end. A tool
  // update already running is not waited for; it sees the cancelled token.
  void Stop();

 private:
  void loop();
  void backfillNextRuns();
  void checkDue();
  void run(const models::Subscription& sub, util::TimePoint now);
  void checkToolUpdate(util::TimePoint now);

  service::SubscriptionService& subscriptionSvc_;
  service::DownloadService& downloadSvc_;
  service::SettingsService* const settingsSvc_;
  tools::Manager* const tools_;
  Pool& pool_;
  const std::chrono::milliseconds interval_;
  const util::Context ctx_;  // fired by Stop

  std::thread loop_;  // started by Start, joined by Stop

  // Tool updates started by the loop, each with a flag it sets when done so
  // that the loop can join finished ones; touched only by the loop thread
  // and, after the loop ended, by the destructor.
  struct UpdateTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::list<UpdateTask> updates_;
};

}  // namespace framestash::worker
