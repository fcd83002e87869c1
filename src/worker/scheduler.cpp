#include "worker/scheduler.h"

#include "util/log.h"

namespace framestash::worker {
namespace {

using std::chrono::hours;

// An invalid stored schedule runs when due and then once a day.
constexpr hours kInvalidScheduleDelay{24};
constexpr hours kToolCheckPeriod{24};

}  // namespace

Scheduler::Scheduler(service::SubscriptionService& subscriptions, service::DownloadService& downloads,
                     service::SettingsService* settings, tools::Manager* tools, Pool& pool,
                     std::chrono::milliseconds interval)
    : subscriptionSvc_(subscriptions),
      downloadSvc_(downloads),
      settingsSvc_(settings),
      tools_(tools),
      pool_(pool),
      interval_(interval <= std::chrono::milliseconds::zero() ? std::chrono::seconds(60) : interval),
      ctx_(util::Context::WithCancel(util::Context::Background())) {}

Scheduler::~Scheduler() {
  Stop();
  // Not waited for by Stop, but no thread may outlive the objects it uses;
  // the token is cancelled by now, which ends an update's downloads and
  // outside programs quickly.
  for (UpdateTask& task : updates_) task.thread.join();
}

void Scheduler::Start() {
  backfillNextRuns();
  loop_ = std::thread([this] { loop(); });
}

void Scheduler::Stop() {
  ctx_.Cancel();
  if (loop_.joinable()) loop_.join();
}

void Scheduler::loop() {
  using Clock = util::Context::Clock;
  checkDue();
  Clock::time_point next_tick = Clock::now() + interval_;
  while (!ctx_.WaitUntil(next_tick)) {
    checkDue();
    checkToolUpdate(std::chrono::system_clock::now());
    // Like a ticker that holds at most one pending tick: after a slow pass
    // one tick is due at once, the ones it overran are dropped.
    next_tick += interval_;
    const Clock::time_point now = Clock::now();
    while (next_tick + interval_ <= now) next_tick += interval_;
  }
}

void Scheduler::backfillNextRuns() {
  auto all = subscriptionSvc_.GetAll();
  if (!all.ok()) {
    log::Error("scheduler backfill failed to list subscriptions", {{"err", all.error()}});
    return;
  }
  const util::TimePoint now = std::chrono::system_clock::now();
  for (models::Subscription& sub : *all) {
    if (!sub.Enabled || sub.NextRunAt) continue;
    auto next = subscriptionSvc_.ComputeNextRun(sub, now);
    if (!next.ok()) {
      // Left without a next run: due at the first check.
      log::Warn("scheduler: invalid schedule", {{"subscription_id", sub.ID}, {"err", next.error()}});
      continue;
    }
    sub.NextRunAt = *next;
    if (util::Status s = subscriptionSvc_.Update(sub); !s.ok()) {
      log::Error("scheduler: failed to set next run", {{"subscription_id", sub.ID}, {"err", s.error()}});
    }
  }
}

void Scheduler::checkDue() {
  const util::TimePoint now = std::chrono::system_clock::now();
  auto due = subscriptionSvc_.GetDue(now);
  if (!due.ok()) {
    log::Error("scheduler: failed to query due subscriptions", {{"err", due.error()}});
    return;
  }
  for (const models::Subscription& sub : *due) {
    if (ctx_.Done()) return;
    run(sub, now);
  }
}

void Scheduler::run(const models::Subscription& sub, util::TimePoint now) {
  util::TimePoint next{};
  if (auto computed = subscriptionSvc_.ComputeNextRun(sub, now); computed.ok()) {
    next = *computed;
  } else {
    log::Warn("scheduler: invalid schedule, deferring", {{"subscription_id", sub.ID}, {"err", computed.error()}});
    next = now + kInvalidScheduleDelay;
  }
  const std::string next_text = util::FormatRFC3339(next);

  auto active = downloadSvc_.HasActiveForSubscription(sub.ID);
  if (!active.ok()) {
    // Treated as no active run: a duplicate run is better than none.
    log::Error("scheduler: active-run check failed", {{"subscription_id", sub.ID}, {"err", active.error()}});
  } else if (*active) {
    log::Info("scheduler: active run in progress, skipping", {{"subscription_id", sub.ID}, {"next_run", next_text}});
    if (util::Status s = subscriptionSvc_.MarkRun(sub.ID, sub.LastRunAt.value_or(now), next, "skipped"); !s.ok()) {
      log::Error("scheduler: failed to mark run", {{"subscription_id", sub.ID}, {"err", s.error()}});
    }
    return;
  }

  auto job = downloadSvc_.CreateForSubscription(sub);
  if (!job.ok()) {
    log::Error("scheduler: failed to queue subscription", {{"subscription_id", sub.ID}, {"err", job.error()}});
    if (util::Status s = subscriptionSvc_.MarkRun(sub.ID, now, next, "error"); !s.ok()) {
      log::Error("scheduler: failed to mark run", {{"subscription_id", sub.ID}, {"err", s.error()}});
    }
    return;
  }
  pool_.Submit(*job);
  if (util::Status s = subscriptionSvc_.MarkRun(sub.ID, now, next, "queued"); !s.ok()) {
    log::Error("scheduler: failed to mark run", {{"subscription_id", sub.ID}, {"err", s.error()}});
  }
  log::Info("scheduler: queued subscription",
            {{"subscription_id", sub.ID}, {"download_id", job->ID}, {"next_run", next_text}});
}

void Scheduler::checkToolUpdate(util::TimePoint now) {
  if (tools_ == nullptr || settingsSvc_ == nullptr) return;
  auto settings = settingsSvc_->GetAll();
  if (!settings.ok()) {
    log::Error("scheduler: failed to read settings for tool update", {{"err", settings.error()}});
    return;
  }
  if (!settings->ToolAutoUpdate) return;
  if (settings->ToolsCheckedAt && now - *settings->ToolsCheckedAt < kToolCheckPeriod) return;

  // Recorded before the update, so that a failing update waits a day too.
  if (util::Status s = settingsSvc_->SetToolsCheckedAt(now); !s.ok()) {
    log::Error("scheduler: failed to record tool check time", {{"err", s.error()}});
    return;
  }

  // Updates that ended are joined here, so the list holds at most the
  // running ones.
  for (auto it = updates_.begin(); it != updates_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = updates_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  updates_.push_back({done, std::thread([this, done] {
                        const tools::UpdateResult result = tools_->Update(ctx_);
                        if (result.err) {
                          log::Error("scheduled tool update failed", {{"err", *result.err}});
                        } else {
                          log::Info("scheduled tool update finished", {{"result", result.text}});
                        }
                        done->store(true);
                      })});
}

}  // namespace framestash::worker
