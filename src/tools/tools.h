// The managed tools: FrameStash's own copies of yt-dlp and of the JavaScript
// runtime deno, installed into the managed tool directory (Config::BinDir)
// from the tools' public release downloads and kept current.
//
// An install fetches the release asset that fits the machine, checks it
// against the SHA-256 digest that the release publishes, extracts the binary
// from its archive where needed, proves that it runs (`--version`), and only
// then renames it over the destination. Downloaded code never runs before its
// digest matched; whatever fails, no partial file is left at the destination
// and a previous binary stays untouched.
//
// Thread safety: a Manager may be used from any thread. One install or update
// runs at a time; a second caller never waits (Ensure gives up quietly,
// Update answers with a busy text). mu_ guards nothing but that exclusion: it
// is held for the whole install or update, downloads and outside programs
// included, and only ever taken with try_lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/context.h"
#include "util/error.h"

namespace framestash::tools {

namespace internal {
class ReleaseClient;
}

// The release limits. Tests may lower them; the program uses the defaults.
struct Limits {
  // A checksum file is read up to this many bytes; the rest is ignored.
  std::int64_t checksum_bytes = 1048576;
  // A release asset larger than this is refused.
  std::int64_t asset_bytes = 536870912;
  // A binary extracted from an archive larger than this is refused.
  std::int64_t binary_bytes = 536870912;
  // A transfer slower than low_speed_bytes per second for low_speed_time is
  // aborted, so a stalled download cannot hold the install lock for ever.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // A trial run that takes longer is killed and counts as failed.
  std::chrono::milliseconds trial_run_timeout{60000};
  // Download files in BinDir at least this old are orphans of a dead run.
  std::chrono::seconds orphan_age{3600};
};

// The processor architecture the program was built for, as release assets
// name it: "amd64", "arm64", or another word for which no tool is published.
std::string_view BuildArch();

struct Options {
  // The release host, e.g. "https://github.com", without a trailing slash.
  std::string base_url;
  // Which release assets to pick; the build's own architecture by default.
  std::string arch{BuildArch()};
  Limits limits;
};

// Whether deno should be installed by Ensure.
enum class JSRuntime { kDisabled, kEnabled };

// What Update did: a text for the user and an error, either or both.
struct UpdateResult {
  std::string text;
  std::optional<util::Error> err;
};

class Manager {
 public:
  // A manager over `cfg` (which must outlive it) fetching from
  // cfg.ReleaseBaseURL. Fails when the HTTP client cannot be initialised.
  static util::Result<std::unique_ptr<Manager>> New(const config::Config& cfg);
  static util::Result<std::unique_ptr<Manager>> New(const config::Config& cfg, Options options);

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Installs each managed tool that is missing (deno only with the JS
  // runtime enabled); never updates a present one. When another install or
  // update is running, logs that and returns success at once. Errors of both
  // tools are joined, one per line.
  util::Status Ensure(const util::Context& ctx, JSRuntime js_runtime);

  // Runs the tools' own updaters ("-U", "upgrade") for the tools FrameStash
  // may touch, or installs a managed yt-dlp that is missing. When another
  // install or update is running, returns "An install or update is already
  // running." without waiting.
  UpdateResult Update(const util::Context& ctx);

 private:
  using InstallFn = util::Status (Manager::*)(const util::Context&);

  Manager(const config::Config& cfg, Options options);

  util::Result<std::string> updateOne(const util::Context& ctx, std::string_view tool, const std::string& path,
                                      bool managed, InstallFn install, std::string_view update_arg);
  util::Status installYTDLP(const util::Context& ctx);
  util::Status installDeno(const util::Context& ctx);

  const config::Config& cfg_;
  std::mutex mu_;  // held for a whole install or update; try_lock only
  const std::string arch_;
  const Limits limits_;
  std::unique_ptr<internal::ReleaseClient> releases_;
};

// True when `path` (symbolic links followed) is a regular file with at least
// one execute bit set.
bool Installed(const std::string& path);

// The last non-blank line of a command's output, without ANSI colour
// sequences; "done" when every line is blank.
std::string lastLine(std::string_view text);

}  // namespace framestash::tools
