/*
 * Renders log records as key=value text or as JSON lines and writes each record whole to a
 * descriptor. Logger::Log checks the level, builds the line with Render outside any lock, and
 * hands it to WriteWhole, which holds output_mu for the whole write. Both formats share level
 * names, level parsing and Go-style duration text. The process-wide logger lives in default_logger
 * behind default_mu, and Default creates it lazily.
 */
#include "util/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/format.h"
#include "util/time_text.h"

namespace framestash::log {
namespace {

std::mutex default_mu;  // guards default_logger
// Stays empty until SetDefault or the first Default call.
std::shared_ptr<const Logger> default_logger;

// Serialises record writes across threads and loggers. A single write(2) is
// not enough to keep lines whole: a pipe takes a record longer than PIPE_BUF
// in pieces that other writers may split, and not every file serialises its
// position between writers (two writes to a memory file can land at the same
// offset).
std::mutex output_mu;

// Messages, keys and values go out bare when they can stand as one word and quoted otherwise, so a
// value with blanks or '=' cannot be read as another pair.
void appendText(std::string& out, std::string_view text) {
  if (util::IsBareWord(text)) {
    out += text;
  } else {
    out += util::Quote(text);
  }
}

std::string valueText(const Attr::Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    // fmt's "{}" gives the shortest text that reads back as the same double.
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const util::Error& e) const { return e.Text(); }
  };
  return std::visit(Visitor{}, value);
}

nlohmann::ordered_json valueJSON(const Attr::Value& value) {
  struct Visitor {
    nlohmann::ordered_json operator()(const std::string& s) const { return s; }
    nlohmann::ordered_json operator()(std::int64_t v) const { return v; }
    nlohmann::ordered_json operator()(bool v) const { return v; }
    nlohmann::ordered_json operator()(double v) const { return v; }
    // JSON holds durations as integer nanoseconds, while text output uses FormatDuration.
    nlohmann::ordered_json operator()(std::chrono::nanoseconds d) const { return d.count(); }
    nlohmann::ordered_json operator()(const util::Error& e) const { return e.Text(); }
  };
  return std::visit(Visitor{}, value);
}

// Trims trailing zeros (and a bare point) of a fixed-point number text.
std::string trimZeros(std::string s) {
  // Without a point there is nothing fractional to trim, and "100" must keep its zeros. With one,
  // the loop stops at the point at worst: "2.000" becomes "2" and "1.500" becomes "1.5".
  if (s.find('.') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

util::Result<int> ParseLevel(std::string_view text) {
  std::string_view name = text;
  std::string_view offset;
  // Only the first sign splits the text: "warn+2" gives name "warn" and offset "+2", so the value
  // is 4 + 2 = 6.
  if (const auto pos = text.find_first_of("+-"); pos != std::string_view::npos) {
    name = text.substr(0, pos);
    offset = text.substr(pos);
  }
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int base = 0;
  if (lower == "debug") {
    base = level::kDebug;
  } else if (lower == "info") {
    base = level::kInfo;
  } else if (lower == "warn") {
    base = level::kWarn;
  } else if (lower == "error") {
    base = level::kError;
  } else {
    return util::Errorf("unknown level name {}", util::Quote(name));
  }
  if (offset.empty()) return base;
  int delta = 0;
  std::string_view digits = offset.substr(1);
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), delta);
  // An empty number ("info+"), trailing characters ("warn+2x") and a number beyond int all fail
  // here.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return util::Errorf("invalid level offset {}", util::Quote(offset));
  }
  return offset.front() == '-' ? base - delta : base + delta;
}

std::string LevelName(int lvl) {
  // A level is named after the highest base not above it: 6 is "WARN+2", 3 is "INFO+3", -6 is
  // "DEBUG-2" and 12 is "ERROR+4".
  auto named = [lvl](const char* name, int base) {
    return lvl == base ? std::string(name) : fmt::format("{}{:+d}", name, lvl - base);
  };
  if (lvl < level::kInfo) return named("DEBUG", level::kDebug);
  if (lvl < level::kWarn) return named("INFO", level::kInfo);
  if (lvl < level::kError) return named("WARN", level::kWarn);
  return named("ERROR", level::kError);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Magnitudes only; INT64_MIN is not a duration anyone logs.
  const std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  // Below a second, the unit is chosen by magnitude: 250000000 ns prints "250ms" and 1500 ns
  // prints "1.5µs".
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000) return sign + trimZeros(fmt::format("{:.3f}", static_cast<double>(u) / 1e3)) + "µs";
  if (u < 1000000000) return sign + trimZeros(fmt::format("{:.6f}", static_cast<double>(u) / 1e6)) + "ms";
  const std::uint64_t total_secs = u / 1000000000;
  const std::uint64_t frac = u % 1000000000;
  const std::uint64_t h = total_secs / 3600;
  const std::uint64_t m = (total_secs / 60) % 60;
  const std::uint64_t s = total_secs % 60;
  // The fraction is padded to nine digits and trimmed: 1500000000 ns gives "1.500000000" and then
  // "1.5s". 120 s leaves "0" seconds, hence "2m0s", and 3723 s gives "1h2m3s".
  std::string secs = trimZeros(fmt::format("{}.{:09}", s, frac)) + "s";
  if (h > 0) return fmt::format("{}{}h{}m{}", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}", sign, m, secs);
  return sign + secs;
}

std::string Logger::Render(std::chrono::system_clock::time_point time, int lvl, std::string_view message,
                           Attrs attrs) const {
  if (format_ == Format::kJSON) {
    nlohmann::ordered_json record;
    record["time"] = util::FormatRFC3339Millis(time);
    record["level"] = LevelName(lvl);
    record["msg"] = message;
    // ordered_json keeps insertion order, so time, level and msg come first; an attribute with one
    // of those keys replaces that field in place.
    for (const Attr& a : attrs) record[a.key()] = valueJSON(a.value());
    // Invalid UTF-8 in any string is replaced instead of letting dump throw.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  std::string line = "time=" + util::FormatRFC3339Millis(time) + " level=" + LevelName(lvl) + " msg=";
  appendText(line, message);
  for (const Attr& a : attrs) {
    line += ' ';
    appendText(line, a.key());
    line += '=';
    appendText(line, valueText(a.value()));
  }
  line += '\n';
  return line;
}

void WriteWhole(int fd, std::string_view text) {
  std::lock_guard lock(output_mu);
  // A short write leaves the rest for the next round and EINTR retries; any other error drops the
  // rest of the record.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Logger::Log(int lvl, std::string_view message, Attrs attrs) const {
  // The level is checked before rendering, so disabled records cost no formatting.
  if (!Enabled(lvl)) return;
  WriteWhole(fd_, Render(std::chrono::system_clock::now(), lvl, message, attrs));
}

void SetDefault(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(default_mu);
  default_logger = std::move(logger);
}

std::shared_ptr<const Logger> Default() {
  std::lock_guard lock(default_mu);
  // The returned copy keeps the logger alive for its caller even if SetDefault replaces it
  // meanwhile.
  if (!default_logger) default_logger = std::make_shared<const Logger>(level::kInfo, Format::kText);
  return default_logger;
}

void Log(int lvl, std::string_view message, Attrs attrs) { Default()->Log(lvl, message, attrs); }

}  // namespace framestash::log
