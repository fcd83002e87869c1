// Locks taken by name, and a counting semaphore whose waits end with their
// context: what keeps concurrent thumbnail and subtitle work apart.
//
// Thread safety: every member may be called from any thread. A Held lock or
// a Permit is released by whichever thread destroys it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/context.h"
#include "util/error.h"

namespace framestash::service::internal {

// One mutex per name, made when the first task asks for it and dropped when
// the last one lets go: the table only ever holds the names being worked on,
// and tasks for different names never wait for each other.
class KeyedLocks {
  // One name's lock.
  struct refLock {
    std::mutex mu;
    int refs = 0;  // tasks holding or waiting for mu; guarded by KeyedLocks::mu_
  };

 public:
  // Ownership of one name's lock; released when destroyed. Move-only.
  class [[nodiscard]] Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), lock_(other.lock_) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }

    // Unlocks now (once).
    void Release();

   private:
    friend class KeyedLocks;
    Held(KeyedLocks* owner, std::string key, refLock* lock) : owner_(owner), key_(std::move(key)), lock_(lock) {}
    KeyedLocks* owner_ = nullptr;
    std::string key_;
    refLock* lock_ = nullptr;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits until no other task holds `key`, then holds it.
  Held Lock(const std::string& key);

  // How many names are held or waited for; for tests.
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;  // guards table_ and every entry's refs
  std::unordered_map<std::string, std::unique_ptr<refLock>> table_;
};

// A counting semaphore. Acquire waits for a permit or for its context to be
// done, whichever comes first.
class Semaphore {
 public:
  // A permit, given back when destroyed. Move-only.
  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_;
  };

  explicit Semaphore(int permits) : free_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit, or the context's error once it is done.
  util::Result<Permit> Acquire(const util::Context& ctx);

 private:
  void release();

  std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  int free_;
};

}  // namespace framestash::service::internal
