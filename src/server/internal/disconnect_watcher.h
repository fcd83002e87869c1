// Notices clients that hang up while their request is being handled.
//
// Nobody reads a connection while its handler runs, so a closed browser tab
// would go unnoticed until the answer is written. The watcher waits on every
// busy connection with epoll for a hang-up (EPOLLRDHUP) and cancels the
// request's context, which kills the outside programs the request started.
//
// Thread safety: Watch and the registrations it returns from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "util/context.h"
#include "util/error.h"
#include "util/fd.h"

namespace framestash::server::internal {

class DisconnectWatcher {
 public:
  static util::Result<std::unique_ptr<DisconnectWatcher>> New();
  ~DisconnectWatcher();

  // Ends the watch when destroyed; must be destroyed before `fd` is closed.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    ~Watch();

   private:
    friend class DisconnectWatcher;
    Watch(DisconnectWatcher* owner, int fd) : owner_(owner), fd_(fd) {}
    DisconnectWatcher* owner_ = nullptr;
    int fd_ = -1;
  };

  // Cancels `ctx` when the peer of `fd` hangs up, until the watch ends.
  // Watching is best effort: on failure, nothing is watched.
  [[nodiscard]] Watch Add(int fd, util::Context ctx);

 private:
  DisconnectWatcher(util::UniqueFd epoll, util::UniqueFd wake);
  void remove(int fd);
  void loop();

  util::UniqueFd epoll_;
  util::UniqueFd wake_;
  std::mutex mu_;  // guards watched_ and next_generation_
  struct Entry {
    std::uint32_t generation;
    util::Context ctx;
  };
  std::map<int, Entry> watched_;
  std::uint32_t next_generation_ = 1;
  std::thread thread_;
};

}  // namespace framestash::server::internal
