// The download pipeline on real parts for tests: a migrated database, the
// repositories and services, a library and a temporary directory, with
// yt-dlp either the real one or a fake script the test writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "repository/download_repository.h"
#include "repository/preset_repository.h"
#include "repository/settings_repository.h"
#include "repository/subscription_repository.h"
#include "service/download_service.h"
#include "service/library_service.h"
#include "service/preset_service.h"
#include "service/progress_cache.h"
#include "service/settings_service.h"
#include "service/subscription_service.h"
#include "support/media_files.h"
#include "support/temp_database.h"
#include "util/process.h"

namespace framestash::testing {

// A file that cannot be opened gives an empty string, since the stream iterators then form an
// empty range.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is applied after writing, so a script written with 0755 can be run at once; failures
// are not reported.
inline void WriteAll(const std::string& path, const std::string& content, unsigned mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// A short generated clip, made once per build tree (see SharedMediaDir).
inline const std::string& SampleClip() {
  // A function-local static, made once per process; SharedMediaDir shares the files across
  // processes. If it throws, the next call tries again.
  static const std::string path =
      SharedMediaDir({MediaStep::FFmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-pix_fmt",
                                         "yuv420p", "clip.mp4"})}) +
      "/clip.mp4";
  return path;
}

class Pipeline {
 public:
  // cfg_ is built from tdb_, which works only because tdb_ is declared before cfg_.
  Pipeline() : cfg_(MakeConfig(tdb_)) {}

  // Makes yt-dlp a shell script with `body` (after "#!/bin/sh").
  void FakeYTDLP(const std::string& body) {
    // The script lives in the temporary database directory and goes with it.
    const std::string path = tdb_.dir() + "/fake-yt-dlp";
    WriteAll(path, "#!/bin/sh\n" + body, 0755);
    // Only cfg_ changes; the download service was given a pointer to cfg_, not a copy of it.
    cfg_.YTDLPPath = path;
  }

  // Creates through the service as the program would. On failure it records a non-fatal test
  // failure and returns an empty Download, so the test goes on.
  models::Download Queue(const std::string& url, const std::string& custom_flags = "",
                         std::optional<std::string> output_dir = std::nullopt) {
    service::DownloadRequest request;
    request.URL = url;
    request.CustomFlags = custom_flags;
    if (output_dir) request.OutputDir = *output_dir;
    auto d = downloads.Create(request);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().Text());
    return d.ok() ? *d : models::Download{};
  }

  // Reads back through the repository, bypassing the service, to check what was stored.
  models::Download Stored(std::int64_t id) {
    auto d = download_repo.GetByID(id);
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : models::Download{};
  }

  // Directories directly under `dir`, by name.
  static std::vector<std::string> Dirs(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload makes a missing directory give an empty list instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.is_directory()) out.push_back(e.path().filename().string());
    }
    // Sorted because directory_iterator's order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
  }

  config::Config& cfg() { return cfg_; }
  TempDatabase& tdb() { return tdb_; }
  std::string library() const { return cfg_.LibraryDir; }

 private:
  // Starts from the temporary database's config, whose data, temporary and library directories all
  // lie in its temporary directory. TempDatabase does not create the library and temporary
  // directories, so they are made here.
  static config::Config MakeConfig(TempDatabase& tdb) {
    config::Config c = tdb.cfg();
    c.YTDLPPath = "yt-dlp";
    c.FFmpegPath = "ffmpeg";
    c.FFprobePath = "ffprobe";
    std::filesystem::create_directories(c.LibraryDir);
    std::filesystem::create_directories(c.TempDir);
    return c;
  }

  TempDatabase tdb_;
  config::Config cfg_;

 public:
  // Every repository shares the one migrated database.
  repository::DownloadRepository download_repo{tdb_.db()};
  repository::PresetRepository preset_repo{tdb_.db()};
  repository::SettingsRepository settings_repo{tdb_.db()};
  repository::SubscriptionRepository subscription_repo{tdb_.db()};
  service::PresetService presets{preset_repo};
  service::SettingsService settings{settings_repo};
  service::SubscriptionService subscriptions{subscription_repo, cfg_};
  service::ProgressCache progress;
  service::LibraryService library_svc{cfg_.LibraryDir, cfg_.FFmpegPath, cfg_.FFprobePath};
  // The service gets pointers to members declared above, so they are built before it and destroyed
  // after it.
  service::DownloadService downloads{service::DownloadService::Deps{.downloads = &download_repo,
                                                                    .presets = &presets,
                                                                    .settings = &settings,
                                                                    .subscriptions = &subscriptions,
                                                                    .cfg = &cfg_,
                                                                    .progress = &progress,
                                                                    .library = &library_svc}};
};

}  // namespace framestash::testing
