// ffprobe's JSON report and what is made of it. Any text as a report:
// nothing crashes; a decoded report condenses into one record per video,
// audio and subtitle stream, in order, with the container's first name, the
// resolution of the last video stream with both sizes, frame rates and bit
// rates as numbers or empty. The subtitle streams chosen for extraction are
// text subtitle streams, in order, each with its position among the
// subtitle streams, a label, and a file name that is the stream's language
// tag only when that is 1 to 35 of A-Z a-z 0-9 _ - and "track<position>"
// otherwise. The input's lines go through the frame-rate and bit-rate
// readers too.
#include <string>

#include "fuzz_target.h"
#include "fuzz_util.h"
#include "service/media_probe.h"
#include "service/subtitles.h"

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "-"? digits, then optionally "." and two digits.
bool isNumber(std::string_view s, bool fraction) {
  if (s.starts_with('-')) s.remove_prefix(1);
  const std::size_t point = s.find('.');
  if (point == std::string_view::npos) return allDigits(s);
  return fraction && allDigits(s.substr(0, point)) && s.size() - point == 3 && allDigits(s.substr(point + 1));
}

bool safeName(std::string_view s) {
  if (s.empty() || s.size() > 35) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool textCodec(std::string_view codec) {
  return codec == "ass" || codec == "ssa" || codec == "subrip" || codec == "webvtt" || codec == "mov_text";
}

void checkNumbers(std::string_view text) {
  if (const std::string fps = framestash::service::parseFPS(text); !fps.empty()) {
    FUZZ_CHECK(isNumber(fps, true));
    FUZZ_CHECK(text.find('/') != std::string_view::npos);
  }
  if (const std::string kbits = framestash::service::formatBitrate(text); !kbits.empty()) {
    FUZZ_CHECK(isNumber(kbits, false));
  }
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(media_probe) {
  using namespace framestash::service;
  const std::string_view text = framestash::fuzz::AsText(data, size);
  for (std::string_view line : framestash::fuzz::Split(text, '\n')) checkNumbers(line);

  const auto probe = decodeFFprobeOutput(text);
  if (!probe.ok()) {
    FUZZ_CHECK(probe.error().Text().starts_with("json: "));
    return;
  }
  const MediaMetadata md = condenseProbe(*probe);
  FUZZ_CHECK(md.Container.find(',') == std::string::npos);
  FUZZ_CHECK(probe->FormatName.starts_with(md.Container));
  std::size_t video = 0, audio = 0, subtitle = 0;
  std::string resolution;
  for (const ffprobeStream& s : probe->Streams) {
    checkNumbers(s.RFrameRate);
    checkNumbers(s.BitRate);
    if (s.CodecType == "video") {
      if (video < md.VideoStreams.size()) {
        const VideoStream& v = md.VideoStreams[video];
        FUZZ_CHECK(v.Codec == s.CodecName && v.Width == s.Width && v.Height == s.Height);
        FUZZ_CHECK(v.FPS == parseFPS(s.RFrameRate) && v.Bitrate == formatBitrate(s.BitRate));
      }
      ++video;
      if (s.Width > 0 && s.Height > 0) resolution = std::to_string(s.Width) + "x" + std::to_string(s.Height);
    } else if (s.CodecType == "audio") {
      if (audio < md.AudioStreams.size()) FUZZ_CHECK(md.AudioStreams[audio].Language == s.Tags.Language);
      ++audio;
    } else if (s.CodecType == "subtitle") {
      if (subtitle < md.SubtitleStreams.size()) FUZZ_CHECK(md.SubtitleStreams[subtitle].Codec == s.CodecName);
      ++subtitle;
    }
  }
  FUZZ_CHECK(md.VideoStreams.size() == video && md.AudioStreams.size() == audio);
  FUZZ_CHECK(md.SubtitleStreams.size() == subtitle);
  FUZZ_CHECK(md.Resolution == resolution);

  // The subtitle streams, numbered among themselves, with the chosen ones.
  std::vector<const ffprobeStream*> subtitles;
  for (const ffprobeStream& s : probe->Streams) {
    if (s.CodecType == "subtitle") subtitles.push_back(&s);
  }
  const auto chosen = selectSubtitleStreams(probe->Streams);
  std::size_t next = 0;  // chosen[next] is the next text stream expected
  for (std::size_t i = 0; i < subtitles.size(); ++i) {
    const ffprobeStream& s = *subtitles[i];
    if (!textCodec(s.CodecName)) continue;
    FUZZ_CHECK(next < chosen.size());
    if (next >= chosen.size()) return;
    const subtitleStream& c = chosen[next++];
    FUZZ_CHECK(c.Index == static_cast<int>(i));
    FUZZ_CHECK(safeName(c.Lang));
    FUZZ_CHECK(isSafeSubtitleLanguage(c.Lang));
    if (safeName(s.Tags.Language)) {
      FUZZ_CHECK(c.Lang == s.Tags.Language);
    } else {
      FUZZ_CHECK(c.Lang == "track" + std::to_string(i));
    }
    FUZZ_CHECK(!c.Label.empty());
  }
  FUZZ_CHECK(next == chosen.size());
  FUZZ_CHECK(isSafeSubtitleLanguage(text) == safeName(text));
}
