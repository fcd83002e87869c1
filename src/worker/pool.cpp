/*
 * Runs downloads on worker threads fed from an in-memory queue guarded by mu_ and signalled
 * through ready_. Work arrives through Submit, or from the queue checker thread, which polls
 * GetQueued each checkPeriod. Both paths go through offer, which refuses work once bufferCapacity
 * items wait. Stop cancels the shared context, wakes and joins every thread, and returns at once
 * on later calls.
 */
#include "worker/pool.h"

#include <stop_token>

#include "util/log.h"

namespace framestash::worker {

Pool::Pool(service::DownloadService& downloads, int workers, PoolOptions options)
    : downloads_(downloads),
      workers_(workers < 1 ? 1 : workers),
      options_(options),
      ctx_(util::Context::WithCancel(util::Context::Background())) {}

Pool::~Pool() { Stop(); }

void Pool::Start() {
  // A failed reset is only logged, and the threads start anyway.
  if (util::Status s = downloads_.ResetStalledDownloads(); !s.ok()) {
    log::Error("failed to reset stalled downloads", {{"err", s.error()}});
  }
  for (int i = 0; i < workers_; ++i) threads_.emplace_back([this, i] { worker(i); });
  threads_.emplace_back([this] { queueChecker(); });
}

void Pool::Stop() {
  {
    std::lock_guard lock(mu_);
    // The destructor's Stop after an explicit one returns here, so threads are joined once.
    if (stopped_) return;
    stopped_ = true;
    queue_.clear();  // still "queued" in the database; the next start runs them
  }
  // Cancellation ends the checker's wait and reaches running ExecuteDownload calls; notify_all
  // wakes idle workers so they see stopped_.
  ctx_.Cancel();
  ready_.notify_all();
  downloads_.CancelAll();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

bool Pool::offer(const models::Download& download) {
  {
    std::lock_guard lock(mu_);
    // After Stop, a job is dropped but reported as accepted.
    if (stopped_) return true;
    // A full buffer returns false: Submit logs it, and checkQueue stops offering the rest of its
    // batch.
    if (queue_.size() >= options_.bufferCapacity) return false;
    queue_.push_back(download);
  }
  ready_.notify_one();
  return true;
}

void Pool::Submit(const models::Download& download) {
  if (ctx_.Done()) return;
  if (offer(download)) {
    log::Debug("download handed to a worker", {{"download_id", download.ID}});
  } else {
    log::Info("download left in database queue, worker buffer full", {{"download_id", download.ID}});
  }
}

void Pool::worker(int index) {
  log::Debug("worker started", {{"worker", index}});
  while (true) {
    models::Download job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      // stopped_ is checked before the queue, so workers exit without taking more work.
      if (stopped_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    log::Info("processing download", {{"worker", index}, {"download_id", job.ID}});
    const auto outcome = downloads_.ExecuteDownload(ctx_, job);
    if (!outcome.err.ok()) {
      if (service::IsCancelledRun(outcome.err)) {
        log::Info("download cancelled", {{"worker", index}, {"download_id", job.ID}});
      } else {
        log::Error("download failed", {{"worker", index}, {"download_id", job.ID}, {"err", outcome.err.error()}});
      }
    } else if (outcome.ran) {
      log::Info("download completed", {{"worker", index}, {"download_id", job.ID}});
    } else {
      // No error and ran false means ExecuteDownload did not run this job.
      log::Debug("download already claimed by another worker", {{"worker", index}, {"download_id", job.ID}});
    }
  }
  log::Debug("worker stopped", {{"worker", index}});
}

// The loop ends once ctx_ is cancelled; each elapsed period runs one check.
void Pool::queueChecker() {
  while (!ctx_.WaitFor(options_.checkPeriod)) checkQueue();
}

void Pool::checkQueue() {
  // At most bufferCapacity records are fetched, as many as an empty buffer holds.
  auto queued = downloads_.GetQueued(static_cast<std::int64_t>(options_.bufferCapacity));
  if (!queued.ok()) {
    log::Error("queue check failed", {{"err", queued.error()}});
    return;
  }
  for (const models::Download& d : *queued) {
    if (!offer(d)) break;
  }
}

}  // namespace framestash::worker
