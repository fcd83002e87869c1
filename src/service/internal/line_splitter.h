// Splitting a program's output into lines as it arrives; internal to the
// service module, its tests and the fuzz targets.
//
// Thread safety: one LineSplitter is fed by one thread.
#pragma once

#include <cstddef>
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

namespace framestash::service::internal {

// The longest output line kept, in bytes.
inline constexpr std::size_t kMaxOutputLineBytes = std::size_t{1} << 20;

// A line ends at a line feed, and a carriage return before it is dropped.
// A line longer than the limit ends the reading (failed() turns true); the
// rest of the output is then dropped, so that the caller can keep draining
// the program's pipe without holding it.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit LineSplitter(Sink sink, std::size_t max_line = kMaxOutputLineBytes)
      : sink_(std::move(sink)), max_line_(max_line) {
    buffer_.reserve(std::min<std::size_t>(max_line_, 64 * 1024));
  }

  void Feed(std::string_view chunk) {
    if (failed_) return;
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (buffer_.size() + piece.size() > max_line_) {
        failed_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        return;
      }
      buffer_.append(piece);
      if (nl == std::string_view::npos) return;
      emit();
      chunk.remove_prefix(nl + 1);
    }
  }

  // The last line, when the output did not end with a line feed.
  void Finish() {
    if (!failed_ && !buffer_.empty()) emit();
  }

  bool failed() const { return failed_; }

 private:
  void emit() {
    std::string_view line = buffer_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    sink_(line);
    buffer_.clear();
  }

  Sink sink_;
  const std::size_t max_line_;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace framestash::service::internal
