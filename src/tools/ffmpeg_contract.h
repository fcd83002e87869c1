// What the system says to ffmpeg and ffprobe, in one place. Exit status 0
// means success for every use. Pure data, any thread.
#pragma once

#include <string>
#include <vector>

namespace framestash::tools::ffmpeg {

// ffprobe: the container duration in seconds, one decimal number on stdout.
inline std::vector<std::string> ProbeDurationArgs(const std::string& file) {
  return {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file};
}

// ffprobe: one JSON document with "format" and "streams".
inline std::vector<std::string> ProbeStreamsArgs(const std::string& file) {
  return {"-v", "error", "-show_format", "-show_streams", "-of", "json", file};
}

// ffmpeg: the text subtitle stream `index` (among subtitle streams) as WebVTT.
inline std::vector<std::string> ExtractSubtitleArgs(const std::string& media, int index, const std::string& output) {
  return {"-i", media, "-map", "0:s:" + std::to_string(index), "-f", "webvtt", output, "-y"};
}

// ffmpeg: the attachment stream `index` (among attachments) into `output`.
inline std::vector<std::string> DumpAttachmentArgs(int index, const std::string& output, const std::string& media) {
  return {"-dump_attachment:t:" + std::to_string(index), output, "-i", media, "-y", "-t", "0", "-f", "null", "-"};
}

// ffmpeg thumbnails. Each list goes before the output path, whose extension
// (".webp" or ".jpg") chooses the image format.
//
// The image in `picture` (a dumped attachment) as WebP.
inline std::vector<std::string> ThumbnailFromImageArgs(const std::string& picture) {
  return {"-i", picture, "-c:v", "libwebp"};
}

// The first attached picture (cover art) among the video streams: "-map
// 0:v -map -0:V" keeps only video streams that are attached pictures.
enum class ThumbnailCodec { kWebP, kJPEG };
inline std::vector<std::string> ThumbnailFromCoverArgs(const std::string& media, ThumbnailCodec codec) {
  std::vector<std::string> args{"-i", media, "-map", "0:v", "-map", "-0:V", "-vframes", "1"};
  if (codec == ThumbnailCodec::kWebP) {
    args.insert(args.end(), {"-c:v", "libwebp"});
  } else {
    args.insert(args.end(), {"-q:v", "2"});
  }
  return args;
}

// One frame at clock time `at` ("-ss" before "-i" seeks the input).
inline std::vector<std::string> ThumbnailFromFrameArgs(const std::string& at, const std::string& media,
                                                       ThumbnailCodec codec) {
  std::vector<std::string> args{"-ss", at, "-i", media, "-vframes", "1"};
  if (codec == ThumbnailCodec::kWebP) {
    args.insert(args.end(), {"-c:v", "libwebp"});
  } else {
    args.insert(args.end(), {"-q:v", "2"});
  }
  return args;
}

// Both programs: the first line holds the name, "version" and the version.
inline std::vector<std::string> VersionArgs() { return {"-version"}; }

}  // namespace framestash::tools::ffmpeg
