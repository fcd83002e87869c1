#include "service/internal/keyed_locks.h"

namespace framestash::service::internal {

KeyedLocks::Held KeyedLocks::Lock(const std::string& key) {
  refLock* lock = nullptr;
  {
    std::lock_guard guard(mu_);
    auto& entry = table_[key];
    if (!entry) entry = std::make_unique<refLock>();
    lock = entry.get();
    ++lock->refs;
  }
  // The entry stays in the table while refs > 0, so `lock` outlives this
  // wait; mu_ is not held while waiting.
  lock->mu.lock();
  return Held(this, key, lock);
}

void KeyedLocks::Held::Release() {
  if (owner_ == nullptr) return;
  lock_->mu.unlock();
  std::lock_guard guard(owner_->mu_);
  if (--lock_->refs == 0) owner_->table_.erase(key_);
  owner_ = nullptr;
  lock_ = nullptr;
}

std::size_t KeyedLocks::Size() const {
  std::lock_guard guard(mu_);
  return table_.size();
}

util::Result<Semaphore::Permit> Semaphore::Acquire(const util::Context& ctx) {
  // The callback takes mu_ before notifying, so a waiter that has just seen
  // the context running cannot miss the wake-up.
  auto registration = ctx.OnCancel([this] {
    std::lock_guard guard(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
  if (free_ <= 0 || ctx.Done()) {
    if (auto err = ctx.Err()) return *err;
    return util::CancelledError();
  }
  --free_;
  return Permit(this);
}

void Semaphore::release() {
  {
    std::lock_guard guard(mu_);
    ++free_;
  }
  // Every waiter looks: one whose context ended meanwhile leaves without the
  // permit, and the next must not sleep on.
  cv_.notify_all();
}

}  // namespace framestash::service::internal
