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

// 166: Walks the arguments one at a time and keeps the word after -P as the directory. It exits 9
// if that directory cannot be entered, then runs the given entries and exits with the chosen
// status.
std::vector<std::string> Lines(const std::string& text) {
  // 171: Both paths are wrapped in single quotes for the shell, so neither may contain a single
  // quote.
  std::vector<std::string> out;
  // 175: The fake loops until this file exists, which holds the run open while the test saves new
  // cookies.
  std::istringstream in(text);
  // 183: Waits until the run's live log is non-empty. The fake prints only after rewriting its
  // cookie file, so the rotation has already happened. The thread then saves the user's cookies
  // and releases the fake.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  // 184: The 60-second limit keeps a run that never prints from hanging the test; the save and
  // release still happen after it.
  return out;
}

// 211: stderr lines land in the same log as stdout. Two FrameStash notices follow as the last
// lines, first the import failures and then the exit-status summary.
testing::Response File(const std::string& body, const std::string& type) {
  // 214: item-00002 held only an image, which does not count as a media file.
  testing::Response r;
  // 221: With no info.json, each item takes its name from its media file, so One.mp4 gives "One".
  r.body = body;
  // 231: Partial .part and .part-FragN files count as no media. An entry with only a text file
  // fails to import. When yt-dlp also failed, its exit status is the error instead of the import
  // failure.
  r.headers = {{"Content-Type", type}};
  // 243: All cases share one library, so the check after the loop proves that no case left an
  // item.
  return r;
}

// 262: item-00001 holds only a.txt and item-00002 is empty, so both fail to import, which gives
// the count of 2 in the notice.
class ExecutionTest : public ::testing::Test {
 protected:
  // A default preset that keeps the info.json, as most users' presets do.
  void DefaultPresetWithInfoJSON() {
    // 300: The fake creates "ran" before anything else, so that file's existence shows whether a
    // case started yt-dlp at all.
    p.tdb().Exec(
        "INSERT INTO presets (name, is_default, format_mode, format, write_info_json, embed_thumbnail, "
        "embed_metadata) VALUES ('keep', 1, 'default', '', 1, 0, 0)");
  }

  // 338: Prints "before", then a single line of 2,000,000 bytes, then "after", and then still
  // creates one importable entry.
  DownloadService::Outcome Run(const models::Download& d) { return p.downloads.ExecuteDownload(pool_ctx, d); }

  // The marker of the single item directly in `dir`.
  models::ItemMetadata OnlyItem(const std::string& dir, std::string* item_dir = nullptr) {
    // 383: In /proc/<pid>/stat the state letter follows the command name's closing parenthesis. ")
    // Z " marks a zombie, and an unreadable file means the process is gone.
    auto names = testing::Pipeline::Dirs(dir);
    // 397: Waits for any output and then cancels the shared context rather than the job.
    EXPECT_EQ(names.size(), 1u);
    // 407: Shutdown leaves the stored status at "downloading" instead of recording "cancelled",
    // while the run itself still returns a cancelled error.
    if (names.empty()) return {};
    // 413: The 0.2-second sleep keeps the winning run busy while the other thread tries the same
    // job.
    if (item_dir != nullptr) *item_dir = dir + "/" + names[0];
    // 420: Exactly one of the two runs claims the job. The other returns without an error and with
    // ran set to false.
    return Marker(dir + "/" + names[0]);
  }

  // The marker in `dir`; empty when it cannot be read.
  static models::ItemMetadata Marker(const std::string& dir) {
    // 462: Tests how yt-dlp progress output is parsed and how the live log is windowed.
    // ParseProgressLine turns one line into a percent, sizes, speed and ETA, and refuses any line
    // that is off yt-dlp's exact shape. ParseProgress scans a whole log: the newest [download]
    // line decides, and the playlist position comes from an earlier "Downloading item N of M"
    // line. ProgressCache::Recent returns the newest whole lines that fit in a byte budget.
    auto md = LibraryService::readMetadata(dir);
    // 471: The expected strings are what the parser produces, not yt-dlp's raw text: one decimal
    // place, a space before the unit, and an empty string where the line gives nothing.
    EXPECT_TRUE(md.ok()) << md.error().Text();
    // 524: Downloaded is computed from the percent and the total. For example, 45.3% of 10.00MiB
    // is 4.53 MiB, shown as "4.5 MiB", and 1.0% of 1.00GiB is 10.24 MiB, shown as "10.2 MiB". A
    // "~" estimate keeps its tilde in Total. An "Unknown" speed or ETA, or "--:--:--", gives an
    // empty string.
    return md.ok() ? *md : models::ItemMetadata{};
  }

  // 542: A log in which item 2 of 3 has reached its destination but has printed no progress line
  // yet.
  testing::Pipeline p;
  // 557: A WARNING between progress lines does not hide the newest one. A garbled newest line
  // still counts as progress, but with no percent. "Finished downloading playlist" ends progress.
  // "item 4 of 3" is out of range and gives nothing. Without a position line, Item and ItemCount
  // stay 0.
  util::Context pool_ctx = util::Context::WithCancel(util::Context::Background());
};

// 604: Id 3 was never started, so it has no entry.
TEST_F(ExecutionTest, RealYTDLPDownloadsOneFileIntoTheLibrary) {
  // 610: Tests DownloadService over a temporary database with real repositories and services.
  // Covered are job creation, the rules for retry and cancel, active-run registrations, deletes,
  // resetting stalled jobs, and flushing the live log from ProgressCache into the stored log.
  // Cancel reaches a running job only while registerActive has a callback registered for it.
  // flushLogs brings the stored log up to the cache's log, so refused or concurrent flushes must
  // neither lose nor double bytes. Several tests build a second service over a small cache to push
  // the log past its head and tail caps.
  testing::ReleaseServer server;
  // 633: Members are constructed in declaration order, so cfg, the repositories and the services
  // all exist before svc receives their addresses.
  server.Handle("/media/clip.mp4", File(ReadAll(testing::SampleClip()), "video/mp4"));
  // 636: Creates a queued job through the service. Any other status is then forced with direct
  // SQL, which skips the service's state rules.
  DefaultPresetWithInfoJSON();
  // 646: Reads through the repository, so it shows only the stored log and never the live lines in
  // the cache.
  const auto job = p.Queue(server.BaseURL() + "/media/clip.mp4");

  // 689: The job takes the subscription's URL, format, flags and output directory, and stays
  // linked to it by SubscriptionID.
  const auto outcome = Run(job);
  // 699: The new queued job counts as active for its subscription.
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << p.Stored(job.ID).Logs.value_or("");
  // 709: The "s" suffix keeps the embedded NUL; a plain literal would end at it.
  EXPECT_TRUE(outcome.ran);
  // 724: Neither refused create stored a row.
  const auto stored = p.Stored(job.ID);
  // 734: A tab passes even though it is a control character, as a separator between flags.
  EXPECT_EQ(stored.Status, "completed");
  // 741: Six queued jobs come first, so the completed one gets id 7.
  EXPECT_NE(stored.Logs.value_or("").find("[download]"), std::string::npos);

  // 759: A queued job is cancelled directly in the store and given a completion time.
  std::string item;
  // 772: While reg lives, Cancel fires the callback once and removes the entry, so a second Cancel
  // is refused. The stored status is left for the run to set.
  const auto marker = OnlyItem(p.library(), &item);
  // 778: Ending a registration that was already cancelled fires nothing more.
  EXPECT_EQ(marker.Name, "clip");
  // 787: The moved-to registration is the one that removes the entry when the scope ends.
  EXPECT_EQ(marker.SourceURL, job.URL);
  // 792: Registering id 3 again replaces the first callback, so cancelling fires only the newer
  // one.
  EXPECT_EQ(marker.VideoID, "clip");
  // 808: Deleting by status removes the matching rows without firing any callback, as fired
  // staying 0 shows.
  EXPECT_EQ(marker.YtdlpFlags, "--write-info-json");
  // 814: Deleting a running job fires its callback, removes the row and drops its live log.
  EXPECT_EQ(marker.FileDurations, (std::map<std::string, std::int64_t>{{"clip.mp4", 2}}));
  // 825: DeleteAll fires every registered callback, including the one for id 1000, which has no
  // row.
  EXPECT_TRUE(fs::exists(item + "/clip.mp4"));
  // 832: Eleven completed jobs come first, so the stalled one gets id 12, matching the paths
  // below.
  EXPECT_TRUE(fs::exists(item + "/info.json"));
  // 839: A job owns two temporary directories, "<id>" and "<id>-new".
  EXPECT_FALSE(fs::exists(item + "/subtitles"));
  // 846: The stalled job goes back to queued. Its log and StartedAt are kept, and both of its temp
  // dirs are deleted.
  EXPECT_FALSE(fs::exists(p.downloads.tempDirFor(job.ID)));
  // The library lists it.
  auto listing = p.library_svc.GetAll("", "", "");
  // 882: Once the cache entry is deleted, GetByID shows the stored log, including text appended
  // directly.
  ASSERT_TRUE(listing.ok());
  // 896: The list leaves out every log, stored or live. The detail view shows the live log while
  // one exists, and the stored log otherwise.
  ASSERT_EQ(listing->items.size(), 1u);
  // 912: The small cache keeps a head of 100 bytes and a tail of 400, so 300 lines overflow it
  // quickly.
  EXPECT_EQ(listing->items[0]->MediaFiles.size(), 1u);
}

// 931: "[download] fragment 299\n" is 24 bytes.
TEST_F(ExecutionTest, RealYTDLPImportsEachPlaylistEntryWithItsSubtitles) {
  // 937: The caps are 32 and 64 bytes, so a few "line N" entries fit before the cap and eight more
  // pass it.
  testing::ReleaseServer server;
  // 950: The trigger makes every update of the logs column fail, as a full disk would. The refused
  // flush must leave the stored log unchanged, and the next flush must store what it missed.
  const std::string clip = ReadAll(testing::SampleClip());
  // 968: One thread appends lines while two others flush in a loop, so flushes overlap each other
  // and the appends.
  server.Handle("/a.mp4", File(clip, "video/mp4"));
  // 980: A final flush after all threads stop stores anything that arrived after their last pass.
  server.Handle("/b.mp4", File(clip + std::string(16, '\0'), "video/mp4"));
  // 988: The caps are small enough that the 3000 lines overflow them many times during the race.
  server.Handle("/a.en.vtt", File("WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n", "text/vtt"));
  // 1019: Claims the job and, if it won, registers a callback and yields. The cancel can land
  // before the claim, between the claim and the registration, or while the registration lives.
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
    const auto marker = Marker(base + "/" + name);
    EXPECT_EQ(marker.SourceURL, job.URL);
    EXPECT_EQ(marker.YtdlpFlags, "--write-info-json --write-subs");
  }
}

TEST_F(ExecutionTest, CommandLineCookiesAndTheEmptyRun) {
  // Job 42 with the default preset, saved cookies, no custom flags.
  p.tdb().Exec(
      "INSERT INTO presets (name, is_default, format_mode, format, quality, embed_thumbnail, embed_metadata, "
      "write_info_json) VALUES ('hd', 1, 'preset', 'best', '720', 1, 1, 1)");
  p.tdb().Exec(
      "INSERT INTO downloads (id, url, format_override, custom_flags) VALUES (42, 'https://example.test/v', '', '')");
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

// A fake yt-dlp that lays out entries the way the real one does: `entries`
// is shell code run inside the "-P" directory.
std::string FakeWithEntries(const std::string& entries, int exit_status = 0) {
  return "while [ $# -gt 0 ]; do case \"$1\" in -P) dir=\"$2\"; shift;; esac; shift; done\n"
         "cd \"$dir\" || exit 9\n" +
         entries + "\nexit " + std::to_string(exit_status) + "\n";
}

std::string CopyClipTo(const std::string& path) { return "cp '" + testing::SampleClip() + "' '" + path + "'\n"; }

TEST_F(ExecutionTest, CookiesTheUserSavesDuringARunWinOverRefreshedOnes) {
  ASSERT_TRUE(p.settings.SetCookies("old cookies\n").ok());
  const std::string go = p.tdb().dir() + "/go";
  // The fake rotates its cookie file, then waits until the test has saved
  // new cookies through the settings page.
  p.FakeYTDLP(
      "prev=''; for a in \"$@\"; do if [ \"$prev\" = --cookies ]; then echo rotated > \"$a\"; fi; "
      "prev=\"$a\"; done\necho rotated-file\nwhile [ ! -e " +
      go + " ]; do sleep 0.02; done\n");
  const auto job = p.Queue("https://example.test/v");
  std::thread user([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (p.progress.Snapshot(job.ID).empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(p.settings.SetCookies("user's new cookies\n").ok());
    WriteAll(go, "");
  });
  (void)Run(job);
  user.join();
  EXPECT_EQ(*p.settings.GetCookies(), "user's new cookies\n");
}

TEST_F(ExecutionTest, PartialSuccessIsCompletedWithNoticesAsTheLastLines) {
  p.FakeYTDLP(
      FakeWithEntries("echo '[download] entry 1'\n"
                      "mkdir item-00001 item-00002 item-00003\n" +
                          CopyClipTo("item-00001/One.mp4") + CopyClipTo("item-00003/Three.mp4") +
                          "echo thumb > item-00002/Two.jpg\n"
                          "echo 'ERROR: entry 4 is private' >&2\n",
                      1));
  const auto job = p.Queue("https://example.test/list");
  const auto outcome = Run(job);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text();
  EXPECT_TRUE(outcome.ran);
  const auto stored = p.Stored(job.ID);
  EXPECT_EQ(stored.Status, "completed");
  const auto lines = Lines(stored.Logs.value_or(""));
  ASSERT_EQ(lines.size(), 4u) << stored.Logs.value_or("");
  EXPECT_EQ(lines[0], "[download] entry 1");
  EXPECT_EQ(lines[1], "ERROR: entry 4 is private");
  EXPECT_EQ(lines[2],
            "FrameStash: 1 item(s) could not be imported into the library; the first failure was: no "
            "media files found in " +
                p.downloads.tempDirFor(job.ID) + "/item-00002");
  EXPECT_EQ(lines[3],
            "FrameStash: yt-dlp exited with an error (exit status 1); 2 item(s) were imported anyway. "
            "Check the log above for failed entries.");
  EXPECT_EQ(testing::Pipeline::Dirs(p.library()), (std::vector<std::string>{"One", "Three"}));
}

TEST_F(ExecutionTest, OutcomesWithoutImportedItems) {
  struct Case {
    const char* name;
    std::string entries;
    int exit_status;
    std::string want_error;  // with <dir> for the job's working directory
  };
  const Case cases[] = {
      {"nothing downloaded", "", 0, "yt-dlp finished but no media files were downloaded"},
      {"yt-dlp failed", "echo 'ERROR: unsupported URL'", 2, "exit status 2"},
      // Partial downloads hold media bytes but are never media.
      {"only partial files",
       "mkdir item-00001\n" + CopyClipTo("item-00001/v.mp4.part") + CopyClipTo("item-00001/v.mp4.part-Frag3"), 0,
       "no media files found in <dir>/item-00001"},
      {"every entry failed to import", "mkdir item-00001 item-00002\necho x > item-00001/a.txt\n", 0,
       "no media files found in <dir>/item-00001"},
      {"yt-dlp failed and every entry failed to import", "mkdir item-00001\necho x > item-00001/a.txt\n", 1,
       "exit status 1"},
  };
  for (const Case& c : cases) {
    p.FakeYTDLP(FakeWithEntries(c.entries, c.exit_status));
    const auto job = p.Queue("https://example.test/" + std::string(c.name));
    const auto outcome = Run(job);
    std::string want = c.want_error;
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, p.downloads.tempDirFor(job.ID));
    ASSERT_FALSE(outcome.err.ok()) << c.name;
    EXPECT_EQ(outcome.err.error().Text(), want) << c.name;
    EXPECT_EQ(p.Stored(job.ID).Status, "error") << c.name;
    EXPECT_EQ(p.Stored(job.ID).ErrorMessage, want) << c.name;
    EXPECT_FALSE(fs::exists(p.downloads.tempDirFor(job.ID))) << c.name;
  }
  EXPECT_TRUE(testing::Pipeline::Dirs(p.library()).empty());
}

// yt-dlp failed and no entry could be imported: the job's error is yt-dlp's
// own, and the import failures are a notice in the log as after a partial
// success.
TEST_F(ExecutionTest, AFailedRunWithoutImportsKeepsYTDLPsErrorAndLogsTheImportFailures) {
  p.FakeYTDLP(FakeWithEntries(
      "mkdir item-00001 item-00002\necho x > item-00001/a.txt\necho 'ERROR: entry 2 is private' >&2\n", 1));
  const auto job = p.Queue("https://example.test/list");
  const auto outcome = Run(job);
  ASSERT_FALSE(outcome.err.ok());
  EXPECT_EQ(outcome.err.error().Text(), "exit status 1");
  const auto stored = p.Stored(job.ID);
  EXPECT_EQ(stored.Status, "error");
  EXPECT_EQ(stored.ErrorMessage, "exit status 1");
  const auto lines = Lines(stored.Logs.value_or(""));
  ASSERT_EQ(lines.size(), 2u) << stored.Logs.value_or("");
  EXPECT_EQ(lines[0], "ERROR: entry 2 is private");
  EXPECT_EQ(lines[1],
            "FrameStash: 2 item(s) could not be imported into the library; the first failure was: no media files "
            "found in " +
                p.downloads.tempDirFor(job.ID) + "/item-00001");
}

// A title from the remote site that holds a NUL byte or other control
// characters names its item with them replaced; nothing is created under
// the part of the name before the NUL, and the job finishes.
TEST_F(ExecutionTest, TitlesWithControlCharactersNameTheirItemsSafely) {
  DefaultPresetWithInfoJSON();
  p.FakeYTDLP(FakeWithEntries("mkdir item-00001 item-00002\n" + CopyClipTo("item-00001/a.mp4") +
                              CopyClipTo("item-00002/b.mp4") +
                              "printf '%s' '{\"id\":\"1\",\"title\":\"Foo\\u0000x\"}' > item-00001/a.info.json\n"
                              "printf '%s' '{\"id\":\"2\",\"title\":\"bell\\u0007ring\"}' > item-00002/b.info.json\n"));
  const auto job = p.Queue("https://example.test/list");
  const auto outcome = Run(job);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << p.Stored(job.ID).Logs.value_or("");
  EXPECT_EQ(p.Stored(job.ID).Status, "completed");
  EXPECT_EQ(testing::Pipeline::Dirs(p.library()), (std::vector<std::string>{"Foo-x", "bell-ring"}));
  EXPECT_EQ(Marker(p.library() + "/Foo-x").Name, "Foo-x");
  EXPECT_TRUE(fs::exists(p.library() + "/Foo-x/a.mp4"));
}

TEST_F(ExecutionTest, RefusedInputNeverReachesYTDLPOrLeavesTheLibrary) {
  const std::string ran = p.tdb().dir() + "/ran";
  p.FakeYTDLP("touch " + ran + "\n" + FakeWithEntries("mkdir item-00001\n" + CopyClipTo("item-00001/v.mp4")));
  struct Case {
    const char* name;
    std::string flags;
    std::optional<std::string> output_dir;
    std::string want_error;
    bool reaches_ytdlp;
  };
  const Case cases[] = {
      {"output flag", "-o /etc/x", std::nullopt,
       "custom flag \"-o\" conflicts with FrameStash's handling of the output template; remove it and try again",
       false},
      {"unsplittable", "--format 'best", std::nullopt, "invalid custom flags: invalid command line string", false},
      {"climbing output dir", "", "../outside", "invalid output directory: invalid path", true},
  };
  for (const Case& c : cases) {
    fs::remove(ran);
    const auto job = p.Queue("https://example.test/v", c.flags, c.output_dir);
    const auto outcome = Run(job);
    ASSERT_FALSE(outcome.err.ok()) << c.name;
    EXPECT_EQ(outcome.err.error().Text(), c.want_error) << c.name;
    EXPECT_EQ(fs::exists(ran), c.reaches_ytdlp) << c.name;
    EXPECT_FALSE(fs::exists(p.library() + "/../outside")) << c.name;
  }
}

TEST_F(ExecutionTest, AURLThatLooksLikeAnOptionStaysAURL) {
  const std::string record = p.tdb().dir() + "/args";
  p.FakeYTDLP("for a in \"$@\"; do echo \"$a\"; done > " + record + "\n");
  const auto job = p.Queue("--exec=touch /tmp/pwned");
  (void)Run(job);
  const auto args = Lines(ReadAll(record));
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "--exec=touch /tmp/pwned");
}

TEST_F(ExecutionTest, AnOverlongLineEndsTheLogButNotTheRun) {
  p.FakeYTDLP(
      FakeWithEntries("echo before\n"
                      "head -c 2000000 /dev/zero | tr '\\0' x\n"
                      "echo\necho after\n"
                      "mkdir item-00001\n" +
                      CopyClipTo("item-00001/v.mp4")));
  const auto job = p.Queue("https://example.test/v");
  const auto outcome = Run(job);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text();
  const auto stored = p.Stored(job.ID);
  EXPECT_EQ(stored.Status, "completed");
  EXPECT_EQ(stored.Logs, "before\n");
}

TEST_F(ExecutionTest, CancellingKillsYTDLPAndItsChildrenAndKeepsTheLog) {
  const std::string pid_file = p.tdb().dir() + "/grandchild";
  // The pid file is complete before the stand-in announces itself, so a
  // cancel that follows the announcement always finds it.
  p.FakeYTDLP(FakeWithEntries("sleep 60 &\necho $! > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " + pid_file +
                              "\necho started\nwait\n"));
  const auto job = p.Queue("https://example.test/v");
  std::thread canceller([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (p.progress.Snapshot(job.ID).find("started") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(p.progress.Snapshot(job.ID).find("started"), std::string::npos) << "the stand-in never started";
    EXPECT_TRUE(p.downloads.Cancel(job.ID).ok());
  });
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = Run(job);
  canceller.join();
  // Well before the stand-in's 60-second sleep could have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(IsCancelledRun(outcome.err));
  const auto stored = p.Stored(job.ID);
  EXPECT_EQ(stored.Status, "cancelled");
  EXPECT_EQ(stored.Logs, "started\n");
  EXPECT_FALSE(fs::exists(p.downloads.tempDirFor(job.ID)));
  // The grandchild dies with the group (gone, or a zombie awaiting its
  // reaper). SIGKILL takes effect when the process is next scheduled, which
  // on a busy machine can be a moment after the run has returned.
  const auto pid = Lines(ReadAll(pid_file));
  ASSERT_FALSE(pid.empty()) << "the stand-in wrote no grandchild pid to " << pid_file;
  const std::string stat_path = "/proc/" + std::string(pid.front()) + "/stat";
  std::string stat;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  do {
    stat = ReadAll(stat_path);
    if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < give_up);
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(ExecutionTest, ShutdownLeavesTheJobDownloading) {
  p.FakeYTDLP("echo started\nsleep 60\n");
  const auto job = p.Queue("https://example.test/v");
  std::thread stopper([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (p.progress.Snapshot(job.ID).empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    pool_ctx.Cancel();
  });
  const auto outcome = Run(job);
  stopper.join();
  EXPECT_TRUE(IsCancelledRun(outcome.err));
  EXPECT_EQ(p.Stored(job.ID).Status, "downloading");
  EXPECT_EQ(p.Stored(job.ID).Logs, "started\n");
  EXPECT_FALSE(fs::exists(p.downloads.tempDirFor(job.ID)));
}

TEST_F(ExecutionTest, OnlyOneOfTwoWorkersRunsAJob) {
  p.FakeYTDLP(FakeWithEntries("sleep 0.2\nmkdir item-00001\n" + CopyClipTo("item-00001/v.mp4")));
  const auto job = p.Queue("https://example.test/v");
  DownloadService::Outcome a, b;
  std::thread other([&] { b = Run(job); });
  a = Run(job);
  other.join();
  EXPECT_TRUE(a.err.ok() && b.err.ok());
  EXPECT_NE(a.ran, b.ran);
  EXPECT_EQ(testing::Pipeline::Dirs(p.library()).size(), 1u);
}

TEST_F(ExecutionTest, OverwriteReplacesTheOldItemOnlyOnceTheNewOneIsComplete) {
  p.tdb().Exec(
      "INSERT INTO subscriptions (id, name, url, output_dir, refresh_mode) "
      "VALUES (5, 'chan', 'https://example.test/c', 'subs', 'overwrite')");
  fs::create_directories(p.library() + "/subs/Title");
  WriteAll(p.library() + "/subs/Title/old.mp4", "old");
  models::ItemMetadata old_marker;
  old_marker.Name = "Title";
  old_marker.VideoID = "abc";
  ASSERT_TRUE(LibraryService::writeMetadata(p.library() + "/subs/Title", old_marker).ok());
  auto sub = p.subscriptions.GetByID(5);
  ASSERT_TRUE(sub.ok());
  const std::string info = "echo '{\"id\": \"abc\", \"title\": \"Title\"}' > item-00001/Title.info.json\n";

  // A re-download that only leaves fragments behind keeps the old copy.
  p.FakeYTDLP(FakeWithEntries("mkdir item-00001\n" + info + CopyClipTo("item-00001/Title.mp4.part"), 1));
  auto failed = p.downloads.CreateForSubscription(*sub);
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(Run(*failed).err.ok());
  EXPECT_EQ(testing::Pipeline::Dirs(p.library() + "/subs"), std::vector<std::string>{"Title"});
  EXPECT_TRUE(fs::exists(p.library() + "/subs/Title/old.mp4"));

  // A complete one replaces it under the same name.
  p.FakeYTDLP(FakeWithEntries("mkdir item-00001\n" + info + CopyClipTo("item-00001/Title.mp4")));
  auto good = p.downloads.CreateForSubscription(*sub);
  ASSERT_TRUE(good.ok());
  const auto outcome = Run(*good);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text();
  EXPECT_EQ(testing::Pipeline::Dirs(p.library() + "/subs"), std::vector<std::string>{"Title"});
  EXPECT_FALSE(fs::exists(p.library() + "/subs/Title/old.mp4"));
  EXPECT_TRUE(fs::exists(p.library() + "/subs/Title/Title.mp4"));
  EXPECT_EQ(Marker(p.library() + "/subs/Title").VideoID, "abc");
  EXPECT_EQ(p.subscriptions.GetByID(5)->LastStatus, "completed");
}

}  // namespace
}  // namespace framestash::service
