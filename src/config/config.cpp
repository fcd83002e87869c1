/*
 * Builds the configuration record from FRAMESTASH_* environment variables and installs the logger
 * from it. New reads each variable through getEnv, which treats unset and empty alike. It derives
 * defaults from earlier fields, so DataDir is read before BinDir, DBPath, LibraryDir and TempDir,
 * and BinDir is read before the managed tool paths. Numbers go through getEnvInt, which never
 * fails: it reports a bad value on standard error and uses the default.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "util/format.h"
#include "util/log.h"
#include "util/path.h"

namespace framestash::config {
namespace {

using util::JoinPath;

// Used when FRAMESTASH_RELEASE_BASE_URL is unset or empty; New trims trailing slashes from
// whichever value it ends up with.
constexpr const char* kDefaultReleaseBaseURL = "https://github.com";

// A variable's value, or the fallback when it is unset or empty.
std::string getEnv(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// Only the six spellings listed count as true. Unset, empty or anything else, such as "yes" or
// "on", gives false.
bool getEnvBool(const char* name) {
  const std::string v = getEnv(name, "");
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// Parses an optional sign followed by decimal digits, nothing else.
bool parseInt(std::string_view text, std::int64_t* out, std::string* why) {
  // The sign is stripped before the digit check, so a lone "+" or "-" leaves nothing and fails as
  // invalid syntax, as does a blank anywhere in the text.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    *why = fmt::format("parsing {}: invalid syntax", util::Quote(text));
    return false;
  }
  // The magnitude is read unsigned so that 2^63 itself fits: "-9223372036854775808" passes the
  // negative limit, and 0 - magnitude gives the bit pattern whose cast is INT64_MIN. Digits beyond
  // the uint64 range make from_chars report an error, which gives the same out-of-range message.
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (ec != std::errc() || magnitude > limit) {
    *why = fmt::format("parsing {}: value out of range", util::Quote(text));
    return false;
  }
  *out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// The checks run in order: syntax, then the minimum, then the int range, and each failure falls
// back with its own message. For example, FRAMESTASH_PORT=0 is below the minimum 1 and gives 8080,
// and 3000000000 passes the minimum but exceeds INT32_MAX, so it also gives the default.
int getEnvInt(const char* name, int fallback, int minimum) {
  const std::string v = getEnv(name, "");
  if (v.empty()) return fallback;
  std::int64_t value = 0;
  std::string why;
  if (!parseInt(v, &value, &why)) {
    std::fprintf(stderr, "%s", fmt::format("invalid {}: {}, using default {}\n", name, why, fallback).c_str());
    return fallback;
  }
  if (value < minimum) {
    std::fprintf(
        stderr, "%s",
        fmt::format("invalid {}: {} is below the minimum {}, using default {}\n", name, value, minimum, fallback)
            .c_str());
    return fallback;
  }
  if (value > INT32_MAX) {
    // Larger than the record can hold: no port, worker count or interval
    // is meaningful at this size.
    std::fprintf(
        stderr, "%s",
        fmt::format("invalid {}: parsing {}: value out of range, using default {}\n", name, util::Quote(v), fallback)
            .c_str());
    return fallback;
  }
  return static_cast<int>(value);
}

// The tool's own variable when set (external), else BinDir/<file> (managed).
std::string managedPath(const char* name, const std::string& bin_dir, const std::string& file, bool* managed) {
  // An explicit path wins and marks the tool external, which makes CanUpdateYTDLP and
  // CanUpdateDeno return false unless UpdateExternalTools is set.
  const std::string v = getEnv(name, "");
  if (!v.empty()) {
    *managed = false;
    return v;
  }
  *managed = true;
  return JoinPath(bin_dir, file);
}

}  // namespace

bool Config::IsHTTPS() const { return BaseURL.rfind("https://", 0) == 0; }

Config New() {
  Config c;
  c.DataDir = getEnv("FRAMESTASH_DATA_DIR", "./data");
  c.BinDir = getEnv("FRAMESTASH_BIN_DIR", JoinPath(c.DataDir, "bin"));
  c.YTDLPPath = managedPath("FRAMESTASH_YTDLP_PATH", c.BinDir, "yt-dlp", &c.YTDLPManaged);
  c.DenoPath = managedPath("FRAMESTASH_DENO_PATH", c.BinDir, "deno", &c.DenoManaged);
  // Port, Workers and SchedulerInterval all require at least 1, so zero or a negative value falls
  // back to the default.
  c.Port = getEnvInt("FRAMESTASH_PORT", 8080, 1);
  // Setting DBPath, LibraryDir or TempDir explicitly detaches it from DataDir; only the unset ones
  // follow DataDir.
  c.DBPath = getEnv("FRAMESTASH_DB_PATH", JoinPath(c.DataDir, "framestash.db"));
  c.LibraryDir = getEnv("FRAMESTASH_LIBRARY_DIR", JoinPath(c.DataDir, "library"));
  c.TempDir = getEnv("FRAMESTASH_TEMP_DIR", JoinPath(c.DataDir, "temp"));
  c.UpdateExternalTools = getEnvBool("FRAMESTASH_UPDATE_EXTERNAL_TOOLS");
  c.FFmpegPath = getEnv("FRAMESTASH_FFMPEG_PATH", "ffmpeg");
  c.FFprobePath = getEnv("FRAMESTASH_FFPROBE_PATH", "ffprobe");
  c.BaseURL = getEnv("FRAMESTASH_BASE_URL", "");
  c.Workers = getEnvInt("FRAMESTASH_WORKERS", 2, 1);
  c.SchedulerInterval = getEnvInt("FRAMESTASH_SCHEDULER_INTERVAL", 60, 1);
  c.LogLevel = getEnv("FRAMESTASH_LOG_LEVEL", "info");
  c.LogFormat = getEnv("FRAMESTASH_LOG_FORMAT", "text");
  c.Username = getEnv("FRAMESTASH_USERNAME", "");
  c.PasswordHash = getEnv("FRAMESTASH_PASSWORD_HASH", "");
  c.ReleaseBaseURL = getEnv("FRAMESTASH_RELEASE_BASE_URL", kDefaultReleaseBaseURL);
  while (c.ReleaseBaseURL.size() > 1 && c.ReleaseBaseURL.back() == '/') c.ReleaseBaseURL.pop_back();
  return c;
}

void Config::SetupLogging() const {
  // The level starts at info, so info stays in place when parsing fails.
  int min_level = log::level::kInfo;
  auto parsed = log::ParseLevel(LogLevel);
  if (parsed.ok()) {
    min_level = *parsed;
  } else {
    std::fprintf(
        stderr, "%s",
        fmt::format("invalid FRAMESTASH_LOG_LEVEL {}: {}, using info\n", util::Quote(LogLevel), parsed.error().Text())
            .c_str());
  }
  std::string lower;
  // Only ASCII A-Z are lowered, so "JSON" or "Json" selects JSON output; any other value, a typo
  // included, silently gives text.
  for (char ch : LogFormat) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  const log::Format format = lower == "json" ? log::Format::kJSON : log::Format::kText;
  log::SetDefault(std::make_shared<const log::Logger>(min_level, format));
}

}  // namespace framestash::config
