// Context: the one cancellation token of the system.
//
// A Context is a cheap, copyable handle to shared cancellation state. It is
// done when someone cancels it, when its deadline passes, or when its parent
// is done; a child never affects its parent. Long operations take a
// `const Context&`, check Done() or Err() between steps, wait with WaitFor(),
// and register an OnCancel() callback where they block in the kernel (a child
// process, a transfer) so that cancellation interrupts them.
//
// Thread safety: every member may be called from any thread at any time.
// Callbacks run on the thread that cancels (or on the deadline timer's thread)
// and must not block for long.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "util/error.h"

namespace framestash::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done unless cancelled.
  static Context Background();

  // A child that ends with its parent and can be cancelled on its own.
  static Context WithCancel(const Context& parent);

  // A child that is also done at `deadline` (or earlier, with its parent).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Marks this context and all its descendants done with a cancellation.
  // Idempotent; a context that is already done keeps its first reason.
  void Cancel() const;

  bool Done() const;

  // Why the context is done: an error of kind kCancelled ("context canceled")
  // or kDeadlineExceeded ("context deadline exceeded"); nullopt while running.
  std::optional<Error> Err() const;

  // The effective deadline, the earliest of this context's and its parents'.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps until the context is done or `timeout` passed. Returns true when
  // the context is done.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Runs `fn` once when the context becomes done (at once, on this thread,
  // when it already is). Destroying the returned registration unregisters the
  // callback and waits for it to finish if it is running on another thread.
  class Registration;
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;  // internal; public only for the deadline timer

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit Registration(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

// The errors a done context reports.
Error CancelledError();
Error DeadlineExceededError();

}  // namespace framestash::util
