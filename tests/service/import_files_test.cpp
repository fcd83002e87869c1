/*
 * Tests the import helpers. sanitizeDirName and truncateDirName turn remote titles into directory
 * names, and uniqueDir reserves a fresh numbered directory. renameNoReplace and moveFile move
 * results into place, isPartialDownloadName spots unfinished downloads, and MimeSniffer and
 * probeDuration are checked on real media. ImportFilesTest gives each test its own temporary
 * directory. MediaFilesTest builds its media files with ffmpeg once per suite and shares them
 * across its tests.
 */
#include "service/internal/import_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/media_files.h"
#include "util/fs.h"
#include "util/process.h"

namespace framestash::service::internal {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ImportNamesTest, SanitizeDirName) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Video", "My Video"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a-b-c-d-e-f-g-h-i-j"},
      {"  \t spaced \u3000", "spaced"},  // ideographic space is white space
      {"...", "untitled"},
      {" \n ", "untitled"},
      {"", "untitled"},
      {"  / ", "-"},
      {".hidden.", ".hidden."},
      {"tab\tinside", "tab-inside"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeDirName(in), want) << in;
}

TEST(ImportNamesTest, TruncateNeverSplitsACharacter) {
  const std::string three = repeat("\xe6\x97\xa5", 100);  // 300 bytes of 3-byte characters
  // Names are cut to 240 bytes: 80 three-byte characters or 120 two-byte characters.
  EXPECT_EQ(sanitizeDirName(three), repeat("\xe6\x97\xa5", 80));
  const std::string two = repeat("\xc3\xa9", 150);  // 300 bytes of 2-byte characters
  EXPECT_EQ(sanitizeDirName(two), repeat("\xc3\xa9", 120));
  const std::string four = "a" + repeat("\xf0\x9f\x8e\xac", 70);  // cut falls inside a character
  const std::string cut = truncateDirName(four);
  // The input is 1 + 280 bytes. Byte 240 falls inside a four-byte character, so the cut backs off
  // to 1 + 59 * 4 = 237 bytes.
  EXPECT_EQ(cut, "a" + repeat("\xf0\x9f\x8e\xac", 59));
  EXPECT_EQ(truncateDirName(repeat("x", 240)), repeat("x", 240));
  // Cutting 300 dots leaves 240 dots, which then become "untitled" like any all-dots name.
  EXPECT_EQ(truncateDirName(repeat(".", 300)), "untitled");
  // The cut at 240 bytes leaves 239 a's and one space, and the trailing space is then trimmed.
  EXPECT_EQ(truncateDirName(repeat("a", 239) + "  " + repeat("b", 10)), repeat("a", 239));
}

class ImportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = util::TempDir::Create(::testing::TempDir(), "framestash-import-");
    ASSERT_TRUE(dir.ok());
    // The optional is filled only here. Path() dereferences it and so relies on SetUp having
    // succeeded.
    dir_.emplace(std::move(dir).value());
  }
  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  std::optional<util::TempDir> dir_;
};

TEST_F(ImportFilesTest, UniqueDirCountsUpAndNeverSharesADirectory) {
  // Each call creates the directory it returns. Repeating a title therefore counts up, Title,
  // Title-1, Title-2, instead of handing out the same path twice.
  EXPECT_EQ(*uniqueDir(util::Context::Background(), dir_->path(), "Title"), Path("Title"));
  EXPECT_EQ(*uniqueDir(util::Context::Background(), dir_->path(), "Title"), Path("Title-1"));
  EXPECT_EQ(*uniqueDir(util::Context::Background(), dir_->path(), "Title"), Path("Title-2"));
  std::ofstream(Path("Clash")) << "a file";
  // A plain file with the name also counts as taken.
  EXPECT_EQ(*uniqueDir(util::Context::Background(), dir_->path(), "Clash"), Path("Clash-1"));

  // Many imports of one title at once each get their own directory.
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back(
        [&, i] { got[i] = uniqueDir(util::Context::Background(), dir_->path(), "Same").value_or(""); });
  }
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  // After sorting, any duplicate path would be adjacent, so adjacent_find returning end means all
  // 16 are distinct.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_EQ(std::count(got.begin(), got.end(), ""), 0);

  auto bad = uniqueDir(util::Context::Background(), Path("missing/deeper"), "x");
  ASSERT_FALSE(bad.ok());
  // A missing parent is an error other than "exists", so it is reported at once with the mkdir
  // path and errno text instead of trying Title-1.
  EXPECT_EQ(bad.error().Text(),
            "choose item directory: mkdir " + Path("missing/deeper/x") + ": No such file or directory");
}

// Titles come from the remote site. A NUL byte would cut every path made
// from the name short in the system calls, and other control characters
// have no place in a directory name: all are replaced like the refused
// punctuation.
TEST(ImportNamesTest, ControlCharactersAreReplaced) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"Foo\0x"s, "Foo-x"},
      {"\0"s, "-"},
      {"..\0"s, "..-"},
      {"a\x01"
       "b\x1f"
       "c\x7f"
       "d",
       "a-b-c-d"},
      {"bell\aand\x1b[31mred", "bell-and-[31mred"},
      {"c1 \xC2\x85 \xC2\x9F end", "c1 - - end"},
      {" \0 "s, "-"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeDirName(in), want) << in;
}

// A name that can never be created must not keep the loop going for ever:
// it is bounded, heeds cancellation, and stops at any error but "exists".
TEST_F(ImportFilesTest, UniqueDirEnds) {
  const auto ctx = util::Context::Background();
  struct Outcome {
    std::atomic<bool> done{false};
    util::Result<std::string> got = util::Error("not run");
  };
  auto outcome = std::make_shared<Outcome>();
  // The call runs on a detached thread so that a hang shows up as a failure at the deadline below
  // instead of blocking the suite. Because Outcome is held through a shared_ptr, the thread can
  // safely write to it even if the test has already returned.
  std::thread([outcome, ctx, base = dir_->path()] {
    // The raw name holding a NUL is passed straight to uniqueDir, not through sanitizeDirName.
    outcome->got = uniqueDir(ctx, base, std::string("\0x", 2));
    outcome->done = true;
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(outcome->done) << "uniqueDir never returned for a name holding a NUL byte";
  ASSERT_FALSE(outcome->got.ok());
  EXPECT_TRUE(outcome->got.error().Text().starts_with("choose item directory: ")) << outcome->got.error().Text();
  // The failed attempt leaves nothing behind in the base directory.
  EXPECT_TRUE(fs::is_empty(dir_->path()));

  // Every candidate taken.
  fs::create_directory(Path("T"));
  // Together with T, this takes all kMaxItemDirCandidates names.
  for (int n = 1; n < kMaxItemDirCandidates; ++n) fs::create_directory(Path("T-" + std::to_string(n)));
  auto full = uniqueDir(ctx, dir_->path(), "T");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text(), "choose item directory: " + Path("T") + " and the next " +
                                     std::to_string(kMaxItemDirCandidates - 1) + " numbered names are taken");
  // The search is bounded: it gives up rather than trying one more number.
  EXPECT_FALSE(fs::exists(Path("T-" + std::to_string(kMaxItemDirCandidates))));

  const auto cancelled = util::Context::WithCancel(ctx);
  cancelled.Cancel();
  // T is still taken here, but the cancelled context is reported instead of the "taken" error. The
  // error also carries the kCancelled kind.
  auto stopped = uniqueDir(cancelled, dir_->path(), "T");
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "choose item directory: context canceled");
  EXPECT_TRUE(stopped.error().Is(util::ErrorKind::kCancelled));
}

// The new copy of an overwritten item takes the old name only while it is
// free: a concurrent import may have just created an empty directory there,
// and renaming over it would mix that import's files into this item.
TEST_F(ImportFilesTest, RenameNoReplaceKeepsWhatIsThere) {
  fs::create_directories(Path("new"));
  std::ofstream(Path("new/clip.mp4")) << "x";
  fs::create_directory(Path("taken"));
  // Even an empty target directory is refused with EEXIST, where a plain rename could replace it.
  // The source and its file stay in place.
  const util::Status refused = renameNoReplace(Path("new"), Path("taken"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Errno(), EEXIST);
  EXPECT_TRUE(fs::exists(Path("new/clip.mp4")));
  EXPECT_TRUE(fs::is_empty(Path("taken")));

  ASSERT_TRUE(renameNoReplace(Path("new"), Path("free")).ok());
  EXPECT_TRUE(fs::exists(Path("free/clip.mp4")));
  EXPECT_FALSE(fs::exists(Path("new")));
}

TEST_F(ImportFilesTest, MoveFileRenamesOrCopiesAcrossFileSystems) {
  std::ofstream(Path("a.mp4")) << "media";
  // The mode is set explicitly so the cross-file-system copy below can be checked for it.
  ASSERT_EQ(::chmod(Path("a.mp4").c_str(), 0640), 0);
  ASSERT_TRUE(moveFile(Path("a.mp4"), Path("b.mp4")).ok());
  EXPECT_FALSE(fs::exists(Path("a.mp4")));

  // /dev/shm is a different file system on Linux: the copy path runs.
  auto other = util::TempDir::Create("/dev/shm", "framestash-move-");
  ASSERT_TRUE(other.ok());
  const std::string across = other->path() + "/c.mp4";
  ASSERT_TRUE(moveFile(Path("b.mp4"), across).ok());
  EXPECT_FALSE(fs::exists(Path("b.mp4")));
  std::ifstream in(across);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "media");
  struct stat st {};
  ASSERT_EQ(::stat(across.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and the old mask restored on the next
  // line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The copy carries the source's 0640 mode, less any bits the process umask removes.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);

  const util::Status missing = moveFile(Path("nope"), Path("x"));
  ASSERT_FALSE(missing.ok());
  // A missing source reports the kNotFound kind.
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound));
}

TEST(PartialDownloadTest, NamesOfUnfinishedDownloads) {
  // The suffixes .part, .ytdl and .temp, and .part followed by a fragment tag, mark a download as
  // unfinished.
  for (const char* name : {"v.mp4.part", "v.f137.mp4.part", "v.mp4.ytdl", "v.webm.temp", "v.mp4.part-Frag12"}) {
    EXPECT_TRUE(isPartialDownloadName(name)) << name;
  }
  // The suffix must follow a name and a dot: a bare "part", a bare ".part", or "partial" inside
  // the name does not count.
  for (const char* name : {"v.mp4", "part", "v.partial.mkv", ".part"})
    EXPECT_FALSE(isPartialDownloadName(name)) << name;
}

// Real media made by ffmpeg, sniffed and probed.
class MediaFilesTest : public ImportFilesTest {
 protected:
  static void SetUpTestSuite() {
    // Each entry is an output name plus ffmpeg input arguments: a lavfi test pattern for video and
    // a sine tone for audio. Some entries force a codec.
    const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
        {"clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2.6", "-pix_fmt", "yuv420p"}},
        {"clip.webm", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libvpx"}},
        {"clip.mkv", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"}},
        {"clip.avi", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"}},
        {"clip.mov", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"}},
        {"tone.mp3", {"-f", "lavfi", "-i", "sine=duration=1"}},
        {"tone.wav", {"-f", "lavfi", "-i", "sine=duration=1"}},
        {"tone.flac", {"-f", "lavfi", "-i", "sine=duration=1"}},
        {"tone.opus", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libopus"}},
        {"tone.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"}},
        {"tone.aac", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"}},
    };
    std::vector<testing::MediaStep> steps;
    for (const auto& [name, input] : files) {
      std::vector<std::string> args = input;
      // The output file name goes last, after the input and codec options.
      args.push_back(name);
      steps.push_back(testing::MediaStep::FFmpeg(std::move(args)));
    }
    // Runs once for the whole suite. Every MediaFilesTest test reads the same files through
    // Media().
    media_ = testing::SharedMediaDir(steps);
  }
  static std::string Media(const std::string& name) { return media_ + "/" + name; }
  static inline std::string media_;
};


TEST_F(MediaFilesTest, EveryCommonContainerSniffsAsMedia) {
  auto sniffer = MimeSniffer::New();
  ASSERT_TRUE(sniffer.ok()) << sniffer.error().Text();
  for (const char* name : {"clip.mp4", "clip.webm", "clip.mkv", "clip.avi", "clip.mov", "tone.mp3", "tone.wav",
                           "tone.flac", "tone.opus", "tone.m4a", "tone.aac"}) {
    auto type = (*sniffer)->Sniff(Media(name));
    ASSERT_TRUE(type.ok()) << name;
    // Each of the eleven containers must count as media, and the sniffed type is printed when one
    // does not.
    EXPECT_TRUE((*sniffer)->IsMedia(Media(name))) << name << " sniffed as " << *type;
  }
  std::ofstream(Path("thumb.txt")) << "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n";
  EXPECT_FALSE((*sniffer)->IsMedia(Path("thumb.txt")));
  // A partial download keeps its media bytes but is never taken as media.
  fs::copy_file(Media("clip.mp4"), Path("clip.mp4.part"));
  // A ".part" copy has the same bytes as a real mp4, yet IsMedia rejects it by its name.
  EXPECT_FALSE((*sniffer)->IsMedia(Path("clip.mp4.part")));
  EXPECT_FALSE((*sniffer)->Sniff(Path("absent")).ok());
}

TEST_F(MediaFilesTest, ProbeDurationRoundsHalvesUp) {
  const auto ctx = util::Context::Background();
  // Durations are rounded half up: the 2.6 s clip gives 3.
  EXPECT_EQ(probeDuration(ctx, "ffprobe", Media("clip.mp4")), 3);  // 2.6 s
  EXPECT_EQ(probeDuration(ctx, "ffprobe", Media("tone.flac")), 1);
  std::ofstream(Path("junk.mp4")) << "not media";
  EXPECT_EQ(probeDuration(ctx, "ffprobe", Path("junk.mp4")), std::nullopt);
  // A ffprobe program that cannot be run gives nullopt, not an error.
  EXPECT_EQ(probeDuration(ctx, "framestash-no-ffprobe", Media("clip.mp4")), std::nullopt);
  // A fake ffprobe that prints what it likes.
  for (const auto& [printed, want] :
       std::initializer_list<std::pair<const char*, std::optional<std::int64_t>>>{{"12.5", 13},
                                                                                  {" 0.4 \n", 0},
                                                                                  {"0", std::nullopt},
                                                                                  {"-3", std::nullopt},
                                                                                  {"nan", std::nullopt},
                                                                                  {"inf", std::nullopt},
                                                                                  {"1e300", std::nullopt},
                                                                                  {"N/A", std::nullopt}}) {
    const std::string fake = Path("ffprobe");
    // The fake script is rewritten for each case at the same path.
    std::ofstream(fake) << "#!/bin/sh\necho '" << printed << "'\n";
    // owner_all replaces the file's permissions so the script can be run.
    fs::permissions(fake, fs::perms::owner_all);
    EXPECT_EQ(probeDuration(ctx, fake, Media("clip.mp4")), want) << printed;
  }
}

}  // namespace
}  // namespace framestash::service::internal
