/*
 * Maps the subscriptions table to models::Subscription records. Reads run kSelectSubscriptions
 * with a suffix through internal::QueryRows, which scans each row with scanSubscription. Writes
 * either rebind the twelve editable columns through bindEditable, or run a small UPDATE through
 * exec, each on one lease. Run times are written as local-time texts by FormatLocalTime and read
 * back by ReadOptLocalTime. created_at is the table's own UTC CURRENT_TIMESTAMP text.
 */
#include "repository/subscription_repository.h"

#include <chrono>
#include <optional>
#include <string>

#include "repository/internal/row_reader.h"
#include "repository/internal/statements.h"

namespace framestash::repository {
namespace {

using models::Subscription;
using util::Result;
using util::Status;

// The column order scanSubscription relies on.
constexpr std::string_view kSelectSubscriptions =
    "SELECT id, name, url, enabled, refresh_mode, schedule_kind, cron_expr, preset_id, format_override, "
    "custom_flags, output_dir, prune_removed, last_run_at, next_run_at, last_status, created_at FROM subscriptions";

// last_run_at, last_status and created_at are not listed, so they take the table's defaults.
constexpr std::string_view kInsert =
    "INSERT INTO subscriptions (name, url, enabled, refresh_mode, schedule_kind, cron_expr, preset_id, "
    "format_override, custom_flags, output_dir, prune_removed, next_run_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";
// The id is placeholder 13, after the twelve that bindEditable fills.
constexpr std::string_view kUpdate =
    "UPDATE subscriptions SET name = ?, url = ?, enabled = ?, refresh_mode = ?, schedule_kind = ?, cron_expr = ?, "
    "preset_id = ?, format_override = ?, custom_flags = ?, output_dir = ?, prune_removed = ?, next_run_at = ? "
    "WHERE id = ?";
constexpr std::string_view kSetEnabled = "UPDATE subscriptions SET enabled = ? WHERE id = ?";
constexpr std::string_view kMarkRun =
    "UPDATE subscriptions SET last_run_at = ?, next_run_at = ?, last_status = ? WHERE id = ?";
// next_run_at is not listed, so a manual run leaves the schedule where it was.
constexpr std::string_view kMarkManualRun = "UPDATE subscriptions SET last_run_at = ?, last_status = ? WHERE id = ?";
constexpr std::string_view kSetLastStatus = "UPDATE subscriptions SET last_status = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM subscriptions WHERE id = ?";

std::int64_t boolToInt(bool b) { return b ? 1 : 0; }

// An absent time stays absent rather than becoming text, so "never scheduled" survives a save.
std::optional<std::string> localTimeText(const std::optional<util::TimePoint>& t) {
  if (!t) return std::nullopt;
  return util::FormatLocalTime(*t);
}

// id, name, url, enabled and prune_removed are read strictly, and a NULL in any of them fails the
// row. The remaining columns are nullable.
Result<Subscription> scanSubscription(const database::Statement& row) {
  Subscription sub;
  auto id = row.Int64(0);
  if (!id.ok()) return id.error();
  auto name = row.Text(1);
  if (!name.ok()) return name.error();
  auto url = row.Text(2);
  if (!url.ok()) return url.error();
  auto enabled = row.Int64(3);
  if (!enabled.ok()) return enabled.error();
  auto prune = row.Int64(11);
  if (!prune.ok()) return prune.error();
  // ReadOptLocalTime also accepts a UTC SQLite text, so a hand-edited run time still reads.
  auto last_run = internal::ReadOptLocalTime(row, 12);
  if (!last_run.ok()) return last_run.error();
  auto next_run = internal::ReadOptLocalTime(row, 13);
  if (!next_run.ok()) return next_run.error();
  auto created = internal::ReadSQLiteTime(row, 15);
  if (!created.ok()) return created.error();

  sub.ID = *id;
  sub.Name = std::move(*name);
  sub.URL = std::move(*url);
  sub.Enabled = *enabled == 1;
  sub.RefreshMode = internal::ReadTextOrEmpty(row, 4);
  sub.ScheduleKind = internal::ReadTextOrEmpty(row, 5);
  sub.CronExpr = internal::ReadTextOrEmpty(row, 6);
  // preset_id stays optional; a NULL means the subscription names no preset.
  sub.PresetID = row.OptInt64(7);
  sub.FormatOverride = internal::ReadTextOrEmpty(row, 8);
  sub.CustomFlags = internal::ReadTextOrEmpty(row, 9);
  sub.OutputDir = internal::ReadTextOrEmpty(row, 10);
  sub.PruneRemoved = *prune == 1;
  sub.LastRunAt = *last_run;
  sub.NextRunAt = *next_run;
  // last_status stays optional, so a row that never ran (NULL) is told apart from one with an
  // empty status.
  sub.LastStatus = row.OptText(14);
  sub.CreatedAt = *created;
  return sub;
}

// Binds the twelve editable columns in the order of kInsert and kUpdate.
Status bindEditable(database::Statement& stmt, const Subscription& sub) {
  // Argument order is placeholder order 1 to 12 of kInsert and kUpdate. next_run_at is written as
  // local time, like the times MarkRun writes.
  return stmt.BindAll(sub.Name, sub.URL, boolToInt(sub.Enabled), sub.RefreshMode, sub.ScheduleKind, sub.CronExpr,
                      sub.PresetID, sub.FormatOverride, sub.CustomFlags, sub.OutputDir, boolToInt(sub.PruneRemoved),
                      localTimeText(sub.NextRunAt));
}

}  // namespace

// A single-statement write: the affected-row count is not checked, so a missing id is not an
// error.
template <typename... Args>
Status SubscriptionRepository::exec(std::string_view query, const Args&... args) {
  return internal::Exec(db_, query, args...);
}

template <typename... Args>
Result<std::vector<Subscription>> SubscriptionRepository::querySubscriptions(std::string_view query,
                                                                             const Args&... args) {
  return internal::QueryRows<Subscription>(db_, query, scanSubscription, args...);
}

Status SubscriptionRepository::Create(Subscription& sub) {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kInsert);
  if (!stmt.ok()) return stmt.error();
  if (Status s = bindEditable(*stmt, sub); !s.ok()) return s;
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  // A missing RETURNING row is reported as NoRowsError, with context saying which read failed.
  if (!*row) return util::Error::Wrap("subscription last insert id", database::NoRowsError());
  auto id = stmt->Int64(0);
  if (!id.ok()) return util::Error::Wrap("subscription last insert id", id.error());
  if (Status s = stmt->Exec(); !s.ok()) return s;
  // sub.ID is set only once the statement has run without error.
  sub.ID = *id;
  return util::Ok();
}

Result<Subscription> SubscriptionRepository::GetByID(std::int64_t id) {
  auto list = querySubscriptions(std::string(kSelectSubscriptions) + " WHERE id = ?", id);
  if (!list.ok()) return list.error();
  if (list->empty()) return database::NoRowsError();
  return std::move(list->front());
}

Result<std::vector<Subscription>> SubscriptionRepository::GetAll() {
  // Every created_at is CURRENT_TIMESTAMP text in one UTC format, so ordering by the text is
  // ordering by time.
  return querySubscriptions(std::string(kSelectSubscriptions) + " ORDER BY created_at DESC");
}

Result<std::vector<Subscription>> SubscriptionRepository::GetDue(util::TimePoint now) {
  // The stored texts are local wall-clock times, each with the zone offset
  // in force at that time; two of them compare as texts only while their
  // offsets agree (around a change back they do not, and a run an hour in
  // the future would read as past). The database therefore pre-selects with
  // a bound that no due row can reach, whatever its offset (a wall clock is
  // never a day away from UTC, let alone two), and the parsed instants
  // decide.
  auto rows = querySubscriptions(std::string(kSelectSubscriptions) +
                                     " WHERE enabled = 1 AND (next_run_at IS NULL OR next_run_at < ?)"
                                     " ORDER BY created_at ASC",
                                 util::FormatSQLiteTime(now + std::chrono::hours(48)));
  if (!rows.ok()) return rows;
  // Only rows with a next run strictly after now are dropped; rows with none stay. Example: a
  // stored 04:30 at +0100 is 03:30 UTC. With now at 03:00 UTC it passes the text bound but is
  // erased here.
  std::erase_if(*rows, [now](const Subscription& sub) { return sub.NextRunAt && *sub.NextRunAt > now; });
  return rows;
}

Status SubscriptionRepository::Update(const Subscription& sub) {
  auto conn = db_.Acquire();
  auto stmt = conn->Prepare(kUpdate);
  if (!stmt.ok()) return stmt.error();
  if (Status s = bindEditable(*stmt, sub); !s.ok()) return s;
  // Index 13 is the trailing "WHERE id = ?" of kUpdate.
  if (Status s = stmt->Bind(13, sub.ID); !s.ok()) return s;
  return stmt->Exec();
}

Status SubscriptionRepository::SetEnabled(std::int64_t id, bool enabled) {
  return exec(kSetEnabled, boolToInt(enabled), id);
}

Status SubscriptionRepository::MarkRun(std::int64_t id, util::TimePoint last_run_at, util::TimePoint next_run_at,
                                       std::string_view status) {
  // Both times are formatted with the zone offset in force at each instant, which is what GetDue
  // parses back.
  return exec(kMarkRun, util::FormatLocalTime(last_run_at), util::FormatLocalTime(next_run_at), status, id);
}

Status SubscriptionRepository::MarkManualRun(std::int64_t id, util::TimePoint last_run_at, std::string_view status) {
  return exec(kMarkManualRun, util::FormatLocalTime(last_run_at), status, id);
}

Status SubscriptionRepository::SetLastStatus(std::int64_t id, std::string_view status) {
  return exec(kSetLastStatus, status, id);
}

// Deletes through the shared single-statement path, so a missing id is not an error.
Status SubscriptionRepository::Delete(std::int64_t id) { return exec(kDelete, id); }

}  // namespace framestash::repository
