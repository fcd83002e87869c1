/*
 * Turns a subscription's schedule kind into a cron expression, checks that it parses, and finds
 * the next run time from it. Also names each subscription's archive file under the data directory.
 * Delete removes the subscription's row first and then that file.
 */
#include "service/subscription_service.h"

#include <unistd.h>

#include <cerrno>

#include "util/cron.h"
#include "util/format.h"
#include "util/log.h"
#include "util/path.h"

namespace framestash::service {

namespace {

// The schedule kind rule alone: the kind's fixed expression, or the custom one.
util::Result<std::string> cronForKind(std::string_view kind, std::string_view expr) {
  // The four fixed kinds ignore `expr`: "daily" gives "0 3 * * *" whatever text was passed.
  if (kind == "hourly") return std::string("0 * * * *");
  if (kind == "daily") return std::string("0 3 * * *");
  if (kind == "weekly") return std::string("0 3 * * 0");
  if (kind == "monthly") return std::string("0 3 1 * *");
  // Only "cron" uses `expr`, and an empty one is rejected before any parsing.
  if (kind == "cron") {
    if (expr.empty()) return util::Error("custom schedule requires a cron expression");
    return std::string(expr);
  }
  return util::Errorf("unknown schedule kind {}", util::Quote(kind));
}

}  // namespace

util::Result<std::string> SubscriptionService::CronExprFor(std::string_view kind, std::string_view expr) const {
  auto effective = cronForKind(kind, expr);
  if (!effective.ok()) return effective.error();
  // A custom expression that fails to parse returns the parser's error wrapped with the quoted
  // expression.
  if (auto parsed = util::ParseCron(*effective); !parsed.ok()) {
    return util::Error::Wrap(fmt::format("invalid cron expression {}", util::Quote(*effective)), parsed.error());
  }
  return effective;
}

util::Result<util::TimePoint> SubscriptionService::ComputeNextRun(const models::Subscription& sub,
                                                                  util::TimePoint from) const {
  auto expr = CronExprFor(sub.ScheduleKind, sub.CronExpr);
  if (!expr.ok()) return expr.error();
  auto schedule = util::ParseCron(*expr);
  if (!schedule.ok()) return schedule.error();  // CronExprFor parsed it already
  // A valid expression can still have no next activation; that becomes an error.
  const std::optional<util::TimePoint> next = schedule->Next(from);
  if (!next) return util::Errorf("no next activation for cron expression {}", util::Quote(*expr));
  return *next;
}

std::string SubscriptionService::ArchivePath(std::int64_t id) const {
  // For id 7 this gives DataDir/archives/sub-7.txt.
  return util::JoinPath(util::JoinPath(cfg_.DataDir, "archives"), fmt::format("sub-{}.txt", id));
}

util::Status SubscriptionService::Delete(std::int64_t id) {
  // If deleting the row fails, the archive file is kept and the error is returned.
  if (util::Status s = repo_.Delete(id); !s.ok()) return s;
  const std::string path = ArchivePath(id);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    // A missing file is not an error; other failures are only logged, and Delete still returns Ok
    // because the row is already gone.
    if (err != ENOENT) {
      log::Warn("failed to remove archive file",
                {{"subscription_id", id}, {"err", util::Error::FromErrno("remove " + path, err)}});
    }
  }
  return util::Ok();
}

}  // namespace framestash::service
