// Running one download job: claim, preset and subscription, flag checks, the
// yt-dlp run with its live log, the import, and the final status.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/download_service.h"
#include "service/internal/line_splitter.h"
#include "service/ytdlp_flags.h"
#include "tools/ytdlp_contract.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/process.h"
#include "util/scope_guard.h"
#include "util/text.h"

namespace framestash::service {
namespace {

using models::Download;
using util::Error;
using util::Status;

// The live log is stored at this interval while yt-dlp runs, and once more after it exits.
constexpr std::chrono::seconds kFlushPeriod{10};
using internal::kMaxOutputLineBytes;
using internal::LineSplitter;

// IsCancelledRun recognises this error by both its text and its kind.
Error cancelledSentinel() { return Error("download cancelled", util::ErrorKind::kCancelled); }

// Blank after trimming white space, as the cookie setting is judged.
bool isBlank(std::string_view text) { return util::TrimSpace(text).empty(); }

// Shared with RemoveStaleCookieFiles, which uses this prefix and suffix to find files left by an
// earlier run.
constexpr std::string_view kCookiePrefix = "cookies-";
constexpr std::string_view kCookieSuffix = ".txt";

// A private file in `dir` named "cookies-<random>.txt" holding `text`.
util::Result<std::string> writeCookiesFile(const std::string& dir, const std::string& text) {
  // The directory is created with mode 0755 if it is missing.
  if (Status s = util::MkdirAll(dir, 0755); !s.ok()) return s.error();
  // mkostemps replaces the six X's with random characters, leaving the last 4 characters (".txt")
  // intact, and rewrites `pattern` in place.
  std::string pattern = dir + "/" + std::string(kCookiePrefix) + "XXXXXX" + std::string(kCookieSuffix);
  // mkostemps creates the file with mode 0600.
  util::UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(kCookieSuffix.size()), O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("create cookie file in " + dir, errno);
  std::string_view rest = text;
  // write can take fewer bytes than asked, so the loop continues from where it stopped; an EINTR
  // is simply retried.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The partly written file is removed so no cookie text stays on disk.
    if (n < 0) {
      Error err = Error::FromErrno("write " + pattern, errno);
      ::unlink(pattern.c_str());
      return err;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Release takes the descriptor from UniqueFd so the close result can be checked without a second
  // close.
  if (::close(fd.Release()) != 0) {
    Error err = Error::FromErrno("close " + pattern, errno);
    ::unlink(pattern.c_str());
    return err;
  }
  return pattern;
}

// nullopt when the file cannot be opened or the read fails; an empty file gives an empty string.
std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

// Both the text and the kind must match, so a different kCancelled error is not taken for a
// cancelled run.
bool IsCancelledRun(const util::Status& status) {
  return !status.ok() && status.error().Text() == "download cancelled" &&
         status.error().Is(util::ErrorKind::kCancelled);
}

DownloadService::CookieFile::~CookieFile() {
  // Saves cookies that yt-dlp refreshed during the run, then removes the file.
  auto now = readWholeFile(path);
  // Nothing is stored when the file is unreadable, blank, or still equal to `previous`, the
  // setting's text when the file was written.
  if (now && !isBlank(*now) && *now != previous) {
    // Stored only while the setting still holds what this run started with:
    // cookies the user saved during the run win over the ones yt-dlp rotated.
    if (auto stored = svc->settings_.SetCookiesIfUnchanged(previous, *now); !stored.ok()) {
      log::Error("failed to save refreshed cookies", {{"err", stored.error()}});
    }
  }
  ::unlink(path.c_str());
}

// Only the top level of TempDir is scanned; if the directory cannot be opened, `ec` is set and the
// loop runs zero times.
void DownloadService::RemoveStaleCookieFiles() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cfg_.TempDir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // A failed type check counts as not a regular file and is skipped.
    if (!name.starts_with(kCookiePrefix) || !name.ends_with(kCookieSuffix) || !entry.is_regular_file(type_ec)) continue;
    std::error_code rm_ec;
    // remove returns false with no error when the file is already gone, and that case is not
    // warned about.
    if (!std::filesystem::remove(entry.path(), rm_ec) && rm_ec) {
      log::Warn("failed to remove stale cookie file",
                {{"path", entry.path().string()}, {"err", util::Error(rm_ec.message())}});
    }
  }
}

// Null when the setting cannot be read, is blank, or cannot be written to a file; callers treat
// null as running without cookies.
std::unique_ptr<DownloadService::CookieFile> DownloadService::makeCookieFile() {
  auto cookies = settings_.GetCookies();
  if (!cookies.ok() || isBlank(*cookies)) return nullptr;
  auto path = writeCookiesFile(cfg_.TempDir, *cookies);
  if (!path.ok()) return nullptr;  // the run goes on without cookies
  return std::make_unique<CookieFile>(this, *path, *cookies);
}

// The returned file must live until yt-dlp exits: its destructor saves refreshed cookies and
// deletes it.
std::unique_ptr<DownloadService::CookieFile> DownloadService::appendCookies(std::vector<std::string>& args) {
  auto file = makeCookieFile();
  if (file) tools::ytdlp::AppendCookies(args, file->path);
  return file;
}

// Builds the command as the leading download arguments followed by `args`. Standard error is
// merged into the captured standard output, so every output line of either stream goes to the live
// log.
Status DownloadService::runYTDLP(const util::Context& run, const Download& download, std::vector<std::string> args) {
  std::vector<std::string> full = tools::ytdlp::LeadingDownloadArgs();
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  util::Command cmd = util::KillableCommand(run, cfg_.YTDLPPath, std::move(full));
  cmd.SetStdout(util::Stream::kCapture);
  cmd.SetStderr(util::Stream::kMerge);

  // The flusher stores the live log every period while the output streams.
  const util::Context flusher_stop = util::Context::WithCancel(util::Context::Background());
  // Stopped only by stop_flusher: `flusher_stop` derives from Background, not from `run`, so
  // cancelling the job does not end the flusher early.
  std::jthread flusher([this, id = download.ID, flusher_stop] {
    while (!flusher_stop.WaitFor(kFlushPeriod)) flushLogs(id);
  });
  // Stops and joins the flusher on every way out, including an exception from Run.
  util::ScopeGuard stop_flusher([&] {
    flusher_stop.Cancel();
    if (flusher.joinable()) flusher.join();
  });

  bool reported = false;
  // Each complete line is appended to the live log; failed() turns true once a line exceeds
  // kMaxOutputLineBytes.
  LineSplitter lines([&](std::string_view line) { progress_.AppendLog(download.ID, line); });
  Status status = cmd.Run([&](std::string_view chunk, bool) {
    lines.Feed(chunk);
    // `reported` limits the error to one log record per run, although chunks keep arriving.
    if (lines.failed() && !reported) {
      reported = true;
      log::Error("error reading yt-dlp output",
                 {{"download_id", download.ID},
                  {"err", util::Errorf("read yt-dlp output: line longer than {} bytes", kMaxOutputLineBytes)}});
    }
  });
  lines.Finish();
  // The flusher is joined before the last flush, so no periodic flush can run after it.
  stop_flusher.Run();
  flushLogs(download.ID);
  return status;
}

void DownloadService::recordSubscriptionStatus(const Download& download, std::string_view status) {
  // Does nothing for a job without a subscription, or when no subscription store is set.
  if (!download.SubscriptionID || subscriptions_ == nullptr) return;
  if (Status s = subscriptions_->SetLastStatus(*download.SubscriptionID, status); !s.ok()) {
    log::Error("failed to record subscription status", {{"download_id", download.ID},
                                                        {"subscription_id", *download.SubscriptionID},
                                                        {"status", std::string(status)},
                                                        {"err", s.error()}});
  }
}

// The live log is flushed first so the stored log holds the last lines before the error; failures
// to record are only logged.
void DownloadService::finalizeError(const Download& download, const Error& err) {
  flushLogs(download.ID);
  if (Status s = downloads_.MarkError(download.ID, err.Text()); !s.ok()) {
    log::Error("failed to record download error", {{"download_id", download.ID}, {"err", s.error()}});
  }
  recordSubscriptionStatus(download, models::kStatusError);
}

Error DownloadService::finalizeCancelled(const util::Context& pool, const Download& download) {
  flushLogs(download.ID);
  // A done pool means shutdown rather than a user's cancel; then no status is recorded for the row
  // or the subscription.
  if (!pool.Done()) {
    if (Status s = downloads_.MarkCompleted(download.ID, models::kStatusCancelled); !s.ok()) {
      log::Error("failed to record cancellation", {{"download_id", download.ID}, {"err", s.error()}});
    }
    recordSubscriptionStatus(download, models::kStatusCancelled);
  }
  // At shutdown the row stays "downloading"; the next start requeues it.
  return cancelledSentinel();
}

// Tries the job's preset, then the default, then a value-initialised Preset; each fallback is
// logged.
models::Preset DownloadService::resolvePreset(const Download& download) {
  if (download.PresetID) {
    auto preset = presets_.GetByID(*download.PresetID);
    if (preset.ok()) return std::move(*preset);
    log::Warn("preset lookup failed, falling back to default",
              {{"download_id", download.ID}, {"preset_id", *download.PresetID}, {"err", preset.error()}});
  }
  auto preset = presets_.GetDefault();
  if (preset.ok()) return std::move(*preset);
  log::Warn("no default preset available, using built-in defaults",
            {{"download_id", download.ID}, {"err", preset.error()}});
  return {};  // every text empty, every flag off: no preset arguments
}

std::optional<models::Subscription> DownloadService::resolveSubscription(const Download& download) {
  // Also nullopt when the lookup fails; the job then counts as having no subscription in
  // collectResults.
  if (!download.SubscriptionID || subscriptions_ == nullptr) return std::nullopt;
  auto sub = subscriptions_->GetByID(*download.SubscriptionID);
  if (sub.ok()) return std::move(*sub);
  log::Error("subscription lookup failed",
             {{"download_id", download.ID}, {"subscription_id", *download.SubscriptionID}, {"err", sub.error()}});
  return std::nullopt;
}

void DownloadService::appendRefreshModeArgs(const models::Subscription& subscription, std::vector<std::string>& args) {
  // Added only if absent, so the info JSON flag appears once whatever the preset already asked
  // for.
  if (std::find(args.begin(), args.end(), tools::ytdlp::kWriteInfoJSON) == args.end()) {
    args.push_back(tools::ytdlp::kWriteInfoJSON);
  }
  if (subscription.RefreshMode == "skip") {
    // subscriptions_ is non-null here, because a subscription is resolved only when the store
    // exists.
    const std::string archive = subscriptions_->ArchivePath(subscription.ID);
    // Without its directory the archive cannot be kept; the run goes on
    // without one rather than failing.
    if (util::MkdirAll(std::filesystem::path(archive).parent_path().string(), 0755).ok()) {
      args.push_back(tools::ytdlp::kDownloadArchive);
      args.push_back(archive);
    }
  } else if (subscription.RefreshMode == "metadata") {
    // Refresh modes other than "skip" and "metadata" add only the info JSON flag.
    args.push_back(tools::ytdlp::kSkipDownload);
  }
}

// Decides the job's result from the run. In metadata mode refreshAndAddNew decides, and a yt-dlp
// error is only a notice. Otherwise the import counts decide: for example, 0 imported, 2 failed
// and a clean exit fail with the first failure, and 0 imported by a subscription with a clean exit
// succeeds with nothing new.
DownloadService::RunResult DownloadService::collectResults(const util::Context& run, const Download& download,
                                                           const RunInputs& in, const Status& run_err) {
  RunResult result;
  if (in.refreshMode == "metadata") {
    // Without runSteps_ the refresh cannot run and the job fails.
    const Status refreshed = runSteps_ != nullptr
                                 ? runSteps_->refreshAndAddNew(run, download, in.preset, in.workdir, in.flagsText)
                                 : Status(Error("metadata refresh is not available"));
    if (!refreshed.ok()) {
      result.failure = refreshed.error();
    } else if (!run_err.ok()) {
      result.notices.push_back(fmt::format(
          "FrameStash: yt-dlp exited with an error ({}); the metadata refresh finished anyway. Check the log above "
          "for failed entries.",
          run_err.error().Text()));
    }
    return result;
  }

  auto count = importDownloadedItems(run, download, in.workdir, in.refreshMode, in.flagsText);
  if (!count.ok()) {
    result.failure = count.error();
    return result;
  }
  // Entries that failed to import are a notice in the log whatever the
  // outcome. It comes first, so that yt-dlp's own outcome stays the last
  // line of the log.
  if (count->failed > 0) {
    result.notices.push_back(
        fmt::format("FrameStash: {} item(s) could not be imported into the library; the first failure was: {}",
                    count->failed, count->firstFailure->Text()));
  }
  // The branches are checked in order; the first that holds sets the failure.
  if (count->imported == 0 && !run_err.ok()) {
    // yt-dlp's own failure says more about the job than the import's.
    result.failure = run_err.error();
  } else if (count->imported == 0 && count->failed > 0) {
    // Entries arrived but none reached the library: say why rather than
    // calling an empty result a success.
    result.failure = *count->firstFailure;
  } else if (count->imported == 0 && !in.hasSubscription) {
    result.failure = Error("yt-dlp finished but no media files were downloaded");
  } else if (count->imported > 0) {
    if (!run_err.ok()) {
      result.notices.push_back(fmt::format(
          "FrameStash: yt-dlp exited with an error ({}); {} item(s) were imported anyway. Check the log above for "
          "failed entries.",
          run_err.error().Text(), count->imported));
    }
  }
  return result;
}

// Claims the row first; when the claim is refused it returns {false, Ok} and leaves everything
// else untouched.
DownloadService::Outcome DownloadService::ExecuteDownload(const util::Context& pool, const Download& download) {
  auto claimed = downloads_.MarkStarted(download.ID);
  if (!claimed.ok()) return {false, claimed.error()};
  if (!*claimed) return {false, util::Ok()};

  // Clean-up runs on every way out, in reverse order of these declarations:
  // cookies, working directory, live log, active entry, then the token.
  const util::Context run = util::Context::WithCancel(pool);
  // Declared first so it runs last and cancels `run`, the context the yt-dlp command is built
  // from.
  util::ScopeGuard release_run([run] { run.Cancel(); });
  // The callback registered for this ID cancels `run`.
  ActiveRegistration active = registerActive(download.ID, [run] { run.Cancel(); });
  progress_.Start(download.ID);
  util::ScopeGuard drop_live_log([this, id = download.ID] { progress_.Delete(id); });

  // Records the error on the row and subscription, then returns it.
  const auto fail = [&](const Error& err) -> Outcome {
    finalizeError(download, err);
    return {false, err};
  };

  RunInputs in;
  in.preset = resolvePreset(download);
  const std::optional<models::Subscription> subscription = resolveSubscription(download);
  in.hasSubscription = subscription.has_value();
  in.refreshMode = subscription ? subscription->RefreshMode : "";

  // The origin follows the row's SubscriptionID even when the subscription lookup failed.
  const JobOrigin origin = download.SubscriptionID ? JobOrigin::kSubscription : JobOrigin::kPlain;
  // The job's flags and the preset's flags are both checked; the first rejection fails the job
  // before the subscription is marked downloading.
  for (std::string_view flags : {std::string_view(download.CustomFlags), std::string_view(in.preset.CustomFlags)}) {
    if (Status s = checkReservedFlags(flags, origin); !s.ok()) return fail(s.error());
  }
  recordSubscriptionStatus(download, models::kStatusDownloading);

  // Anything left in this directory is deleted when ExecuteDownload returns.
  in.workdir = tempDirFor(download.ID);
  if (Status s = util::MkdirAll(in.workdir, 0755); !s.ok()) {
    return fail(Error::Wrap("create temp download dir", s.error()));
  }
  // Declared after `in`, so `in.workdir` is still alive when the guard runs.
  util::ScopeGuard remove_workdir([&in] {
    std::error_code ec;
    std::filesystem::remove_all(in.workdir, ec);
  });

  std::vector<std::string> args = BuildArgs(in.preset, download.FormatOverride, download.CustomFlags);
  // Taken before the cookie file is added, so its path never reaches the
  // items' metadata.
  for (const std::string& a : args) in.flagsText += (in.flagsText.empty() ? "" : " ") + a;
  std::unique_ptr<CookieFile> cookies = appendCookies(args);
  if (subscription) appendRefreshModeArgs(*subscription, args);
  tools::ytdlp::AppendOutputAndURL(args, in.workdir, download.URL);

  const Status run_err = runYTDLP(run, download, std::move(args));
  // `run` is done after a user's cancel or a pool shutdown; it is checked again after collecting
  // and pruning, which also take `run`.
  if (run.Done()) return {false, finalizeCancelled(pool, download)};

  const RunResult result = collectResults(run, download, in, run_err);
  // Pruning happens only on success, for a subscription with PruneRemoved set and runSteps_
  // available.
  if (!result.failure && subscription && subscription->PruneRemoved && runSteps_ != nullptr) {
    runSteps_->pruneSubscription(run, download, *subscription);
  }
  if (run.Done()) return {false, finalizeCancelled(pool, download)};
  for (const std::string& notice : result.notices) progress_.AppendLog(download.ID, notice);
  if (result.failure) return fail(*result.failure);  // flushes the notices with the rest

  // The log was flushed when yt-dlp exited, so only new notices need another flush.
  if (!result.notices.empty()) flushLogs(download.ID);
  // A failed MarkCompleted is returned without finalizeError, so the subscription is not marked
  // completed.
  if (Status s = downloads_.MarkCompleted(download.ID, models::kStatusCompleted); !s.ok()) return {false, s.error()};
  recordSubscriptionStatus(download, models::kStatusCompleted);
  return {true, util::Ok()};
}

}  // namespace framestash::service
