// DownloadService: the one owner of download jobs.
//
// It keeps the queue (create, list, retry, cancel, delete), the table of
// running jobs through which a running job is cancelled, the per-job
// temporary directories, and the start-up repair of jobs that a previous
// process left running. Live output of running jobs lives in the
// ProgressCache; GetByID shows it in place of the stored log, and the queue
// list reads no logs at all.
//
// Status machine: (new) -> queued -> downloading -> completed | error |
// cancelled; queued -> cancelled; error | cancelled -> queued (Retry);
// downloading -> queued (ResetStalledDownloads at start-up). Transitions that
// can race are single conditional updates in the repository, so a cancel of
// a queued job and a worker's claim of it cannot both succeed.
//
// Thread safety: every member may be called from any thread. active_mu_ is
// held for map access only (cancel actions run after it is released) and is
// never held with another lock. flush_mu_ serialises flushLogs, so that the
// log batches of a job reach the database in the order they were taken; it
// is taken before the progress cache's lock and the database connection,
// never after them.
// Errors: database failures unchanged; the queue operations' own messages
// are documented below.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.h"
#include "models/download.h"
#include "models/subscription.h"
#include "repository/download_repository.h"
#include "service/preset_service.h"
#include "service/progress_cache.h"
#include "service/settings_service.h"
#include "service/subscription_service.h"
#include "util/context.h"
#include "util/error.h"

namespace framestash::service {

// What a new plain download job is made of.
struct DownloadRequest {
  std::string URL;
  std::optional<std::int64_t> PresetID;  // absent: the default preset
  std::string FormatOverride;
  std::string CustomFlags;
  std::string OutputDir;  // library-relative; empty for the library root
};

class DownloadService {
 public:
  // The collaborators; all must outlive the service and all but
  // `subscriptions` must be set (without a subscription service, runs do not
  // record their subscription's status).
  struct Deps {
    repository::DownloadRepository* downloads = nullptr;
    PresetService* presets = nullptr;
    SettingsService* settings = nullptr;
    SubscriptionService* subscriptions = nullptr;
    const config::Config* cfg = nullptr;
    ProgressCache* progress = nullptr;
  };

  explicit DownloadService(const Deps& deps);
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // Stores a new "queued" job and returns it with its id. The caller hands
  // it to a worker.
  util::Result<models::Download> Create(const DownloadRequest& request);
  // The same for a run of `sub`: its URL, format override, custom flags and
  // output folder, its preset id as is, and its id as SubscriptionID.
  util::Result<models::Download> CreateForSubscription(const models::Subscription& sub);

  // The job with its log: a running job's live log in place of the stored
  // one.
  util::Result<models::Download> GetByID(std::int64_t id);
  // The queue list: jobs without their logs (Logs is always absent), since
  // the list never shows them and a long log would be read for nothing.
  util::Result<std::vector<models::Download>> GetAll(std::string_view status, std::string_view sort, std::int64_t limit,
                                                     std::int64_t offset);
  util::Result<std::vector<models::Download>> GetQueued(std::int64_t limit);
  util::Result<bool> HasActiveForSubscription(std::int64_t subscription_id);
  util::Status Ping(const util::Context& ctx);

  // error/cancelled -> queued; otherwise "download <id> is not in a
  // retryable state". The pool's queue checker picks the job up.
  util::Status Retry(std::int64_t id);
  // Cancels a queued job in the database and a running job through its
  // token; "download <id> is not running" when neither applied.
  util::Status Cancel(std::int64_t id);
  // Cancels every running job.
  void CancelAll();
  // Cancels the job if it runs, drops its live log, deletes the row.
  util::Status Delete(std::int64_t id);
  util::Status DeleteAll();
  // Deletes every row with `status`, cancelling nothing.
  util::Status DeleteByStatus(std::string_view status);

  // Start-up repair, before any worker runs: every "downloading" job loses
  // both temporary directories and goes back to "queued" with its log and
  // times kept. Only the listing failure is returned; removal failures are
  // logged.
  util::Status ResetStalledDownloads();

  // ---- Used by job execution ----

  // Removes a running job's entry from the active table when destroyed (an
  // entry that a later registration of the same id replaced is left alone).
  // Must not outlive the service.
  class [[nodiscard]] ActiveRegistration {
   public:
    ActiveRegistration(ActiveRegistration&& other) noexcept
        : svc_(std::exchange(other.svc_, nullptr)), id_(other.id_), serial_(other.serial_) {}
    ActiveRegistration& operator=(ActiveRegistration&&) = delete;
    ActiveRegistration(const ActiveRegistration&) = delete;
    ActiveRegistration& operator=(const ActiveRegistration&) = delete;
    ~ActiveRegistration();

   private:
    friend class DownloadService;
    ActiveRegistration(DownloadService* svc, std::int64_t id, std::uint64_t serial)
        : svc_(svc), id_(id), serial_(serial) {}
    DownloadService* svc_;
    std::int64_t id_;
    std::uint64_t serial_;  // tells this registration from a later one of the same id
  };

  // Makes `cancel` reachable through Cancel/Delete/CancelAll while the
  // returned registration lives.
  ActiveRegistration registerActive(std::int64_t id, std::function<void()> cancel);
  // Takes the job's entry out of the table and, when there was one, runs its
  // cancel action after releasing the lock. True when there was one.
  bool cancelDownload(std::int64_t id);

  // Brings the job's stored log up to date with its live log: usually an
  // append of the output not yet stored; once the log is past its cap, a
  // rewrite of this run's part of the stored log, bounded by the cap (see
  // ProgressCache). A failure is logged ("failed to persist logs") and the
  // batch is stored by the next call instead.
  void flushLogs(std::int64_t id);

  // <TempDir>/<id>: the run's working directory.
  std::string tempDirFor(std::int64_t id) const;
  // <TempDir>/<id>-new: fresh downloads of a metadata-mode subscription run.
  std::string tempNewDirFor(std::int64_t id) const;
  // Both, in that order.
  std::vector<std::string> tempDirsFor(std::int64_t id) const;

 private:
  void withLiveLog(models::Download& d) const;

  repository::DownloadRepository& downloads_;
  PresetService& presets_;
  SettingsService& settings_;
  SubscriptionService* const subscriptions_;
  const config::Config& cfg_;
  ProgressCache& progress_;

  struct activeEntry {
    std::uint64_t serial;
    std::function<void()> cancel;
  };
  std::mutex flush_mu_;   // held for the whole of flushLogs; guards no fields
  std::mutex active_mu_;  // guards active_, next_serial_
  std::unordered_map<std::int64_t, activeEntry> active_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace framestash::service
