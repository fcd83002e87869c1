// Error values and results.
//
// Every fallible operation returns an Error (inside a Result or a Status)
// instead of throwing. An Error reads "what failed: cause" and keeps its cause
// inspectable: callers can ask whether anywhere along the chain the failure
// was a cancellation, a passed deadline or a missing thing, or which errno a
// system call gave. Several independent failures join into one Error whose
// text lists them one per line.
//
// Errors are immutable values that share their chain, so copying is cheap and
// they may be passed between threads freely.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace framestash::util {

// What a failure is, for callers that react to the kind rather than the text.
enum class ErrorKind {
  kOther,
  kCancelled,         // the operation's token was cancelled
  kDeadlineExceeded,  // the operation's token passed its deadline
  kNotFound,          // a file, row or item does not exist
};

class [[nodiscard]] Error {
 public:
  // A leaf error with its own text.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);

  // A failed system call: "<what>: <strerror(errnum)>". ENOENT counts as
  // kNotFound; the errno stays available through Errno().
  static Error FromErrno(std::string_view what, int errnum);

  // "<what>: <cause>".
  static Error Wrap(std::string_view what, Error cause);

  // "<before><cause><after>": for messages that carry the cause in the
  // middle, such as "yt-dlp -J failed: <cause>\n<stderr>".
  static Error Embed(std::string_view before, Error cause, std::string_view after);

  // Joins independent failures, one per line. Precondition: not empty. A
  // single error is returned as it is.
  static Error Join(std::vector<Error> errors);

  // The full text: this error's words followed by its causes.
  std::string Text() const;

  // True when this error or anything it wraps or joins is of `kind`.
  bool Is(ErrorKind kind) const;

  // The first errno found along the chain.
  std::optional<int> Errno() const;

  // The wrapped cause, if this error wraps one.
  const Error* Cause() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Shorthand for a formatted leaf error: Errorf("download {} is not running", id).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Preconditions: ok() for the value accessors, !ok() for error().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

// Collects the failures of independent steps and joins them at the end.
class ErrorList {
 public:
  void Add(Error error) { errors_.push_back(std::move(error)); }
  void Add(const Status& status) {
    if (!status.ok()) errors_.push_back(status.error());
  }
  bool empty() const { return errors_.empty(); }
  Status ToStatus() &&;

 private:
  std::vector<Error> errors_;
};

}  // namespace framestash::util

template <>
struct fmt::formatter<framestash::util::Error> : fmt::formatter<std::string_view> {
  auto format(const framestash::util::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.Text(), ctx);
  }
};
