// WebVTT subtitle tracks: listed from the item's "subtitles" directory, or
// extracted there from the embedded text subtitle streams on first request.

#include "service/subtitles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "service/library_service.h"
#include "tools/ffmpeg_contract.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace framestash::service {
namespace {

// Bounds each ffmpeg extraction run separately; a run that exceeds it returns an error and
// GetSubtitles skips that track.
constexpr auto kExtractTimeout = std::chrono::seconds(300);
// Compared by exact, case-sensitive equality with the probed codec name; a subtitle stream whose
// codec is not listed here is never extracted.
constexpr std::array<std::string_view, 5> kTextSubtitleCodecs{"ass", "ssa", "subrip", "webvtt", "mov_text"};
// A tag longer than this is replaced by "track<N>" in selectSubtitleStreams.
constexpr std::size_t kMaxLanguageLength = 35;

// Only ASCII letters change, so a title-less "en" gets the label "EN" and bytes outside ASCII pass
// through unchanged.
std::string asciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

models::SubtitleTrack makeTrack(std::string_view relPath, std::string lang, std::string label) {
  // The URL path is "/media/item/<relPath>/subtitles/<lang>", with relPath and lang each passed
  // through URLEncodePath on its own; lang carries no ".vtt".
  std::string src = "/media/item/" + util::URLEncodePath(relPath) + "/subtitles/" + util::URLEncodePath(lang);
  return models::SubtitleTrack{std::move(lang), std::move(label), std::move(src)};
}

// The tracks of a subtitles directory that has entries; empty when it has
// none or cannot be read.
std::optional<std::vector<models::SubtitleTrack>> listedTracks(const std::string& dir, std::string_view relPath) {
  auto entries = util::ReadDir(dir);
  // Returning nullopt for an empty or unreadable directory lets GetSubtitles go on to extraction;
  // a directory whose entries include no ".vtt" file instead yields an empty list, and no
  // extraction follows.
  if (!entries.ok() || entries->empty()) return std::nullopt;
  std::vector<models::SubtitleTrack> tracks;
  for (const util::DirEntry& entry : *entries) {
    if (entry.isDir || FileExtension(entry.name) != ".vtt") continue;
    // Drops the four characters of ".vtt": "en.vtt" gives lang and label "en", so a title the
    // stream carried is not recovered from a listing.
    std::string lang = entry.name.substr(0, entry.name.size() - 4);
    std::string label = lang;
    tracks.push_back(makeTrack(relPath, std::move(lang), std::move(label)));
  }
  return tracks;
}

// "/lib/show/subtitles/en.vtt" gives "/lib/show/subtitles", "/x" gives "/", and a bare name gives
// ".".
std::string parentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Only ASCII letters, digits, '_' and '-' pass, which excludes '/', '.' and NUL, so a tag such as
// "../x" never becomes part of a path.
bool isSafeSubtitleLanguage(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxLanguageLength) return false;
  for (char c : tag) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<subtitleStream> selectSubtitleStreams(const std::vector<ffprobeStream>& streams) {
  std::vector<subtitleStream> chosen;
  int index = 0;
  for (const ffprobeStream& s : streams) {
    if (s.CodecType != "subtitle") continue;
    // Counts every subtitle stream, text or not: for streams [video, hdmv_pgs_subtitle, subrip]
    // the subrip stream gets Index 1, and with an unsafe tag such as "e/n" its Lang is "track1".
    const int position = index++;
    if (std::find(kTextSubtitleCodecs.begin(), kTextSubtitleCodecs.end(), s.CodecName) == kTextSubtitleCodecs.end()) {
      continue;
    }
    // The tag comes from the media file and becomes a file name.
    std::string lang = isSafeSubtitleLanguage(s.Tags.Language) ? s.Tags.Language : fmt::format("track{}", position);
    // A title tag wins over the derived name; only when it is empty is Lang upper-cased, so
    // "track1" is labelled "TRACK1".
    std::string label = s.Tags.Title.empty() ? asciiUpper(lang) : s.Tags.Title;
    chosen.push_back(subtitleStream{position, std::move(lang), std::move(label)});
  }
  return chosen;
}

// An empty string is the only failure signal; both callers test for it.
std::string LibraryService::SubtitleDir(std::string_view relPath) const {
  auto dir = resolveItemDir(relPath);
  if (!dir.ok()) return {};
  std::string subtitles = util::JoinPath(*dir, "subtitles");
  // Tracks are written there and served from there.
  if (!insideRoot(subtitles)) return {};
  return subtitles;
}

util::Result<std::string> LibraryService::GetSubtitlePath(std::string_view relPath, std::string_view language) const {
  // The three-character view includes the NUL byte, so a language containing '/', '\\' or NUL is
  // refused before any path is built.
  if (language.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return util::Error("invalid path");
  }
  const std::string dir = SubtitleDir(relPath);
  if (dir.empty()) return util::Errorf("resolve subtitle dir for {}", util::Quote(relPath));
  std::string path = dir + "/" + std::string(language) + ".vtt";
  // The path is only built and checked, not tested for existence.
  if (!insideRoot(path)) return util::Error("invalid path");
  return path;
}

util::Result<std::vector<models::SubtitleTrack>> LibraryService::GetSubtitles(const util::Context& ctx,
                                                                              std::string_view relPath) {
  auto item = GetByRelPath(relPath);
  if (!item.ok()) return item.error();
  const std::string dir = SubtitleDir(relPath);
  if (dir.empty()) return util::Errorf("resolve subtitle dir for {}", util::Quote(relPath));
  // The listing is checked without the lock so that items already extracted never wait, and
  // checked again under it.
  if (auto tracks = listedTracks(dir, relPath)) return *tracks;

  // One extraction per item at a time; whoever waited finds the tracks the
  // first one made.
  internal::KeyedLocks::Held held = subtitleLocks_.Lock(dir);
  if (auto tracks = listedTracks(dir, relPath)) return *tracks;
  // Only the first media file that is not audio, lies inside the root and has a text subtitle
  // stream is extracted; its result is returned even if some tracks failed, and later files are
  // not tried.
  for (const models::MediaFile& file : (*item)->MediaFiles) {
    if (file.IsAudio || !insideRoot(file.Filepath)) continue;
    auto streams = extractSubtitleInfo(ctx, file.Filepath);
    if (!streams.ok() || streams->empty()) continue;
    // The directory is made only once streams are known, so an item without text subtitles gets no
    // directory and an empty list, and the next request probes again.
    if (util::Status made = util::MkdirAll(dir, 0755); !made.ok()) return made.error();
    std::vector<models::SubtitleTrack> tracks;
    for (subtitleStream& stream : *streams) {
      const std::string out = dir + "/" + stream.Lang + ".vtt";
      // A failed track is skipped; if every track fails the directory stays empty, so listedTracks
      // reports nothing and a later request retries extraction.
      if (!extractSubtitleToVTT(ctx, file.Filepath, out, stream.Index).ok()) continue;
      tracks.push_back(makeTrack(relPath, std::move(stream.Lang), std::move(stream.Label)));
    }
    return tracks;
  }
  return std::vector<models::SubtitleTrack>{};
}

util::Result<std::vector<subtitleStream>> LibraryService::extractSubtitleInfo(const util::Context& ctx,
                                                                              const std::string& mediaPath) const {
  auto probe = probeStreams(ctx, mediaPath);
  if (!probe.ok()) return probe.error();
  return selectSubtitleStreams(probe->Streams);
}

util::Status LibraryService::extractSubtitleToVTT(const util::Context& ctx, const std::string& mediaPath,
                                                  const std::string& out, int index) const {
  // The working file sits in the item directory, beside "subtitles" rather
  // than in it: a listing of that directory never sees it, and the rename
  // stays on one file system.
  auto working = util::TempFile::Create(parentDir(parentDir(out)), ".framestash-", ".vtt.tmp");
  if (!working.ok()) return working.error();
  // Each track gets its own 300-second limit, derived from the caller's context.
  const util::Context limited = util::Context::WithTimeout(ctx, kExtractTimeout);
  util::CommandOutput run =
      util::KillableCommand(limited, ffmpegPath_, tools::ffmpeg::ExtractSubtitleArgs(mediaPath, index, working->path()))
          .CombinedOutput();
  if (!run.status.ok()) {
    return util::Error::Embed("ffmpeg subtitle extraction failed: ", run.status.error(), "\nOutput: " + run.out);
  }
  // Sets the mode explicitly so the published track is 0644 whatever mode the temporary was
  // created with.
  if (::chmod(working->path().c_str(), 0644) != 0) return util::Error::FromErrno("chmod " + working->path(), errno);
  // rename replaces an existing track of that name in one step; only after it succeeds is the
  // working file released from `working`.
  if (::rename(working->path().c_str(), out.c_str()) != 0) {
    return util::Error::FromErrno("rename " + working->path() + " " + out, errno);
  }
  (void)working->Release();
  return util::Ok();
}

}  // namespace framestash::service
