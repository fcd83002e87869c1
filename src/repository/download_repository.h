// DownloadRepository: every read and write of the downloads table.
//
// Each operation is one statement on the shared connection; the state
// changes that can race (MarkStarted, Requeue, CancelQueued) are conditional
// updates whose affected-row count tells the caller whether it won, so of
// several racing callers exactly one sees true.
//
// Thread safety: keeps no state of its own; may be called from any thread.
// Errors: the database layer's errors unchanged (a missing row is
// database::NoRowsError()); conditional updates that match nothing return
// false, not an error.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "models/download.h"
#include "util/context.h"
#include "util/error.h"

namespace framestash::repository {

class DownloadRepository {
 public:
  explicit DownloadRepository(database::Database& db) : db_(db) {}

  // Inserts url, status, preset_id, format_override, custom_flags,
  // output_dir and subscription_id (absent values as NULL) and sets
  // download.ID. CreatedAt is not filled in.
  util::Status Create(models::Download& download);

  util::Result<models::Download> GetByID(std::int64_t id);

  // Newest first, or by status then newest first when `sort` is "status".
  // An empty status or "all" lists every status.
  util::Result<std::vector<models::Download>> GetAll(std::string_view status, std::string_view sort, std::int64_t limit,
                                                     std::int64_t offset);

  // The same rows as GetAll with Logs left absent: the log is not read at
  // all, so a list page costs nothing for jobs with long logs.
  util::Result<std::vector<models::Download>> GetAllWithoutLogs(std::string_view status, std::string_view sort,
                                                                std::int64_t limit, std::int64_t offset);

  // The oldest queued jobs first.
  util::Result<std::vector<models::Download>> GetQueued(std::int64_t limit);

  // queued -> downloading with started_at set. True: the caller owns the job.
  util::Result<bool> MarkStarted(std::int64_t id);
  // error/cancelled -> queued, clearing logs, error message and both times.
  util::Result<bool> Requeue(std::int64_t id);
  // queued -> cancelled with completed_at set.
  util::Result<bool> CancelQueued(std::int64_t id);

  // Sets the status (used with "completed" and "cancelled") and completed_at.
  util::Status MarkCompleted(std::int64_t id, std::string_view status);
  // Sets status "error" and the message; completed_at is left as it is.
  util::Status MarkError(std::int64_t id, std::string_view message);
  // Adds `text` to the end of the stored log (a NULL log counts as empty).
  util::Status AppendLogs(std::int64_t id, std::string_view text);
  // Replaces the last `count` bytes of the stored log with `text` (all of it
  // when it is shorter; a NULL log counts as empty). Counted in bytes, not
  // characters, so it undoes exactly the AppendLogs calls that added those
  // bytes, and whatever the log held before them stays as it was.
  util::Status ReplaceLogTail(std::int64_t id, std::int64_t count, std::string_view text);

  // True when a job of the subscription is queued or downloading.
  util::Result<bool> HasActiveForSubscription(std::int64_t subscription_id);

  // Moves every job in state `from` to `to`; nothing else changes.
  util::Status UpdateStatusWhere(std::string_view from, std::string_view to);
  util::Result<std::vector<std::int64_t>> IDsByStatus(std::string_view status);

  // Deleting a missing id is not an error.
  util::Status Delete(std::int64_t id);
  util::Status DeleteAll();
  util::Status DeleteByStatus(std::string_view status);

  // "SELECT 1", refused when `ctx` is done before or after waiting for the
  // connection (the wait itself cannot be interrupted).
  util::Status Ping(const util::Context& ctx);

 private:
  template <typename... Args>
  util::Result<bool> affected(std::string_view query, const Args&... args);
  template <typename... Args>
  util::Status exec(std::string_view query, const Args&... args);
  // GetAll's statement built on `select`.
  util::Result<std::vector<models::Download>> listDownloads(std::string_view select, std::string_view status,
                                                            std::string_view sort, std::int64_t limit,
                                                            std::int64_t offset);
  template <typename... Args>
  util::Result<std::vector<models::Download>> queryDownloads(std::string_view query, const Args&... args);

  database::Database& db_;
};

}  // namespace framestash::repository
