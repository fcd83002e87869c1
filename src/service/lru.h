// Lru: a fixed-capacity table from text keys to values that forgets the least
// recently used entry when it grows past its capacity.
//
// Thread safety: every operation may be called from any thread; each holds
// mu_ for its whole duration and does nothing else under it.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace framestash::service {

template <typename V>
class Lru {
 public:
  // Precondition: max_size >= 1.
  explicit Lru(std::size_t max_size) : maxSize_(max_size) {}

  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // The value under `key`; a hit makes the entry the most recently used.
  std::optional<V> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->val;
  }

  // Stores `val` under `key` as the most recently used entry, dropping the
  // least recently used one when the table is then over capacity.
  void Put(const std::string& key, V val) {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(key); it != entries_.end()) {
      it->second->val = std::move(val);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(Entry{key, std::move(val)});
    entries_.emplace(key, order_.begin());
    if (entries_.size() > maxSize_) {
      entries_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  // Removes `key` when present.
  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    order_.erase(it->second);
    entries_.erase(it);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string key;
    V val;
  };

  const std::size_t maxSize_;
  mutable std::mutex mu_;   // guards order_, entries_
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> entries_;
};

}  // namespace framestash::service
