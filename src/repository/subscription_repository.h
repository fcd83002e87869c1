// SubscriptionRepository: every read and write of the subscriptions table.
//
// Times that this repository writes (next and last run) are local-time texts
// ("2026-03-01 03:00:00 +0100 CET", util::FormatLocalTime). GetDue compares
// the instants they stand for, not the texts, so rows written under
// different zone offsets (either side of a daylight-saving change) are due
// exactly when their time has come.
//
// Thread safety: keeps no state of its own; may be called from any thread.
// Each operation is one statement; concurrent writers of the same row simply
// overwrite each other's columns.
// Errors: the database layer's errors unchanged (a missing row is
// database::NoRowsError()).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "models/subscription.h"
#include "util/error.h"
#include "util/time_text.h"

namespace framestash::repository {

class SubscriptionRepository {
 public:
  explicit SubscriptionRepository(database::Database& db) : db_(db) {}

  // Inserts the twelve editable columns (name ... next_run_at) and sets
  // sub.ID; last run, last status stay NULL, CreatedAt is not filled in.
  util::Status Create(models::Subscription& sub);
  util::Result<models::Subscription> GetByID(std::int64_t id);
  // Newest first.
  util::Result<std::vector<models::Subscription>> GetAll();
  // Enabled rows whose next run is absent or not later than `now` (as
  // instants), oldest first.
  util::Result<std::vector<models::Subscription>> GetDue(util::TimePoint now);
  // Rewrites the twelve editable columns of the row with sub.ID; a missing
  // id changes nothing and is not an error.
  util::Status Update(const models::Subscription& sub);
  util::Status SetEnabled(std::int64_t id, bool enabled);
  // Scheduler visit: last run, next run and last status together.
  util::Status MarkRun(std::int64_t id, util::TimePoint last_run_at, util::TimePoint next_run_at,
                       std::string_view status);
  // Manual run: last run and last status; the next run is untouched.
  util::Status MarkManualRun(std::int64_t id, util::TimePoint last_run_at, std::string_view status);
  util::Status SetLastStatus(std::int64_t id, std::string_view status);
  // Deleting a missing id is not an error.
  util::Status Delete(std::int64_t id);

 private:
  template <typename... Args>
  util::Status exec(std::string_view query, const Args&... args);
  template <typename... Args>
  util::Result<std::vector<models::Subscription>> querySubscriptions(std::string_view query, const Args&... args);

  database::Database& db_;
};

}  // namespace framestash::repository
