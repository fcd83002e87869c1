// Technical details of media files, condensed from ffprobe's JSON report:
// the records the item page shows and the stream list that the thumbnail
// maker and the subtitle extractor look through. The operations that run
// ffprobe are methods of LibraryService (library_service.h); the pure steps
// are here.
//
// Plain values and pure functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace framestash::service {

// One stream of ffprobe's report, as far as it is read. Absent keys leave
// the defaults.
struct ffprobeStream {
  std::string CodecName;      // "codec_name"
  std::string CodecType;      // "codec_type": "video", "audio", "subtitle", "attachment", ...
  std::string Profile;        // "profile"
  std::int64_t Width = 0;     // "width"
  std::int64_t Height = 0;    // "height"
  std::string RFrameRate;     // "r_frame_rate", a fraction such as "30000/1001"
  std::string PixFmt;         // "pix_fmt"
  std::string SampleRate;     // "sample_rate"
  std::int64_t Channels = 0;  // "channels"
  std::string ChannelLayout;  // "channel_layout"
  std::string SampleFmt;      // "sample_fmt"
  std::string BitRate;        // "bit_rate", bits per second as decimal text
  // "tags"
  struct TagSet {
    std::string Language;  // "language"
    std::string Title;     // "title"
    std::string Mimetype;  // "mimetype"
    std::string Filename;  // "filename"
  } Tags;
};

// The whole report: the container's format name and the streams in order.
struct ffprobeOutput {
  std::string FormatName;  // "format" > "format_name"
  std::vector<ffprobeStream> Streams;
};

struct VideoStream {
  std::string Codec;
  std::string Profile;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string FPS;  // parseFPS of the frame rate
  std::string PixelFormat;
  std::string Bitrate;  // kilobits per second, formatBitrate
};

struct AudioStream {
  std::string Codec;
  std::string SampleRate;
  std::int64_t Channels = 0;
  std::string ChannelLayout;
  std::string SampleFormat;
  std::string Bitrate;  // kilobits per second, formatBitrate
  std::string Language;
};

struct SubtitleStream {
  std::string Language;
  std::string Title;
  std::string Codec;
};

// What the item page shows about one media file.
struct MediaMetadata {
  std::string Container;   // the first of the format's names ("mov", "matroska")
  std::string Resolution;  // "1920x1080" of the last video stream with both sizes
  std::int64_t FileSize = 0;
  std::vector<VideoStream> VideoStreams;  // in stream order
  std::vector<AudioStream> AudioStreams;
  std::vector<SubtitleStream> SubtitleStreams;
};

// Decodes ffprobe's JSON report. A key holding another JSON type than the
// record's (a number where text is expected) makes the whole report
// unreadable; null counts as absent.
util::Result<ffprobeOutput> decodeFFprobeOutput(std::string_view json);

// Condenses a report into the record (FileSize is left to the caller).
MediaMetadata condenseProbe(const ffprobeOutput& probe);

// Bits per second as decimal text to whole kilobits ("128000" gives "128");
// empty for empty or non-integer text.
std::string formatBitrate(std::string_view text);

// A frame-rate fraction as display text: "30/1" gives "30", "30000/1001"
// gives "29.97"; empty when unreadable or the denominator is 0.
std::string parseFPS(std::string_view text);

}  // namespace framestash::service
