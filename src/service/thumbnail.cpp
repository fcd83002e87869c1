// Thumbnails made on demand with ffmpeg and stored beside the media file.

#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "service/library_service.h"
#include "tools/ffmpeg_contract.h"
#include "util/format.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"

namespace framestash::service {
namespace {

// Applies to each ffmpeg run separately (the attachment dump and every attempt), so one extraction
// can take several times this long.
constexpr auto kFFmpegTimeout = std::chrono::seconds(120);
// findExistingThumbnail checks in this order and returns the first hit, so a WebP wins over a JPEG
// of the same stem.
constexpr std::array<std::string_view, 4> kThumbnailExtensions{".webp", ".jpg", ".jpeg", ".png"};

// One way of making a thumbnail.
struct thumbAttempt {
  std::string label;              // names the attempt in the failure report
  std::string out;                // the thumbnail to produce
  std::vector<std::string> args;  // ffmpeg's arguments before the output path
};

// The media path without its extension, followed by ".thumbnail".
std::string thumbnailStem(const std::string& mediaPath) {
  // "/lib/clip.mp4" gives "/lib/clip.thumbnail", to which the callers add an image extension.
  return mediaPath.substr(0, mediaPath.size() - FileExtension(mediaPath).size()) + ".thumbnail";
}

// `out` with ".tmp" before its extension, so that ffmpeg still picks the
// image format from the name.
std::string workingName(const std::string& out) {
  // "/lib/clip.thumbnail.webp" gives "/lib/clip.thumbnail.tmp.webp"; the working file shares its
  // target's directory, so the later rename stays on one file system.
  const std::size_t ext = out.size() - FileExtension(out).size();
  return out.substr(0, ext) + ".tmp" + out.substr(ext);
}

}  // namespace

// The first matching word decides, compared in lower case: "Cover_Art.jpg" scores 100, not 40, and
// "smart.png" scores 40 because it contains "art"; any other name scores 20.
int imageAttachmentScore(std::string_view filename) {
  const std::string name = util::ToLower(filename);
  if (name.find("cover") != std::string::npos) return 100;
  if (name.find("thumb") != std::string::npos) return 80;  // also "thumbnail"
  if (name.find("poster") != std::string::npos) return 60;
  if (name.find("art") != std::string::npos) return 40;
  return 20;
}

std::optional<std::string> LibraryService::ThumbnailForFile(const util::Context& ctx, std::string_view relPath,
                                                            std::string_view filename) {
  if (filename.empty()) return std::nullopt;
  auto item = GetByRelPath(relPath);
  if (!item.ok()) return std::nullopt;
  // Only the first media file whose name equals `filename` is used; an existing thumbnail is
  // returned before the root check, as findExistingThumbnail applies its own check to links.
  for (const models::MediaFile& file : (*item)->MediaFiles) {
    if (file.Filename != filename) continue;
    if (auto existing = findExistingThumbnail(file.Filepath)) return existing;
    // ffmpeg never reads a file that only a link makes part of the library.
    if (!insideRoot(file.Filepath)) return std::nullopt;
    return ensureThumbnailForFile(ctx, file);
  }
  return std::nullopt;
}

std::optional<std::string> LibraryService::ensureThumbnailForFile(const util::Context& ctx,
                                                                  const models::MediaFile& file) {
  // Released in the reverse order: the permit before the file lock.
  internal::KeyedLocks::Held held = lockThumbFile(file.Filepath);
  // A task that waited usually finds what its predecessor just made.
  if (auto existing = findExistingThumbnail(file.Filepath)) return existing;
  // A file recorded as failed is not retried while the record lasts, which spares repeated ffmpeg
  // runs on a file that yields nothing.
  if (thumbFailed_.Get(file.Filepath)) return std::nullopt;
  auto permit = thumbSem_.Acquire(ctx);
  // Without a permit nothing is made and no failure is recorded.
  if (!permit.ok()) return std::nullopt;
  auto made = extractThumbnail(ctx, file);
  if (made.ok()) return *made;
  log::Warn("thumbnail extraction failed", {{"path", file.Filepath}, {"err", made.error()}});
  // A run cut short by shutdown says nothing about the file.
  if (!ctx.Done()) thumbFailed_.Put(file.Filepath, true);
  return std::nullopt;
}

std::optional<std::string> LibraryService::findExistingThumbnail(const std::string& mediaPath) const {
  const std::string stem = thumbnailStem(mediaPath);
  for (std::string_view ext : kThumbnailExtensions) {
    std::string candidate = stem + std::string(ext);
    struct stat st {};
    // lstat first so that a link can be told apart; for a link, the second stat describes its
    // target, and the candidate is skipped unless that target exists and the path passes
    // insideRoot.
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Served to the browser: a link must stay inside the library.
      if (::stat(candidate.c_str(), &st) != 0 || !insideRoot(candidate)) continue;
    }
    // Only a non-empty regular file counts, so a zero-length leftover or a directory of that name
    // is passed over.
    if (S_ISREG(st.st_mode) && st.st_size > 0) return candidate;
  }
  return std::nullopt;
}

// Positions count attachment streams only, image or not: attachments [font, "poster.jpg"
// image/jpeg, "cover.png" image/png] are positions 0, 1, 2 scoring none, 60 and 100, so 2 is
// returned; -1 means no image attachment or a failed probe.
int LibraryService::findImageAttachment(const util::Context& ctx, const std::string& mediaPath) const {
  auto probe = probeStreams(ctx, mediaPath);
  if (!probe.ok()) return -1;
  int position = 0;
  int best = -1;
  int best_score = 0;
  for (const ffprobeStream& s : probe->Streams) {
    if (s.CodecType != "attachment") continue;
    if (util::ToLower(s.Tags.Mimetype).starts_with("image/")) {
      const int score = imageAttachmentScore(s.Tags.Filename);
      // The strict comparison keeps the earliest of equal scores; every score is at least 20, so
      // the first image attachment always beats the initial zero.
      if (score > best_score) {
        best = position;
        best_score = score;
      }
    }
    ++position;
  }
  return best;
}

util::Result<util::TempFile> LibraryService::dumpAttachment(const util::Context& ctx, const std::string& mediaPath,
                                                            int position) const {
  // The dump goes to the system temporary directory, not beside the media; the caller keeps the
  // TempFile while ffmpeg needs its path.
  auto dumped = util::TempFile::Create(util::TempDirectory(), "framestash-attachment-");
  if (!dumped.ok()) return dumped.error();
  const util::Context limited = util::Context::WithTimeout(ctx, kFFmpegTimeout);
  util::CommandOutput run =
      util::KillableCommand(limited, ffmpegPath_,
                            tools::ffmpeg::DumpAttachmentArgs(position, dumped->path(), mediaPath))
          .CombinedOutput();
  // ffmpeg's combined output follows the error, so it appears in the failure report.
  if (!run.status.ok()) return util::Error::Embed("", run.status.error(), "\n" + run.out);
  return dumped;
}

util::Result<std::string> LibraryService::tryWriteThumbnail(const util::Context& ctx, const std::string& out,
                                                            std::vector<std::string> args) const {
  // A working file left by an earlier run that was cut short is removed before ffmpeg writes.
  const std::string working = workingName(out);
  ::unlink(working.c_str());
  // The output path goes last, after the arguments the attempt built.
  args.push_back(working);
  const util::Context limited = util::Context::WithTimeout(ctx, kFFmpegTimeout);
  util::CommandOutput run = util::KillableCommand(limited, ffmpegPath_, std::move(args)).CombinedOutput();
  if (!run.status.ok()) {
    ::unlink(working.c_str());
    return util::Error::Embed("ffmpeg failed: ", run.status.error(), "\n" + run.out);
  }
  struct stat st {};
  // A run that exits successfully but writes nothing counts as failed, so an empty thumbnail is
  // never published.
  if (::stat(working.c_str(), &st) != 0 || st.st_size == 0) {
    ::unlink(working.c_str());
    return util::Error("ffmpeg produced empty output");
  }
  // rename replaces any thumbnail already at `out` in one step.
  if (::rename(working.c_str(), out.c_str()) != 0) {
    // errno is saved first because the unlink below may overwrite it.
    const int err = errno;
    ::unlink(working.c_str());
    return util::Error::FromErrno("rename " + working + " " + out, err);
  }
  return out;
}

util::Result<std::string> LibraryService::extractThumbnail(const util::Context& ctx,
                                                           const models::MediaFile& file) const {
  using tools::ffmpeg::ThumbnailCodec;
  const std::string& media = file.Filepath;
  const std::string stem = thumbnailStem(media);
  const std::string webp = stem + ".webp";
  const std::string jpg = stem + ".jpg";

  std::vector<std::string> report;
  std::vector<thumbAttempt> attempts;
  // Declared before the attempts run so the dumped image outlives every attempt that reads it.
  std::optional<util::TempFile> dumped;  // removed when extraction ends
  // A chosen image attachment is tried first, then the embedded cover stream, then a frame; for
  // each source WebP comes before JPEG.
  if (const int position = findImageAttachment(ctx, media); position >= 0) {
    auto dump = dumpAttachment(ctx, media, position);
    if (dump.ok()) {
      dumped.emplace(std::move(*dump));
      // The attachment is tried only as WebP.
      attempts.push_back({"attachment-webp", webp, tools::ffmpeg::ThumbnailFromImageArgs(dumped->path())});
    } else {
      report.push_back(fmt::format("attachment-dump: {}", dump.error()));
    }
  }
  attempts.push_back({"embedded-webp", webp, tools::ffmpeg::ThumbnailFromCoverArgs(media, ThumbnailCodec::kWebP)});
  attempts.push_back({"embedded-jpg", jpg, tools::ffmpeg::ThumbnailFromCoverArgs(media, ThumbnailCodec::kJPEG)});
  if (!file.IsAudio) {
    // The frame comes from the middle: a Duration of 600 gives FormatClock(300), while a zero or
    // negative duration falls back to "00:00:01".
    const std::string at = file.Duration <= 0 ? "00:00:01" : util::FormatClock(file.Duration / 2);
    attempts.push_back({"frame-webp", webp, tools::ffmpeg::ThumbnailFromFrameArgs(at, media, ThumbnailCodec::kWebP)});
    attempts.push_back({"frame-jpg", jpg, tools::ffmpeg::ThumbnailFromFrameArgs(at, media, ThumbnailCodec::kJPEG)});
  }

  for (thumbAttempt& attempt : attempts) {
    // Cancellation is checked between attempts, so a stopped context ends the sequence with its
    // error instead of the report.
    if (auto err = ctx.Err()) return *err;
    auto made = tryWriteThumbnail(ctx, attempt.out, std::move(attempt.args));
    // The first attempt that succeeds wins; the rest are never run.
    if (made.ok()) return made;
    report.push_back(fmt::format("{}: {}", attempt.label, made.error()));
  }
  // For audio files the collected report is replaced by a fixed message.
  if (file.IsAudio) return util::Error("audio file has no thumbnail");
  return util::Error("all thumbnail extraction attempts failed:\n" + fmt::format("{}", fmt::join(report, "\n")));
}

internal::KeyedLocks::Held LibraryService::lockThumbFile(const std::string& mediaPath) {
  // Keyed by the thumbnail, not the media file: "a.mp4" and "a.mkv" share
  // one thumbnail and therefore one working file.
  return thumbLocks_.Lock(thumbnailStem(mediaPath));
}

}  // namespace framestash::service
