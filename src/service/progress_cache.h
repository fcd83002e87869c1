// ProgressCache: the live logs of running jobs.
//
// Output lines of a running job are appended here as they arrive, so pages
// show them at once; the job's stored log receives them in batches through
// FlushLogs, which hands out each byte exactly once.
//
// Thread safety: every member may be called from any thread. mu_ is taken
// for writing by every change and for reading by Snapshot.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace framestash::service {

class ProgressCache {
 public:
  // A fresh, empty live log for `id`, replacing any earlier one.
  void Start(std::int64_t id);
  // Appends the line and a line feed; nothing when `id` has no entry.
  void AppendLog(std::int64_t id, std::string_view line);
  // Everything buffered for `id` (flushed or not); empty without an entry.
  std::string Snapshot(std::int64_t id) const;
  // The bytes not yet handed out, which from now on count as flushed; empty
  // when there are none or no entry.
  std::string FlushLogs(std::int64_t id);
  void Delete(std::int64_t id);

 private:
  struct liveDownload {
    std::string logs;         // every line since the run started, each with a line feed
    std::size_t flushed = 0;  // bytes at the front of logs already handed to FlushLogs
  };

  mutable std::shared_mutex mu_;  // guards live_
  std::unordered_map<std::int64_t, liveDownload> live_;
};

}  // namespace framestash::service
