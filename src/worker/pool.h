// Pool: runs queued download jobs on a fixed number of worker threads.
//
// The database is the real queue. A small in-memory hand-over buffer lets a
// job created by a page or the scheduler start at once (Submit never
// blocks), and a queue checker offers the database's queued jobs to the
// buffer every two seconds, which also picks up jobs that did not fit,
// retried jobs and jobs requeued at start-up. Which worker runs a job is
// decided by the claim in the database, never by the buffer, so a job
// offered twice still runs once.
//
// Thread safety: Submit may be called from any thread at any time. Start and
// Stop are called once each, by the owner (start-up and shutdown).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "models/download.h"
#include "service/download_service.h"
#include "util/context.h"

namespace framestash::worker {

struct PoolOptions {
  std::size_t bufferCapacity = 100;
  std::chrono::milliseconds checkPeriod{2000};
};

class Pool {
 public:
  // Starts nothing. `workers` is at least 1.
  Pool(service::DownloadService& downloads, int workers, PoolOptions options = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Stops the pool if it still runs.
  ~Pool();

  // Repairs jobs a previous process left running, then starts the workers
  // and the queue checker.
  void Start();

  // Fires the pool's token, cancels every running job, and returns once
  // every worker and the checker have ended.
  void Stop();

  // Offers a new job to the workers without blocking; a job that does not
  // fit runs later through the queue checker.
  void Submit(const models::Download& download);

 private:
  bool offer(const models::Download& download);  // false when the buffer is full
  void worker(int index);
  void queueChecker();
  void checkQueue();

  service::DownloadService& downloads_;
  const int workers_;
  const PoolOptions options_;
  const util::Context ctx_;  // fired only by Stop

  std::mutex mu_;  // guards queue_ and stopped_
  std::condition_variable_any ready_;
  std::deque<models::Download> queue_;
  bool stopped_ = false;

  std::vector<std::thread> threads_;  // workers and the checker; owned by Start/Stop
};

}  // namespace framestash::worker
