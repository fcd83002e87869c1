#include "util/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace framestash::util {
namespace {

enum Reason : int { kRunning = 0, kCancelled = 1, kDeadline = 2 };

}  // namespace

struct Context::State {
  std::stop_source source;
  // Set once, before the stop is requested, so a done context always has it.
  std::atomic<int> reason{kRunning};
  std::optional<Clock::time_point> deadline;
  // Declared before parent_link so that the link is torn down first.
  std::shared_ptr<State> parent;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;

  void Finish(int why) {
    int expected = kRunning;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }

  bool CheckDone() {
    if (source.stop_requested()) return true;
    if (deadline && Clock::now() >= *deadline) {
      // The timer may lag behind the clock; the deadline is what counts.
      Finish(kDeadline);
      return true;
    }
    return false;
  }
};

namespace {

// Fires deadlines. One thread for the whole process, started on first use;
// it holds only weak references, so a context that goes away early costs a
// queue entry until its deadline and nothing else.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, stop, when, [&] { return queue_.begin()->first < when; });
        continue;
      }
      auto state = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      if (state) {
        // Callbacks may take other locks; never run them under ours.
        lock.unlock();
        state->Finish(kDeadline);
        state.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;  // guards queue_
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::jthread thread_;  // last, so it starts after and stops before the rest
};

}  // namespace

Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }

Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->deadline = parent.state_->deadline;
  state->parent = parent.state_;
  State* child = state.get();
  State* up = parent.state_.get();
  state->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      up->source.get_token(), std::function<void()>([child, up] { child->Finish(up->reason.load()); }));
  return Context(std::move(state));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
  child.state_->deadline = deadline;
  if (Clock::now() >= deadline) {
    child.state_->Finish(kDeadline);
  } else {
    DeadlineTimer::Get().Schedule(deadline, child.state_);
  }
  return child;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const { state_->Finish(kCancelled); }

bool Context::Done() const { return state_->CheckDone(); }

std::optional<Error> Context::Err() const {
  if (!state_->CheckDone()) return std::nullopt;
  return state_->reason.load() == kDeadline ? DeadlineExceededError() : CancelledError();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point when) const {
  if (state_->deadline && *state_->deadline < when) when = *state_->deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, state_->source.get_token(), when, [] { return false; });
  return state_->CheckDone();
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  state_->CheckDone();
  return Registration(std::make_unique<Registration::Callback>(state_->source.get_token(), std::move(fn)));
}

}  // namespace framestash::util
