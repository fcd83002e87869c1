// Thumbnail benchmark: a listing page of 50 items whose thumbnails do not
// exist yet asks for all 50 at once. ffmpeg and ffprobe are the real
// programs behind a small script that counts how many copies run at the same
// time. Reports the wall time of the burst, the most ffmpeg processes seen at
// once (the goal: at most three), whether every request got its thumbnail,
// and how many processes a second burst started (the goal: none).
// A one-shot measurement; the files live in a temporary directory
// (FRAMESTASH_BENCH_DIR or the system's) removed at the end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/library_service.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/process.h"

namespace framestash {
namespace {

constexpr int kItems = 50;

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A script at `dir/name` that logs each run, records how many copies exist
// as it starts, and runs `real`.
std::string spy(const std::string& dir, const std::string& name, const std::string& real) {
  const std::string path = dir + "/" + name;
  const std::string running = dir + "/" + name + ".running";
  std::filesystem::create_directories(running);
  std::ofstream(path) << "#!/bin/sh\necho run >> '" << path << ".log'\ntouch '" << running << "/$$'\nls '" << running
                      << "' | wc -l >> '" << path << ".peak'\n'" << real << "' \"$@\"\nrc=$?\nrm -f '" << running
                      << "/$$'\nexit $rc\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

int run() {
  log::SetDefault(std::make_shared<const log::Logger>(log::level::kError, log::Format::kText));
  const char* base = std::getenv("FRAMESTASH_BENCH_DIR");
  auto dir = util::TempDir::Create(base != nullptr ? base : std::filesystem::temp_directory_path().string(),
                                   "framestash-thumb-bench-");
  auto ffmpeg = util::LookPath("ffmpeg");
  auto ffprobe = util::LookPath("ffprobe");
  if (!dir.ok() || !ffmpeg.ok() || !ffprobe.ok()) {
    std::fprintf(stderr, "setup failed: need a temporary directory, ffmpeg and ffprobe\n");
    return 1;
  }
  const std::string root = dir->path() + "/library";
  const std::string tools = dir->path() + "/tools";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(tools);
  const std::string sample = tools + "/sample.mp4";
  util::CommandOutput made =
      util::KillableCommand(util::Context::Background(), *ffmpeg,
                            {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=10",
                             "-c:v", "mpeg4", sample})
          .CombinedOutput();
  if (!made.status.ok()) {
    std::fprintf(stderr, "making the sample video: %s\n%s", made.status.error().Text().c_str(), made.out.c_str());
    return 1;
  }
  for (int i = 0; i < kItems; ++i) {
    const std::string item = root + "/item-" + std::to_string(i);
    std::filesystem::create_directories(item);
    std::ofstream(item + "/.framestash-item.toml") << "name = \"Item " << i << "\"\n";
    std::filesystem::copy_file(sample, item + "/video.mp4");
  }
  const std::string ffmpeg_spy = spy(tools, "ffmpeg", *ffmpeg);
  const std::string ffprobe_spy = spy(tools, "ffprobe", *ffprobe);
  service::LibraryService svc(root, ffmpeg_spy, ffprobe_spy);
  const util::Context ctx = util::Context::Background();

  auto burst = [&](int* found) {
    std::vector<std::optional<std::string>> got(kItems);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kItems; ++i) {
      threads.emplace_back([&, i] { got[i] = svc.ThumbnailForFile(ctx, "item-" + std::to_string(i), "video.mp4"); });
    }
    for (auto& t : threads) t.join();
    *found = 0;
    for (const auto& g : got) *found += g.has_value();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  int found = 0;
  const double first = burst(&found);
  const std::size_t ffmpeg_runs = lines(ffmpeg_spy + ".log").size();
  const std::size_t ffprobe_runs = lines(ffprobe_spy + ".log").size();
  int peak = 0;
  for (const auto& line : lines(ffmpeg_spy + ".peak")) peak = std::max(peak, std::atoi(line.c_str()));
  std::printf("first burst: %d requests, %d thumbnails, %.2f s wall\n", kItems, found, first);
  std::printf("  ffmpeg runs %zu, ffprobe runs %zu, most ffmpeg processes at once %d (goal: at most 3)\n", ffmpeg_runs,
              ffprobe_runs, peak);

  int found_again = 0;
  const double second = burst(&found_again);
  const std::size_t more =
      lines(ffmpeg_spy + ".log").size() + lines(ffprobe_spy + ".log").size() - ffmpeg_runs - ffprobe_runs;
  std::printf("second burst: %d thumbnails, %.4f s wall, processes started %zu (goal: 0)\n", found_again, second, more);
  return found == kItems && found_again == kItems && peak <= 3 && more == 0 ? 0 : 1;
}

}  // namespace
}  // namespace framestash

int main() { return framestash::run(); }
