// Subscription runs: the three refresh modes end to end with the real yt-dlp
// against a page on a loopback server whose <video> entries change between
// runs; the info.json merge; the marker restore; pruning and its safety
// checks; the batch file of the second download.
#include "service/subscription_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "service/internal/info_merge.h"
#include "service/item_marker.h"
#include "support/log_capture.h"
#include "support/pipeline.h"
#include "support/release_server.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;

// Each case gives the stored info.json, the refreshed one and the expected merge. Empty or null
// comments and heatmap in the refresh keep the stored arrays, while other keys from the refresh
// win. The output is compact with sorted keys. If the stored text is not a readable object, the
// refreshed text comes back byte for byte, spaces included.
TEST(InfoMergeTest, KeepsCommentsAndHeatmapThatARefreshDidNotFetch) {
  struct Case {
    const char* name;
    const char* existing;
    const char* refreshed;
    const char* merged;
  };
  const Case cases[] = {
      {"empty refreshed comments keep the stored ones", R"({"comments":[{"text":"hi"}],"title":"Old"})",
       R"({"title":"New","comments":[]})", R"({"comments":[{"text":"hi"}],"title":"New"})"},
      {"a missing heatmap keeps the stored one", R"({"heatmap":[{"start_time":0,"value":1}],"id":"a"})",
       R"({"id":"a","title":"T"})", R"({"heatmap":[{"start_time":0,"value":1}],"id":"a","title":"T"})"},
      {"null counts as empty", R"({"comments":[1]})", R"({"comments":null})", R"({"comments":[1]})"},
      {"fetched comments replace the stored ones", R"({"comments":[1],"heatmap":[2]})",
       R"({"comments":[3],"heatmap":[]})", R"({"comments":[3],"heatmap":[2]})"},
      {"stored keys stay, refreshed keys win, sorted and compact", "{ \"b\" : 1,\n \"a\" : { \"x\" : [ 1, 2 ] } }",
       R"({"c": "text with { ] \" and spaces", "b": 2})",
       R"({"a":{"x":[1,2]},"b":2,"c":"text with { ] \" and spaces"})"},
      {"a key given twice counts with its last value; escaped keys are keys", R"({"k":1,"k":2,"\u0074":3})",
       R"({"u":0})", R"({"k":2,"t":3,"u":0})"},
      {"unreadable existing file: refreshed as it is", R"({"comments":[1)", R"({ "title" : "T" })",
       R"({ "title" : "T" })"},
      {"existing is not an object: refreshed as it is", "[1]", R"({ "title": "T" })", R"({ "title": "T" })"},
      {"refreshed null is returned as it is", R"({"comments":[1]})", "null", "null"},
  };
  for (const Case& c : cases) {
    auto merged = internal::mergeInfoJSON(c.existing, c.refreshed);
    ASSERT_TRUE(merged.ok()) << c.name << ": " << merged.error().Text();
    EXPECT_EQ(*merged, c.merged) << c.name;
  }
  // Unlike a refreshed null, a refreshed report that is truncated, an array, a string or empty is
  // an error rather than a merge.
  for (const char* bad : {"{", "[1]", "\"text\"", ""}) {
    EXPECT_FALSE(internal::mergeInfoJSON("{}", bad).ok()) << bad;
  }
}

TEST(InfoMergeTest, EmptyArrayMeansAnArrayWithoutElementsOrNull) {
  // Whitespace inside and around the brackets is allowed, and null counts as empty. Trailing text,
  // a quoted string or an unclosed bracket does not count.
  for (const char* yes : {"[]", " [ \n ] ", "null"}) EXPECT_TRUE(internal::isEmptyJSONArray(yes)) << yes;
  for (const char* no : {"[0]", "{}", "[", "", "\"[]\"", "[] x"}) EXPECT_FALSE(internal::isEmptyJSONArray(no)) << no;
}

// A marker with a name and a video id.
models::ItemMetadata Md(const std::string& name, const std::string& video_id) {
  models::ItemMetadata md;
  md.Name = name;
  md.VideoID = video_id;
  return md;
}

InfoJSON Info(const std::string& id, const std::string& title) {
  InfoJSON info;
  info.ID = id;
  info.Title = title;
  return info;
}

// Builds a canned server response with the given body and a Content-Type header, which is HTML
// unless a type is passed.
testing::Response Page(const std::string& body, const std::string& type = "text/html") {
  testing::Response r;
  r.body = body;
  r.headers = {{"Content-Type", type}};
  return r;
}

class SubscriptionRunTest : public ::testing::Test {
 protected:
  // Hands run to the download service as its subscription run steps. Also inserts a single default
  // preset with info JSON, thumbnail and metadata embedding all turned off.
  SubscriptionRunTest() {
    p.downloads.SetSubscriptionRunSteps(&run);
    p.tdb().Exec(
        "INSERT INTO presets (name, is_default, format_mode, format, write_info_json, embed_thumbnail, "
        "embed_metadata) VALUES ('plain', 1, 'default', '', 0, 0, 0)");
  }

  models::Subscription Subscribe(const std::string& url, const std::string& mode, bool prune = false,
                                 const std::string& folder = "shows/list") {
    models::Subscription sub;
    sub.Name = "List";
    sub.URL = url;
    sub.RefreshMode = mode;
    sub.ScheduleKind = "daily";
    sub.CronExpr = "0 3 * * *";
    sub.OutputDir = folder;
    sub.PruneRemoved = prune;
    // A failed Create is recorded, but the subscription is still returned, so the test goes on to
    // fail at its own checks.
    EXPECT_TRUE(p.subscriptions.Create(sub).ok());
    return sub;
  }

  // Queues and runs one run of `sub` as a worker would.
  DownloadService::Outcome RunOnce(const models::Subscription& sub) {
    // Queues a job and executes it on the fixture's cancellable context. Afterwards the job's
    // temporary directory for new items must be gone, whatever the outcome.
    auto job = p.downloads.CreateForSubscription(sub);
    EXPECT_TRUE(job.ok());
    // Without a job there is nothing to run, so an empty outcome is returned and last_job keeps
    // the previous job.
    if (!job.ok()) return {};
    last_job = *job;
    auto outcome = p.downloads.ExecuteDownload(pool_ctx, *job);
    EXPECT_FALSE(fs::exists(p.downloads.tempNewDirFor(job->ID)));
    return outcome;
  }

  std::string Logs() { return p.Stored(last_job.ID).Logs.value_or(""); }

  // Video id -> marker of every item in `folder`.
  std::map<std::string, models::ItemMetadata> Items(const std::string& folder) {
    // A second item with the same video id fails the test, because a refresh must update the
    // existing item in place rather than add another.
    std::map<std::string, models::ItemMetadata> out;
    for (const std::string& name : testing::Pipeline::Dirs(folder)) {
      auto md = LibraryService::readMetadata(folder + "/" + name);
      EXPECT_TRUE(md.ok());
      if (!md.ok()) continue;
      EXPECT_FALSE(out.contains(md->VideoID)) << "two items of " << md->VideoID;
      out[md->VideoID] = *md;
    }
    return out;
  }

  // Scans the folder for the directory whose marker carries video_id; if none does, it records a
  // failure and returns an empty string.
  std::string ItemDir(const std::string& folder, const std::string& video_id) {
    for (const std::string& name : testing::Pipeline::Dirs(folder)) {
      auto md = LibraryService::readMetadata(folder + "/" + name);
      if (md.ok() && md->VideoID == video_id) return folder + "/" + name;
    }
    ADD_FAILURE() << "no item " << video_id;
    return "";
  }

  // An item directory with a marker and, unless empty, an info.json.
  std::string MakeItem(const std::string& folder, const std::string& name, const models::ItemMetadata& md,
                       const std::string& info = "") {
    const std::string dir = folder + "/" + name;
    fs::create_directories(dir);
    EXPECT_TRUE(LibraryService::writeMetadata(dir, md).ok());
    // The info.json is written only when text is given, so an item can also be made without one.
    if (!info.empty()) WriteAll(dir + "/info.json", info);
    return dir;
  }

  // The page of a show: its title and one <video> per clip file name.
  void ServeShow(const std::string& title, const std::vector<std::string>& clips) {
    // The page's title becomes the show name and each video element becomes one entry. The tests
    // below expect the entries to get ids list-1, list-2 and so on, in page order.
    std::string body = "<html><head><title>" + title + "</title></head><body>";
    for (const std::string& clip : clips) body += "<video src=\"" + clip + "\"></video>";
    server.Handle("/list.html", Page(body + "</body></html>"));
  }

  testing::Pipeline p;
  // Built from the pipeline's download service, library service and config; the fixture's
  // constructor then hands it to the download service.
  SubscriptionRun run{p.downloads, p.library_svc, p.cfg()};
  testing::ReleaseServer server;
  // Cancellable, so PruneTest can cancel it before the enumeration starts.
  util::Context pool_ctx = util::Context::WithCancel(util::Context::Background());
  models::Download last_job;
};

class RealYTDLPRunTest : public SubscriptionRunTest {
 protected:
  RealYTDLPRunTest() {
    const std::string clip = ReadAll(testing::SampleClip());
    // Distinct bytes per clip, so that each is its own file.
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
      server.Handle(std::string("/") + name, Page(clip + std::string(name), "video/mp4"));
    }
  }
  std::string folder() { return p.library() + "/shows/list"; }
};

// With pruning on, metadata mode runs three times against a changing page. First both entries are
// new and get fetched. Next a retitle plus an added entry refresh the two items in place and fetch
// the third. Finally a dropped entry is pruned.
TEST_F(RealYTDLPRunTest, MetadataModeRefreshesItemsAddsNewOnesAndPrunesRemovedOnes) {
  ServeShow("Show", {"a.mp4", "b.mp4"});
  const auto sub = Subscribe(server.BaseURL() + "/list.html", "metadata", /*prune=*/true);

  // First run: nothing is in the folder yet, so both entries are new and the
  // second yt-dlp run fetches them.
  auto outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << Logs();
  auto items = Items(folder());
  ASSERT_EQ(items.size(), 2u) << Logs();
  // The expected name joins the page title with the entry's position in the list.
  EXPECT_EQ(items["list-1"].Name, "Show (1)");
  EXPECT_FALSE(items["list-1"].FileDurations.empty());
  EXPECT_EQ(*p.subscriptions.GetByID(sub.ID)->LastStatus, "completed");

  // The stored info.json of the first item carries comments and a heatmap
  // that a refresh without their extraction must not wipe out.
  const std::string first = ItemDir(folder(), "list-1");
  auto info = nlohmann::json::parse(ReadAll(first + "/info.json"));
  info["comments"] = nlohmann::json::array({{{"id", "c1"}, {"text", "first!"}}});
  info["heatmap"] = nlohmann::json::array({{{"start_time", 0}, {"end_time", 1}, {"value", 1.0}}});
  WriteAll(first + "/info.json", info.dump(2));
  // Kept so the test can show that the metadata refresh leaves the media file untouched and under
  // its first name.
  const std::string first_media = ReadAll(first + "/Show (1).mp4");

  // Second run: the show is retitled and gains an entry.
  ServeShow("Renamed", {"a.mp4", "b.mp4", "c.mp4"});
  outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << Logs();
  items = Items(folder());
  ASSERT_EQ(items.size(), 3u) << Logs();
  EXPECT_EQ(items["list-1"].Name, "Renamed (1)");
  EXPECT_EQ(items["list-2"].Name, "Renamed (2)");
  EXPECT_EQ(items["list-3"].Name, "Renamed (3)");
  // The directory keeps its first-run name even though the title changed.
  EXPECT_EQ(ItemDir(folder(), "list-1"), first) << "a refresh keeps the item where it is";
  EXPECT_EQ(ReadAll(first + "/Show (1).mp4"), first_media);
  const auto merged = nlohmann::json::parse(ReadAll(first + "/info.json"));
  EXPECT_EQ(merged["title"], "Renamed (1)");
  // The refresh did not extract comments or a heatmap, so the merge keeps the ones planted above.
  EXPECT_EQ(merged["comments"], info["comments"]);
  EXPECT_EQ(merged["heatmap"], info["heatmap"]);

  // Third run: the last entry is gone from the page, and with it its item.
  testing::LogCapture logs;
  ServeShow("Renamed", {"a.mp4", "b.mp4"});
  outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << Logs();
  items = Items(folder());
  EXPECT_EQ(items.size(), 2u);
  EXPECT_FALSE(items.contains("list-3"));
  // The prune logs one summary entry, whose removed field counts the deleted items.
  const auto pruned = logs.WithMessage("pruned items removed upstream");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0]["removed"], 1);
}

// In overwrite mode a retitled page replaces the items, so afterwards only directories under the
// new names remain, one per entry.
TEST_F(RealYTDLPRunTest, OverwriteModeReplacesEachItemWithItsFreshCopy) {
  ServeShow("Show", {"a.mp4", "b.mp4"});
  const auto sub = Subscribe(server.BaseURL() + "/list.html", "overwrite");
  auto outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << Logs();
  ASSERT_EQ(Items(folder()).size(), 2u);

  ServeShow("Renamed", {"a.mp4", "b.mp4"});
  outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << Logs();
  auto items = Items(folder());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["list-1"].Name, "Renamed (1)");
  EXPECT_TRUE(fs::exists(ItemDir(folder(), "list-2") + "/Renamed (2).mp4"));
  // No directory under the old names is left next to the fresh copies.
  EXPECT_EQ(testing::Pipeline::Dirs(folder()), (std::vector<std::string>{"Renamed (1)", "Renamed (2)"}));
}

// Skip mode keeps a download archive per subscription, and the server's request count shows that
// the second run does not request a.mp4 again.
TEST_F(RealYTDLPRunTest, SkipModeFetchesOnlyWhatTheArchiveDoesNotList) {
  ServeShow("Show", {"a.mp4"});
  const auto sub = Subscribe(server.BaseURL() + "/list.html", "skip");
  auto outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << Logs();
  ASSERT_EQ(Items(folder()).size(), 1u);
  EXPECT_TRUE(fs::exists(p.subscriptions.ArchivePath(sub.ID)));

  ServeShow("Show", {"a.mp4", "b.mp4"});
  const std::size_t fetched_a = server.RequestCount("/a.mp4");
  outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << Logs();
  EXPECT_EQ(server.RequestCount("/a.mp4"), fetched_a) << Logs();
  const auto items = Items(folder());
  EXPECT_EQ(items.size(), 2u);
  EXPECT_TRUE(items.contains("list-2"));
  // yt-dlp's own message for an entry already in the archive reaches the stored job log.
  EXPECT_NE(Logs().find("already been recorded in the archive"), std::string::npos) << Logs();

  // Nothing new: the run completes without importing anything.
  outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text() << "\n" << Logs();
  EXPECT_EQ(Items(folder()).size(), 2u);
  // Even with nothing to fetch, the job is stored as completed.
  EXPECT_EQ(p.Stored(last_job.ID).Status, "completed");
}

// A fake yt-dlp for metadata runs: with --skip-download it writes one info
// file per line of `entries` ("<id> <title> <webpage url>"); otherwise it
// records its arguments and any batch file, then runs `fresh` in its "-P"
// directory and exits with `fresh_status`.
std::string FakeMetadataYTDLP(const std::string& record, const std::string& entries, const std::string& fresh,
                              int fresh_status) {
  // Each value is taken from the word after its flag, so -P and --batch-file must arrive as
  // separate arguments. A failed cd exits with status 9. Listing-pass directories are numbered
  // from 1.
  return "skip=0; dir=''; batch=''; prev=''\n"
         "for a in \"$@\"; do\n"
         "  [ \"$a\" = --skip-download ] && skip=1\n"
         "  [ \"$prev\" = -P ] && dir=\"$a\"\n"
         "  [ \"$prev\" = --batch-file ] && batch=\"$a\"\n"
         "  prev=\"$a\"\n"
         "done\n"
         "cd \"$dir\" || exit 9\n"
         "if [ $skip = 1 ]; then\n"
         "  n=0\n"
         "  while read -r id title url; do\n"
         "    n=$((n+1)); d=$(printf 'item-%05d' $n); mkdir \"$d\"\n"
         "    printf '{\"id\":\"%s\",\"title\":\"%s\",\"webpage_url\":\"%s\"}' \"$id\" \"$title\" \"$url\" > "
         "\"$d/$title.info.json\"\n"
         "  done <<'EOF'\n" +
         entries +
         "EOF\n"
         "  exit 0\n"
         "fi\n"
         "for a in \"$@\"; do echo \"$a\"; done > " +
         record + ".args\n" + "[ -n \"$batch\" ] && cp \"$batch\" " + record + ".batch\n" + fresh + "\nexit " +
         std::to_string(fresh_status) + "\n";
}

// Two hundred new entries with long URLs are passed to the second yt-dlp run through --batch-file
// instead of the command line, one URL per line in listing order. The repeated first URL adds no
// second line.
TEST_F(SubscriptionRunTest, ManyNewEntriesReachTheSecondRunThroughABatchFile) {
  std::string entries;
  std::vector<std::string> urls;
  for (int i = 1; i <= 200; ++i) {
    // Each URL is over 200 characters, so all of them on one command line would make it very long.
    urls.push_back("https://example.test/watch?v=" + std::to_string(i) + "&list=" + std::string(200, 'x'));
    entries += "v" + std::to_string(i) + " T" + std::to_string(i) + " " + urls.back() + "\n";
  }
  // The same page listed twice is fetched once.
  entries += "v201 T201 " + urls.front() + "\n";
  const std::string record = p.tdb().dir() + "/fresh";
  // The fresh step writes one item, an info file plus the sample clip, into its first directory,
  // then exits with status 1.
  p.FakeYTDLP(FakeMetadataYTDLP(
      record, entries,
      "mkdir item-00001 && printf '{\"id\":\"v7\",\"title\":\"Seven\"}' > item-00001/Seven.info.json && cp '" +
          testing::SampleClip() + "' item-00001/Seven.mp4",
      1));
  const auto sub = Subscribe("https://example.test/channel", "metadata");

  const auto outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text();
  std::istringstream batch(ReadAll(record + ".batch"));
  std::vector<std::string> listed;
  for (std::string line; std::getline(batch, line);) listed.push_back(line);
  EXPECT_EQ(listed, urls);
  const std::string args = ReadAll(record + ".args");
  // The arguments hold no URL. -- still ends the options and --write-info-json is passed, while
  // --skip-download belongs only to the listing pass.
  EXPECT_EQ(args.find("example.test/watch"), std::string::npos) << "no URL on the command line";
  EXPECT_NE(args.find("--\n"), std::string::npos);
  EXPECT_NE(args.find("--write-info-json\n"), std::string::npos);
  EXPECT_EQ(args.find("--skip-download"), std::string::npos);
  // The second yt-dlp run failed, but an item arrived: the run completes.
  EXPECT_EQ(Items(p.library() + "/shows/list").size(), 1u);
  EXPECT_EQ(p.Stored(last_job.ID).Status, "completed");
}

// When the second run exits non-zero and imports nothing, the job and the subscription both end in
// error, and the outcome carries the exit status.
TEST_F(SubscriptionRunTest, SecondRunThatImportsNothingFailsWithYTDLPsError) {
  const std::string record = p.tdb().dir() + "/fresh";
  p.FakeYTDLP(FakeMetadataYTDLP(record, "new1 New https://example.test/new1\n", "echo 'ERROR: private'", 1));
  const auto sub = Subscribe("https://example.test/channel", "metadata");
  const auto outcome = RunOnce(sub);
  ASSERT_FALSE(outcome.err.ok());
  EXPECT_EQ(outcome.err.error().Text(), "exit status 1");
  EXPECT_EQ(p.Stored(last_job.ID).Status, "error");
  EXPECT_EQ(*p.subscriptions.GetByID(sub.ID)->LastStatus, "error");
  // A few URLs stay on the command line, after the end of options.
  EXPECT_NE(ReadAll(record + ".args").find("--\nhttps://example.test/new1\n"), std::string::npos);
  // With a single URL no batch file is handed over, so the fake has nothing to copy.
  EXPECT_FALSE(fs::exists(record + ".batch"));
}

// The listing pass returns only two entries: a playlist entry that reuses the known item's id, and
// an entry with no id. Neither may touch the known item, and with nothing to fetch no second
// yt-dlp run takes place.
TEST_F(SubscriptionRunTest, EntriesWithoutIDOrOfThePlaylistItselfAreNeitherRefreshedNorFetched) {
  const std::string record = p.tdb().dir() + "/fresh";
  const std::string folder = p.library() + "/shows/list";
  const std::string known = MakeItem(folder, "Known", Md("Old", "known"), R"({"id":"known"})");
  const std::string marker_before = ReadAll(known + "/.framestash-item.toml");
  // An entry with an empty id and the playlist's own file (its id is the
  // known one, to be sure it is not taken for the item).
  const auto sub = Subscribe("https://example.test/channel", "metadata");
  // The fake exits 0 during the listing pass; any other call falls through to the touch, which
  // would leave record.second behind.
  p.FakeYTDLP(
      "for a in \"$@\"; do [ \"$prev\" = -P ] && dir=\"$a\"; prev=\"$a\"; done\ncd \"$dir\"\n"
      "for a in \"$@\"; do [ \"$a\" = --skip-download ] || continue\n"
      "mkdir item-00000 item-00001\n"
      "printf '{\"id\":\"known\",\"_type\":\"playlist\",\"title\":\"The list\"}' > item-00000/list.info.json\n"
      "printf '{\"title\":\"No id\",\"webpage_url\":\"https://example.test/x\"}' > item-00001/x.info.json\n"
      "exit 0; done\n"
      "touch " +
      record + ".second\n");
  const auto outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text();
  EXPECT_FALSE(fs::exists(record + ".second")) << "no second run";
  // Byte-for-byte equality shows the marker did not take the playlist entry's title.
  EXPECT_EQ(ReadAll(known + "/.framestash-item.toml"), marker_before);
}

class ApplyMetadataTest : public SubscriptionRunTest {
 protected:
  std::string folder = p.library() + "/shows/list";
  std::string refreshed_path = p.tdb().dir() + "/refreshed.info.json";
};

// Each case applies one InfoJSON to an item and compares the whole marker through its encoding.
// The refresh's title and description replace the old ones only when non-empty. The source URL is
// filled from the refresh only when the marker has none. The durations and the other fields pass
// through unchanged.
TEST_F(ApplyMetadataTest, MarkerFieldsFollowTheRefreshWhereItHasThem) {
  struct Case {
    const char* name;
    models::ItemMetadata before;
    InfoJSON info;
    models::ItemMetadata after;
  };
  const std::map<std::string, std::int64_t> durations{{"clip.mp4", 2}};
  const Case cases[] = {
      {"title, description and id are taken; a set source URL stays",
       {"Old", "https://example.test/first", "old desc", "v1", "-f best", durations},
       {"v1", "", "New", "new desc", "https://example.test/moved"},
       {"New", "https://example.test/first", "new desc", "v1", "-f best", durations}},
      {"empty title and description keep the old ones; an empty source URL is filled",
       {"Old", "", "old desc", "v1", "", {}},
       {"v1", "", "", "", "https://example.test/v1"},
       {"Old", "https://example.test/v1", "old desc", "v1", "", {}}},
  };
  for (const Case& c : cases) {
    const std::string dir = MakeItem(folder, c.name, c.before, R"({"id":"v1","comments":[1]})");
    // Merged with the stored file, this yields the comments kept from the item and the title from
    // the refresh.
    WriteAll(refreshed_path, R"({"id":"v1","title":"T"})");
    ASSERT_TRUE(run.applyMetadata(dir, refreshed_path, c.info).ok()) << c.name;
    auto md = LibraryService::readMetadata(dir);
    ASSERT_TRUE(md.ok());
    EXPECT_EQ(EncodeItemMarker(*md), EncodeItemMarker(c.after)) << c.name;
    EXPECT_EQ(ReadAll(dir + "/info.json"), R"({"comments":[1],"id":"v1","title":"T"})") << c.name;
  }
}

// With no info.json in the item there is nothing to merge, so the refreshed file's exact text,
// spacing and final newline included, becomes the item's info.json.
TEST_F(ApplyMetadataTest, WithoutAStoredInfoFileTheRefreshedOneIsInstalledAsItIs) {
  const std::string dir = MakeItem(folder, "Bare", Md("Old", "v1"));
  WriteAll(refreshed_path, "{ \"id\": \"v1\" }\n");
  ASSERT_TRUE(run.applyMetadata(dir, refreshed_path, Info("v1", "New")).ok());
  EXPECT_EQ(ReadAll(dir + "/info.json"), "{ \"id\": \"v1\" }\n");
}

// A rename cannot replace a non-empty directory, so installing info.json fails after the marker
// was changed. The marker must then be restored byte for byte, the library service must still see
// the old name, and no .tmp file may remain.
TEST_F(ApplyMetadataTest, FailedInstallPutsTheMarkerBackAndTheItemShowsItsOldData) {
  const std::string dir = MakeItem(folder, "Item", Md("Old name", "v1"));
  // info.json cannot be replaced: a directory with something in it holds the
  // name.
  fs::create_directories(dir + "/info.json/x");
  const std::string marker_before = ReadAll(dir + "/.framestash-item.toml");
  auto before = p.library_svc.GetByRelPath("shows/list/Item");
  ASSERT_TRUE(before.ok());
  WriteAll(refreshed_path, R"({"id":"v1","title":"New name"})");

  const util::Status s = run.applyMetadata(dir, refreshed_path, Info("v1", "New name"));
  ASSERT_FALSE(s.ok());
  // The error text starts with the failing step and the operation that failed.
  EXPECT_EQ(s.error().Text().rfind("install refreshed info JSON: rename ", 0), 0u) << s.error().Text();
  EXPECT_EQ(ReadAll(dir + "/.framestash-item.toml"), marker_before);
  auto after = p.library_svc.GetByRelPath("shows/list/Item");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)->Name, "Old name");
  // No temporary file is left beside them.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// Item v1 has a directory as its info.json, so its refresh fails. The run still succeeds and v2 is
// refreshed. Exactly one failure is logged, naming v1's staged directory inside the job's
// temporary directory.
TEST_F(ApplyMetadataTest, ARefreshThatFailsForOneItemLeavesItAndGoesOn) {
  const std::string broken = MakeItem(folder, "Broken", Md("Old", "v1"));
  fs::create_directories(broken + "/info.json/x");
  const std::string fine = MakeItem(folder, "Fine", Md("Old", "v2"));
  // The fake ignores every flag except -P and writes both info files on each call; both ids match
  // items already in the folder.
  p.FakeYTDLP(
      "for a in \"$@\"; do [ \"$prev\" = -P ] && dir=\"$a\"; prev=\"$a\"; done\ncd \"$dir\"\n"
      "mkdir item-00001 item-00002\n"
      "printf '{\"id\":\"v1\",\"title\":\"One\"}' > item-00001/One.info.json\n"
      "printf '{\"id\":\"v2\",\"title\":\"Two\"}' > item-00002/Two.info.json\n");
  testing::LogCapture logs;
  const auto sub = Subscribe("https://example.test/channel", "metadata");
  const auto outcome = RunOnce(sub);
  ASSERT_TRUE(outcome.err.ok()) << outcome.err.error().Text();
  EXPECT_EQ(LibraryService::readMetadata(broken)->Name, "Old");
  EXPECT_EQ(LibraryService::readMetadata(fine)->Name, "Two");
  const auto failed = logs.WithMessage("metadata refresh failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["dir"], p.downloads.tempDirFor(last_job.ID) + "/item-00001");
}

class PruneTest : public SubscriptionRunTest {
 protected:
  // Runs the prune of a subscription of `folder` with a yt-dlp that prints
  // `listing` and exits with `status`; the folder holds items with ids a
  // and b and one without an id.
  void Prune(const std::string& listing, int status, const std::string& folder = "shows/list") {
    const std::string dir = p.library() + "/shows/list";
    MakeItem(dir, "A", Md("A", "a"));
    MakeItem(dir, "B", Md("B", "b"));
    MakeItem(dir, "Mine", Md("Mine", ""));
    // The fake records its arguments one per line in enumerated and prints the listing through
    // printf, so each \n in the listing becomes a line break.
    p.FakeYTDLP("for a in \"$@\"; do echo \"$a\"; done > " + p.tdb().dir() + "/enumerated\nprintf '" + listing +
                "'\nexit " + std::to_string(status) + "\n");
    const auto sub = Subscribe("https://example.test/channel", "skip", true, folder);
    auto job = p.downloads.CreateForSubscription(sub);
    ASSERT_TRUE(job.ok());
    // Runs the prune step on its own, without a download, on the fixture's context.
    run.pruneSubscription(pool_ctx, *job, sub);
  }
  std::vector<std::string> Left() { return testing::Pipeline::Dirs(p.library() + "/shows/list"); }
};

// The listing holds NA, a padded with spaces, an empty line and new. NA, blank lines and
// surrounding spaces are ignored, and new matches no item. So only B is deleted, and Mine, which
// has no id, is kept.
TEST_F(PruneTest, DeletesWhatTheSourceNoLongerListsAndKeepsItemsWithoutID) {
  testing::LogCapture logs;
  ASSERT_TRUE(p.settings.SetCookies("# cookies\n").ok());
  Prune("NA\n  a  \n\nnew\n", 0);
  EXPECT_EQ(Left(), (std::vector<std::string>{"A", "Mine"}));
  const auto removed = logs.WithMessage("pruned items removed upstream");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["removed"], 1);
  // The enumeration's command line, with the saved cookies.
  std::istringstream args(ReadAll(p.tdb().dir() + "/enumerated"));
  std::vector<std::string> words;
  for (std::string w; std::getline(args, w);) words.push_back(w);
  // Everything after -- is read as a URL, so the channel URL cannot be taken for an option.
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[0], "--flat-playlist");
  EXPECT_EQ(words[3], "%(id)s");
  EXPECT_EQ(words[4], "--cookies");
  EXPECT_EQ(words[6], "--");
  EXPECT_EQ(words[7], "https://example.test/channel");
  EXPECT_FALSE(fs::exists(words[5])) << "the cookie file is removed";
}

// Each case blocks the prune in its own way: a failed enumeration, no usable ids, ids that match
// none of the folder's items, or an output folder that resolves to the library root or lies
// outside it. Each case logs its own reason and deletes nothing.
TEST_F(PruneTest, ListingsThatCannotBeTrustedDeleteNothing) {
  struct Case {
    const char* name;
    const char* listing;
    int status;
    const char* folder;
    const char* message;
  };
  const Case cases[] = {
      {"yt-dlp fails", "a\n", 1, "shows/list", "prune skipped, enumeration failed"},
      {"only entries without id", "NA\nNA\n", 0, "shows/list", "prune skipped, source returned no entries"},
      {"nothing listed", "", 0, "shows/list", "prune skipped, source returned no entries"},
      {"ids of another kind", "x1\nx2\n", 0, "shows/list", "prune skipped, no listed entry matches the folder"},
      {"the folder is the library root", "a\n", 0, "shows/..", "prune skipped"},
      {"the folder is the library root, spelled empty", "a\n", 0, "", "prune skipped"},
      {"the folder leaves the library", "a\n", 0, "../x", "prune skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(p.library());
    std::filesystem::create_directories(p.library());
    // An item at the root, which a root prune would reach.
    MakeItem(p.library(), "AtRoot", Md("R", "r"));
    testing::LogCapture logs;
    Prune(c.listing, c.status, c.folder);
    EXPECT_EQ(Left(), (std::vector<std::string>{"A", "B", "Mine"}));
    EXPECT_TRUE(fs::exists(p.library() + "/AtRoot"));
    EXPECT_EQ(logs.WithMessage(c.message).size(), 1u);
    EXPECT_TRUE(logs.WithMessage("pruned items removed upstream").empty());
  }
}

TEST_F(PruneTest, CancelledEnumerationDeletesNothing) {
  // Cancelling the context before the prune makes the enumeration fail; that is logged as such and
  // nothing is deleted.
  pool_ctx.Cancel();
  testing::LogCapture logs;
  Prune("", 0);
  EXPECT_EQ(Left(), (std::vector<std::string>{"A", "B", "Mine"}));
  EXPECT_EQ(logs.WithMessage("prune skipped, enumeration failed").size(), 1u);
}

}  // namespace
}  // namespace framestash::service
