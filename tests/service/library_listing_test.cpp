/*
 * Tests LibraryService listings and item operations against a temporary library on disk. It covers
 * one-level listings of items and folders, paths that must stay inside the root, filtering and
 * sorting, and the scan cache's lifetime and capacity. It also covers Rename, Delete,
 * FindByVideoID, PruneToIDSet and evictCachedDir. Items are directories holding a marker made by
 * EncodeItemMarker. The fixture's clock returns the field now_, which tests advance by hand so
 * that cache ages are exact, and captured log records let tests check warnings by message and
 * field.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>

#include "service/item_marker.h"
#include "service/library_service.h"
#include "support/log_capture.h"
#include "support/temp_library.h"
#include "support/vanishing_entry.h"
#include "util/fd.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The source_url and description are always "s" and "d". A duration of 0 or more adds one entry
// for "m.mp4", and the default of -1 leaves the table empty.
std::string markerText(const std::string& name, const std::string& video_id = "", std::int64_t duration = -1) {
  models::ItemMetadata md{name, "s", "d", video_id, "", {}};
  if (duration >= 0) md.FileDurations["m.mp4"] = duration;
  return EncodeItemMarker(md);
}

class LibraryListingTest : public ::testing::Test {
 protected:
  // An item whose marker is complete, so scanning never rewrites it.
  void item(const std::string& rel, const std::string& name, const std::string& video_id = "",
            std::int64_t duration = -1) {
    lib_.Item(rel, markerText(name, video_id, duration));
    // The media file is written only when the marker lists a duration for it, so the marker and
    // the directory agree.
    if (duration >= 0) lib_.Write(rel + "/m.mp4", "x");
  }

  void setModified(const std::string& rel, time_t when) {
    // Sets both the access and the modification time of the item directory to a whole number of
    // seconds since the epoch; the date sort orders by these.
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(lib_.Path(rel).c_str(), times), 0);
  }

  std::vector<std::string> names(const LibraryService::Listing& listing) {
    std::vector<std::string> out;
    for (const auto& item : listing.items) out.push_back(item->Name);
    return out;
  }

  LibraryService::Listing list(std::string_view path, std::string_view sort = "date", std::string_view filter = "") {
    auto listing = svc_.GetAll(path, sort, filter);
    // A failed listing marks the test failed but returns an empty listing, so the calling test
    // goes on instead of dereferencing an error.
    EXPECT_TRUE(listing.ok()) << listing.error().Text();
    return listing.ok() ? *listing : LibraryService::Listing{};
  }

  testing::LogCapture logs_;
  testing::TempLibrary lib_;
  // Starts at 1000 seconds and moves only when a test adds to it.
  LibraryOptions::Clock::time_point now_{seconds(1000)};
  // Members are built in declaration order, so lib_ exists when its root is read here; fakeClock
  // captures this and reads now_ on every call.
  LibraryService svc_{lib_.root(), "ffmpeg", "ffprobe", fakeClock()};

 private:
  LibraryOptions fakeClock() {
    LibraryOptions options;
    options.now = [this] { return now_; };
    return options;
  }
};

// Only directories with a marker become items. "folder" is listed as a folder, while the empty
// "subtitles" is not, although the equally empty "inner" is listed one level down. The plain file
// and the symbolic link to a folder appear in neither list.
TEST_F(LibraryListingTest, ListsItemsAndFoldersOfOneLevel) {
  item("one", "One");
  item("two", "Two");
  lib_.Mkdir("folder/inner");
  item("folder/deep", "Deep");
  lib_.Mkdir("subtitles");
  lib_.Write("file.mp4", "x");
  fs::create_directory_symlink(lib_.Path("folder"), lib_.Path("link-to-folder"));

  const auto listing = list("");
  auto got = names(listing);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(listing.folders, std::vector<std::string>{"folder"});

  const auto inner = list("folder");
  EXPECT_EQ(names(inner), std::vector<std::string>{"Deep"});
  EXPECT_EQ(inner.items[0]->RelPath, "folder/deep");
  EXPECT_EQ(inner.items[0]->DirPath, lib_.Path("folder/deep"));
  EXPECT_EQ(inner.folders, std::vector<std::string>{"inner"});

  // A leading slash stays in front of the relative paths (and cache keys).
  EXPECT_EQ(list("/folder").items[0]->RelPath, "/folder/deep");
}

// A folder that does not exist lists empty without logging anything. A path that climbs out of the
// root also lists empty but logs one warning, and a path naming a plain file is an error.
TEST_F(LibraryListingTest, MissingOrOutsideFoldersListEmpty) {
  const auto missing = list("no/such/folder");
  EXPECT_TRUE(missing.items.empty() && missing.folders.empty());
  EXPECT_TRUE(logs_.Records().empty());

  const auto outside = list("../outside");
  EXPECT_TRUE(outside.items.empty() && outside.folders.empty());
  const auto warnings = logs_.WithMessage("library listing: invalid path");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["path"], "../outside");
  EXPECT_EQ(warnings[0]["err"], "invalid path");

  lib_.Write("plain-file", "x");
  EXPECT_FALSE(svc_.GetAll("plain-file", "date", "").ok());
}

// Nested 200-byte names are added until the folder path reaches 3900 bytes, so one more 250-byte
// name pushes the item's full path past the system limit. That item is then created with mkdirat
// and openat relative to an open folder descriptor, which never passes the full path. Its marker
// is an empty file. The listing keeps "Good" and logs the other item's error, which is
// ENAMETOOLONG.
TEST_F(LibraryListingTest, ItemsThatFailToScanAreLeftOutWithAWarning) {
  // An item whose full path is longer than the system allows cannot be
  // read, although the folder around it can.
  std::string folder;
  while (lib_.Path(folder).size() < 3900) folder += (folder.empty() ? "" : "/") + std::string(200, 'f');
  lib_.Mkdir(folder);
  item(folder + "/good", "Good");
  const std::string long_name(250, 'i');
  util::UniqueFd dir(::open(lib_.Path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  ASSERT_EQ(::mkdirat(dir.get(), long_name.c_str(), 0755), 0);
  util::UniqueFd marker(
      ::openat(dir.get(), (long_name + "/.framestash-item.toml").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(marker.valid());

  const auto listing = list(folder);
  EXPECT_EQ(names(listing), std::vector<std::string>{"Good"});
  const auto warnings = logs_.WithMessage("failed to scan item");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["path"], folder + "/" + long_name);
  EXPECT_NE(warnings[0]["err"].get<std::string>().find("File name too long"), std::string::npos);
}

// On a file system without entry types each entry is examined with a stat
// of its own; one that vanished in between is passed over, and the listing
// goes on with the rest.
TEST_F(LibraryListingTest, AnEntryThatVanishesWhileListedIsPassedOver) {
  item("a", "A");
  lib_.Mkdir("gone");
  item("z", "Z");
  lib_.Mkdir("folder");
  testing::VanishingEntry vanishing(lib_.root(), "gone");
  // Sorting by title makes the order of the remaining items fixed; the vanished "gone" adds
  // neither an item nor a folder.
  const auto listing = list("", "title");
  EXPECT_EQ(names(listing), (std::vector<std::string>{"A", "Z"}));
  EXPECT_EQ(listing.folders, std::vector<std::string>{"folder"});
}

TEST_F(LibraryListingTest, FilterIgnoresLetterCaseInAnyScript) {
  item("a", "ÉCOLE Trip");
  item("b", "straße");
  item("c", "Other");
  lib_.Mkdir("Trip folder");
  EXPECT_EQ(names(list("", "title", "école")), std::vector<std::string>{"ÉCOLE Trip"});
  // Matching does not expand "ß" to "SS", so "STRASSE" finds nothing, while "STRAßE" matches
  // because ß is kept as it is.
  EXPECT_EQ(names(list("", "title", "STRASSE")), std::vector<std::string>{});
  EXPECT_EQ(names(list("", "title", "STRAßE")), std::vector<std::string>{"straße"});
  // The relative path counts too; folders always show.
  const auto by_path = list("", "title", "C");
  // "Other" matches through its relative path "c", and "ÉCOLE Trip" through its name.
  EXPECT_EQ(names(by_path), (std::vector<std::string>{"Other", "ÉCOLE Trip"}));  // "o" < "é" in bytes
  EXPECT_EQ(by_path.folders, std::vector<std::string>{"Trip folder"});
}

TEST_F(LibraryListingTest, Sorts) {
  item("x1", "beta", "", 60);
  item("x2", "Alpha", "", 3600);
  item("x3", "gamma");
  setModified("x1", 3000);
  setModified("x2", 1000);
  setModified("x3", 2000);
  // The title sort ignores case, so "Alpha" precedes "beta". The duration sort puts 3600 before
  // 60, with the item that has no duration last. The date sort puts the newest directory first
  // (3000, 2000, 1000), and an unknown sort key gives the same order as date.
  EXPECT_EQ(names(list("", "title")), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(names(list("", "duration")), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(names(list("", "date")), (std::vector<std::string>{"beta", "gamma", "Alpha"}));
  EXPECT_EQ(names(list("", "newest?")), (std::vector<std::string>{"beta", "gamma", "Alpha"}));
}

TEST_F(LibraryListingTest, ScanCacheServesFreshEntriesOnly) {
  item("v", "Old");
  EXPECT_EQ(names(list("")), std::vector<std::string>{"Old"});
  lib_.Item("v", markerText("New"));  // changed by hand
  now_ += seconds(10);
  // After 10 seconds the entry is still served; after 11 it is rescanned, so an entry stays fresh
  // while its age is at most 10 seconds.
  EXPECT_EQ(names(list("")), std::vector<std::string>{"Old"});
  EXPECT_EQ((*svc_.GetByRelPath("/v"))->Name, "Old");
  now_ += seconds(1);
  EXPECT_EQ(names(list("")), std::vector<std::string>{"New"});
  EXPECT_EQ((*svc_.GetByRelPath("v"))->Name, "New");
}

TEST_F(LibraryListingTest, CacheOffWhenTheLifetimeIsZero) {
  LibraryOptions options;
  options.scanTTL = seconds(0);
  // A lifetime of zero turns the cache off, so a marker changed by hand shows on the very next
  // read.
  LibraryService uncached(lib_.root(), "", "", options);
  item("v", "Old");
  EXPECT_EQ((*uncached.GetByRelPath("v"))->Name, "Old");
  lib_.Item("v", markerText("New"));
  EXPECT_EQ((*uncached.GetByRelPath("v"))->Name, "New");
}

TEST_F(LibraryListingTest, CacheCapacityForgetsTheLeastRecentlyUsed) {
  LibraryOptions options;
  options.scanCacheSize = 3;
  options.now = [this] { return now_; };
  LibraryService small(lib_.root(), "", "", options);
  for (const char* rel : {"a", "b", "c", "d"}) item(rel, rel);
  ASSERT_TRUE(small.GetByRelPath("a").ok());
  ASSERT_TRUE(small.GetByRelPath("b").ok());
  now_ += seconds(5);
  ASSERT_TRUE(small.GetByRelPath("c").ok());
  // Reading "a" refreshes its place but not its age.
  ASSERT_TRUE(small.GetByRelPath("a").ok());
  ASSERT_TRUE(small.GetByRelPath("d").ok());  // pushes out "b"
  for (const char* rel : {"a", "b", "c", "d"}) lib_.Item(rel, markerText(std::string(rel) + "2"));
  // "a" and "c" still come from the cache with their old names, while "b" was pushed out and is
  // scanned afresh as "b2".
  EXPECT_EQ((*small.GetByRelPath("a"))->Name, "a");
  EXPECT_EQ((*small.GetByRelPath("c"))->Name, "c");
  EXPECT_EQ((*small.GetByRelPath("b"))->Name, "b2");
  now_ += seconds(6);  // "a" was scanned 11 seconds ago, "c" 6
  EXPECT_EQ((*small.GetByRelPath("a"))->Name, "a2");
  EXPECT_EQ((*small.GetByRelPath("c"))->Name, "c");
}

TEST_F(LibraryListingTest, TheThousandAndTwentyFifthItemPushesOutTheOldest) {
  // The first service lists all 1025 items through one GetAll, so the listing itself is not capped
  // at 1024.
  for (int i = 0; i < 1025; ++i) lib_.Item("items/" + std::to_string(10000 + i), markerText("old"));
  ASSERT_EQ(list("items").items.size(), 1025u);

  LibraryService fresh(lib_.root(), "", "");
  // Reading 1025 items in order into a fresh service with default options pushes out only the
  // first, items/10000.
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(fresh.GetByRelPath("items/" + std::to_string(10000 + i)).ok());
  lib_.Item("items/10000", markerText("new"));
  lib_.Item("items/10001", markerText("new"));
  // items/10001 is checked first: rescanning items/10000 would add an entry and push out the least
  // recently used one, which would then be items/10001.
  EXPECT_EQ((*fresh.GetByRelPath("items/10001"))->Name, "old");
  EXPECT_EQ((*fresh.GetByRelPath("items/10000"))->Name, "new");
}

TEST_F(LibraryListingTest, RenameChangesOnlyTheNameAndDropsTheCacheEntry) {
  item("v", "Old", "id1", 5);
  EXPECT_EQ(names(list("")), std::vector<std::string>{"Old"});
  // Leading and trailing white space, including the ideographic space and the tab, is trimmed
  // while the inner space is kept, and the slashes around "/v/" are accepted. Only the name
  // changes in the marker.
  ASSERT_TRUE(svc_.Rename("/v/", "  \u3000New name\t ").ok());
  EXPECT_EQ(names(list("")), std::vector<std::string>{"New name"});
  const DecodedMarker md = DecodeItemMarker(lib_.Read("v/.framestash-item.toml"));
  EXPECT_EQ(md.metadata, (models::ItemMetadata{"New name", "s", "d", "id1", "", {{"m.mp4", 5}}}));

  const std::string before = lib_.Read("v/.framestash-item.toml");
  struct Case {
    std::string rel, name, error;
  };
  // White space alone (here including a non-breaking space) counts as empty. A directory without a
  // marker is not an item. None of these failures touches the marker, which the byte comparison
  // below checks.
  const Case failures[] = {
      {"v", " \t\n\u00a0", "name must not be empty"},
      {"../outside", "x", "invalid path"},
      {"folder", "x", "item not found"},
  };
  lib_.Mkdir("folder");
  for (const Case& c : failures) {
    auto status = svc_.Rename(c.rel, c.name);
    ASSERT_FALSE(status.ok()) << c.rel;
    EXPECT_EQ(status.error().Text(), c.error);
  }
  EXPECT_EQ(lib_.Read("v/.framestash-item.toml"), before);
}

TEST_F(LibraryListingTest, DeleteRemovesAnythingInsideButNeverTheRoot) {
  item("v", "V");
  lib_.Write("folder/sub/file", "x");
  std::ofstream(lib_.outside() + "/keep") << "x";
  fs::create_directory_symlink(lib_.outside(), lib_.Path("out"));
  ASSERT_EQ(names(list("")), std::vector<std::string>{"V"});

  // Every form that resolves to the root, including "folder/.." and doubled slashes, is refused.
  // Paths that leave the root, by ".." or through a link to a directory outside it, are invalid,
  // and the file outside survives.
  for (const char* root : {"", "/", ".", "//", "folder/.."}) {
    auto status = svc_.Delete(root);
    ASSERT_FALSE(status.ok()) << root;
    EXPECT_EQ(status.error().Text(), "refusing to delete library root");
  }
  for (const char* outside : {"..", "../outside", "out"}) {
    auto status = svc_.Delete(outside);
    ASSERT_FALSE(status.ok()) << outside;
    EXPECT_EQ(status.error().Text(), "invalid path");
  }
  EXPECT_TRUE(fs::exists(lib_.outside() + "/keep"));

  ASSERT_TRUE(svc_.Delete("/v").ok());
  ASSERT_TRUE(svc_.Delete("folder").ok());
  // Deleting a path that does not exist succeeds. A plain folder with no marker can be deleted
  // too, and afterwards the cache no longer serves "v".
  ASSERT_TRUE(svc_.Delete("never-existed").ok());
  EXPECT_FALSE(lib_.Exists("v"));
  EXPECT_FALSE(lib_.Exists("folder"));
  EXPECT_TRUE(list("").items.empty());
  EXPECT_EQ(svc_.GetByRelPath("v").error().Text(), "item not found");
}

TEST_F(LibraryListingTest, DeleteKnowsTheRootThroughAnAbsoluteLinkFromARelativeRoot) {
  item("v", "V");
  fs::create_directory_symlink(lib_.root(), lib_.Path("to-root"));
  fs::create_directory_symlink(lib_.Path("v"), lib_.Path("to-v"));
  const fs::path cwd = fs::current_path();
  // The service's root is the relative "library", while "to-root" is an absolute link to it.
  // resolveItemDir gives back "library" in the root's own form, so Delete recognises the root.
  fs::current_path(fs::path(lib_.root()).parent_path());
  LibraryService relative("library", "", "");
  auto resolved = relative.resolveItemDir("to-root");
  auto status = relative.Delete("to-root");
  auto item_status = relative.Delete("to-v");
  // The working directory is restored before any assertion, so a failing ASSERT cannot leave the
  // rest of the process in the library's parent.
  fs::current_path(cwd);

  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(*resolved, "library");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "refusing to delete library root");
  EXPECT_TRUE(lib_.Exists("to-root"));
  // A link to an item inside still removes that item.
  EXPECT_TRUE(item_status.ok());
  EXPECT_FALSE(lib_.Exists("v"));
}

TEST_F(LibraryListingTest, FindByVideoID) {
  item("sub/b-second", "B", "dup");
  item("sub/a-first", "A", "dup");
  item("sub/c", "C", "other");
  item("sub/deeper/d", "D", "deep");
  const std::string dir = lib_.Path("sub");
  // Only direct children of the folder are searched, so "deep" is not found. Of the two items that
  // share "dup", the one whose name sorts first is returned, although it was created second.
  // Matching is case-sensitive, an empty ID never matches, and a missing folder gives nullopt
  // rather than an error.
  EXPECT_EQ(svc_.FindByVideoID(dir, "dup"), dir + "/a-first");
  EXPECT_EQ(svc_.FindByVideoID(dir, "other"), dir + "/c");
  EXPECT_EQ(svc_.FindByVideoID(dir, "deep"), std::nullopt);
  EXPECT_EQ(svc_.FindByVideoID(dir, "DUP"), std::nullopt);
  EXPECT_EQ(svc_.FindByVideoID(dir, ""), std::nullopt);
  EXPECT_EQ(svc_.FindByVideoID(lib_.Path("missing"), "dup"), std::nullopt);
}

TEST_F(LibraryListingTest, PruneKeepsWantedItemsAndEverythingWithoutAnID) {
  item("sub/keep", "Keep", "k");
  item("sub/drop1", "Drop1", "d1");
  item("sub/drop2", "Drop2", "d2");
  item("sub/no-id", "NoID");
  item("sub/deeper/nested", "Nested", "d3");
  lib_.Mkdir("sub/plain");
  ASSERT_EQ(list("sub").items.size(), 4u);

  // Items with an ID outside the set are removed, and the count is returned. Items without an ID,
  // items nested more deeply and plain folders stay.
  auto removed = svc_.PruneToIDSet(lib_.Path("sub"), {{"k"}});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2);
  EXPECT_FALSE(lib_.Exists("sub/drop1"));
  EXPECT_FALSE(lib_.Exists("sub/drop2"));
  EXPECT_TRUE(lib_.Exists("sub/keep") && lib_.Exists("sub/no-id") && lib_.Exists("sub/deeper/nested") &&
              lib_.Exists("sub/plain"));
  // The cache no longer serves the removed items.
  EXPECT_EQ(svc_.GetByRelPath("sub/drop1").error().Text(), "item not found");

  // With an empty set, every direct item that has an ID goes, which here is only "keep".
  auto all = svc_.PruneToIDSet(lib_.Path("sub"), {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 1);
  EXPECT_TRUE(lib_.Exists("sub/no-id"));

  auto missing = svc_.PruneToIDSet(lib_.Path("missing"), {});
  // A folder that does not exist is an error here, unlike FindByVideoID, which gives nullopt.
  EXPECT_FALSE(missing.ok());
}

TEST_F(LibraryListingTest, EvictCachedDirDropsTheEntryForAnItemDirectory) {
  item("f/v", "Old");
  ASSERT_EQ((*svc_.GetByRelPath("f/v"))->Name, "Old");
  lib_.Item("f/v", markerText("New"));
  // The clock has not moved, so without this eviction the cached "Old" would still be served. The
  // call takes the item's absolute directory path.
  svc_.evictCachedDir(lib_.Path("f/v"));
  EXPECT_EQ((*svc_.GetByRelPath("f/v"))->Name, "New");
}

}  // namespace
}  // namespace framestash::service
