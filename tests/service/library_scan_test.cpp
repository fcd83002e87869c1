/*
 * Tests how LibraryService scans an item directory: it reads the item marker, fills missing fields
 * from an info.json beside the media files, and writes derived fields back to the marker by
 * renaming a temporary file over it. Each test builds a fresh TempLibrary, writes files into it,
 * calls scanItem directly or through scan(), and checks the returned item, the marker decoded back
 * from disk and the structured records LogCapture gathered. Further cases cover which JSON is
 * accepted, how entries are listed and classified, how the primary media file is chosen, how media
 * files are served by name, and failures that must leave files on disk as they were. The members
 * are built in declaration order (logs_, then lib_, then svc_), so the service is constructed from
 * a library root that already exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "service/internal/info_fields.h"
#include "service/item_marker.h"
#include "service/library_service.h"
#include "support/log_capture.h"
#include "support/temp_library.h"
#include "support/vanishing_entry.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;

// Name of the marker file inside every item directory; tests read it through marker() and some
// expected strings spell it out.
constexpr const char* kMarker = ".framestash-item.toml";

class LibraryScanTest : public ::testing::Test {
 protected:
  // Decodes the marker as written on disk, with the same decoder the service uses, and fails the
  // test if decoding reports an error. Comparing against this checks what the scan persisted, not
  // just the item it returned.
  models::ItemMetadata marker(const std::string& rel) const {
    const DecodedMarker decoded = DecodeItemMarker(lib_.Read(rel + "/" + kMarker));
    EXPECT_FALSE(decoded.error);
    return decoded.metadata;
  }

  // Passes the absolute directory and its relative path to scanItem. On error it records a failure
  // and returns null, so callers follow with ASSERT_TRUE(item) before dereferencing.
  LibraryService::ItemPtr scan(const std::string& rel) {
    auto item = svc_.scanItem(lib_.Path(rel), rel);
    EXPECT_TRUE(item.ok()) << item.error().Text();
    return item.ok() ? *item : nullptr;
  }

  testing::LogCapture logs_;
  testing::TempLibrary lib_;
  LibraryService svc_{lib_.root(), "ffmpeg", "ffprobe"};
};

// The marker already names the item, so the info.json title is ignored. webpage_url wins over url.
// 212.5 rounds to 213, and with exactly one media file that duration is given to the file and
// recorded in file_durations.
TEST_F(LibraryScanTest, DerivesMissingFieldsFromInfoJSONAndWritesThemBack) {
  lib_.Item("v", "name = \"Mine\"\nytdlp_flags = \"-f best\"\n");
  lib_.Write("v/clip.mp4", "x");
  lib_.Write("v/info.json", R"({"title":"Ignored title","webpage_url":"https://w","url":"https://u",
      "description":"About","id":"vid1","duration":212.5,"comments":[{"text":"hi"}]})");

  auto item = scan("v");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "Mine");
  EXPECT_EQ(item->SourceURL, "https://w");
  EXPECT_EQ(item->Description, "About");
  EXPECT_EQ(item->YtdlpFlags, "-f best");
  EXPECT_EQ(item->RelPath, "v");
  EXPECT_EQ(item->DirPath, lib_.Path("v"));
  EXPECT_EQ(item->Duration, 213);
  ASSERT_EQ(item->MediaFiles.size(), 1u);
  EXPECT_EQ(item->MediaFiles[0].Filename, "clip.mp4");
  EXPECT_EQ(item->MediaFiles[0].Filepath, lib_.Path("v/clip.mp4"));
  EXPECT_FALSE(item->MediaFiles[0].IsAudio);
  EXPECT_EQ(item->MediaFiles[0].Duration, 213);

  // Fields in order: name, source URL, description, video id, flags, file durations. These match
  // the marker keys written out in the next test.
  EXPECT_EQ(marker("v"), (models::ItemMetadata{"Mine", "https://w", "About", "vid1", "-f best", {{"clip.mp4", 213}}}));
  EXPECT_EQ(::access(lib_.Path("v").c_str(), F_OK), 0);
  // The write-back goes through a temporary file, and none may be left beside the marker.
  for (const auto& entry : fs::directory_iterator(lib_.Path("v"))) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat(lib_.Path("v/.framestash-item.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The marker already holds every field and a duration for each media file, so nothing is derived.
// The same inode and identical bytes show it was neither replaced by a rename nor rewritten.
TEST_F(LibraryScanTest, NothingDerivedMeansNoWrite) {
  const std::string text =
      "name = \"N\"\nsource_url = \"S\"\ndescription = \"D\"\nvideo_id = \"I\"\nytdlp_flags = \"\"\n\n"
      "[file_durations]\n  \"a.mp4\" = 5\n  \"b.mp4\" = -1\n";
  lib_.Item("v", text);
  lib_.Write("v/a.mp4", "x");
  lib_.Write("v/b.mp4", "x");
  lib_.Write("v/info.json", R"({"title":"T","webpage_url":"W","description":"X","id":"Y","duration":9})");
  const ino_t before = lib_.Inode("v/.framestash-item.toml");

  auto item = scan("v");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Duration, 5);  // -1 recorded stays -1 and does not count
  EXPECT_EQ(item->MediaFiles[1].Duration, -1);
  EXPECT_EQ(lib_.Inode("v/.framestash-item.toml"), before);
  EXPECT_EQ(lib_.Read("v/.framestash-item.toml"), text);
}

// Values of the wrong type count as absent, not as malformed JSON. A numeric title and id, an
// array description and a null duration leave those fields empty, the empty webpage_url falls
// through to url, and no warning is logged.
TEST_F(LibraryScanTest, OnlyNonEmptyStringsCount) {
  lib_.Item("v", "");
  lib_.Write("v/info.json",
             R"({"title":42,"webpage_url":"","url":"https://fallback","description":["x"],"id":7,"duration":null})");
  auto item = scan("v");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "v");  // no media files: the directory's name
  EXPECT_EQ(item->SourceURL, "https://fallback");
  EXPECT_EQ(item->Description, "");
  EXPECT_EQ(item->Duration, 0);
  EXPECT_EQ(marker("v"), (models::ItemMetadata{"v", "https://fallback", "", "", "", {}}));
  EXPECT_TRUE(logs_.WithMessage("ignoring malformed info.json").empty());
}

// "a.song.mp3" sorts before "b.video.MKV", so its stem (only the last extension removed) becomes
// the name. The upper-case MKV still counts as media.
TEST_F(LibraryScanTest, NameFallsBackToTheFirstMediaFileStem) {
  lib_.Item("v", "");
  lib_.Write("v/b.video.MKV", "x");
  lib_.Write("v/a.song.mp3", "x");
  auto item = scan("v");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "a.song");
  EXPECT_EQ(marker("v").Name, "a.song");
}

// Expected item durations, traced: 212.4 rounds to 212, 0.4 rounds to 0 and counts as none, and
// "1e2" inside a string parses to 100. Negative, non-numeric, partly numeric, infinite, NaN, 1e300
// and boolean values give 0. A single leading plus is accepted, but no doubled or mixed signs.
// With two media files the one duration is not assigned, so the item gets 0.
TEST_F(LibraryScanTest, DurationsFromInfoJSON) {
  struct Case {
    std::string duration;  // JSON text of the value
    int media_files;
    std::int64_t want_item;
  };
  const Case cases[] = {
      {"212.5", 1, 213}, {"\"212.5\"", 1, 213}, {"212.4", 1, 212},   {"\"1e2\"", 1, 100},    {"0.4", 1, 0},
      {"-5", 1, 0},      {"\"abc\"", 1, 0},     {"\"12abc\"", 1, 0}, {"\"inf\"", 1, 0},      {"\"nan\"", 1, 0},
      {"1e300", 1, 0},   {"true", 1, 0},        {"212.5", 2, 0},     {"\"+212.5\"", 1, 213}, {"\"+-5\"", 1, 0},
      {"\"++5\"", 1, 0}, {"\"+\"", 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string rel = "v" + std::to_string(n++);
    lib_.Item(rel, "name = \"n\"\n");
    lib_.Write(rel + "/info.json", "{\"duration\":" + c.duration + "}");
    for (int i = 0; i < c.media_files; ++i) lib_.Write(rel + "/f" + std::to_string(i) + ".mp4", "x");
    auto item = scan(rel);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Duration, c.want_item) << c.duration;
    for (const auto& file : item->MediaFiles)
      EXPECT_EQ(file.Duration, c.want_item > 0 ? c.want_item : -1) << c.duration;
    EXPECT_EQ(marker(rel).FileDurations.size(), c.want_item > 0 ? 1u : 0u) << c.duration;
  }
}

// An unterminated string makes the whole marker unparsable, so even its flags are dropped and
// info.json supplies everything; the string "60" parses as 60. Exactly one WARN record carries the
// marker path and an error text from the TOML parser.
TEST_F(LibraryScanTest, InvalidMarkerIsReplacedByADerivedOne) {
  lib_.Item("v", "name = \"unterminated\nytdlp_flags = \"-x\"\n");
  lib_.Write("v/clip.webm", "x");
  lib_.Write("v/info.json", R"({"title":"From info","id":"abc","duration":"60"})");

  auto item = scan("v");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "From info");
  EXPECT_EQ(item->Duration, 60);
  EXPECT_EQ(marker("v"), (models::ItemMetadata{"From info", "", "", "abc", "", {{"clip.webm", 60}}}));

  const auto warnings = logs_.WithMessage("failed to parse item marker");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["path"], lib_.Path("v/.framestash-item.toml"));
  EXPECT_NE(warnings[0]["err"].get<std::string>().find("toml:"), std::string::npos);
}

// The marker of an import with two media file names that are not UTF-8
// must read back as written: the user's name and the recorded flags survive
// every later scan.
TEST_F(LibraryScanTest, FileNamesBeyondUTF8KeepTheMarkerReadable) {
  lib_.Mkdir("v");
  lib_.Write("v/a\xff.mp4", "x");
  lib_.Write("v/a\xfe.mp4", "x");
  lib_.Write("v/info.json", R"({"title":"From info","description":"D"})");
  // writeMetadata stores durations keyed by names that are not valid UTF-8. The expected marker
  // after scanning has no file durations, while name, flags, source and id read back. The
  // description "D" comes from info.json because the stored one is empty.
  ASSERT_TRUE(LibraryService::writeMetadata(lib_.Path("v"),
                                            {"Renamed", "s", "", "id", "-x", {{"a\xff.mp4", 1}, {"a\xfe.mp4", 2}}})
                  .ok());
  // The first pass rewrites the marker to add the description; the second pass checks that the
  // rewritten marker still parses.
  for (int pass = 0; pass < 2; ++pass) {
    auto item = scan("v");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Name, "Renamed");
    EXPECT_EQ(item->YtdlpFlags, "-x");
    EXPECT_EQ(item->Description, "D");
    EXPECT_EQ(marker("v"), (models::ItemMetadata{"Renamed", "s", "D", "id", "-x", {}}));
  }
  EXPECT_TRUE(logs_.WithMessage("failed to parse item marker").empty());
}

// source_url has the wrong type, which logs one parse warning. The name read before the fault is
// kept, and the source URL is then derived from info.json.
TEST_F(LibraryScanTest, MarkerWithWrongTypesKeepsWhatWasRead) {
  lib_.Item("v", "name = \"Kept\"\nsource_url = 12\n");
  lib_.Write("v/info.json", R"({"webpage_url":"https://w"})");
  auto item = scan("v");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "Kept");
  EXPECT_EQ(item->SourceURL, "https://w");
  EXPECT_EQ(logs_.WithMessage("failed to parse item marker").size(), 1u);
}

TEST_F(LibraryScanTest, MalformedInfoJSONIsIgnoredWithAWarning) {
  // Each text has a syntax fault somewhere, even inside values the scan ignores, so the whole file
  // is rejected. The name falls back to the media file stem, and each case adds one warning.
  const std::string bad[] = {
      R"({"title":"cut off","comments":[{"text":"a"},)",
      R"(["not", "an", "object"])",
      R"({"title":"x"} trailing)",
      "{\"title\":\"bad \xff utf8\"}",
      // Faults deep inside values the scan does not need still count.
      R"({"title":"deep fault","comments":[{"text":"a",,}]})",
      R"({"title":"deep fault","comments":[{"text":"a"}}})",
      R"({"title":"deep fault","comments":[{"text":tru}]})",
      R"({"title":"deep fault","comments":[{"text":"a\q"}]})",
  };
  int n = 0;
  for (const std::string& text : bad) {
    const std::string rel = "v" + std::to_string(n++);
    lib_.Item(rel, "");
    lib_.Write(rel + "/clip.mp4", "x");
    lib_.Write(rel + "/info.json", text);
    auto item = scan(rel);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Name, "clip") << text;
  }
  const auto warnings = logs_.WithMessage("ignoring malformed info.json");
  ASSERT_EQ(warnings.size(), std::size(bad));
  EXPECT_EQ(warnings[0]["path"], lib_.Path("v0/info.json"));
}

// Integers beyond 64 bits that a double can hold, and 2000 levels of nesting, are still valid
// JSON. With duplicate keys the last one wins. When that last title is a number, the title is
// absent and the name falls back to "clip" without a warning. The refused cases are 1e400, a
// leading zero, trailing commas, invalid bytes and a top-level array.
TEST_F(LibraryScanTest, NumbersBeyond64BitsAndDeepNestingAreValidJSON) {
  const std::string big = "123456789012345678901234567890";
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  struct Case {
    std::string json;
    std::string want_name;  // "clip" when the info.json is ignored
    std::int64_t want_duration;
    bool malformed;
  };
  const Case cases[] = {
      {R"({"title":"big","view_count":)" + big + R"(,"duration":"60"})", "big", 60, false},
      {R"({"title":"negative","n":-)" + big + R"(,"duration":212.5})", "negative", 213, false},
      {R"({"title":"deep","x":)" + deep + R"(,"duration":7})", "deep", 7, false},
      {R"({"title":"first","n":)" + big + R"(,"title":"last"})", "last", 0, false},
      {R"({"title":"not a text","n":)" + big + R"(,"title":5})", "clip", 0, false},
      // Still refused: numbers no double can hold, and faults of any kind.
      {R"({"title":"overflow","n":1e400})", "clip", 0, true},
      {R"({"title":"leading zero","n":01})", "clip", 0, true},
      {R"({"title":"fault after","n":)" + big + R"(,"x":[1,]})", "clip", 0, true},
      {R"({"title":"fault after","x":)" + deep + R"(,})", "clip", 0, true},
      {R"({"title":"bad utf8","n":)" + big + ",\"t\":\"\xff\"}", "clip", 0, true},
      {"[" + big + "]", "clip", 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string rel = "v" + std::to_string(n++);
    lib_.Item(rel, "");
    lib_.Write(rel + "/clip.mp4", "x");
    lib_.Write(rel + "/info.json", c.json);
    // Counting warnings before each scan lets every case check only its own increment of 0 or 1.
    const std::size_t warned = logs_.WithMessage("ignoring malformed info.json").size();
    auto item = scan(rel);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Name, c.want_name) << c.json.substr(0, 80);
    EXPECT_EQ(item->Duration, c.want_duration) << c.json.substr(0, 80);
    EXPECT_EQ(logs_.WithMessage("ignoring malformed info.json").size(), warned + (c.malformed ? 1 : 0))
        << c.json.substr(0, 80);
  }
}

// truncate extends the file one byte past internal::kMaxInfoJSONSize. The scan refuses it by size,
// with an error mentioning "bytes", and names the item "clip".
TEST_F(LibraryScanTest, HugeInfoJSONIsNotRead) {
  lib_.Item("v", "");
  lib_.Write("v/clip.mp4", "x");
  lib_.Write("v/info.json", "{\"title\":\"huge\"}");
  // Sparse: takes no space, but is larger than anything the scan reads.
  ASSERT_EQ(::truncate(lib_.Path("v/info.json").c_str(), internal::kMaxInfoJSONSize + 1), 0);
  auto item = scan("v");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "clip");
  const auto warnings = logs_.WithMessage("ignoring malformed info.json");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0]["err"].get<std::string>().find("bytes"), std::string::npos);
}

// info.json is a dangling link. Reading it fails and is treated as no info.json, with no log
// record of any kind.
TEST_F(LibraryScanTest, UnreadableInfoJSONIsSilentlyEmpty) {
  lib_.Item("v", "");
  lib_.Write("v/clip.mp4", "x");
  fs::create_symlink("nowhere", lib_.Path("v/info.json"));
  auto item = scan("v");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "clip");
  EXPECT_TRUE(logs_.Records().empty());
}

// Extensions match regardless of case. m4a and opus count as audio. "c.mp4.part" is not media
// because its last extension is .part, and directories are skipped even when named like media.
// "Info.json" differs in case from info.json, so no info.json is found.
TEST_F(LibraryScanTest, ListItemFilesClassifiesEntries) {
  lib_.Item("v", "");
  for (const char* name : {"a.MP4", "b.M4A", "c.mp4.part", "d.txt", "Info.json", "e.webm", "noext", "f.opus"}) {
    lib_.Write(std::string("v/") + name, "x");
  }
  lib_.Mkdir("v/subtitles");
  lib_.Mkdir("v/dir.mp4");
  auto files = LibraryService::listItemFiles(lib_.Path("v"));
  ASSERT_TRUE(files.ok());
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& file : files->mediaFiles) got.emplace_back(file.Filename, file.IsAudio);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"a.MP4", false}, {"b.M4A", true}, {"e.webm", false}, {"f.opus", true}}));
  EXPECT_EQ(files->infoJSON, "");
}

// Files named info.json or ending in ".info.json" are candidates; "Ainfo.json" is not. In byte
// order 'A' (0x41) comes before 'i' and 'z', so "A clip.info.json" is used, and a single warning
// names the directory and the chosen file.
TEST_F(LibraryScanTest, SeveralInfoJSONFilesUseTheFirstAndWarn) {
  lib_.Item("v", "");
  lib_.Write("v/info.json", R"({"title":"plain"})");
  lib_.Write("v/A clip.info.json", R"({"title":"first"})");
  lib_.Write("v/zz.info.json", R"({"title":"last"})");
  lib_.Write("v/Ainfo.json", R"({"title":"not an info.json name"})");
  auto item = scan("v");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "first");
  const auto warnings = logs_.WithMessage("multiple info.json files");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["dir"], lib_.Path("v"));
  EXPECT_EQ(warnings[0]["using"], lib_.Path("v/A clip.info.json"));
}

// A missing item directory fails the scan, and the error text includes its path.
TEST_F(LibraryScanTest, UnreadableDirectoryFailsTheScan) {
  auto item = svc_.scanItem(lib_.Path("gone"), "gone");
  ASSERT_FALSE(item.ok());
  EXPECT_NE(item.error().Text().find(lib_.Path("gone")), std::string::npos);
}

// The "gone" directory, listed between the two media files, is handed to VanishingEntry. The scan
// must still succeed and return both files in name order.
TEST_F(LibraryScanTest, AnEntryThatVanishesWhileListedIsPassedOver) {
  lib_.Item("v", EncodeItemMarker({"N", "S", "D", "I", "", {{"a.mp4", 1}, {"z.mp4", 2}}}));
  lib_.Write("v/a.mp4", "x");
  lib_.Mkdir("v/gone");
  lib_.Write("v/z.mp4", "x");
  testing::VanishingEntry vanishing(lib_.Path("v"), "gone");
  auto item = svc_.scanItem(lib_.Path("v"), "v");
  ASSERT_TRUE(item.ok()) << item.error().Text();
  ASSERT_EQ((*item)->MediaFiles.size(), 2u);
  EXPECT_EQ((*item)->MediaFiles[0].Filename, "a.mp4");
  EXPECT_EQ((*item)->MediaFiles[1].Filename, "z.mp4");
}

TEST_F(LibraryScanTest, PersistFailureIsLoggedAndTheScanSucceeds) {
  // An item directory whose path leaves room for the marker's name but not
  // for the one byte longer name of the temporary file beside it: the
  // missing marker reads as empty, and no marker can be written.
  std::string rel;
  // "/.framestash-XXXXXX.tmp" has 23 bytes, so want = 4095 - 23 + 1 = 4073. Adding the temporary
  // suffix gives 4096 bytes. The 22-byte "/.framestash-item.toml" gives 4095.
  const std::size_t want = 4095 - std::string_view("/.framestash-XXXXXX.tmp").size() + 1;
  while (lib_.Path(rel).size() + 201 < want) rel += (rel.empty() ? "" : "/") + std::string(200, 'd');
  // Components of 200 'd's are added first. The last component is padded with 'v' to the exact
  // length, with 1 subtracted for its separating slash.
  rel += (rel.empty() ? "" : "/") + std::string(want - lib_.Path(rel).size() - 1, 'v');
  ASSERT_EQ(lib_.Path(rel).size(), want);
  lib_.Write(rel + "/clip.mp4", "x");
  auto item = scan(rel);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Name, "clip");
  const auto warnings = logs_.WithMessage("failed to persist derived metadata");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["dir"], lib_.Path(rel));
  // The error shows the temporary name pattern with * in place of its random part.
  EXPECT_EQ(warnings[0]["err"], "open " + lib_.Path(rel) + "/.framestash-*.tmp: File name too long");
  EXPECT_TRUE(logs_.WithMessage("failed to parse item marker").empty());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(lib_.Path(rel))) names.push_back(entry.path().filename());
  // Only the media file remains: no marker and no temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{"clip.mp4"}));
}

// Only a missing marker, or one that was read and does not parse, counts as
// no marker. Any other failure to read it (too many open files, an I/O
// error, a marker that is a directory or a loop of links) fails the scan and
// leaves the marker as it is, rather than writing a derived one over it.
TEST_F(LibraryScanTest, MarkerThatCannotBeReadFailsTheScanAndIsKept) {
  const std::string marker_path = lib_.Path("dir-marker/.framestash-item.toml");
  lib_.Mkdir("dir-marker/.framestash-item.toml/x");
  lib_.Mkdir("loop-marker");
  fs::create_symlink(".framestash-item.toml", lib_.Path("loop-marker/.framestash-item.toml"));
  // A marker that is a directory fails at read with EISDIR. A link to itself fails at open with
  // ELOOP.
  const struct {
    std::string rel;
    std::string error;
  } cases[] = {
      {"dir-marker", "read " + marker_path + ": Is a directory"},
      {"loop-marker", "open " + lib_.Path("loop-marker/.framestash-item.toml") + ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    lib_.Write(c.rel + "/clip.mp4", "x");
    lib_.Write(c.rel + "/info.json", R"({"title":"T","id":"i"})");
    auto item = svc_.scanItem(lib_.Path(c.rel), c.rel);
    ASSERT_FALSE(item.ok()) << c.rel;
    EXPECT_EQ(item.error().Text(), c.error);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(lib_.Path(c.rel))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".framestash-item.toml", "clip.mp4", "info.json"})) << c.rel;
  }
  EXPECT_TRUE(fs::is_symlink(lib_.Path("loop-marker/.framestash-item.toml")));
  EXPECT_TRUE(fs::is_directory(marker_path));
  EXPECT_TRUE(logs_.WithMessage("failed to persist derived metadata").empty());

  // Looking up and renaming the item report the same read error, and the marker directory stays in
  // place.
  auto got = svc_.GetByRelPath("dir-marker");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "read " + marker_path + ": Is a directory");
  EXPECT_FALSE(svc_.Rename("dir-marker", "New").ok());
  EXPECT_TRUE(fs::is_directory(marker_path));
}

// atomicWrite writes a temporary file in the target's directory and renames it over the target.
// Renaming onto a non-empty directory fails, and the temporary file is removed, so only the
// directory remains.
TEST_F(LibraryScanTest, AtomicWriteLeavesNoTemporaryFileOnFailure) {
  lib_.Mkdir("v/target-is-a-dir");
  lib_.Write("v/target-is-a-dir/keep", "x");
  auto status = LibraryService::atomicWrite(lib_.Path("v/target-is-a-dir"), "data", 0600);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().Text().find("rename"), std::string::npos) << status.error().Text();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(lib_.Path("v"))) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"target-is-a-dir"});

  // With the parent directory missing, creating the temporary file fails at open, before any
  // rename.
  auto missing_dir = LibraryService::atomicWrite(lib_.Path("none/file"), "data", 0600);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().Text(), "open " + lib_.Path("none/.framestash-*.tmp") + ": No such file or directory");

  // The requested mode 0600 is applied to the final file.
  ASSERT_TRUE(LibraryService::atomicWrite(lib_.Path("v/f"), "data", 0600).ok());
  EXPECT_EQ(lib_.Read("v/f"), "data");
  struct stat st {};
  ASSERT_EQ(::stat(lib_.Path("v/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The stem drops only the last extension and any directory part. For ".hidden" the whole name is
// treated as the extension, leaving an empty stem.
TEST_F(LibraryScanTest, MediaFileStem) {
  EXPECT_EQ(LibraryService::mediaFileStem("clip.final.MP4"), "clip.final");
  EXPECT_EQ(LibraryService::mediaFileStem("dir.x/noext"), "noext");
  EXPECT_EQ(LibraryService::mediaFileStem(".hidden"), "");
}

TEST_F(LibraryScanTest, PrimaryMediaFilePrefersVideoThenSize) {
  lib_.Item("v", "");
  lib_.Write("v/a-big.mp3", std::string(1000, 'x'));
  lib_.Write("v/b-small.mp4", "x");
  lib_.Write("v/c-same.webm", "y");
  lib_.Write("v/d-audio.opus", std::string(5000, 'x'));
  auto item = scan("v");
  ASSERT_TRUE(item);
  auto primary = LibraryService::primaryMediaFile(*item);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->Filename, "b-small.mp4");  // ties keep the earlier file

  lib_.Write("v/e-larger.mkv", "xyz");
  // A second service built with an empty scanTTL scans the directory again and sees the new 3-byte
  // mkv, which now wins by size.
  LibraryOptions uncached;
  uncached.scanTTL = {};
  LibraryService fresh(lib_.root(), "", "", uncached);
  auto again = fresh.scanItem(lib_.Path("v"), "v");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(LibraryService::primaryMediaFile(**again)->Filename, "e-larger.mkv");

  // An item without media files has no primary file.
  EXPECT_FALSE(LibraryService::primaryMediaFile(models::LibraryItem{}));
}

// Only names in the item's own media list are served, compared case-sensitively and without path
// parts. A link leading outside the library is refused. A link to media inside the library is
// served under its path in the item directory. "w" has media but no marker, so it is not an item.
TEST_F(LibraryScanTest, GetMediaFileServesOnlyTheItemsOwnMediaFiles) {
  lib_.Item("v", "name = \"n\"\n");
  lib_.Write("v/clip.mp4", "x");
  lib_.Write("v/notes.txt", "x");
  std::ofstream(lib_.outside() + "/secret.txt") << "secret";
  fs::create_symlink(lib_.outside() + "/secret.txt", lib_.Path("v/leak.mp4"));
  lib_.Write("w/inside.mp4", "x");
  fs::create_symlink("../w/inside.mp4", lib_.Path("v/linked.mp4"));

  EXPECT_EQ(*svc_.GetMediaFile("v", "clip.mp4"), lib_.Path("v/clip.mp4"));
  EXPECT_EQ(*svc_.GetMediaFile("/v/", "linked.mp4"), lib_.Path("v/linked.mp4"));
  for (const char* name : {"notes.txt", "CLIP.mp4", "../v/clip.mp4", "leak.mp4", ""}) {
    auto got = svc_.GetMediaFile("v", name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().Text(), "media file not found") << name;
  }
  auto no_item = svc_.GetMediaFile("w", "inside.mp4");
  ASSERT_FALSE(no_item.ok());
  EXPECT_EQ(no_item.error().Text(), "item not found");
}

}  // namespace
}  // namespace framestash::service
