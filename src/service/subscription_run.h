// SubscriptionRun: the steps of a subscription run that follow its yt-dlp
// run. A "metadata" run fetched only info files; refreshAndAddNew brings the
// existing items of the subscription's folder up to date from them (marker
// and info.json, replaced together or not at all) and downloads the entries
// that are new in a second yt-dlp run. pruneSubscription deletes the items
// whose video id the source no longer lists, and refuses to when the
// listing cannot be trusted.
//
// Thread safety: no state of its own beyond references set at
// construction; runs on the worker thread of the download, several runs at
// once. Errors of refreshAndAddNew fail the run; pruning only logs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "service/download_service.h"
#include "service/info_json.h"
#include "service/library_service.h"
#include "service/subscription_run_steps.h"

namespace framestash::service {

class SubscriptionRun final : public SubscriptionRunSteps {
 public:
  // More new URLs than this go to yt-dlp in a batch file rather than on its
  // command line, so that no command line outgrows the system's limit.
  static constexpr std::size_t kMaxURLArgs = 64;
  static constexpr std::size_t kMaxURLArgBytes = 32 * 1024;

  // `cfg` gives the yt-dlp path. All three must outlive this object.
  SubscriptionRun(DownloadService& downloads, LibraryService& library, const config::Config& cfg)
      : downloads_(downloads), library_(library), cfg_(cfg) {}

  util::Status refreshAndAddNew(const util::Context& ctx, const models::Download& download,
                                const models::Preset& preset, const std::string& working_dir,
                                const std::string& ytdlp_flags) override;

  // Logged outcomes: warn "prune skipped" (the folder cannot be resolved or
  // is the library root), "prune skipped, enumeration failed", "prune
  // skipped, source returned no entries", "prune skipped, no listed entry
  // matches the folder" (the listing shares no id with the folder's items:
  // an extractor that changed its ids); error "prune failed"; info "pruned
  // items removed upstream".
  void pruneSubscription(const util::Context& ctx, const models::Download& download,
                         const models::Subscription& subscription) override;

  // ---- Steps, public for tests. ----

  // Brings one existing item up to date from an entry's info file: marker
  // fields, then info.json (merged with the item's own). When info.json
  // cannot be installed the marker's old bytes are put back. Errors: "read
  // existing marker: ...", "read refreshed info JSON: ...", "read existing
  // info JSON: ...", "merge refreshed info JSON: ...", "install refreshed
  // info JSON: ...", "install refreshed info JSON: <cause>; restore marker:
  // ...", or writing the marker's own error.
  util::Status applyMetadata(const std::string& item_dir, const std::string& info_path, const InfoJSON& fields);

  // The ids the source lists now (yt-dlp --flat-playlist), read line by line
  // as they arrive; "NA" and blank lines are dropped.
  util::Result<std::unordered_set<std::string>> enumeratePlaylistIDs(const util::Context& ctx,
                                                                     const std::string& source_url);

  // The item directories of `folder` by video id: the first in name order
  // for an id that several share. Items without an id are left out.
  std::unordered_map<std::string, std::string> itemsByVideoID(const std::string& folder);

 private:
  util::Status downloadFresh(const util::Context& ctx, const models::Download& download, const models::Preset& preset,
                             const std::vector<std::string>& urls, const std::string& ytdlp_flags,
                             const std::unordered_map<std::string, std::string>& known);

  DownloadService& downloads_;
  LibraryService& library_;
  const config::Config& cfg_;
};

}  // namespace framestash::service
