/*
 * Tests subtitle handling for library items: choosing which subtitle streams of a probed video to
 * keep and what to call them, and LibraryService::GetSubtitles, which probes a video, converts
 * each chosen text stream to a WebVTT file in the item's subtitles directory and, once that
 * directory holds anything, just lists it. ffmpeg and ffprobe run through spies that wrap the real
 * programs and record each invocation, so tests can count how often extraction and probing happen.
 * Further tests cover concurrent first views, a failing extraction, and keeping every subtitle
 * path inside the library root.
 */
#include "service/subtitles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "service/library_service.h"
#include "support/media_files.h"
#include "support/temp_library.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;
using testing::MediaFiles;
using testing::ProgramSpy;
using testing::RealProgram;

// Builds one probe entry with its codec type and name and optional language and title tags.
ffprobeStream stream(std::string type, std::string codec, std::string lang = {}, std::string title = {}) {
  ffprobeStream s;
  s.CodecType = std::move(type);
  s.CodecName = std::move(codec);
  s.Tags.Language = std::move(lang);
  s.Tags.Title = std::move(title);
  return s;
}

TEST(SelectSubtitleStreamsTest, PositionsLanguagesAndLabels) {
  const std::vector<ffprobeStream> streams = {
      stream("video", "h264", "und"),
      stream("subtitle", "subrip", "eng"),
      stream("subtitle", "hdmv_pgs_subtitle", "fre"),
      stream("audio", "aac", "eng"),
      stream("subtitle", "ass", "ger", "Deutsch"),
      stream("subtitle", "webvtt"),
      stream("subtitle", "mov_text", "../../etc/evil"),
      stream("subtitle", "ssa", std::string(35, 'x')),
      stream("subtitle", "subrip", std::string(36, 'x'), "Long"),
      stream("subtitle", "subrip", "pt-BR_2"),
      stream("subtitle", "dvd_subtitle", "spa"),
      stream("subtitle", "subrip", "en us"),
  };
  // The index counts subtitle streams only, so video and audio entries are skipped in numbering;
  // the bitmap codecs at positions 1 (PGS) and 8 (DVD) are dropped. A language tag names the track
  // only if it is at most 35 characters and free of slashes or spaces (35 x's pass, 36 and "en us"
  // fall back to "trackN"); the label is the title when present, otherwise the name in upper case.
  EXPECT_EQ(selectSubtitleStreams(streams), (std::vector<subtitleStream>{
                                                {0, "eng", "ENG"},
                                                {2, "ger", "Deutsch"},
                                                {3, "track3", "TRACK3"},
                                                {4, "track4", "TRACK4"},
                                                {5, std::string(35, 'x'), std::string(35, 'X')},
                                                {6, "track6", "Long"},
                                                {7, "pt-BR_2", "PT-BR_2"},
                                                {9, "track9", "TRACK9"},
                                            }));
}

class SubtitlesTest : public ::testing::Test {
 protected:
  // lib_ is declared before the spies and svc_, so the library exists when the initializer list
  // asks it for the outside directory and root.
  SubtitlesTest()
      : ffmpeg_(lib_.outside(), "ffmpeg", RealProgram("ffmpeg"), {}, 0.2),
        ffprobe_(lib_.outside(), "ffprobe", RealProgram("ffprobe")),
        svc_(lib_.root(), ffmpeg_.path(), ffprobe_.path()) {}

  // Creates an item with minimal metadata and copies a fixture media file into it under the given
  // name.
  void item(const std::string& rel, const std::string& media, const std::string& name) {
    lib_.Item(rel, "name = \"x\"\n");
    fs::copy_file(media, lib_.Path(rel + "/" + name));
  }

  // Total invocations of both programs, used to prove a later view ran nothing.
  std::size_t runs() const { return ffmpeg_.Runs().size() + ffprobe_.Runs().size(); }

  const util::Context ctx_ = util::Context::Background();
  testing::TempLibrary lib_;
  ProgramSpy ffmpeg_, ffprobe_;
  LibraryService svc_;
};

// The second extraction maps subtitle position 2, not 1, so files are tied to the stream's
// position rather than to its rank among the extracted tracks; the track address escapes spaces as
// %20.
TEST_F(SubtitlesTest, TextStreamsAreExtractedOnceAtTheirPositions) {
  item("My Show/ep 1", MediaFiles::Get().subsMkv, "v.mkv");
  auto tracks = svc_.GetSubtitles(ctx_, "My Show/ep 1");
  ASSERT_TRUE(tracks.ok()) << tracks.error().Text();
  EXPECT_EQ(*tracks, (std::vector<models::SubtitleTrack>{
                         {"eng", "ENG", "/media/item/My%20Show/ep%201/subtitles/eng"},
                         {"ger", "GER", "/media/item/My%20Show/ep%201/subtitles/ger"},
                     }));
  EXPECT_EQ(lib_.Read("My Show/ep 1/subtitles/eng.vtt"), "WEBVTT\n\n00:00.000 --> 00:01.000\nHello\n");
  EXPECT_EQ(lib_.Read("My Show/ep 1/subtitles/ger.vtt"), "WEBVTT\n\n00:00.000 --> 00:01.000\nHallo\n");
  const auto calls = ffmpeg_.Runs();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("-map 0:s:0 -f webvtt"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("-map 0:s:2 -f webvtt"), std::string::npos) << calls[1];

  // Later views list the stored files without running anything.
  const std::size_t before = runs();
  auto again = svc_.GetSubtitles(ctx_, "My Show/ep 1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(runs(), before);
  // Nothing but the tracks was left behind.
  for (const char* rel : {"My Show/ep 1", "My Show/ep 1/subtitles"}) {
    for (const auto& e : fs::directory_iterator(lib_.Path(rel))) {
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

// The fixture's first stream carries a path-like language tag; it becomes "track0.vtt" and nothing
// is created above the item.
TEST_F(SubtitlesTest, UntrustedLanguageTagsNeverNameAFile) {
  item("v", MediaFiles::Get().badLangMkv, "v.mkv");
  auto tracks = svc_.GetSubtitles(ctx_, "v");
  ASSERT_TRUE(tracks.ok()) << tracks.error().Text();
  EXPECT_EQ(*tracks, (std::vector<models::SubtitleTrack>{
                         {"track0", "TRACK0", "/media/item/v/subtitles/track0"},
                         {"ok", "OK", "/media/item/v/subtitles/ok"},
                     }));
  EXPECT_TRUE(lib_.Exists("v/subtitles/track0.vtt"));
  EXPECT_FALSE(lib_.Exists("../etc"));
  EXPECT_FALSE(lib_.Exists("evil.vtt"));
}

TEST_F(SubtitlesTest, StoredFilesAreListedAsTheyAre) {
  // Sidecar names carry the media title; the address escapes them.
  item("side", MediaFiles::Get().subsMkv, "v.mkv");
  // Only regular .vtt files are listed: the .srt and a directory named like a .vtt are skipped,
  // and the listed name keeps the file's stem while the address escapes ?, #, space and %.
  lib_.Write("side/subtitles/What? #1 100%.en.vtt", "WEBVTT\n");
  lib_.Write("side/subtitles/What? #1 100%.en.srt", "1\n");
  lib_.Mkdir("side/subtitles/nested.vtt");
  auto side = svc_.GetSubtitles(ctx_, "side");
  ASSERT_TRUE(side.ok());
  EXPECT_EQ(*side, (std::vector<models::SubtitleTrack>{{"What? #1 100%.en", "What? #1 100%.en",
                                                        "/media/item/side/subtitles/What%3F%20%231%20100%25.en"}}));

  // Any entry at all means the directory is used as it is.
  item("srt", MediaFiles::Get().subsMkv, "v.mkv");
  lib_.Write("srt/subtitles/v.en.srt", "1\n");
  auto srt = svc_.GetSubtitles(ctx_, "srt");
  ASSERT_TRUE(srt.ok());
  // The directory holds only an .srt, so nothing is listed and no extraction is attempted.
  EXPECT_TRUE(srt->empty());

  // Audio files are never looked into.
  item("audio", MediaFiles::Get().coverMp3, "a.mp3");
  auto audio = svc_.GetSubtitles(ctx_, "audio");
  ASSERT_TRUE(audio.ok());
  EXPECT_TRUE(audio->empty());
  EXPECT_EQ(runs(), 0u);
  EXPECT_FALSE(lib_.Exists("audio/subtitles"));

  // A video without text streams is probed on each view; no directory.
  item("plain", MediaFiles::Get().mp4, "v.mp4");
  ASSERT_TRUE(svc_.GetSubtitles(ctx_, "plain").ok());
  EXPECT_FALSE(lib_.Exists("plain/subtitles"));

  EXPECT_EQ(svc_.GetSubtitles(ctx_, "missing").error().Text(), "item not found");
}

TEST_F(SubtitlesTest, TwoFirstViewsExtractOnceAndSeeWholeTracks) {
  item("v", MediaFiles::Get().subsMkv, "v.mkv");
  std::vector<util::Result<std::vector<models::SubtitleTrack>>> got(4, std::vector<models::SubtitleTrack>{});
  std::vector<std::thread> threads;
  // Each thread writes only its own preset slot; the counts after joining show one probe and two
  // extractions shared by all four callers, each of which still sees both tracks.
  for (auto& slot : got) threads.emplace_back([&] { slot = svc_.GetSubtitles(ctx_, "v"); });
  for (auto& t : threads) t.join();
  for (const auto& tracks : got) {
    ASSERT_TRUE(tracks.ok());
    EXPECT_EQ(tracks->size(), 2u);
  }
  EXPECT_EQ(ffprobe_.Runs().size(), 1u);
  EXPECT_EQ(ffmpeg_.Runs().size(), 2u);
}

TEST_F(SubtitlesTest, AFailedExtractionLeavesNoPartialTrack) {
  // ffmpeg writes part of the track and then fails.
  const std::string script = lib_.outside() + "/half-ffmpeg";
  // The script runs the real ffmpeg only when an argument is "0:s:2"; otherwise it writes a
  // partial track into the argument just before "-y" and exits 1.
  std::ofstream(script) << "#!/bin/sh\n"
                           "for a; do case \"$a\" in 0:s:2) exec '"
                        << RealProgram("ffmpeg")
                        << "' \"$@\";; esac; done\n"
                           "prev=''; for a; do if [ \"$a\" = '-y' ]; then echo 'WEBVTT partial' > \"$prev\"; fi; "
                           "prev=$a; done\nexit 1\n";
  // Owner read, write and execute bits are needed for the service to run the script.
  fs::permissions(script, fs::perms::owner_all);
  LibraryService svc(lib_.root(), script, ffprobe_.path());
  item("v", MediaFiles::Get().subsMkv, "v.mkv");
  auto tracks = svc.GetSubtitles(ctx_, "v");
  ASSERT_TRUE(tracks.ok()) << tracks.error().Text();
  // The failed English extraction is left out, but the German track still succeeds and is
  // returned.
  EXPECT_EQ(*tracks, (std::vector<models::SubtitleTrack>{{"ger", "GER", "/media/item/v/subtitles/ger"}}));
  EXPECT_FALSE(lib_.Exists("v/subtitles/eng.vtt"));
  for (const auto& e : fs::directory_iterator(lib_.Path("v"))) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  // Calling the extraction directly surfaces the exit status and the captured output in the error
  // text.
  EXPECT_NE(svc.extractSubtitleToVTT(ctx_, lib_.Path("v/v.mkv"), lib_.Path("v/subtitles/eng.vtt"), 0)
                .error()
                .Text()
                .find("ffmpeg subtitle extraction failed: exit status 1\nOutput: "),
            std::string::npos);
}

TEST_F(SubtitlesTest, SubtitlePathsStayInsideTheLibrary) {
  lib_.Item("v", "name = \"v\"\n");
  EXPECT_EQ(svc_.SubtitleDir("v"), lib_.Path("v/subtitles"));
  // Leading and trailing slashes in the item path are accepted, and dots inside a track name are
  // allowed.
  EXPECT_EQ(*svc_.GetSubtitlePath("/v/", "en"), lib_.Path("v/subtitles/en.vtt"));
  EXPECT_EQ(*svc_.GetSubtitlePath("v", "My Video... .en"), lib_.Path("v/subtitles/My Video... .en.vtt"));
  for (const char* lang : {"../../../outside/x", "a/b", "a\\b"}) {
    EXPECT_EQ(svc_.GetSubtitlePath("v", lang).error().Text(), "invalid path") << lang;
  }
  // An embedded NUL is rejected like a separator; the explicit length keeps it inside the view.
  EXPECT_EQ(svc_.GetSubtitlePath("v", std::string_view("en\0x", 4)).error().Text(), "invalid path");
  EXPECT_EQ(svc_.SubtitleDir("../outside"), "");
  EXPECT_EQ(svc_.GetSubtitlePath("../outside", "en").error().Text(), "resolve subtitle dir for \"../outside\"");

  // A subtitles directory, or a track, that is a link leading out.
  lib_.Item("l", "name = \"l\"\n");
  fs::create_symlink(lib_.outside(), lib_.Path("l/subtitles"));
  // A subtitles directory that is a link pointing outside the root resolves to nothing, and
  // listing that item fails.
  EXPECT_EQ(svc_.SubtitleDir("l"), "");
  EXPECT_FALSE(svc_.GetSubtitles(ctx_, "l").ok());
  lib_.Write("../outside/secret.vtt", "WEBVTT\n");
  lib_.Mkdir("v/subtitles");
  // The link's target is a real file outside the library, so only the link itself can be what gets
  // the track refused.
  fs::create_symlink(lib_.outside() + "/secret.vtt", lib_.Path("v/subtitles/en.vtt"));
  EXPECT_EQ(svc_.GetSubtitlePath("v", "en").error().Text(), "invalid path");
}

}  // namespace
}  // namespace framestash::service
