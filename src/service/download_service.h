// DownloadService: the one owner of download jobs.
//
// It keeps the queue (create, list, retry, cancel, delete), the table of
// running jobs through which a running job is cancelled, the per-job
// temporary directories, and the start-up repair of jobs that a previous
// process left running. It also runs jobs (ExecuteDownload, on a worker
// thread: claim, yt-dlp with a live log, import into the library, final
// status; see download_execution.cpp and import.cpp) and lists the formats a
// URL offers (formats.cpp). Live output of running jobs lives in the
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
#include "models/format_info.h"
#include "models/preset.h"
#include "models/subscription.h"
#include "repository/download_repository.h"
#include "service/download_progress.h"
#include "service/internal/import_files.h"
#include "service/library_service.h"
#include "service/preset_service.h"
#include "service/progress_cache.h"
#include "service/settings_service.h"
#include "service/subscription_run_steps.h"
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

// True for the error of a run that was cancelled ("download cancelled").
bool IsCancelledRun(const util::Status& status);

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
    LibraryService* library = nullptr;
  };

  // What ExecuteDownload did. `ran` is true only when the call completed the
  // job. Not ran and no error: the job was no longer queued. An error: the
  // job failed, was cancelled (IsCancelledRun) or could not be claimed.
  struct Outcome {
    bool ran = false;
    util::Status err;
  };

  // The rows of ListFormats and, for a playlist, which entry they describe.
  struct FormatListing {
    std::vector<models::FormatInfo> formats;
    std::string playlistEntry;  // empty for a single video
  };

  explicit DownloadService(const Deps& deps);
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // Stores a new "queued" job and returns it with its id. The caller hands
  // it to a worker. Custom flags holding a control character are refused
  // (checkFlagCharacters) and nothing is stored.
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
  // What yt-dlp last reported of a running job's progress, read from the
  // newest lines of its live log (a bounded window, never the whole log);
  // nullopt when the job has no live log or those lines hold no progress.
  std::optional<DownloadProgress> LiveProgress(std::int64_t id) const;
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

  // Removes cookie files that a killed process left in TempDir: they hold the
  // user's session cookies, so none may outlive the run that wrote it. Call
  // at start-up, before any job runs.
  void RemoveStaleCookieFiles();

  // Connects the subscription side's run steps; until then metadata-mode
  // runs fail and pruning is skipped. Call before the pool starts.
  void SetSubscriptionRunSteps(SubscriptionRunSteps* steps) { runSteps_ = steps; }

  // Runs one queued job from claim to final status on the calling (worker)
  // thread. `pool` is the pool's token: when it fires, the running job is
  // killed and left "downloading" so that the next start requeues it.
  Outcome ExecuteDownload(const util::Context& pool, const models::Download& download);

  // The formats `url` offers (its first entry for a playlist). Errors:
  // "yt-dlp -J failed: <cause>\n<stderr>", "parse yt-dlp JSON: <cause>".
  util::Result<FormatListing> ListFormats(const util::Context& ctx, const std::string& url);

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
  // The steps of a subscription run drive yt-dlp, cookies and the import as
  // the job's own run does.
  friend class SubscriptionRun;

  void withLiveLog(models::Download& d) const;
  util::Result<models::Download> createQueued(const DownloadRequest& request,
                                              std::optional<std::int64_t> subscription_id);

  // Execution steps (download_execution.cpp).
  util::Status runYTDLP(const util::Context& run, const models::Download& download, std::vector<std::string> args);
  // A private copy of the saved cookies for one yt-dlp run; null when none
  // are saved or the file cannot be written. Its destruction saves cookies
  // that yt-dlp refreshed and removes the file.
  struct CookieFile {
    CookieFile(DownloadService* owner, std::string file, std::string saved)
        : svc(owner), path(std::move(file)), previous(std::move(saved)) {}
    CookieFile(const CookieFile&) = delete;
    CookieFile& operator=(const CookieFile&) = delete;
    ~CookieFile();

    DownloadService* svc;
    std::string path;
    std::string previous;  // the saved cookies as they were when the file was written
  };
  std::unique_ptr<CookieFile> makeCookieFile();
  std::unique_ptr<CookieFile> appendCookies(std::vector<std::string>& args);
  models::Preset resolvePreset(const models::Download& download);
  std::optional<models::Subscription> resolveSubscription(const models::Download& download);
  void appendRefreshModeArgs(const models::Subscription& subscription, std::vector<std::string>& args);
  // What one run works with after its preparation.
  struct RunInputs {
    models::Preset preset;
    bool hasSubscription = false;  // the subscription could be read
    std::string refreshMode;       // its refresh mode; empty for a plain job
    std::string workdir;           // <TempDir>/<id>
    std::string flagsText;         // the preset and job arguments, joined by blanks
  };
  // How a finished yt-dlp run ends: a failure or success, and the notice
  // lines the log gets either way.
  struct RunResult {
    std::optional<util::Error> failure;
    std::vector<std::string> notices;
  };
  RunResult collectResults(const util::Context& run, const models::Download& download, const RunInputs& in,
                           const util::Status& run_err);
  void finalizeError(const models::Download& download, const util::Error& err);
  util::Error finalizeCancelled(const util::Context& pool, const models::Download& download);
  void recordSubscriptionStatus(const models::Download& download, std::string_view status);

  // Import steps (import.cpp).
  struct ImportCount {
    int imported = 0;
    int failed = 0;
    std::optional<util::Error> firstFailure;
  };
  util::Result<ImportCount> importDownloadedItems(const util::Context& ctx, const models::Download& download,
                                                  const std::string& tempDir, std::string_view refreshMode,
                                                  const std::string& ytdlpFlags);
  util::Result<std::string> resolveBaseLibraryDir(const models::Download& download);
  util::Status importItemDir(const util::Context& ctx, const std::string& sourceURL, const std::string& itemTempDir,
                             const std::string& baseDir, std::string_view refreshMode, const std::string& ytdlpFlags);
  util::Result<internal::MimeSniffer*> sniffer();

  repository::DownloadRepository& downloads_;
  PresetService& presets_;
  SettingsService& settings_;
  SubscriptionService* const subscriptions_;
  const config::Config& cfg_;
  ProgressCache& progress_;
  LibraryService* const library_;
  SubscriptionRunSteps* runSteps_ = nullptr;  // set once before workers start

  std::once_flag sniffer_once_;  // creates sniffer_ on first use
  std::unique_ptr<internal::MimeSniffer> sniffer_;
  std::optional<util::Error> sniffer_err_;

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
