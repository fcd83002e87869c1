// SubscriptionService: the subscriptions store, the schedule rules (which
// cron expression a schedule kind means, when a subscription runs next),
// each subscription's download-archive file, and deletion that removes that
// file too.
//
// Thread safety: no state of its own beyond references set at construction;
// any thread. Errors: the repository's, unchanged, and the schedule errors
// documented below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "models/subscription.h"
#include "repository/subscription_repository.h"
#include "util/error.h"
#include "util/time_text.h"

namespace framestash::service {

class SubscriptionService {
 public:
  SubscriptionService(repository::SubscriptionRepository& repo, const config::Config& cfg) : repo_(repo), cfg_(cfg) {}

  util::Status Create(models::Subscription& sub) { return repo_.Create(sub); }
  util::Result<models::Subscription> GetByID(std::int64_t id) { return repo_.GetByID(id); }
  util::Result<std::vector<models::Subscription>> GetAll() { return repo_.GetAll(); }
  util::Result<std::vector<models::Subscription>> GetDue(util::TimePoint now) { return repo_.GetDue(now); }
  util::Status Update(const models::Subscription& sub) { return repo_.Update(sub); }
  util::Status SetEnabled(std::int64_t id, bool enabled) { return repo_.SetEnabled(id, enabled); }
  util::Status MarkRun(std::int64_t id, util::TimePoint last_run_at, util::TimePoint next_run_at,
                       std::string_view status) {
    return repo_.MarkRun(id, last_run_at, next_run_at, status);
  }
  util::Status MarkManualRun(std::int64_t id, util::TimePoint last_run_at, std::string_view status) {
    return repo_.MarkManualRun(id, last_run_at, status);
  }
  util::Status SetLastStatus(std::int64_t id, std::string_view status) { return repo_.SetLastStatus(id, status); }

  // The effective cron expression of a schedule kind: "hourly" "0 * * * *",
  // "daily" "0 3 * * *", "weekly" "0 3 * * 0", "monthly" "0 3 1 * *" (`expr`
  // ignored), "cron" `expr` unchanged (callers trim). Kinds match exactly.
  // Errors: "custom schedule requires a cron expression", "unknown schedule
  // kind %q", and "invalid cron expression %q: <parser's reason>" when the
  // expression does not parse or names no day that exists.
  util::Result<std::string> CronExprFor(std::string_view kind, std::string_view expr) const;

  // The first activation of the subscription's schedule strictly after
  // `from`, evaluated in the process's local zone unless the expression has a
  // zone prefix. Errors: CronExprFor's, and "no next activation for cron
  // expression %q" when the search finds none.
  util::Result<util::TimePoint> ComputeNextRun(const models::Subscription& sub, util::TimePoint from) const;

  // <DataDir>/archives/sub-<id>.txt. Only builds the path.
  std::string ArchivePath(std::int64_t id) const;

  // Deletes the row, then the archive file. A missing file is fine; any other
  // removal failure is logged ("failed to remove archive file") and the
  // deletion still succeeds. Library files are not touched.
  util::Status Delete(std::int64_t id);

 private:
  repository::SubscriptionRepository& repo_;
  const config::Config& cfg_;
};

}  // namespace framestash::service
