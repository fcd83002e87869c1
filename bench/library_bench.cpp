// Library listing benchmark.
//
// Builds a library of 1,000 items, each with one media file, a complete
// marker and an info.json of about 1 MB that is mostly comments, then
// measures:
//   ReadAllFiles  reading every file of every item once (the floor);
//   ColdListing   listing the folder with an empty scan cache;
//   WarmListing   listing it again with the cache filled;
//   ExpiredListing listing it once the cache's ten seconds have passed, so
//                 every item is scanned again, with its info.json unchanged.
// The goal is a cold listing within twice the floor, a warm listing under
// 10 ms and an expired listing under 30 ms (nothing decoded again). The library is written to a temporary directory
// (FRAMESTASH_BENCH_DIR or the system's) and removed at the end; writing it takes a few seconds.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "service/item_marker.h"
#include "service/library_service.h"
#include "util/fs.h"
#include "util/log.h"

namespace framestash {
namespace {

constexpr int kItems = 1000;
constexpr std::size_t kInfoSize = 1 << 20;

std::string commentText(std::mt19937& rng) {
  static const char* const kWords[] = {
      "great", "video",  "thanks",     "for",      "the",     "explanation",  "\\\"quoted\\\"", "très",
      "bien",  "日本語", "line",       "\\nbreak", "emoji 🎬", "<b>&amp;</b>", "really",         "helpful",
      "at",    "3:15",   "subscribed", "👍"};
  std::uniform_int_distribution<int> words(5, 40);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  for (int i = words(rng); i > 0; --i) {
    if (!text.empty()) text += ' ';
    text += kWords[pick(rng)];
  }
  return text;
}

std::string infoJSON(int index, std::mt19937& rng) {
  std::string json = "{\"id\":\"vid" + std::to_string(index) + "\",\"title\":\"Video number " + std::to_string(index) +
                     "\",\"webpage_url\":\"https://www.example.com/watch?v=vid" + std::to_string(index) +
                     "\",\"description\":\"A description with some length to it.\\nSecond line.\",\"duration\":" +
                     std::to_string(60 + index) +
                     ".5,\"formats\":[{\"format_id\":\"18\",\"ext\":\"mp4\",\"width\":640,"
                     "\"height\":360,\"tbr\":512.25}],\"comments\":[";
  std::uniform_int_distribution<long> likes(0, 100000);
  for (int c = 0; json.size() < kInfoSize; ++c) {
    if (c > 0) json += ',';
    json += "{\"id\":\"Ugz" + std::to_string(index * 100000 + c) + "\",\"parent\":\"root\",\"text\":\"" +
            commentText(rng) + "\",\"like_count\":" + std::to_string(likes(rng)) + ",\"author_id\":\"UC" +
            std::to_string(c) + "\",\"author\":\"@user" + std::to_string(c) +
            "\",\"author_thumbnail\":\"https://yt3.example.com/ytc/abc" + std::to_string(c) +
            "=s88-c-k\",\"author_is_uploader\":false,\"is_favorited\":false,\"timestamp\":" +
            std::to_string(1700000000 + c) + ",\"_time_text\":\"2 years ago\"}";
  }
  json += "],\"heatmap\":[{\"start_time\":0.0,\"end_time\":1.5,\"value\":1.0}]}";
  return json;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) {
    std::fprintf(stderr, "write %s failed\n", path.c_str());
    std::exit(1);
  }
}

// The generated library, shared by all benchmarks and removed at exit.
class BenchLibrary {
 public:
  static BenchLibrary& Get() {
    static BenchLibrary library;
    return library;
  }
  const std::string& root() const { return root_; }

 private:
  BenchLibrary() {
    const char* base = std::getenv("FRAMESTASH_BENCH_DIR");
    auto dir = util::TempDir::Create(base != nullptr ? base : std::filesystem::temp_directory_path().string(),
                                     "framestash-bench-");
    if (!dir.ok()) {
      std::fprintf(stderr, "%s\n", dir.error().Text().c_str());
      std::exit(1);
    }
    dir_.emplace(std::move(*dir));
    root_ = dir_->path();
    std::mt19937 rng(42);
    for (int i = 0; i < kItems; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "item-%04d", i);
      const std::string item = root_ + "/" + name;
      std::filesystem::create_directory(item);
      writeFile(item + "/video.mp4", std::string(4096, 'v'));
      writeFile(item + "/info.json", infoJSON(i, rng));
      models::ItemMetadata md{"Video number " + std::to_string(i),
                              "https://www.example.com/watch?v=vid" + std::to_string(i),
                              "A description",
                              "vid" + std::to_string(i),
                              "-f bv*+ba/b",
                              {{"video.mp4", 60 + i}}};
      writeFile(item + "/.framestash-item.toml", service::EncodeItemMarker(md));
    }
  }

  std::optional<util::TempDir> dir_;
  std::string root_;
};

// Reads every file of every item once, as fast as plain reads go.
void BM_ReadAllFiles(benchmark::State& state) {
  const std::string& root = BenchLibrary::Get().root();
  std::vector<char> buffer(kInfoSize * 2);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<DIR, int (*)(DIR*)> top(::opendir(root.c_str()), ::closedir);
    while (const dirent* entry = ::readdir(top.get())) {
      if (entry->d_name[0] == '.') continue;
      const std::string item = root + "/" + entry->d_name;
      for (const char* file : {".framestash-item.toml", "video.mp4", "info.json"}) {
        const int fd = ::open((item + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += n;
        ::close(fd);
      }
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(bytes);
}

void BM_ColdListing(benchmark::State& state) {
  const std::string& root = BenchLibrary::Get().root();
  std::size_t listed = 0;
  for (auto _ : state) {
    service::LibraryService svc(root, "ffmpeg", "ffprobe");
    auto listing = svc.GetAll("", "date", "");
    listed = listing.ok() ? listing->items.size() : 0;
  }
  if (listed != kItems) state.SkipWithError("listing did not return every item");
}

void BM_WarmListing(benchmark::State& state) {
  const std::string& root = BenchLibrary::Get().root();
  service::LibraryService svc(root, "ffmpeg", "ffprobe");
  (void)svc.GetAll("", "date", "");
  std::size_t listed = 0;
  for (auto _ : state) {
    auto listing = svc.GetAll("", "date", "");
    listed = listing.ok() ? listing->items.size() : 0;
  }
  if (listed != kItems) state.SkipWithError("listing did not return every item");
}

void BM_WarmListingFiltered(benchmark::State& state) {
  const std::string& root = BenchLibrary::Get().root();
  service::LibraryService svc(root, "ffmpeg", "ffprobe");
  (void)svc.GetAll("", "title", "");
  for (auto _ : state) benchmark::DoNotOptimize(svc.GetAll("", "title", "NUMBER 99"));
}

void BM_ExpiredListing(benchmark::State& state) {
  const std::string& root = BenchLibrary::Get().root();
  // Changed only while the timing is paused, when no scan runs.
  auto now = std::make_shared<service::LibraryService::Clock::time_point>(service::LibraryService::Clock::now());
  service::LibraryOptions options;
  options.now = [now] { return *now; };
  service::LibraryService svc(root, "ffmpeg", "ffprobe", options);
  (void)svc.GetAll("", "date", "");
  const std::uint64_t decodes = svc.infoJSONDecodes();
  std::size_t listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    *now += std::chrono::seconds(11);
    state.ResumeTiming();
    auto listing = svc.GetAll("", "date", "");
    listed = listing.ok() ? listing->items.size() : 0;
  }
  if (listed != kItems) state.SkipWithError("listing did not return every item");
  if (svc.infoJSONDecodes() != decodes) state.SkipWithError("an unchanged info.json was decoded again");
}

BENCHMARK(BM_ReadAllFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ColdListing)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WarmListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmListingFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpiredListing)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace framestash

int main(int argc, char** argv) {
  framestash::log::SetDefault(
      std::make_shared<framestash::log::Logger>(framestash::log::level::kWarn, framestash::log::Format::kText));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  framestash::BenchLibrary::Get();  // build it before the first timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
