/*
 * Runs the queue side of DownloadService: creating, reading, retrying, cancelling and deleting
 * jobs through the repository, the table of running jobs, log flushing and temporary-directory
 * paths. A running job's cancel action sits in active_ under active_mu_. Cancel, Delete and
 * CancelAll take the action out and run it after releasing the lock, while a registration's
 * destructor removes only an entry whose serial it owns. Live output comes from the ProgressCache:
 * GetByID overlays it, LiveProgress parses its recent tail, and flushLogs moves its batches into
 * the database under flush_mu_.
 */
#include "service/download_service.h"

#include <filesystem>
#include <system_error>

#include "service/ytdlp_flags.h"
#include "util/log.h"
#include "util/path.h"

namespace framestash::service {

using models::Download;
using util::Result;
using util::Status;

// Dereferences every Deps pointer except subscriptions and library, which are kept as pointers.
DownloadService::DownloadService(const Deps& deps)
    : downloads_(*deps.downloads),
      presets_(*deps.presets),
      settings_(*deps.settings),
      subscriptions_(deps.subscriptions),
      cfg_(*deps.cfg),
      progress_(*deps.progress),
      library_(deps.library) {}

Result<Download> DownloadService::Create(const DownloadRequest& request) { return createQueued(request, std::nullopt); }

Result<Download> DownloadService::CreateForSubscription(const models::Subscription& sub) {
  return createQueued({.URL = sub.URL,
                       .PresetID = sub.PresetID,
                       .FormatOverride = sub.FormatOverride,
                       .CustomFlags = sub.CustomFlags,
                       .OutputDir = sub.OutputDir},
                      sub.ID);
}

Result<Download> DownloadService::createQueued(const DownloadRequest& request,
                                               std::optional<std::int64_t> subscription_id) {
  // Flags are checked before anything is stored, so a refused request leaves no row.
  if (Status s = checkFlagCharacters(request.CustomFlags); !s.ok()) return s.error();
  Download d;
  d.URL = request.URL;
  d.Status = std::string(models::kStatusQueued);
  d.PresetID = request.PresetID;
  d.FormatOverride = request.FormatOverride;
  d.CustomFlags = request.CustomFlags;
  // An empty OutputDir leaves the model's default in place.
  if (!request.OutputDir.empty()) d.OutputDir = request.OutputDir;
  d.SubscriptionID = subscription_id;
  // d is returned as downloads_.Create left it.
  if (Status s = downloads_.Create(d); !s.ok()) return s.error();
  return d;
}

void DownloadService::withLiveLog(Download& d) const {
  // An empty snapshot keeps the stored log.
  if (std::string live = progress_.Snapshot(d.ID); !live.empty()) d.Logs = std::move(live);
}

Result<Download> DownloadService::GetByID(std::int64_t id) {
  auto d = downloads_.GetByID(id);
  if (d.ok()) withLiveLog(*d);
  return d;
}

Result<std::vector<Download>> DownloadService::GetAll(std::string_view status, std::string_view sort,
                                                      std::int64_t limit, std::int64_t offset) {
  return downloads_.GetAllWithoutLogs(status, sort, limit, offset);
}

std::optional<DownloadProgress> DownloadService::LiveProgress(std::int64_t id) const {
  // yt-dlp prints about one progress line a second, so this window holds
  // the last hour or so of an item's progress: the current figures and,
  // usually, the line that named the playlist item.
  constexpr std::size_t kProgressWindow = 256 << 10;
  const std::string recent = progress_.Recent(id, kProgressWindow);
  // With no live log, nothing is parsed.
  if (recent.empty()) return std::nullopt;
  return ParseProgress(recent);
}

Result<std::vector<Download>> DownloadService::GetQueued(std::int64_t limit) { return downloads_.GetQueued(limit); }

Result<bool> DownloadService::HasActiveForSubscription(std::int64_t subscription_id) {
  return downloads_.HasActiveForSubscription(subscription_id);
}

Status DownloadService::Ping(const util::Context& ctx) { return downloads_.Ping(ctx); }

Status DownloadService::Retry(std::int64_t id) {
  auto changed = downloads_.Requeue(id);
  if (!changed.ok()) return changed.error();
  // A successful call that changed no row means the job was not in a retryable status.
  if (!*changed) return util::Errorf("download {} is not in a retryable state", id);
  // The live log is dropped only after the row was actually requeued.
  progress_.Delete(id);
  return util::Ok();
}

Status DownloadService::Cancel(std::int64_t id) {
  // The database cancel runs first, but its result is consulted only when no running job was
  // cancelled. A successful running cancel returns Ok even if this call failed.
  auto cancelled_queued = downloads_.CancelQueued(id);
  // A running job is cancelled through its token whatever the database said.
  const bool cancelled_running = cancelDownload(id);
  if (cancelled_running) return util::Ok();
  if (!cancelled_queued.ok()) return cancelled_queued.error();
  if (*cancelled_queued) return util::Ok();
  return util::Errorf("download {} is not running", id);
}

void DownloadService::CancelAll() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(active_mu_);
    actions.reserve(active_.size());
    // Actions are moved out under the lock and run after it is released, so no cancel action runs
    // with active_mu_ held. The registrations of these jobs later find no entry and remove
    // nothing.
    for (auto& [id, entry] : active_) actions.push_back(std::move(entry.cancel));
    active_.clear();
  }
  for (auto& cancel : actions) cancel();
}

Status DownloadService::Delete(std::int64_t id) {
  // The result is ignored, since Delete removes the row whether or not the job was running.
  cancelDownload(id);
  progress_.Delete(id);
  return downloads_.Delete(id);
}

Status DownloadService::DeleteAll() {
  CancelAll();
  return downloads_.DeleteAll();
}

// Running jobs with this status keep running.
Status DownloadService::DeleteByStatus(std::string_view status) { return downloads_.DeleteByStatus(status); }

Status DownloadService::ResetStalledDownloads() {
  // Only this listing failure is returned. Removal errors are logged and the loop moves on to the
  // next directory.
  auto ids = downloads_.IDsByStatus(models::kStatusDownloading);
  if (!ids.ok()) return ids.error();
  for (std::int64_t id : *ids) {
    for (const std::string& dir : tempDirsFor(id)) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) {
        log::Warn("failed to remove stale temp dir",
                  {{"dir", dir}, {"err", util::Error::FromErrno("remove " + dir, ec.value())}});
      }
    }
  }
  // The status update runs even when some directories could not be removed.
  return downloads_.UpdateStatusWhere(models::kStatusDownloading, models::kStatusQueued);
}

DownloadService::ActiveRegistration DownloadService::registerActive(std::int64_t id, std::function<void()> cancel) {
  std::lock_guard lock(active_mu_);
  const std::uint64_t serial = ++next_serial_;
  // This replaces any earlier entry for the same id. The earlier registration's serial no longer
  // matches, so its destructor leaves the new entry alone.
  active_[id] = activeEntry{serial, std::move(cancel)};
  return ActiveRegistration(this, id, serial);
}

DownloadService::ActiveRegistration::~ActiveRegistration() {
  // A moved-from registration has a null svc_ and does nothing.
  if (svc_ == nullptr) return;
  std::lock_guard lock(svc_->active_mu_);
  auto it = svc_->active_.find(id_);
  if (it != svc_->active_.end() && it->second.serial == serial_) svc_->active_.erase(it);
}

bool DownloadService::cancelDownload(std::int64_t id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(active_mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return false;
    // Erasing the entry before running the action means a second cancel of the same id finds
    // nothing and returns false.
    cancel = std::move(it->second.cancel);
    active_.erase(it);
  }
  // An entry with an empty action still counts as cancelled.
  if (cancel) cancel();
  return true;
}

void DownloadService::flushLogs(std::int64_t id) {
  // The lock is held across both the take and the write, so batches of one job reach the database
  // in the order they were taken.
  std::lock_guard lock(flush_mu_);
  const LogBatch batch = progress_.TakeLogBatch(id);
  Status s;
  switch (batch.kind) {
    case LogBatch::Kind::kNone:
      return;
    case LogBatch::Kind::kAppend:
      s = downloads_.AppendLogs(id, batch.text);
      break;
    case LogBatch::Kind::kReplace:
      s = downloads_.ReplaceLogTail(id, static_cast<std::int64_t>(batch.replaces), batch.text);
      break;
  }
  if (!s.ok()) {
    log::Error("failed to persist logs", {{"download_id", id}, {"err", s.error()}});
    // The batch is handed back, so the next flushLogs call stores it.
    progress_.ReturnLogBatch(id, batch);
  }
}

std::string DownloadService::tempDirFor(std::int64_t id) const {
  return util::JoinPath(cfg_.TempDir, std::to_string(id));
}

// For id 42 this gives <TempDir>/42-new beside <TempDir>/42.
std::string DownloadService::tempNewDirFor(std::int64_t id) const { return tempDirFor(id) + "-new"; }

std::vector<std::string> DownloadService::tempDirsFor(std::int64_t id) const {
  return {tempDirFor(id), tempNewDirFor(id)};
}

}  // namespace framestash::service
