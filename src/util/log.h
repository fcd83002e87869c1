// The process-wide structured logger.
//
// A record is a fixed message plus typed key/value attributes:
//
//   log::Error("failed to create directory", {{"dir", dir}, {"err", err}});
//
// Records at or above the logger's level are written to one output (standard
// error in the server) as one line each, either as key=value text
//
//   time=2026-03-01T03:00:00.000+01:00 level=INFO msg="FrameStash starting" user=admin
//
// or as one JSON object per line. Levels are integers: debug -4, info 0,
// warn 4, error 8; a level between them prints as its neighbour below with
// an offset ("INFO+2", "WARN-1").
//
// Thread safety: logging and SetDefault may be called from any thread. Records
// are rendered outside any lock and written one at a time, so lines never
// interleave, whatever the output is.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace framestash::log {

enum class Format { kText, kJSON };

namespace level {
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;
}  // namespace level

// Parses "debug", "info", "warn" or "error" in any letter case, optionally
// followed by a signed offset ("warn+2", "INFO-1").
util::Result<int> ParseLevel(std::string_view text);

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest of those below with an
// offset.
std::string LevelName(int level);

// One key/value attribute. Constructible from texts, integers, booleans,
// floating-point numbers, durations and errors.
class Attr {
 public:
  using Value = std::variant<std::string, std::int64_t, bool, double, std::chrono::nanoseconds, util::Error>;

  Attr(std::string_view key, std::string_view value) : key_(key), value_(std::string(value)) {}
  Attr(std::string_view key, const char* value) : key_(key), value_(std::string(value)) {}
  Attr(std::string_view key, const std::string& value) : key_(key), value_(value) {}
  Attr(std::string_view key, bool value) : key_(key), value_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view key, T value)
      : key_(key), value_(static_cast<std::int64_t>(value)) {}
  Attr(std::string_view key, double value) : key_(key), value_(value) {}
  template <typename Rep, typename Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> value)
      : key_(key), value_(std::chrono::duration_cast<std::chrono::nanoseconds>(value)) {}
  Attr(std::string_view key, const util::Error& value) : key_(key), value_(value) {}

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

using Attrs = std::initializer_list<Attr>;

// Where a logger writes: a file descriptor (2 for standard error).
class Logger {
 public:
  Logger(int min_level, Format format, int fd = 2) : min_level_(min_level), format_(format), fd_(fd) {}

  bool Enabled(int lvl) const { return lvl >= min_level_; }
  void Log(int lvl, std::string_view message, Attrs attrs) const;

  // Renders one record (with the line feed) without writing it.
  std::string Render(std::chrono::system_clock::time_point time, int lvl, std::string_view message, Attrs attrs) const;

 private:
  int min_level_;
  Format format_;
  int fd_;
};

// Writes `text` to `fd` in one piece, in turn with the records of every
// logger: for output that shares a log stream without being a record (a
// crash report on standard error). Write failures are ignored.
void WriteWhole(int fd, std::string_view text);

// Replaces the process-wide logger. Until the first call, records at info and
// above go to standard error as text.
void SetDefault(std::shared_ptr<const Logger> logger);
std::shared_ptr<const Logger> Default();

void Log(int lvl, std::string_view message, Attrs attrs = {});
inline void Debug(std::string_view message, Attrs attrs = {}) { Log(level::kDebug, message, attrs); }
inline void Info(std::string_view message, Attrs attrs = {}) { Log(level::kInfo, message, attrs); }
inline void Warn(std::string_view message, Attrs attrs = {}) { Log(level::kWarn, message, attrs); }
inline void Error(std::string_view message, Attrs attrs = {}) { Log(level::kError, message, attrs); }

// Go-style duration text: "1.5s", "250ms", "2m0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace framestash::log
