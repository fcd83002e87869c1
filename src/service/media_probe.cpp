// Media details from ffprobe.

#include "service/media_probe.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "service/library_service.h"
#include "tools/ffmpeg_contract.h"
#include "util/process.h"

namespace framestash::service {
namespace {

// Bounds each ffprobe run: probeStreams wraps the caller's context with this limit before starting
// the process.
constexpr auto kProbeTimeout = std::chrono::seconds(30);

using nlohmann::json;

// Builds the error for a key whose JSON type is not the record's. One such error from any key
// makes decodeFFprobeOutput reject the whole report.
util::Error wrongType(std::string_view key, std::string_view want) {
  return util::Errorf("json: value of {} is not {}", key, want);
}

// Reads `key` of object `o` as text; absent and null leave `out` alone.
util::Status text(const json& o, const char* key, std::string* out) {
  const auto it = o.find(key);
  // Absent and null keys return success without writing, so the record keeps its default, for
  // example an empty Profile.
  if (it == o.end() || it->is_null()) return util::Ok();
  if (!it->is_string()) return wrongType(key, "a string");
  *out = it->get<std::string>();
  return util::Ok();
}

// Reads `key` of `o` as a 64-bit integer. As with text, an absent or null key leaves `out`
// unchanged.
util::Status integer(const json& o, const char* key, std::int64_t* out) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return util::Ok();
  // The JSON library stores large non-negative numbers as unsigned. A value above INT64_MAX, such
  // as 9223372036854775808, cannot fit, so it is refused instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return wrongType(key, "a 64-bit integer");
    *out = static_cast<std::int64_t>(u);
    return util::Ok();
  }
  // A floating value such as 1920.0 is not an integer to the library, so it is refused here.
  if (!it->is_number_integer()) return wrongType(key, "an integer");
  *out = it->get<std::int64_t>();
  return util::Ok();
}

// An object-valued key; null when absent or null, an error for other types.
util::Result<const json*> object(const json& o, const char* key) {
  const auto it = o.find(key);
  // A null pointer means there is nothing to read. Callers must check for it before dereferencing,
  // as the tags and format branches do.
  if (it == o.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return wrongType(key, "an object");
  return &*it;
}

// Each key is read even after an earlier one fails, and the errors are gathered in an ErrorList.
// They are turned into one status at the end, so one bad key does not hide the others.
util::Result<ffprobeStream> decodeStream(const json& o) {
  if (!o.is_object()) return util::Error("json: stream is not an object");
  ffprobeStream s;
  util::ErrorList errors;
  errors.Add(text(o, "codec_name", &s.CodecName));
  errors.Add(text(o, "codec_type", &s.CodecType));
  errors.Add(text(o, "profile", &s.Profile));
  errors.Add(integer(o, "width", &s.Width));
  errors.Add(integer(o, "height", &s.Height));
  errors.Add(text(o, "r_frame_rate", &s.RFrameRate));
  errors.Add(text(o, "pix_fmt", &s.PixFmt));
  errors.Add(text(o, "sample_rate", &s.SampleRate));
  errors.Add(integer(o, "channels", &s.Channels));
  errors.Add(text(o, "channel_layout", &s.ChannelLayout));
  errors.Add(text(o, "sample_fmt", &s.SampleFmt));
  errors.Add(text(o, "bit_rate", &s.BitRate));
  // tags is optional: absent or null skips the four tag keys, while a non-object value adds an
  // error.
  auto tags = object(o, "tags");
  if (!tags.ok()) {
    errors.Add(tags.error());
  } else if (*tags != nullptr) {
    errors.Add(text(**tags, "language", &s.Tags.Language));
    errors.Add(text(**tags, "title", &s.Tags.Title));
    errors.Add(text(**tags, "mimetype", &s.Tags.Mimetype));
    errors.Add(text(**tags, "filename", &s.Tags.Filename));
  }
  // Any collected error discards the partly filled stream and is returned in its place.
  if (util::Status status = std::move(errors).ToStatus(); !status.ok()) return status.error();
  return s;
}

}  // namespace

util::Result<ffprobeOutput> decodeFFprobeOutput(std::string_view text_in) {
  // With exceptions off, malformed text yields a discarded value instead of throwing. The next
  // line checks for it.
  const json doc = json::parse(text_in.data(), text_in.data() + text_in.size(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return util::Error("json: invalid document");
  if (!doc.is_object()) return util::Error("json: document is not an object");
  ffprobeOutput out;
  // A report without format is accepted and leaves FormatName empty, so condenseProbe later yields
  // an empty Container.
  auto format = object(doc, "format");
  if (!format.ok()) return format.error();
  if (*format != nullptr) {
    if (util::Status s = text(**format, "format_name", &out.FormatName); !s.ok()) return s.error();
  }
  const auto streams = doc.find("streams");
  // Absent or null streams give an empty list. Otherwise the first stream that fails to decode
  // fails the whole report.
  if (streams != doc.end() && !streams->is_null()) {
    if (!streams->is_array()) return wrongType("streams", "an array");
    for (const json& element : *streams) {
      auto stream = decodeStream(element);
      if (!stream.ok()) return stream.error();
      out.Streams.push_back(std::move(*stream));
    }
  }
  return out;
}

// Sorts streams into the three lists by codec_type, keeping report order. Other types, such as
// attachment, are dropped.
MediaMetadata condenseProbe(const ffprobeOutput& probe) {
  MediaMetadata md;
  // format_name may hold several comma-separated names, and only the first is kept:
  // "mov,mp4,m4a,3gp" gives "mov". With no comma, find returns npos and substr keeps the whole
  // text.
  md.Container = probe.FormatName.substr(0, probe.FormatName.find(','));
  for (const ffprobeStream& s : probe.Streams) {
    if (s.CodecType == "video") {
      md.VideoStreams.push_back(VideoStream{
          .Codec = s.CodecName,
          .Profile = s.Profile,
          .Width = s.Width,
          .Height = s.Height,
          .FPS = parseFPS(s.RFrameRate),
          .PixelFormat = s.PixFmt,
          .Bitrate = formatBitrate(s.BitRate),
      });
      // The last video stream with both sizes wins: a cover picture listed
      // after the main video is a video stream too.
      if (s.Width > 0 && s.Height > 0) md.Resolution = fmt::format("{}x{}", s.Width, s.Height);
    } else if (s.CodecType == "audio") {
      md.AudioStreams.push_back(AudioStream{
          .Codec = s.CodecName,
          .SampleRate = s.SampleRate,
          .Channels = s.Channels,
          .ChannelLayout = s.ChannelLayout,
          .SampleFormat = s.SampleFmt,
          .Bitrate = formatBitrate(s.BitRate),
          .Language = s.Tags.Language,
      });
    } else if (s.CodecType == "subtitle") {
      md.SubtitleStreams.push_back(SubtitleStream{
          .Language = s.Tags.Language,
          .Title = s.Tags.Title,
          .Codec = s.CodecName,
      });
    }
  }
  return md;
}

std::string formatBitrate(std::string_view text_in) {
  std::int64_t bits = 0;
  const char* end = text_in.data() + text_in.size();
  const auto [ptr, ec] = std::from_chars(text_in.data(), end, bits);
  // from_chars must consume the entire text: "128000" gives 128000, but "128k" or " 128" gives
  // empty. Integer division truncates, so "127999" gives "127".
  if (text_in.empty() || ec != std::errc() || ptr != end) return {};
  return std::to_string(bits / 1000);
}

std::string parseFPS(std::string_view text_in) {
  const auto slash = text_in.find('/');
  // A rate without a slash, such as "25", is not a fraction and gives empty.
  if (slash == std::string_view::npos) return {};
  auto number = [](std::string_view part, double* out) {
    const char* end = part.data() + part.size();
    const auto [ptr, ec] = std::from_chars(part.data(), end, *out);
    return !part.empty() && ec == std::errc() && ptr == end;
  };
  double num = 0, den = 0;
  // Both parts must parse completely and the denominator must be nonzero. "30000/1001" gives num
  // 30000 and den 1001.
  if (!number(text_in.substr(0, slash), &num) || !number(text_in.substr(slash + 1), &den) || den == 0) return {};
  const double fps = num / den;
  // from_chars accepts "inf" and "nan", and a huge numerator over a tiny denominator can overflow.
  // Any non-finite result gives empty.
  if (!std::isfinite(fps)) return {};
  // Whole rates print without decimals, so 30/1 gives "30". 30000/1001 is 29.97002… and falls
  // through to "29.97".
  if (fps == std::trunc(fps)) return fmt::format("{:.0f}", fps);
  return fmt::format("{:.2f}", fps);
}

util::Result<ffprobeOutput> LibraryService::probeStreams(const util::Context& ctx, const std::string& path) const {
  const util::Context limited = util::Context::WithTimeout(ctx, kProbeTimeout);
  util::CommandOutput run =
      util::KillableCommand(limited, ffprobePath_, tools::ffmpeg::ProbeStreamsArgs(path)).Output();
  // The error is wrapped with the path so it names the file that failed.
  if (!run.status.ok()) return util::Error::Wrap("ffprobe " + path, run.status.error());
  auto decoded = decodeFFprobeOutput(run.out);
  if (!decoded.ok()) return util::Error::Wrap("decode ffprobe output for " + path, decoded.error());
  return decoded;
}

util::Result<MediaMetadata> LibraryService::probeMedia(const util::Context& ctx, const std::string& path) const {
  struct stat st {};
  // stat runs first, so a missing file is an error. A failed probe below is not an error.
  if (::stat(path.c_str(), &st) != 0) return util::Error::FromErrno("stat " + path, errno);
  auto probe = probeStreams(ctx, path);
  // Without ffprobe's report the page still shows the size.
  MediaMetadata md = probe.ok() ? condenseProbe(*probe) : MediaMetadata{};
  // The size comes from stat whether or not the probe succeeded.
  md.FileSize = st.st_size;
  return md;
}

util::Result<MediaMetadata> LibraryService::GetMetadata(const util::Context& ctx, std::string_view relPath,
                                                        std::string_view filename) {
  // Lookup errors for the relative path are returned unchanged.
  auto item = GetByRelPath(relPath);
  if (!item.ok()) return item.error();
  std::optional<models::MediaFile> chosen;
  // An empty filename, or one that matches no media file, falls back to the item's primary file
  // below.
  if (!filename.empty()) {
    for (const models::MediaFile& file : (*item)->MediaFiles) {
      if (file.Filename == filename) {
        chosen = file;
        break;
      }
    }
  }
  if (!chosen) chosen = primaryMediaFile(**item);
  if (!chosen) return util::Error("no media file");
  // A media file that is a link leading out of the library is not looked at.
  if (!insideRoot(chosen->Filepath)) return util::Error("invalid path");
  // probeMedia stats and probes the chosen file within the caller's context.
  return probeMedia(ctx, chosen->Filepath);
}

}  // namespace framestash::service
