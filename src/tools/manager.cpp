/*
 * Installs and updates the yt-dlp and deno binaries in the configured bin directory. New
 * initialises HTTP and trims the base URL before building the Manager. Ensure installs managed
 * tools that are missing, while Update runs each present tool's own updater, or installs yt-dlp
 * when it is absent and managed. Both take mu_ with try_to_lock, so a call that overlaps another
 * returns at once instead of waiting. Each install fetches a checksum file, then tries the
 * architecture's candidate assets in order through ReleaseClient::tryCandidate, stopping at the
 * first that succeeds and joining all errors otherwise.
 */
#include <utility>
#include <vector>

#include "tools/internal/release.h"
#include "tools/tools.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/process.h"

namespace framestash::tools {
namespace {

constexpr std::string_view kYTDLPRepository = "yt-dlp/yt-dlp";
constexpr std::string_view kDenoRepository = "denoland/deno";
// yt-dlp publishes a single checksum file covering every asset, whereas deno publishes one file
// per asset (see installDeno).
constexpr std::string_view kYTDLPChecksums = "SHA2-256SUMS";

std::string trimOutput(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Chosen at compile time from compiler-defined macros; RISC-V is named only for its 64-bit form.
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Manager::Manager(const config::Config& cfg, Options options)
    : cfg_(cfg),
      arch_(std::move(options.arch)),
      limits_(options.limits),
      releases_(std::make_unique<internal::ReleaseClient>(std::move(options.base_url), cfg.BinDir, options.limits)) {}

Manager::~Manager() = default;

util::Result<std::unique_ptr<Manager>> Manager::New(const config::Config& cfg) {
  Options options;
  options.base_url = cfg.ReleaseBaseURL;
  return New(cfg, std::move(options));
}

util::Result<std::unique_ptr<Manager>> Manager::New(const config::Config& cfg, Options options) {
  if (util::Status s = internal::InitHTTP(); !s.ok()) return s.error();
  while (options.base_url.size() > 1 && options.base_url.back() == '/') options.base_url.pop_back();
  return std::unique_ptr<Manager>(new Manager(cfg, std::move(options)));
}

util::Status Manager::Ensure(const util::Context& ctx, JSRuntime js_runtime) {
  std::unique_lock lock(mu_, std::try_to_lock);
  // A busy Ensure reports success even though it installed nothing itself.
  if (!lock.owns_lock()) {
    log::Info("tool install skipped, another one is already running");
    return util::Ok();
  }
  if (util::Status s = util::MkdirAll(cfg_.BinDir, 0755); !s.ok()) {
    return util::Error::Wrap("create bin dir", s.error());
  }
  // Runs under the lock, so no install by this Manager is writing a "download-" file at the time.
  internal::cleanTemps(cfg_.BinDir, limits_.orphan_age);

  // Each tool is attempted even if the other failed, and both failures are returned together.
  util::ErrorList errors;
  if (cfg_.YTDLPManaged && !Installed(cfg_.YTDLPPath)) {
    log::Info("installing yt-dlp", {{"path", cfg_.YTDLPPath}});
    if (util::Status s = installYTDLP(ctx); !s.ok()) {
      errors.Add(util::Error::Wrap("install yt-dlp", s.error()));
    } else {
      log::Info("yt-dlp installed", {{"path", cfg_.YTDLPPath}});
    }
  }
  if (js_runtime == JSRuntime::kEnabled && cfg_.DenoManaged && !Installed(cfg_.DenoPath)) {
    log::Info("installing deno JS runtime", {{"path", cfg_.DenoPath}});
    if (util::Status s = installDeno(ctx); !s.ok()) {
      errors.Add(util::Error::Wrap("install deno", s.error()));
    } else {
      log::Info("deno installed", {{"path", cfg_.DenoPath}});
    }
  }
  return std::move(errors).ToStatus();
}

UpdateResult Manager::Update(const util::Context& ctx) {
  std::unique_lock lock(mu_, std::try_to_lock);
  // A busy Update returns an explanatory text with no error.
  if (!lock.owns_lock()) return {"An install or update is already running.", std::nullopt};
  if (util::Status s = util::MkdirAll(cfg_.BinDir, 0755); !s.ok()) {
    return {"", util::Error::Wrap("create bin dir", s.error())};
  }

  std::vector<std::string> texts;
  std::vector<util::Error> errors;
  const auto keep = [&](util::Result<std::string> r) {
    if (r.ok()) {
      texts.push_back(std::move(r).value());
    } else {
      errors.push_back(r.error());
    }
  };
  // yt-dlp goes to updateOne even when absent, so that a managed copy can be installed.
  if (cfg_.CanUpdateYTDLP()) {
    keep(updateOne(ctx, "yt-dlp", cfg_.YTDLPPath, cfg_.YTDLPManaged, &Manager::installYTDLP, "-U"));
  }
  // deno is considered only when already present: Update never installs a missing deno.
  if (cfg_.CanUpdateDeno() && Installed(cfg_.DenoPath)) {
    keep(updateOne(ctx, "deno", cfg_.DenoPath, cfg_.DenoManaged, &Manager::installDeno, "upgrade"));
  }
  // Both lists are empty only when neither tool passed its condition above.
  if (texts.empty() && errors.empty()) {
    return {"Nothing to update: no tool is under FrameStash's control.", std::nullopt};
  }
  UpdateResult result;
  for (const auto& t : texts) {
    // Messages are joined with single blanks, for example "yt-dlp: <last output line> deno:
    // installed.".
    if (!result.text.empty()) result.text += ' ';
    result.text += t;
  }
  if (!errors.empty()) result.err = util::Error::Join(std::move(errors));
  return result;
}

util::Result<std::string> Manager::updateOne(const util::Context& ctx, std::string_view tool, const std::string& path,
                                             bool managed, InstallFn install, std::string_view update_arg) {
  // A present binary updates itself through its own argument ("-U" or "upgrade"), whether managed
  // or not. Only the last output line goes into the result; the full trimmed output is logged.
  if (Installed(path)) {
    util::CommandOutput run = util::KillableCommand(ctx, path, {std::string(update_arg)}).CombinedOutput();
    const std::string output = trimOutput(run.out);
    if (run.status.ok()) {
      log::Info("tool update finished", {{"tool", tool}, {"output", output}});
      return fmt::format("{}: {}", tool, lastLine(output));
    }
    log::Error("tool update failed", {{"tool", tool}, {"err", run.status.error()}, {"output", output}});
    return util::Error::Embed(fmt::format("update {}: ", tool), run.status.error(), ": " + lastLine(output));
  }
  if (managed) {
    // Calls the given member install function on this Manager.
    if (util::Status s = (this->*install)(ctx); !s.ok()) {
      return util::Error::Wrap(fmt::format("install {}", tool), s.error());
    }
    return fmt::format("{}: installed.", tool);
  }
  // Absent and not managed: nothing can be done here.
  return util::Errorf("{} is not installed at {}; install it there first", tool, path);
}

util::Status Manager::installYTDLP(const util::Context& ctx) {
  const internal::ToolAssets assets = internal::CandidatesFor(arch_);
  if (assets.ytdlp.empty()) {
    return util::Errorf("no yt-dlp release build for {}/{}; set FRAMESTASH_YTDLP_PATH", "linux", arch_);
  }
  // The shared checksum file is fetched once for all candidates. If that fetch fails, the install
  // ends before any candidate is tried.
  util::Result<std::string> sums = releases_->get(ctx, kYTDLPRepository, kYTDLPChecksums);
  if (!sums.ok()) return sums.error();

  std::vector<util::Error> errors;
  for (const auto& asset : assets.ytdlp) {
    const std::optional<std::string> digest = internal::parseChecksum(*sums, asset);
    // A candidate missing from the checksum file is skipped, and its error is kept for the final
    // join.
    if (!digest) {
      errors.push_back(util::Errorf("no checksum for {} in {}", asset, kYTDLPChecksums));
      continue;
    }
    util::Status s =
        releases_->tryCandidate(ctx, kYTDLPRepository, asset, *digest, cfg_.YTDLPPath, internal::placeBinary);
    if (s.ok()) return util::Ok();
    errors.push_back(s.error());
  }
  return util::Error::Join(std::move(errors));
}

util::Status Manager::installDeno(const util::Context& ctx) {
  const internal::ToolAssets assets = internal::CandidatesFor(arch_);
  if (assets.deno.empty()) {
    return util::Errorf("no deno release build for {}/{}; set FRAMESTASH_DENO_PATH", "linux", arch_);
  }
  const std::int64_t max_binary = limits_.binary_bytes;
  // deno assets are zip archives, so placing extracts the "deno" entry, capped at the binary size
  // limit, instead of renaming the download.
  const auto place = [max_binary](const std::string& source, const std::string& target) {
    return internal::extractBinary(source, "deno", target, max_binary);
  };

  std::vector<util::Error> errors;
  for (const auto& asset : assets.deno) {
    // Each candidate has its own "<asset>.sha256sum" file; a failed fetch moves on to the next
    // candidate.
    util::Result<std::string> sums = releases_->get(ctx, kDenoRepository, asset + ".sha256sum");
    if (!sums.ok()) {
      errors.push_back(util::Error::Wrap(fmt::format("checksum file for {}", asset), sums.error()));
      continue;
    }
    const std::optional<std::string> digest = internal::parseChecksum(*sums, asset);
    if (!digest) {
      errors.push_back(util::Errorf("no checksum for {} in {}.sha256sum", asset, asset));
      continue;
    }
    util::Status s = releases_->tryCandidate(ctx, kDenoRepository, asset, *digest, cfg_.DenoPath, place);
    if (s.ok()) return util::Ok();
    errors.push_back(s.error());
  }
  return util::Error::Join(std::move(errors));
}

}  // namespace framestash::tools
