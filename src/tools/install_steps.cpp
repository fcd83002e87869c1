/*
 * Steps that make up a tool install: reducing a program's output to a one-line message, checking
 * that a file is an executable regular file, placing a binary, trial-running it and deleting stale
 * downloads. ReleaseClient::tryCandidate chains them in a fixed order: fetchAsset downloads and
 * verifies the digest, the place function writes "<dest>.tmp", trialRun runs that file, and only
 * then does a rename replace dest. Because the replacement comes last, a download that fails
 * verification or does not run never touches the installed binary.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/internal/release.h"
#include "tools/tools.h"
#include "util/log.h"
#include "util/path.h"
#include "util/process.h"
#include "util/text.h"

namespace framestash::tools {
namespace {

// Removes ESC [ <digits and semicolons> m.
std::string stripColour(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Only a complete ESC [ digits-or-semicolons m sequence is dropped: "\x1b[31mred\x1b[0m" gives
    // "red". Without the closing 'm', the ESC is copied and copying resumes at the '['.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) != 0 || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

std::string lastLine(std::string_view text) {
  // Colour codes are removed before a line is judged blank: a line that
  // only resets the colour is not a message.
  while (true) {
    // Works back from the end: for "ok\n\x1b[0m\n" the pieces "" and "\x1b[0m" are judged blank,
    // and "ok" is returned. If every line is blank, "done" is returned.
    const auto nl = text.rfind('\n');
    const std::string line = stripColour(nl == std::string_view::npos ? text : text.substr(nl + 1));
    const std::string_view trimmed = util::TrimSpace(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (nl == std::string_view::npos) return "done";
    text = text.substr(0, nl);
  }
}

bool Installed(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any one of the three execute bits counts. Since stat follows symbolic links, a link to an
  // executable file also counts as installed.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

namespace internal {

util::Status placeBinary(const std::string& source, const std::string& target) {
  // The mode is set before the rename, so the target never appears without its execute bits.
  if (::chmod(source.c_str(), 0755) != 0) return util::Error::FromErrno("chmod " + source, errno);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return util::Error::FromErrno("rename " + source + " " + target, errno);
  }
  return util::Ok();
}

util::Status trialRun(const util::Context& ctx, const std::string& path, std::chrono::milliseconds timeout) {
  const util::Context run_ctx = util::Context::WithTimeout(ctx, timeout);
  // A bare file name would be searched on PATH; this must run the file here.
  const std::string program = path.find('/') == std::string::npos ? "./" + path : path;
  util::CommandOutput out;
  // Another thread may have forked while the file was open for writing; its
  // child holds the descriptor until it execs, and exec of a file open for
  // writing fails with ETXTBSY. That passes within moments.
  for (int attempt = 0;; ++attempt) {
    out = util::KillableCommand(run_ctx, program, {"--version"}).CombinedOutput();
    // Stops on success, on any error other than ETXTBSY, after the 21st run (attempt 20), or when
    // WaitFor returns true during the 50 ms pause. At most about one second is spent waiting.
    if (out.status.ok() || out.status.error().Errno() != ETXTBSY || attempt == 20) break;
    if (run_ctx.WaitFor(std::chrono::milliseconds(50))) break;
  }
  if (out.status.ok()) return util::Ok();
  // The last non-blank line of the program's output is appended, so the error carries the
  // program's own complaint.
  return util::Error::Embed("does not run on this system: ", out.status.error(), ": " + lastLine(out.out));
}

void cleanTemps(const std::string& dir, std::chrono::seconds max_age) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    // Names are collected and the directory closed before anything is removed, so removals never
    // happen during the readdir walk.
    if (name.starts_with("download-")) names.emplace_back(name);
  }
  ::closedir(d);
  const auto cutoff = std::chrono::system_clock::now() - max_age;
  for (const auto& name : names) {
    const std::string path = util::JoinPath(dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file modified exactly max_age ago equals the cutoff and is removed, which matches "max_age
    // or more".
    if (mtime > cutoff) continue;
    // A failed removal is only logged; clean-up never makes the install fail.
    if (std::remove(path.c_str()) != 0) {
      log::Warn("failed to remove an orphaned download",
                {{"path", path}, {"err", util::Error::FromErrno("remove " + path, errno)}});
    }
  }
}

util::Status ReleaseClient::tryCandidate(const util::Context& ctx, std::string_view repository, std::string_view asset,
                                         std::string_view want, const std::string& dest, const PlaceFn& place) const {
  util::Result<std::string> download = fetchAsset(ctx, repository, asset, want);
  if (!download.ok()) return download.error();
  const std::string staging = dest + ".tmp";
  // The destructor runs on every return, success included. After a successful rename the staging
  // path no longer exists and that unlink simply fails. The download file is removed whether or
  // not place consumed it. Both referenced strings are declared before cleanup, so they outlive
  // it.
  struct Cleanup {
    const std::string& a;
    const std::string& b;
    ~Cleanup() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } cleanup{*download, staging};

  if (util::Status s = place(*download, staging); !s.ok()) return util::Error::Wrap(asset, s.error());
  if (util::Status s = trialRun(ctx, staging, limits_.trial_run_timeout); !s.ok()) {
    return util::Error::Wrap(asset, s.error());
  }
  // The staging file sits beside dest, so the rename replaces dest in one step, and only after the
  // trial run has passed.
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    return util::Error::FromErrno("rename " + staging + " " + dest, errno);
  }
  return util::Ok();
}

}  // namespace internal
}  // namespace framestash::tools
