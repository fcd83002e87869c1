/*
 * Carries out the file-level steps of importing a download. A title is cleaned by sanitizeDirName,
 * which passes long results to truncateDirName, and uniqueDir then reserves a numbered directory
 * for it with mkdir. Files move by rename, and copyFile is the fallback across file systems.
 * probeDuration turns ffprobe's printed seconds into a rounded count. MimeSniffer classifies files
 * through one libmagic handle, guarded by a mutex, and it is the only object here that keeps state
 * between calls.
 */
#include "service/internal/import_files.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "tools/ffmpeg_contract.h"
#include "util/fd.h"
#include "util/format.h"
#include "util/process.h"
#include "util/text.h"

namespace framestash::service::internal {
namespace {

// Also true for an empty view, so "", "." and ".." all count as unusable names.
bool emptyOrDots(std::string_view text) { return text.find_first_not_of('.') == std::string_view::npos; }

util::Status copyFile(const std::string& source, const std::string& destination) {
  util::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return util::Error::FromErrno("open " + source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return util::Error::FromErrno("stat " + source, errno);
  // Gives the copy the source's permission bits, reduced by the umask; O_TRUNC overwrites any file
  // already at the destination.
  util::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return util::Error::FromErrno("open " + destination, errno);
  // Closes the output before unlinking it, so a failed copy leaves no partial destination; the
  // source is never touched.
  auto fail = [&](util::Error err) -> util::Status {
    out.Reset();
    ::unlink(destination.c_str());
    return err;
  };
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(util::Error::FromErrno("read " + source, errno));
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so each chunk is retried from `done` until all n
    // bytes are out, and EINTR retries without progress.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(util::Error::FromErrno("write " + destination, errno));
      }
      done += w;
    }
  }
  // Release hands over the descriptor so UniqueFd does not close it a second time. A close error,
  // which can carry a deferred write failure, discards the copy.
  if (::close(out.Release()) != 0) {
    const int err = errno;
    ::unlink(destination.c_str());
    return util::Error::FromErrno("close " + destination, err);
  }
  return util::Ok();
}

}  // namespace

std::string truncateDirName(std::string_view text) {
  if (text.size() <= kMaxDirNameBytes) return std::string(text);
  std::size_t cut = kMaxDirNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Trimmed after cutting because the cut can leave trailing white space.
  const std::string_view kept = util::TrimSpace(text.substr(0, cut));
  if (emptyOrDots(kept)) return "untitled";
  return std::string(kept);
}

std::string sanitizeDirName(std::string_view text) {
  const std::string_view trimmed_input = util::TrimSpace(text);
  std::string out;
  out.reserve(trimmed_input.size());
  for (std::size_t i = 0; i < trimmed_input.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed_input[i]);
    // Titles come from the remote site. A NUL byte would cut every path
    // made from the name short in the system calls (an import of "Foo\0x"
    // would create "Foo", one of "\0" the base directory itself), and other
    // control characters have no place in a name either: C0, DEL, and the
    // C1 controls U+0080 to U+009F (two bytes in UTF-8).
    const bool c1 =
        c == 0xC2 && i + 1 < trimmed_input.size() && (static_cast<unsigned char>(trimmed_input[i + 1]) & 0xE0) == 0x80;
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        out += '-';
        break;
      default:
        if (c < 0x20 || c == 0x7f || c1) {
          out += '-';
          // Skips the C1 pair's second byte, so one '-' replaces both; "A\xC2\x85B" becomes "A-B".
          if (c1) ++i;
        } else {
          out += static_cast<char>(c);
        }
        break;
    }
  }
  const std::string_view trimmed = util::TrimSpace(out);
  // An all-dots name such as ".." would point at an existing directory rather than a new one.
  if (emptyOrDots(trimmed)) return "untitled";
  return truncateDirName(trimmed);
}

util::Result<std::string> uniqueDir(const util::Context& ctx, const std::string& base, const std::string& name) {
  const std::string first = (std::filesystem::path(base) / name).string();
  // A NUL byte would make mkdir see a shorter path that always exists.
  if (name.find('\0') != std::string::npos) {
    return util::Error::Wrap("choose item directory",
                             util::Errorf("mkdir {}: name holds a NUL byte", util::Quote(first)));
  }
  // mkdir either creates the candidate or fails with EEXIST, so each name is tested and claimed in
  // one step. The names tried are the plain name, then "-1" up to "-9999".
  for (int n = 0; n < kMaxItemDirCandidates; ++n) {
    // Cancellation is checked before every attempt, not only once.
    if (auto err = ctx.Err()) return util::Error::Wrap("choose item directory", *err);
    const std::string candidate = n == 0 ? first : first + "-" + std::to_string(n);
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) {
      return util::Error::Wrap("choose item directory", util::Error::FromErrno("mkdir " + candidate, errno));
    }
  }
  return util::Errorf("choose item directory: {} and the next {} numbered names are taken", first,
                      kMaxItemDirCandidates - 1);
}

util::Status renameNoReplace(const std::string& source, const std::string& destination) {
  // A plain rename would replace an empty directory at the destination.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    return util::Error::FromErrno("rename " + source + " " + destination, errno);
  }
  return util::Ok();
}

util::Status moveFile(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return util::Ok();
  // Only a cross-device failure falls back to copying. If the later unlink fails, both files exist
  // and the error is returned.
  if (errno != EXDEV) return util::Error::FromErrno("rename " + source + " " + destination, errno);
  if (util::Status s = copyFile(source, destination); !s.ok()) return s;
  if (::unlink(source.c_str()) != 0) return util::Error::FromErrno("remove " + source, errno);
  return util::Ok();
}

std::optional<std::int64_t> probeDuration(const util::Context& ctx, const std::string& ffprobe_path,
                                          const std::string& file) {
  util::CommandOutput out = util::KillableCommand(ctx, ffprobe_path, tools::ffmpeg::ProbeDurationArgs(file)).Output();
  if (!out.status.ok()) return std::nullopt;
  std::string_view text = out.out;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  double seconds = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole trimmed text must parse, so "12.5s" or an empty output gives nullopt.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // A NaN or infinite reading is no duration; a huge one is clamped.
  if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  // 9.2e18 is just below the int64 maximum (about 9.22e18), which keeps the cast defined. Rounding
  // adds 0.5 and truncates: 12.5 becomes 13, and 12.49 becomes 12.
  if (seconds >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(seconds + 0.5);
}

bool isPartialDownloadName(std::string_view name) {
  for (std::string_view suffix : {".part", ".ytdl", ".temp"}) {
    // The size check means a name that is only ".part" does not count as partial.
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  const auto frag = name.rfind(".part-Frag");
  // frag > 0 requires a stem before it: "a.mp4.part-Frag12" matches, while ".part-Frag12" alone
  // does not.
  return frag != std::string_view::npos && frag > 0;
}

struct MimeSniffer::Handle {
  magic_t cookie;
};

util::Result<std::unique_ptr<MimeSniffer>> MimeSniffer::New() {
  // MAGIC_MIME_TYPE gives the bare type, such as "video/mp4", without a charset; magic_load with
  // nullptr loads the default database.
  magic_t cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
  if (cookie == nullptr) return util::Error::FromErrno("magic_open", errno);
  if (magic_load(cookie, nullptr) != 0) {
    // magic_error can return null, so a fixed message stands in.
    util::Error err(std::string("magic_load: ") + (magic_error(cookie) ? magic_error(cookie) : "unknown error"));
    magic_close(cookie);
    return err;
  }
  // The Handle is owned as a raw pointer and freed only by the destructor.
  return std::unique_ptr<MimeSniffer>(new MimeSniffer(new Handle{cookie}));
}

MimeSniffer::~MimeSniffer() {
  magic_close(handle_->cookie);
  delete handle_;
}

util::Result<std::string> MimeSniffer::Sniff(const std::string& path) {
  // Opened here so the descriptor is close-on-exec like every other.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return util::Error::FromErrno("open " + path, errno);
  // Only the libmagic call is serialised; opening the file happens outside the lock.
  std::lock_guard lock(mu_);
  const char* type = magic_descriptor(handle_->cookie, fd.get());
  if (type == nullptr) {
    const char* why = magic_error(handle_->cookie);
    return util::Error("sniff " + path + ": " + (why != nullptr ? why : "unknown error"));
  }
  // The type is copied while the lock is still held, before another call can reuse the handle's
  // result.
  return std::string(type);
}

bool MimeSniffer::IsMedia(const std::string& path) {
  // The name test runs first, so partial downloads are never opened.
  if (isPartialDownloadName(std::filesystem::path(path).filename().string())) return false;
  auto type = Sniff(path);
  // rfind(prefix, 0) == 0 is a prefix test. A sniff error counts as not media.
  return type.ok() && (type->rfind("audio/", 0) == 0 || type->rfind("video/", 0) == 0);
}

}  // namespace framestash::service::internal
