#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/library_service.h"
#include "support/temp_library.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;

class LibraryPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.Mkdir("a/b");
    lib_.Mkdir("target");
    fs::create_directory_symlink(lib_.Path("target"), lib_.Path("a/in-abs"));
    fs::create_directory_symlink("../target", lib_.Path("a/in-rel"));
    fs::create_directory_symlink(lib_.outside(), lib_.Path("a/out"));
    fs::create_directory_symlink("../../outside", lib_.Path("a/out-rel"));
    fs::create_symlink("loop2", lib_.Path("loop1"));
    fs::create_symlink("loop1", lib_.Path("loop2"));
  }

  testing::TempLibrary lib_;
  LibraryService svc_{lib_.root(), "ffmpeg", "ffprobe"};
};

TEST_F(LibraryPathsTest, ResolvesInsideTheRootAndRefusesEverythingElse) {
  struct Case {
    std::string rel;
    std::string want;  // relative to the root; "!" for "invalid path"
  };
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"/", ""},
      {"///", ""},
      {"a/b", "a/b"},
      {"/a/b/", "a/b"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/../b", "a/b"},
      {"a/..", ""},
      {"not/yet/there", "not/yet/there"},
      {"..", "!"},
      {"../outside", "!"},
      {"a/../../outside", "!"},
      {"a/b/../../..", "!"},
      {"a/in-abs", "target"},
      {"a/in-rel", "target"},
      {"a/in-abs/new", "target/new"},
      {"a/out", "!"},
      {"a/out-rel", "!"},
      // A path that runs through a link out of the library is refused even
      // when its last part does not exist yet, so nothing can be created
      // outside through it.
      {"a/out/not-yet", "!"},
      {"a/out/x/y/z", "!"},
      {"loop1", "!"},
      {std::string("a\0/../../outside", 17), "!"},
  };
  for (const Case& c : cases) {
    auto got = svc_.resolveItemDir(c.rel);
    if (c.want == "!") {
      ASSERT_FALSE(got.ok()) << c.rel << " resolved to " << *got;
      EXPECT_EQ(got.error().Text(), "invalid path") << c.rel;
    } else {
      ASSERT_TRUE(got.ok()) << c.rel << ": " << got.error().Text();
      EXPECT_EQ(*got, lib_.Path(c.want)) << c.rel;
    }
  }
}

// A link whose target climbs with ".." over a component that is missing or
// is not a directory must not be cleaned into a path that skips the rest of
// the resolution: "missing/../L2" would become "L2", never looked at again,
// although L2 leads out of the library.
TEST_F(LibraryPathsTest, LinksClimbingOverMissingOrFileComponentsStayInside) {
  lib_.Write("file.txt", "x");
  fs::create_directory_symlink(lib_.outside(), lib_.Path("L2"));
  fs::create_symlink("missing/../L2", lib_.Path("L"));
  fs::create_symlink("file.txt/../L2", lib_.Path("F"));
  fs::create_symlink("a/missing/../../L2/x", lib_.Path("D"));
  fs::create_symlink("missing/../a", lib_.Path("back-in"));
  std::ofstream(lib_.outside() + "/victim") << "keep";

  for (const char* rel : {"L", "L/new", "F/new", "D", "D/new", "L/a/b/c"}) {
    auto got = svc_.resolveItemDir(rel);
    EXPECT_FALSE(got.ok()) << rel << " resolved to " << *got;
    auto within = svc_.ResolveWithinLibrary(rel);
    EXPECT_FALSE(within.ok()) << rel << " resolved to " << *within;
  }
  ASSERT_FALSE(svc_.Delete("L/victim").ok());
  EXPECT_TRUE(fs::exists(lib_.outside() + "/victim"));
  EXPECT_FALSE(svc_.Delete("F/victim").ok());
  EXPECT_TRUE(fs::exists(lib_.outside() + "/victim"));

  // Climbing back into the library over a missing component is fine.
  auto inside = svc_.resolveItemDir("back-in/b");
  ASSERT_TRUE(inside.ok()) << inside.error().Text();
  EXPECT_EQ(*inside, lib_.Path("a/b"));
}

TEST_F(LibraryPathsTest, ResolveWithinLibraryCleansFirst) {
  EXPECT_EQ(*svc_.ResolveWithinLibrary(""), lib_.root());
  EXPECT_EQ(*svc_.ResolveWithinLibrary("/a/b/"), lib_.Path("a/b"));
  EXPECT_EQ(*svc_.ResolveWithinLibrary("x/../a"), lib_.Path("a"));
  auto outside = svc_.ResolveWithinLibrary("../library-other");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Text(), "invalid path");
}

TEST_F(LibraryPathsTest, TheRootIsResolvedThroughLinks) {
  const std::string link = lib_.outside() + "/root-link";
  fs::create_directory_symlink(lib_.root(), link);
  LibraryService svc(link + "/", "ffmpeg", "ffprobe");
  EXPECT_EQ(svc.libraryRoot(), lib_.root());
  EXPECT_EQ(*svc.resolveItemDir("a/b"), lib_.Path("a/b"));
  EXPECT_FALSE(svc.resolveItemDir("a/out").ok());

  LibraryService missing(lib_.outside() + "/./missing//", "ffmpeg", "ffprobe");
  EXPECT_EQ(missing.libraryRoot(), lib_.outside() + "/missing");
  EXPECT_EQ(*missing.resolveItemDir("x"), lib_.outside() + "/missing/x");
}

TEST_F(LibraryPathsTest, RelativeRootStaysRelative) {
  const fs::path cwd = fs::current_path();
  fs::current_path(fs::path(lib_.root()).parent_path());
  LibraryService svc("library", "ffmpeg", "ffprobe");
  LibraryService dot(".", "ffmpeg", "ffprobe");
  fs::current_path(lib_.root());
  // "." as the root accepts everything below the working directory.
  auto below_dot = dot.resolveItemDir("a/b");
  auto climb_dot = dot.resolveItemDir("..");
  fs::current_path(fs::path(lib_.root()).parent_path());
  auto root = svc.libraryRoot();
  auto plain = svc.resolveItemDir("a/b");
  // A link inside a relative root to an absolute path inside it is inside.
  auto via_abs_link = svc.resolveItemDir("a/in-abs");
  auto out = svc.resolveItemDir("a/out");
  fs::current_path(cwd);

  EXPECT_EQ(root, "library");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "library/a/b");
  ASSERT_TRUE(via_abs_link.ok()) << via_abs_link.error().Text();
  EXPECT_EQ(*via_abs_link, lib_.Path("target"));
  EXPECT_FALSE(out.ok());
  ASSERT_TRUE(below_dot.ok());
  EXPECT_EQ(*below_dot, "a/b");
  EXPECT_FALSE(climb_dot.ok());
}

TEST_F(LibraryPathsTest, GetByRelPathFindsOnlyItemsInside) {
  lib_.Item("a/b", "name = \"B\"\n");
  fs::create_directories(lib_.outside() + "/x");
  std::ofstream(lib_.outside() + "/x/.framestash-item.toml") << "name = \"secret\"\n";
  lib_.Item("target/t", "name = \"T\"\n");

  auto item = svc_.GetByRelPath("/a/b/");
  ASSERT_TRUE(item.ok()) << item.error().Text();
  EXPECT_EQ((*item)->Name, "B");
  EXPECT_EQ((*item)->RelPath, "a/b");
  EXPECT_EQ((*item)->DirPath, lib_.Path("a/b"));

  auto via_link = svc_.GetByRelPath("a/in-rel/t");
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ((*via_link)->DirPath, lib_.Path("target/t"));

  for (const char* rel : {"a", "missing", "a/out/x", "../outside/x", "a/b/../../../outside/x"}) {
    auto got = svc_.GetByRelPath(rel);
    ASSERT_FALSE(got.ok()) << rel;
    EXPECT_EQ(got.error().Text(), "item not found") << rel;
    EXPECT_TRUE(got.error().Is(util::ErrorKind::kNotFound));
  }
}

}  // namespace
}  // namespace framestash::service
