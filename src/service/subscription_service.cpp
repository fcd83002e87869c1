#include "service/subscription_service.h"

#include <unistd.h>

#include <cerrno>

#include "util/log.h"
#include "util/path.h"

namespace framestash::service {

std::string SubscriptionService::ArchivePath(std::int64_t id) const {
  return util::JoinPath(util::JoinPath(cfg_.DataDir, "archives"), fmt::format("sub-{}.txt", id));
}

util::Status SubscriptionService::Delete(std::int64_t id) {
  if (util::Status s = repo_.Delete(id); !s.ok()) return s;
  const std::string path = ArchivePath(id);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      log::Warn("failed to remove archive file",
                {{"subscription_id", id}, {"err", util::Error::FromErrno("remove " + path, err)}});
    }
  }
  return util::Ok();
}

}  // namespace framestash::service
