// Media files made with the real ffmpeg for the library's media tests, and a
// spy that stands in for ffmpeg or ffprobe: it records every run and how
// many ran at once, and then runs the real program.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "util/context.h"
#include "util/fs.h"
#include "util/process.h"

namespace framestash::testing {

// One step of making a set of test media: write `text` to `file`, or (with
// no file) run ffmpeg with `args`. Names are relative to the set's directory.
struct MediaStep {
  std::string file;
  std::string text;
  std::vector<std::string> args;

  static MediaStep FFmpeg(std::vector<std::string> args) { return {{}, {}, std::move(args)}; }
};

// The directory holding the set that `steps` make, made with the real ffmpeg
// once per build tree and shared by every test process: CTest runs each test
// in a process of its own, and making the files afresh in each cost more
// than the tests themselves.
//
// A set lives in a directory named after its recipe, so a changed recipe
// makes a new set. It is made in a private directory and renamed into place
// whole: a process never sees half a set, and when two processes make one at
// the same time, the first rename wins and the other uses it. Tests read the
// files or copy them; none changes them.
inline std::string SharedMediaDir(const std::vector<MediaStep>& steps) {
  std::string key;
  for (const MediaStep& step : steps) {
    key += step.file + '\0' + step.text + '\0';
    for (const std::string& arg : step.args) key += arg + '\0';
  }
  char name[32];
  std::snprintf(name, sizeof name, "set-%016zx", std::hash<std::string>{}(key));
  const std::string root = FRAMESTASH_TEST_MEDIA_CACHE;
  const std::string dir = root + "/" + name;
  if (std::filesystem::is_directory(dir)) return dir;

  std::filesystem::create_directories(root);
  auto made = util::TempDir::Create(root, "making-");
  if (!made.ok()) throw std::runtime_error(made.error().Text());
  for (const MediaStep& step : steps) {
    if (!step.file.empty()) {
      std::ofstream(made->path() + "/" + step.file, std::ios::binary) << step.text;
      continue;
    }
    std::vector<std::string> args = step.args;
    args.insert(args.begin(), {"-v", "error", "-y"});
    auto limit = util::Context::WithTimeout(util::Context::Background(), std::chrono::seconds(300));
    util::Command ffmpeg = util::KillableCommand(limit, "ffmpeg", args);
    ffmpeg.SetDir(made->path());
    util::CommandOutput run = ffmpeg.CombinedOutput();
    if (!run.status.ok()) throw std::runtime_error("making test media: " + run.status.error().Text() + "\n" + run.out);
  }
  if (::rename(made->path().c_str(), dir.c_str()) == 0) {
    made->Release();
  } else if (errno != EEXIST && errno != ENOTEMPTY) {
    throw std::runtime_error("keeping test media in " + dir + ": " + std::strerror(errno));
  }
  // Otherwise another process's set is in place, and ours goes with `made`.
  return dir;
}

// The library's media tests' files (see SharedMediaDir).
class MediaFiles {
 public:
  static const MediaFiles& Get() {
    static const MediaFiles files;
    return files;
  }

  std::string dir;
  std::string mp4;         // MPEG-4 video 160x120 at 30000/1001 fps, 2 s, AAC audio
  std::string hourMp4;     // 3600 s of 32x32 video at one frame per second
  std::string subsMkv;     // SubRip "eng", a bitmap (PGS) stream, SubRip "ger"
  std::string badLangMkv;  // SubRip tagged "../../evil", SubRip tagged "ok"
  std::string coverMp3;    // MP3 with an 80x60 PNG cover picture
  std::string plainMp3;    // MP3 without a picture
  std::string coverMkv;    // WebP attachments "front.webp" then "Cover.webp"
  std::string posterMkv;   // WebP attachments "art.webp", "poster.webp", "poster-back.webp"

  MediaFiles(const MediaFiles&) = delete;
  MediaFiles& operator=(const MediaFiles&) = delete;

 private:
  MediaFiles() : dir(SharedMediaDir(recipe())) {
    mp4 = dir + "/clip.mp4";
    hourMp4 = dir + "/hour.mp4";
    subsMkv = dir + "/subs.mkv";
    badLangMkv = dir + "/badlang.mkv";
    coverMp3 = dir + "/cover.mp3";
    plainMp3 = dir + "/plain.mp3";
    coverMkv = dir + "/cover.mkv";
    posterMkv = dir + "/poster.mkv";
  }

  static std::vector<MediaStep> recipe() {
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2"};
    return {
        {"a.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n", {}},
        {"b.srt", "1\n00:00:00,000 --> 00:00:01,000\nHallo\n\n", {}},
        {"p.sup", pgsStream(), {}},
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30000/1001:duration=2", "-f", "lavfi", "-i",
                "sine=duration=2", "-c:v", "mpeg4", "-b:v", "400k", "-c:a", "aac", "-shortest", "clip.mp4"}),
        ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=32x32:rate=1:duration=3600", "-c:v", "mpeg4", "hour.mp4"}),
        ffmpeg(cat(video, {"-i",          "a.srt",        "-i",       "p.sup",          "-i",    "b.srt",
                           "-map",        "0",            "-map",     "1",              "-map",  "2",
                           "-map",        "3",            "-c:v",     "mpeg4",          "-c:s:0", "srt",
                           "-c:s:1",      "copy",         "-c:s:2",   "srt",            "-metadata:s:s:0",
                           "language=eng", "-metadata:s:s:2", "language=ger", "subs.mkv"})),
        ffmpeg(cat(video, {"-i", "a.srt", "-i", "b.srt", "-map", "0", "-map", "1", "-map", "2", "-c:v", "mpeg4",
                           "-c:s", "srt", "-metadata:s:s:0", "language=../../evil", "-metadata:s:s:1", "language=ok",
                           "badlang.mkv"})),
        ffmpeg({"-f", "lavfi", "-i", "color=c=blue:size=80x60", "-frames:v", "1", "cover.png"}),
        ffmpeg({"-f", "lavfi", "-i", "color=c=green:size=48x32", "-frames:v", "1", "-c:v", "libwebp", "pic.webp"}),
        ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-i", "cover.png", "-map", "0", "-map", "1", "-c:a",
                "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic", "cover.mp3"}),
        ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "libmp3lame", "plain.mp3"}),
        ffmpeg(cat(video, cat(attach({"front.webp", "Cover.webp"}), {"-c:v", "mpeg4", "cover.mkv"}))),
        ffmpeg(cat(video, cat(attach({"art.webp", "poster.webp", "poster-back.webp"}), {"-c:v", "mpeg4", "poster.mkv"}))),
    };
  }

  static MediaStep ffmpeg(std::vector<std::string> args) { return MediaStep::FFmpeg(std::move(args)); }

  static std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Attaches the WebP picture under each of `names`.
  static std::vector<std::string> attach(const std::vector<std::string>& names) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string t = "-metadata:s:t:" + std::to_string(i);
      args.insert(args.end(), {"-attach", "pic.webp", t, "mimetype=image/webp", t, "filename=" + names[i]});
    }
    return args;
  }

  // A minimal PGS (Blu-ray bitmap subtitle) stream: two display sets that
  // show nothing. Enough for a muxer to copy it as a picture-based track.
  static std::string pgsStream() {
    std::string out;
    auto be = [&](std::uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto segment = [&](std::uint32_t pts, int type, const std::string& data) {
      out += "PG";
      be(pts, 4);
      be(0, 4);
      be(static_cast<std::uint64_t>(type), 1);
      be(data.size(), 2);
      out += data;
    };
    auto composition = [](int number, int state) {
      return std::string{0x01, 0x40, 0x00, char(0xf0), 0x10, 0x00, char(number), char(state), 0x00, 0x00, 0x00};
    };
    segment(0, 0x16, composition(0, 0x80));
    segment(0, 0x80, "");
    segment(90000, 0x16, composition(1, 0x00));
    segment(90000, 0x80, "");
    return out;
  }
};

// A stand-in for an outside program: a shell script that appends its
// arguments to a log (one run per line), counts how many copies run at once,
// and then runs the real program with the same arguments, unless its
// arguments contain `failOn`. Made in `dir`.
class ProgramSpy {
 public:
  ProgramSpy(const std::string& dir, const std::string& name, const std::string& real, std::string failOn = {},
             double delaySeconds = 0)
      : path_(dir + "/" + name),
        log_(dir + "/" + name + ".log"),
        peak_(dir + "/" + name + ".peak"),
        running_(dir + "/" + name + ".running") {
    std::filesystem::create_directories(running_);
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "printf '%s\\n' \"$*\" >> '" << log_ << "'\n"
      << "touch '" << running_ << "/'$$\n"
      << "ls '" << running_ << "' | wc -l >> '" << peak_ << "'\n";
    if (delaySeconds > 0) s << "sleep " << delaySeconds << "\n";
    if (!failOn.empty()) {
      s << "case \"$*\" in *'" << failOn << "'*) rm -f '" << running_
        << "/'$$; echo 'spy: refused' >&2; exit 1;; esac\n";
    }
    s << "'" << real << "' \"$@\"\nrc=$?\nrm -f '" << running_ << "/'$$\nexit $rc\n";
    std::ofstream(path_) << s.str();
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& path() const { return path_; }

  // The argument lines of every run so far.
  std::vector<std::string> Runs() const { return lines(log_); }

  // The most copies that ran at the same time. Each run counts the copies
  // that exist while it starts, which never exceeds those running then.
  int Peak() const {
    int peak = 0;
    for (const std::string& line : lines(peak_)) peak = std::max(peak, std::atoi(line.c_str()));
    return peak;
  }

 private:
  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string path_, log_, peak_, running_;
};

// The real program's path, for a spy to run.
inline std::string RealProgram(const std::string& name) {
  auto path = util::LookPath(name);
  if (!path.ok()) throw std::runtime_error(path.error().Text());
  return *path;
}

}  // namespace framestash::testing
