// SubscriptionService: the subscriptions store, each subscription's
// download-archive file, and deletion that removes that file too.
//
// The schedule operations (effective cron expression, next run time) belong
// here as well and join this class with the scheduler.
//
// Thread safety: no state of its own beyond references set at construction;
// any thread. Errors: the repository's, unchanged.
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
