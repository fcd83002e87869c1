/*
 * Runs one background thread that waits on an epoll set for hang-ups on registered sockets and
 * cancels the matching request context. Add stores the context under a fresh generation and packs
 * generation and descriptor into the epoll event data. The loop unpacks them and cancels only
 * while that generation is still in the map, so a closed and reused descriptor is not mistaken for
 * the old one. Watch handles call remove when destroyed or overwritten, and an eventfd with event
 * data 0 stops the loop.
 */
#include "server/internal/disconnect_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>

namespace framestash::server::internal {

util::Result<std::unique_ptr<DisconnectWatcher>> DisconnectWatcher::New() {
  util::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return util::Error::FromErrno("epoll_create1", errno);
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return util::Error::FromErrno("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Add skips generation 0 when the counter wraps, so data 0 can only come from this eventfd.
  ev.data.u64 = 0;  // fd 0 with generation 0 is never a watched socket
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return util::Error::FromErrno("epoll_ctl", errno);
  return std::unique_ptr<DisconnectWatcher>(new DisconnectWatcher(std::move(epoll), std::move(wake)));
}

// thread_ is declared last, so the loop starts only after the descriptors, mutex and map exist.
DisconnectWatcher::DisconnectWatcher(util::UniqueFd epoll, util::UniqueFd wake)
    : epoll_(std::move(epoll)), wake_(std::move(wake)), thread_([this] { loop(); }) {}

DisconnectWatcher::~DisconnectWatcher() {
  const std::uint64_t one = 1;
  // The write makes the eventfd readable; the loop returns on its data 0, and join waits for that.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

DisconnectWatcher::Watch DisconnectWatcher::Add(int fd, util::Context ctx) {
  std::uint32_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = next_generation_++;
    if (next_generation_ == 0) next_generation_ = 1;
    watched_.insert_or_assign(fd, Entry{generation, std::move(ctx)});
  }
  epoll_event ev{};
  // EPOLLONESHOT disarms the registration after one report, so a half-closed socket cancels once
  // instead of waking the loop again and again.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  // Example: fd 7 with generation 3 packs to 0x0000000300000007.
  ev.data.u64 = (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lock(mu_);
    watched_.erase(fd);
    return {};
  }
  return Watch(this, fd);
}

void DisconnectWatcher::remove(int fd) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mu_);
  watched_.erase(fd);
}

void DisconnectWatcher::loop() {
  epoll_event events[64];
  while (true) {
    const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[i].data.u64;
      if (data == 0) return;  // the wake descriptor: shutting down
      const int fd = static_cast<int>(data & 0xffffffffu);
      const auto generation = static_cast<std::uint32_t>(data >> 32);
      std::optional<util::Context> ctx;
      {
        std::lock_guard lock(mu_);
        // A stale event for a descriptor that was since closed and reused
        // carries an older generation and is ignored.
        if (auto it = watched_.find(fd); it != watched_.end() && it->second.generation == generation) {
          // The context is copied out so Cancel runs after the lock is released.
          ctx = it->second.ctx;
        }
      }
      if (ctx) ctx->Cancel();
    }
  }
}

DisconnectWatcher::Watch::Watch(Watch&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

DisconnectWatcher::Watch& DisconnectWatcher::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->remove(fd_);
    owner_ = std::exchange(other.owner_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DisconnectWatcher::Watch::~Watch() {
  if (owner_ != nullptr) owner_->remove(fd_);
}

}  // namespace framestash::server::internal
