// ScopeGuard: runs an action when the scope ends, unless dismissed. For
// clean-up steps that must run on every way out of a function, in reverse
// order of declaration. Move-only; used by one thread.
#pragma once

#include <functional>
#include <utility>

namespace framestash::util {

class [[nodiscard]] ScopeGuard {
 public:
  ScopeGuard() = default;
  explicit ScopeGuard(std::function<void()> action) : action_(std::move(action)) {}
  ScopeGuard(ScopeGuard&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  ScopeGuard& operator=(ScopeGuard&& other) noexcept {
    if (this != &other) {
      Run();
      action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { Run(); }

  void Dismiss() { action_ = nullptr; }
  // Runs the action now (once).
  void Run() {
    if (auto action = std::exchange(action_, nullptr)) action();
  }

 private:
  std::function<void()> action_;
};

}  // namespace framestash::util
