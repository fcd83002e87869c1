/*
 * Exercises the library service's thumbnail path end to end, with spy wrappers around the real
 * ffmpeg and ffprobe that record each run's arguments and can fail or slow ffmpeg runs. A request
 * first looks for a stored non-empty thumbnail beside the media file. If there is none, it
 * extracts one from an embedded image attachment or a video frame, trying WebP and then JPEG, and
 * must leave no working files behind. The tests also check several rules: failures are logged once
 * and remembered, simultaneous requests for one thumbnail run one extraction, at most three
 * extractions run at once, and paths leading out of the library are refused. The per-name lock
 * table and the cancellable semaphore are then tested on their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "service/library_service.h"
#include "support/log_capture.h"
#include "support/media_files.h"
#include "support/temp_library.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;
using testing::MediaFiles;
using testing::ProgramSpy;
using testing::RealProgram;

// Returns at most n leading bytes, cut to what the read delivered (gcount). A short file gives
// fewer bytes and a file that cannot be opened gives an empty string, so callers check the size
// before comparing.
std::string magic(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  return head.substr(0, static_cast<std::size_t>(in.gcount()));
}

// A WebP file starts as a RIFF container: "RIFF" at bytes 0 to 3, a chunk size, then "WEBP" at
// bytes 8 to 11. The size check runs first, so compare never starts beyond a short head.
bool isWebP(const std::string& path) {
  const std::string head = magic(path, 12);
  return head.size() == 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WEBP") == 0;
}

// Adds one per run containing needle, so a run holding it twice still counts once.
std::size_t count(const std::vector<std::string>& runs, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& run : runs) n += run.find(needle) != std::string::npos;
  return n;
}

// Each test gets a fresh temporary library and log capture. The spies and the service are
// optionals because useSpies builds them, and any test using ffmpeg_, ffprobe_ or svc_ calls it
// first.
class ThumbnailTest : public ::testing::Test {
 protected:
  // A service whose ffmpeg and ffprobe are spies around the real programs.
  void useSpies(const std::string& ffmpegFailOn = {}, double delay = 0) {
    // The failure pattern and delay go to the ffmpeg spy only, and ffprobe is always wrapped
    // plainly. Both spies are made under lib_.outside(), not under the library root.
    ffmpeg_.emplace(lib_.outside(), "ffmpeg", RealProgram("ffmpeg"), ffmpegFailOn, delay);
    ffprobe_.emplace(lib_.outside(), "ffprobe", RealProgram("ffprobe"));
    // The service is given the spies' paths, so each ffmpeg and ffprobe run it starts is recorded
    // for Runs() and Peak().
    svc_.emplace(lib_.root(), ffmpeg_->path(), ffprobe_->path());
  }

  // An item holding a copy of `media` under `name`, with `marker` text.
  void item(const std::string& rel, const std::string& media, const std::string& name,
            const std::string& marker = "name = \"x\"\n") {
    lib_.Item(rel, marker);
    fs::copy_file(media, lib_.Path(rel + "/" + name), fs::copy_options::overwrite_existing);
  }

  // Leftover working or dump files in `rel`.
  std::vector<std::string> leftovers(const std::string& rel) const {
    std::vector<std::string> out;
    // Any name containing ".tmp" counts. Only the item's own directory is listed, not its
    // subdirectories.
    for (const auto& e : fs::directory_iterator(lib_.Path(rel))) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  const util::Context ctx_ = util::Context::Background();
  testing::LogCapture logs_;
  testing::TempLibrary lib_;
  std::optional<ProgramSpy> ffmpeg_, ffprobe_;
  std::optional<LibraryService> svc_;
};

// The strongest keyword found anywhere in the name wins, regardless of case: cover 100, thumb 80,
// poster 60, art 40, otherwise 20. So "cover-art-thumb.png" scores 100 and "thumb-art.png" scores
// 80, whatever the keywords' order.
TEST(ImageAttachmentScoreTest, ByName) {
  const std::pair<const char*, int> cases[] = {
      {"front.jpg", 20},
      {"Cover.WEBP", 100},
      {"back-cover.png", 100},
      {"thumbnail.png", 80},
      {"thumb.jpg", 80},
      {"poster.png", 60},
      {"artwork.png", 40},
      {"cover-art-thumb.png", 100},
      {"thumb-art.png", 80},
      {"poster_art.png", 60},
      {"", 20},
  };
  for (const auto& [name, score] : cases) EXPECT_EQ(imageAttachmentScore(name), score) << name;
}

TEST_F(ThumbnailTest, BestImageAttachmentIsChosenAndUsed) {
  useSpies();
  item("c", MediaFiles::Get().coverMkv, "v.mkv");
  item("p", MediaFiles::Get().posterMkv, "v.mkv");
  // "Cover.webp" (100) beats "front.webp" (20); "poster.webp" (60) beats
  // "art.webp" (40) and the equal "poster-back.webp" that follows it.
  EXPECT_EQ(svc_->findImageAttachment(ctx_, lib_.Path("c/v.mkv")), 1);
  EXPECT_EQ(svc_->findImageAttachment(ctx_, lib_.Path("p/v.mkv")), 1);
  // -1 means no image attachment: a plain mp4 and a file that does not exist both give it, rather
  // than an error.
  EXPECT_EQ(svc_->findImageAttachment(ctx_, MediaFiles::Get().mp4), -1);
  EXPECT_EQ(svc_->findImageAttachment(ctx_, lib_.Path("c/missing.mkv")), -1);

  // The thumbnail is named after the media file's stem in the same directory: v.mkv gives
  // v.thumbnail.webp.
  const auto thumb = svc_->ThumbnailForFile(ctx_, "c", "v.mkv");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(*thumb, lib_.Path("c/v.thumbnail.webp"));
  EXPECT_TRUE(isWebP(*thumb));
  const auto runs = ffmpeg_->Runs();
  ASSERT_EQ(runs.size(), 2u);  // the dump, then the first attempt succeeded
  // The dump run selects the attachment by the index findImageAttachment returned, so t:1 matches
  // the result above.
  EXPECT_TRUE(runs[0].starts_with("-dump_attachment:t:1 ")) << runs[0];
  EXPECT_TRUE(leftovers("c").empty());
  // The dumped attachment is gone too.
  const std::string dumped = runs[0].substr(runs[0].find(' ') + 1, runs[0].find(" -i ") - runs[0].find(' ') - 1);
  // dumped is the word between the first space and " -i " of the dump run, the attachment's
  // working copy, which must be gone once the thumbnail exists.
  EXPECT_FALSE(fs::exists(dumped)) << dumped;
}

TEST_F(ThumbnailTest, VideoFrameFromTheMiddleOrTheFirstSecond) {
  useSpies();
  // The marker's [file_durations] table gives h.mp4 3600 seconds; the middle, 1800 seconds, is
  // written as -ss 30:00.
  item("hour", MediaFiles::Get().hourMp4, "h.mp4", "name = \"h\"\n[file_durations]\n\"h.mp4\" = 3600\n");
  item("unknown", MediaFiles::Get().mp4, "u.mp4");

  const auto hour = svc_->ThumbnailForFile(ctx_, "hour", "h.mp4");
  ASSERT_TRUE(hour);
  EXPECT_TRUE(isWebP(*hour));
  EXPECT_EQ(count(ffmpeg_->Runs(), "-ss 30:00 -i " + lib_.Path("hour/h.mp4") + " -vframes 1 -c:v libwebp"), 1u);

  const auto unknown = svc_->ThumbnailForFile(ctx_, "unknown", "u.mp4");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, lib_.Path("unknown/u.thumbnail.webp"));
  // u.mp4 has no recorded duration, so the frame comes from the one-second mark, written in the
  // longer 00:00:01 form.
  EXPECT_EQ(count(ffmpeg_->Runs(), "-ss 00:00:01 -i " + lib_.Path("unknown/u.mp4")), 1u);
  EXPECT_TRUE(leftovers("hour").empty());
  EXPECT_TRUE(leftovers("unknown").empty());
}

TEST_F(ThumbnailTest, WithoutWebPTheJPEGAttemptsTakeOver) {
  // Every ffmpeg run whose arguments contain "libwebp" fails. Both the frame route and the
  // embedded-cover route must then finish with their JPEG attempts and the .jpg name.
  useSpies("libwebp");
  item("v", MediaFiles::Get().mp4, "v.mp4");
  item("a", MediaFiles::Get().coverMp3, "a.mp3");
  const auto video = svc_->ThumbnailForFile(ctx_, "v", "v.mp4");
  ASSERT_TRUE(video);
  EXPECT_EQ(*video, lib_.Path("v/v.thumbnail.jpg"));
  EXPECT_EQ(magic(*video, 2), "\xff\xd8");
  // The cover picture of an audio file.
  const auto cover = svc_->ThumbnailForFile(ctx_, "a", "a.mp3");
  ASSERT_TRUE(cover);
  EXPECT_EQ(*cover, lib_.Path("a/a.thumbnail.jpg"));
  EXPECT_TRUE(leftovers("v").empty());
}

TEST_F(ThumbnailTest, AudioWithoutCoverFailsOnceAndIsNotRetried) {
  useSpies();
  item("a", MediaFiles::Get().plainMp3, "song.mp3");
  // The plain mp3 has no cover picture; the failure is logged once, with the media path and the
  // error text.
  EXPECT_FALSE(svc_->ThumbnailForFile(ctx_, "a", "song.mp3"));
  const auto warnings = logs_.WithMessage("thumbnail extraction failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["path"], lib_.Path("a/song.mp3"));
  EXPECT_EQ(warnings[0]["err"], "audio file has no thumbnail");
  // Total runs of both spies so far. The second request must not add to it or log again, which
  // shows the failure is remembered.
  const std::size_t runs = ffmpeg_->Runs().size() + ffprobe_->Runs().size();

  EXPECT_FALSE(svc_->ThumbnailForFile(ctx_, "a", "song.mp3"));
  EXPECT_EQ(ffmpeg_->Runs().size() + ffprobe_->Runs().size(), runs);
  EXPECT_EQ(logs_.WithMessage("thumbnail extraction failed").size(), 1u);
  EXPECT_TRUE(leftovers("a").empty());
}

TEST_F(ThumbnailTest, BrokenVideoReportsEveryAttempt) {
  useSpies();
  lib_.Item("b", "name = \"b\"\n");
  lib_.Write("b/v.mp4", "not a video");
  // Text that is not media makes each attempt fail. The one warning lists every attempt under its
  // label, each on its own line, starting with embedded-webp.
  EXPECT_FALSE(svc_->ThumbnailForFile(ctx_, "b", "v.mp4"));
  const auto warnings = logs_.WithMessage("thumbnail extraction failed");
  ASSERT_EQ(warnings.size(), 1u);
  const std::string err = warnings[0]["err"];
  EXPECT_TRUE(err.starts_with("all thumbnail extraction attempts failed:\nembedded-webp: ffmpeg failed: exit status"))
      << err;
  for (const char* label : {"\nembedded-jpg: ", "\nframe-webp: ", "\nframe-jpg: "}) {
    EXPECT_NE(err.find(label), std::string::npos) << label;
  }
  EXPECT_TRUE(leftovers("b").empty());
}

TEST_F(ThumbnailTest, StoredThumbnailsAreServedWithoutAProcess) {
  useSpies();
  item("v", MediaFiles::Get().mp4, "v.mp4");
  lib_.Write("v/v.thumbnail.png", "png by hand");
  // A stored thumbnail is returned as it is, even when its content is not an image, and no process
  // runs.
  EXPECT_EQ(svc_->ThumbnailForFile(ctx_, "v", "v.mp4"), lib_.Path("v/v.thumbnail.png"));
  // ".webp" comes first in the search; an empty file does not count.
  lib_.Write("v/v.thumbnail.webp", "");
  EXPECT_EQ(svc_->ThumbnailForFile(ctx_, "v", "v.mp4"), lib_.Path("v/v.thumbnail.png"));
  lib_.Write("v/v.thumbnail.jpg", "jpg");
  // A non-empty .jpg now wins over the .png, so .jpg is searched before .png.
  EXPECT_EQ(svc_->ThumbnailForFile(ctx_, "v", "v.mp4"), lib_.Path("v/v.thumbnail.jpg"));
  EXPECT_TRUE(ffmpeg_->Runs().empty());
  EXPECT_TRUE(ffprobe_->Runs().empty());

  // A thumbnail that is a link leading out of the library is never served.
  item("l", MediaFiles::Get().mp4, "l.mp4");
  lib_.Write("../outside/secret.webp", "secret");
  fs::create_symlink(lib_.outside() + "/secret.webp", lib_.Path("l/l.thumbnail.webp"));
  EXPECT_FALSE(svc_->findExistingThumbnail(lib_.Path("l/l.mp4")));
}

TEST_F(ThumbnailTest, LookupsThatFindNothing) {
  useSpies();
  item("v", MediaFiles::Get().mp4, "v.mp4");
  // The outside directory gets a real item marker and a real mp4, so these lookups can fail only
  // because of where they are.
  lib_.Write("../outside/o/.framestash-item.toml", "");
  fs::copy_file(MediaFiles::Get().mp4, lib_.outside() + "/o/o.mp4");
  // The cases are an empty name, a file not in the item, an unknown item, a relative path out of
  // the library, and the same path with its dots percent-encoded.
  const std::pair<const char*, const char*> cases[] = {
      {"v", ""}, {"v", "other.mp4"}, {"missing", "v.mp4"}, {"../outside/o", "o.mp4"}, {"%2e%2e/outside/o", "o.mp4"},
  };
  for (const auto& [rel, file] : cases) EXPECT_FALSE(svc_->ThumbnailForFile(ctx_, rel, file)) << rel << " " << file;
  // A media file that is a link leading out is not given to ffmpeg.
  lib_.Item("l", "name = \"l\"\n");
  fs::create_symlink(lib_.outside() + "/o/o.mp4", lib_.Path("l/o.mp4"));
  EXPECT_FALSE(svc_->ThumbnailForFile(ctx_, "l", "o.mp4"));
  EXPECT_TRUE(ffmpeg_->Runs().empty());
  EXPECT_TRUE(ffprobe_->Runs().empty());
}

TEST_F(ThumbnailTest, SimultaneousRequestsForOneFileMakeItOnce) {
  // The delay on each ffmpeg run keeps the first extraction busy while the other requests arrive,
  // so they must wait for it instead of starting their own.
  useSpies({}, 0.2);
  item("v", MediaFiles::Get().mp4, "v.mp4");
  std::vector<std::optional<std::string>> got(10);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of got, and got is never resized, so the captured
  // references stay valid until the joins.
  for (auto& slot : got) threads.emplace_back([&] { slot = svc_->ThumbnailForFile(ctx_, "v", "v.mp4"); });
  for (auto& t : threads) t.join();
  for (const auto& path : got) EXPECT_EQ(path, lib_.Path("v/v.thumbnail.webp"));
  EXPECT_EQ(ffprobe_->Runs().size(), 1u);  // one extraction probes once
  // One probe and one seeking ffmpeg run mean all ten threads shared a single extraction.
  EXPECT_EQ(count(ffmpeg_->Runs(), "-ss "), 1u);
}

TEST_F(ThumbnailTest, FilesSharingAThumbnailNeverShareAWorkingFile) {
  // a.mp4 and a.mkv share the thumbnail "a.thumbnail.webp" and its working
  // file; requests for both at once make it once.
  useSpies({}, 0.2);
  lib_.Item("v", "name = \"v\"\n");
  fs::copy_file(MediaFiles::Get().mp4, lib_.Path("v/a.mp4"));
  fs::copy_file(MediaFiles::Get().subsMkv, lib_.Path("v/a.mkv"));
  std::vector<std::optional<std::string>> got(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = svc_->ThumbnailForFile(ctx_, "v", i % 2 ? "a.mkv" : "a.mp4"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& path : got) EXPECT_EQ(path, lib_.Path("v/a.thumbnail.webp"));
  // One probe across both media files shows the requests were held by the shared thumbnail name,
  // not by the media file name.
  EXPECT_EQ(ffprobe_->Runs().size(), 1u);
  EXPECT_TRUE(isWebP(lib_.Path("v/a.thumbnail.webp")));
  EXPECT_TRUE(leftovers("v").empty());
}

TEST_F(ThumbnailTest, AtMostThreeExtractionsAtOnce) {
  useSpies({}, 0.3);
  for (int i = 0; i < 10; ++i) item("i" + std::to_string(i), MediaFiles::Get().mp4, "v.mp4");
  std::vector<std::optional<std::string>> got(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] { got[i] = svc_->ThumbnailForFile(ctx_, "i" + std::to_string(i), "v.mp4"); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], lib_.Path("i" + std::to_string(i) + "/v.thumbnail.webp"));
  // Ten separate items never wait on each other's thumbnail, so only the extraction limit keeps
  // this peak at three or below.
  EXPECT_LE(ffmpeg_->Peak(), 3);
  EXPECT_GE(ffmpeg_->Peak(), 1);
}

TEST(KeyedLocksTest, TableHoldsOnlyNamesInUse) {
  // Lock returns a handle that keeps the name's entry in the table while held, and Size counts
  // those entries.
  internal::KeyedLocks locks;
  {
    auto a = locks.Lock("a");
    auto b = locks.Lock("b");  // another name does not wait
    EXPECT_EQ(locks.Size(), 2u);
    std::atomic<bool> entered = false;
    std::thread waiter([&] {
      auto again = locks.Lock("a");
      entered = true;
    });
    // The waiter holds a reference while it waits; releasing "a" lets it in.
    a.Release();
    waiter.join();
    EXPECT_TRUE(entered);
  }
  // Released and destroyed handles, the waiter's included, leave no entry behind.
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(SemaphoreTest, WaitEndsWithItsContext) {
  internal::Semaphore sem(1);
  auto first = sem.Acquire(util::Context::Background());
  ASSERT_TRUE(first.ok());
  const util::Context ctx = util::Context::WithCancel(util::Context::Background());
  // The cancel may land before or during the second Acquire. Either way the wait must end with a
  // kCancelled error rather than a permit.
  std::thread canceller([&] { ctx.Cancel(); });
  auto second = sem.Acquire(ctx);
  canceller.join();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(util::ErrorKind::kCancelled));
}

}  // namespace
}  // namespace framestash::service
