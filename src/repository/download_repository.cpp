/*
 * Maps the downloads table to models::Download values: each SQL statement is a constant, run
 * through the shared internal helpers (Exec, ExecAffected, QueryRows) on the repository's
 * database. Reads go through queryDownloads, which turns each result row into a Download with
 * scanDownload. Because scanDownload reads columns by position, every row query here starts from
 * one of the two SELECT texts, which share one column order. State changes that can race are
 * conditional UPDATEs whose outcome affected reports as a bool. Operations needing several steps
 * on one statement (insert with RETURNING, a count, an id list) lease a connection themselves and
 * step the statement by hand.
 */
#include "repository/download_repository.h"

#include <string>

#include "repository/internal/row_reader.h"
#include "repository/internal/statements.h"

namespace framestash::repository {
namespace {

using models::Download;
using util::Result;
using util::Status;

// The column order scanDownload relies on.
constexpr std::string_view kSelectDownloads =
    "SELECT id, url, status, logs, error_message, preset_id, format_override, custom_flags, output_dir, "
    "subscription_id, started_at, completed_at, created_at FROM downloads";

// The same columns with NULL in place of logs, for lists that never show it.
constexpr std::string_view kSelectDownloadsWithoutLogs =
    "SELECT id, url, status, NULL, error_message, preset_id, format_override, custom_flags, output_dir, "
    "subscription_id, started_at, completed_at, created_at FROM downloads";

// RETURNING hands back the new row's id from the insert itself, so Create reads it on the first
// step instead of issuing a second query.
constexpr std::string_view kInsert =
    "INSERT INTO downloads (url, status, preset_id, format_override, custom_flags, output_dir, subscription_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id";
// The status guard makes the claim atomic: when two workers race for one queued job, the second
// update matches no row and its caller gets false.
constexpr std::string_view kMarkStarted =
    "UPDATE downloads SET status = 'downloading', started_at = CURRENT_TIMESTAMP WHERE id = ? AND status = 'queued'";
// Only jobs in 'error' or 'cancelled' match; a queued, downloading or completed job is left alone
// and Requeue returns false. Clearing logs and both times makes the rerun start like a fresh job.
constexpr std::string_view kRequeue =
    "UPDATE downloads SET status = 'queued', error_message = NULL, logs = NULL, started_at = NULL, "
    "completed_at = NULL WHERE id = ? AND status IN ('error', 'cancelled')";
// A job a worker has already claimed ('downloading') does not match, so this returns false for it.
constexpr std::string_view kCancelQueued =
    "UPDATE downloads SET status = 'cancelled', completed_at = CURRENT_TIMESTAMP WHERE id = ? AND status = 'queued'";
// Unconditional: overwrites whatever status the row holds.
constexpr std::string_view kMarkCompleted =
    "UPDATE downloads SET status = ?, completed_at = CURRENT_TIMESTAMP WHERE id = ?";
constexpr std::string_view kMarkError = "UPDATE downloads SET status = 'error', error_message = ? WHERE id = ?";
// Without COALESCE a NULL log would make the concatenation NULL and the appended text would be
// lost.
constexpr std::string_view kAppendLogs = "UPDATE downloads SET logs = COALESCE(logs, '') || ? WHERE id = ?";
// substr and length count characters in text but bytes in a blob; the cut
// must be in bytes. Concatenating turns the blob back into text unchanged.
// substr of an empty (or NULL) blob is NULL, hence the COALESCE.
constexpr std::string_view kReplaceLogTail =
    "UPDATE downloads SET logs = COALESCE(substr(CAST(logs AS BLOB), 1, "
    "max(length(CAST(logs AS BLOB)) - ?, 0)), '') || ? WHERE id = ?";
constexpr std::string_view kHasActive =
    "SELECT COUNT(*) FROM downloads WHERE subscription_id = ? AND status IN ('queued', 'downloading')";
// The new status is the first placeholder and the old one the second; UpdateStatusWhere binds them
// in that order.
constexpr std::string_view kUpdateStatusWhere = "UPDATE downloads SET status = ? WHERE status = ?";
constexpr std::string_view kIDsByStatus = "SELECT id FROM downloads WHERE status = ?";
constexpr std::string_view kDelete = "DELETE FROM downloads WHERE id = ?";
constexpr std::string_view kDeleteAll = "DELETE FROM downloads";
constexpr std::string_view kDeleteByStatus = "DELETE FROM downloads WHERE status = ?";
constexpr std::string_view kPing = "SELECT 1";

// GetAll's fixed pieces; the status is always a bound parameter.
constexpr std::string_view kWhereAll = " WHERE 1=1";
// The status is bound, never spliced into the SQL text.
constexpr std::string_view kAndStatus = " AND status = ?";
constexpr std::string_view kOrderByStatus = " ORDER BY status, created_at DESC";
constexpr std::string_view kOrderByDate = " ORDER BY created_at DESC";
// Limit and offset always come last, after the optional status, which is the order listDownloads
// binds them in.
constexpr std::string_view kLimitOffset = " LIMIT ? OFFSET ?";

// Required columns (id, url, status, format_override, custom_flags, created_at) stop the scan with
// their read error. Logs, error_message, preset_id, output_dir and subscription_id go through the
// Opt readers, which cannot fail here. A NULL in column 3, as kSelectDownloadsWithoutLogs always
// yields, leaves Logs absent.
Result<Download> scanDownload(const database::Statement& row) {
  Download d;
  auto id = row.Int64(0);
  if (!id.ok()) return id.error();
  d.ID = *id;
  auto url = row.Text(1);
  if (!url.ok()) return url.error();
  d.URL = std::move(*url);
  auto status = row.Text(2);
  if (!status.ok()) return status.error();
  d.Status = std::move(*status);
  d.Logs = row.OptText(3);
  d.ErrorMessage = row.OptText(4);
  d.PresetID = row.OptInt64(5);
  auto format_override = row.Text(6);
  if (!format_override.ok()) return format_override.error();
  d.FormatOverride = std::move(*format_override);
  auto custom_flags = row.Text(7);
  if (!custom_flags.ok()) return custom_flags.error();
  d.CustomFlags = std::move(*custom_flags);
  d.OutputDir = row.OptText(8);
  d.SubscriptionID = row.OptInt64(9);
  auto started = internal::ReadOptSQLiteTime(row, 10);
  if (!started.ok()) return started.error();
  d.StartedAt = *started;
  auto completed = internal::ReadOptSQLiteTime(row, 11);
  if (!completed.ok()) return completed.error();
  d.CompletedAt = *completed;
  auto created = internal::ReadSQLiteTime(row, 12);
  if (!created.ok()) return created.error();
  d.CreatedAt = *created;
  return d;
}

}  // namespace

// Of several callers racing on one conditional update, only the one whose statement changed the
// row gets true.
template <typename... Args>
Result<bool> DownloadRepository::affected(std::string_view query, const Args&... args) {
  return internal::ExecAffected(db_, query, args...);
}

template <typename... Args>
Status DownloadRepository::exec(std::string_view query, const Args&... args) {
  return internal::Exec(db_, query, args...);
}

template <typename... Args>
Result<std::vector<Download>> DownloadRepository::queryDownloads(std::string_view query, const Args&... args) {
  return internal::QueryRows<Download>(db_, query, scanDownload, args...);
}

// The lease is held from Prepare to the final Exec, so the id read belongs to this insert and the
// statement finishes on the same connection.
Status DownloadRepository::Create(Download& download) {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kInsert);
  if (!stmt.ok()) return stmt.error();
  if (Status s = stmt->BindAll(download.URL, download.Status, download.PresetID, download.FormatOverride,
                               download.CustomFlags, download.OutputDir, download.SubscriptionID);
      !s.ok()) {
    return s;
  }
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  // A successful insert with RETURNING yields one row, so its absence is reported as NoRowsError.
  if (!*row) return util::Error::Wrap("download last insert id", database::NoRowsError());
  auto id = stmt->Int64(0);
  if (!id.ok()) return util::Error::Wrap("download last insert id", id.error());
  // Finish the statement so the insert is complete before the lease ends.
  if (Status s = stmt->Exec(); !s.ok()) return s;
  download.ID = *id;
  return util::Ok();
}

// Reuses the list path with an id filter; an empty list becomes NoRowsError.
Result<Download> DownloadRepository::GetByID(std::int64_t id) {
  auto list = queryDownloads(std::string(kSelectDownloads) + " WHERE id = ?", id);
  if (!list.ok()) return list.error();
  if (list->empty()) return database::NoRowsError();
  return std::move(list->front());
}

Result<std::vector<Download>> DownloadRepository::GetAll(std::string_view status, std::string_view sort,
                                                         std::int64_t limit, std::int64_t offset) {
  return listDownloads(kSelectDownloads, status, sort, limit, offset);
}

Result<std::vector<Download>> DownloadRepository::GetAllWithoutLogs(std::string_view status, std::string_view sort,
                                                                    std::int64_t limit, std::int64_t offset) {
  return listDownloads(kSelectDownloadsWithoutLogs, status, sort, limit, offset);
}

Result<std::vector<Download>> DownloadRepository::listDownloads(std::string_view select, std::string_view status,
                                                                std::string_view sort, std::int64_t limit,
                                                                std::int64_t offset) {
  // WHERE 1=1 lets the optional status filter always begin with AND. For status "error" and sort
  // "status" the text ends "WHERE 1=1 AND status = ? ORDER BY status, created_at DESC LIMIT ?
  // OFFSET ?" and binds ("error", limit, offset). Any sort other than "status" gives newest first.
  std::string query(select);
  query += kWhereAll;
  const bool filter = !status.empty() && status != "all";
  if (filter) query += kAndStatus;
  query += sort == "status" ? kOrderByStatus : kOrderByDate;
  query += kLimitOffset;
  // Two calls because the bound arguments must match the placeholders: three with the filter, two
  // without.
  if (filter) return queryDownloads(query, status, limit, offset);
  return queryDownloads(query, limit, offset);
}

Result<std::vector<Download>> DownloadRepository::GetQueued(std::int64_t limit) {
  // Oldest first, so jobs are claimed in the order they were queued.
  return queryDownloads(std::string(kSelectDownloads) + " WHERE status = 'queued' ORDER BY created_at ASC LIMIT ?",
                        limit);
}

Result<bool> DownloadRepository::MarkStarted(std::int64_t id) { return affected(kMarkStarted, id); }

Result<bool> DownloadRepository::Requeue(std::int64_t id) { return affected(kRequeue, id); }

Result<bool> DownloadRepository::CancelQueued(std::int64_t id) { return affected(kCancelQueued, id); }

Status DownloadRepository::MarkCompleted(std::int64_t id, std::string_view status) {
  return exec(kMarkCompleted, status, id);
}

Status DownloadRepository::MarkError(std::int64_t id, std::string_view message) {
  return exec(kMarkError, message, id);
}

Status DownloadRepository::AppendLogs(std::int64_t id, std::string_view text) { return exec(kAppendLogs, text, id); }

// Example: a stored log "ab50%\n" (6 bytes) with count 4 and text "60%\n" keeps bytes 1 to 2,
// "ab", and stores "ab60%\n". A count larger than the log is clamped by max(..., 0) to an empty
// prefix, so only `text` remains.
Status DownloadRepository::ReplaceLogTail(std::int64_t id, std::int64_t count, std::string_view text) {
  return exec(kReplaceLogTail, count, text, id);
}

Result<bool> DownloadRepository::HasActiveForSubscription(std::int64_t subscription_id) {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kHasActive);
  if (!stmt.ok()) return stmt.error();
  if (Status s = stmt->BindAll(subscription_id); !s.ok()) return s.error();
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  // COUNT(*) returns one row even when nothing matches, so a missing row is treated as an error
  // rather than as false.
  if (!*row) return database::NoRowsError();
  auto count = stmt->Int64(0);
  if (!count.ok()) return count.error();
  return *count > 0;
}

Status DownloadRepository::UpdateStatusWhere(std::string_view from, std::string_view to) {
  // Arguments go in as (to, from) to match the placeholder order of kUpdateStatusWhere.
  return exec(kUpdateStatusWhere, to, from);
}

Result<std::vector<std::int64_t>> DownloadRepository::IDsByStatus(std::string_view status) {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kIDsByStatus);
  if (!stmt.ok()) return stmt.error();
  if (Status s = stmt->BindAll(status); !s.ok()) return s.error();
  std::vector<std::int64_t> ids;
  // Steps until the statement reports no more rows; an error part-way returns it and drops the ids
  // gathered so far.
  while (true) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    auto id = stmt->Int64(0);
    if (!id.ok()) return id.error();
    ids.push_back(*id);
  }
  return ids;
}

Status DownloadRepository::Delete(std::int64_t id) { return exec(kDelete, id); }

Status DownloadRepository::DeleteAll() { return exec(kDeleteAll); }

Status DownloadRepository::DeleteByStatus(std::string_view status) { return exec(kDeleteByStatus, status); }

Status DownloadRepository::Ping(const util::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  auto conn = db_.Acquire();
  if (auto err = ctx.Err()) return *err;
  auto stmt = conn->Prepare(kPing);
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return database::NoRowsError();
  // The value is read only to confirm that a column comes back; it is not compared with 1.
  auto one = stmt->Int64(0);
  if (!one.ok()) return one.error();
  return util::Ok();
}

}  // namespace framestash::repository
