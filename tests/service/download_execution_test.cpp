// Download execution end to end: the real yt-dlp against a loopback server
// where it can be, fake yt-dlp scripts for what it cannot be made to do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/pipeline.h"
#include "support/release_server.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadAll;
using testing::WriteAll;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

testing::Response File(const std::string& body, const std::string& type) {
  testing::Response r;
  r.body = body;
  r.headers = {{"Content-Type", type}};
  return r;
}

class ExecutionTest : public ::testing::Test {
 protected:
  // A default preset that keeps the info.json, as most users' presets do.
  void DefaultPresetWithInfoJSON() {
    p.tdb().Exec("INSERT INTO presets (name, is_default, format_mode, format, write_info_json, embed_thumbnail, "
                 "embed_metadata) VALUES ('keep', 1, 'default', '', 1, 0, 0)");
  }

  DownloadService::Outcome Run(const models::Download& d) { return p.downloads.ExecuteDownload(pool_ctx, d); }

  // The marker of the single item directly in `dir`.
  models::ItemMetadata OnlyItem(const std::string& dir, std::string* item_dir = nullptr) {
    auto names = testing::Pipeline::Dirs(dir);
    EXPECT_EQ(names.size(), 1u);
    if (names.empty()) return {};
    if (item_dir != nullptr) *item_dir = dir + "/" + names[0];
    return LibraryService::readMetadata(dir + "/" + names[0]);
  }

  testing::Pipeline p;
  util::Context pool_ctx = util::Context::WithCancel(util::Context::Background());
};

TEST_F(ExecutionTest, RealYTDLPDownloadsOneFileIntoTheLibrary) {
  testing::ReleaseServer server;
  server.Handle("/media/clip.mp4", File(ReadAll(testing::SampleClip()), "video/mp4"));
  DefaultPresetWithInfoJSON();
  const auto job = p.Queue(server.BaseURL() + "/media/clip.mp4");

  const auto outcome = Run(job);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << p.Stored(job.ID).Logs.value_or("");
  EXPECT_TRUE(outcome.ran);
  const auto stored = p.Stored(job.ID);
  EXPECT_EQ(stored.Status, "completed");
  EXPECT_NE(stored.Logs.value_or("").find("[download]"), std::string::npos);

  std::string item;
  const auto marker = OnlyItem(p.library(), &item);
  EXPECT_EQ(marker.Name, "clip");
  EXPECT_EQ(marker.SourceURL, job.URL);
  EXPECT_EQ(marker.VideoID, "clip");
  EXPECT_EQ(marker.YtdlpFlags, "--write-info-json");
  EXPECT_EQ(marker.FileDurations, (std::map<std::string, std::int64_t>{{"clip.mp4", 2}}));
  EXPECT_TRUE(fs::exists(item + "/clip.mp4"));
  EXPECT_TRUE(fs::exists(item + "/info.json"));
  EXPECT_FALSE(fs::exists(item + "/subtitles"));
  EXPECT_FALSE(fs::exists(p.downloads.tempDirFor(job.ID)));
  // The library lists it.
  auto listing = p.library_svc.GetAll("", "", "");
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->items.size(), 1u);
  EXPECT_EQ(listing->items[0]->MediaFiles.size(), 1u);
}

TEST_F(ExecutionTest, RealYTDLPImportsEachPlaylistEntryWithItsSubtitles) {
  testing::ReleaseServer server;
  const std::string clip = ReadAll(testing::SampleClip());
  server.Handle("/a.mp4", File(clip, "video/mp4"));
  server.Handle("/b.mp4", File(clip + std::string(16, '\0'), "video/mp4"));
  server.Handle("/a.en.vtt", File("WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n", "text/vtt"));
  server.Handle("/list.html", File("<html><head><title>Show: Ep?</title></head><body>"
                                   "<video src=\"a.mp4\"><track kind=\"subtitles\" src=\"a.en.vtt\" srclang=\"en\">"
                                   "</video><video src=\"b.mp4\"></video></body></html>",
                                   "text/html"));
  DefaultPresetWithInfoJSON();
  const auto job = p.Queue(server.BaseURL() + "/list.html", "--write-subs", "shows/new");

  const auto outcome = Run(job);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << p.Stored(job.ID).Logs.value_or("");
  const std::string base = p.library() + "/shows/new";
  const auto items = testing::Pipeline::Dirs(base);
  ASSERT_EQ(items, (std::vector<std::string>{"Show- Ep- (1)", "Show- Ep- (2)"}));
  EXPECT_TRUE(fs::exists(base + "/Show- Ep- (1)/subtitles"));
  EXPECT_FALSE(fs::exists(base + "/Show- Ep- (2)/subtitles"));
  for (const auto& name : items) {
    const auto marker = LibraryService::readMetadata(base + "/" + name);
    EXPECT_EQ(marker.SourceURL, job.URL);
    EXPECT_EQ(marker.YtdlpFlags, "--write-info-json --write-subs");
  }
}

TEST_F(ExecutionTest, CommandLineCookiesAndTheEmptyRun) {
  // Job 42 with the default preset, saved cookies, no custom flags.
  p.tdb().Exec(
      "INSERT INTO presets (name, is_default, format_mode, format, quality, embed_thumbnail, embed_metadata, "
      "write_info_json) VALUES ('hd', 1, 'preset', 'best', '720', 1, 1, 1)");
  p.tdb().Exec("INSERT INTO downloads (id, url, format_override, custom_flags) VALUES (42, 'https://example.test/v', '', '')");
  ASSERT_TRUE(p.settings.SetCookies("# Netscape HTTP Cookie File\nold\n").ok());
  const std::string record = p.tdb().dir() + "/args";
  p.FakeYTDLP("for a in \"$@\"; do echo \"$a\"; done > " + record +
              "\n"
              "prev=''; for a in \"$@\"; do if [ \"$prev\" = --cookies ]; then stat -c %a \"$a\" > " +
              record + ".mode; printf 'rotated\\n' > \"$a\"; fi; prev=\"$a\"; done\n");

  const auto outcome = Run(p.Stored(42));
  ASSERT_FALSE(outcome.err.ok());
  EXPECT_EQ(outcome.err.error().Text(), "yt-dlp finished but no media files were downloaded");
  EXPECT_EQ(p.Stored(42).Status, "error");
  EXPECT_EQ(p.Stored(42).ErrorMessage, "yt-dlp finished but no media files were downloaded");

  auto args = Lines(ReadAll(record));
  ASSERT_EQ(args.size(), 17u) << ReadAll(record);
  const std::string cookie_file = args[10];
  EXPECT_EQ(fs::path(cookie_file).parent_path().string(), p.cfg().TempDir);
  EXPECT_EQ(fs::path(cookie_file).filename().string().rfind("cookies-", 0), 0u);
  EXPECT_EQ(args, (std::vector<std::string>{"--newline", "--no-write-playlist-metafiles", "--socket-timeout", "30",
                                            "-f", "best[height<=720]/best", "--embed-thumbnail", "--embed-metadata",
                                            "--write-info-json", "--cookies", cookie_file, "-P",
                                            p.cfg().TempDir + "/42", "-o", "item-%(autonumber)05d/%(title)s.%(ext)s",
                                            "--", "https://example.test/v"}));
  EXPECT_EQ(ReadAll(record + ".mode"), "600\n");
  // The file is gone, and the cookies yt-dlp rotated replaced the saved ones.
  EXPECT_FALSE(fs::exists(cookie_file));
  EXPECT_EQ(*p.settings.GetCookies(), "rotated\n");
}

}  // namespace
}  // namespace framestash::service
