#include "service/progress_cache.h"

#include <mutex>

namespace framestash::service {

void ProgressCache::Start(std::int64_t id) {
  std::unique_lock lock(mu_);
  live_[id] = liveDownload{};
}

void ProgressCache::AppendLog(std::int64_t id, std::string_view line) {
  std::unique_lock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  it->second.logs.append(line);
  it->second.logs.push_back('\n');
}

std::string ProgressCache::Snapshot(std::int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return {};
  return it->second.logs;
}

std::string ProgressCache::FlushLogs(std::int64_t id) {
  std::unique_lock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end() || it->second.flushed >= it->second.logs.size()) return {};
  liveDownload& live = it->second;
  std::string chunk = live.logs.substr(live.flushed);
  live.flushed = live.logs.size();
  return chunk;
}

void ProgressCache::Delete(std::int64_t id) {
  std::unique_lock lock(mu_);
  live_.erase(id);
}

}  // namespace framestash::service
