// The steps of a subscription run that download execution hands over to the
// subscription side: the metadata-mode refresh and the pruning of removed
// entries. DownloadService calls them through this interface so that the two
// sides do not depend on each other's internals.
//
// Thread safety: implementations are called from worker threads, several
// runs at once.
#pragma once

#include <string>

#include "models/download.h"
#include "models/preset.h"
#include "models/subscription.h"
#include "util/context.h"
#include "util/error.h"

namespace framestash::service {

class SubscriptionRunSteps {
 public:
  virtual ~SubscriptionRunSteps() = default;

  // Refreshes existing items from the info files a metadata-only run left in
  // `working_dir` and downloads the entries that are new.
  virtual util::Status refreshAndAddNew(const util::Context& ctx, const models::Download& download,
                                        const models::Preset& preset, const std::string& working_dir,
                                        const std::string& ytdlp_flags) = 0;

  // Removes library items whose entries the source no longer lists.
  virtual void pruneSubscription(const util::Context& ctx, const models::Download& download,
                                 const models::Subscription& subscription) = 0;
};

}  // namespace framestash::service
