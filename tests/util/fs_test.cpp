/*
 * Exercises the filesystem helpers. MkdirAll creates nested directories with a mode filtered
 * through the umask. TempDir deletes its whole tree when destroyed, unless Release hands the path
 * to the caller.
 */
#include "util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace framestash::util {
namespace {

namespace fs = std::filesystem;

TEST(FsTest, MkdirAllCreatesEachLevelAndNamesAFileInTheWay) {
  std::string root;
  {
    auto dir = TempDir::Create(::testing::TempDir(), "framestash-fs-");
    ASSERT_TRUE(dir.ok());
    root = dir->path();
    ASSERT_TRUE(MkdirAll(root + "/a/b/c", 0750).ok());
    ASSERT_TRUE(MkdirAll(root + "/a/b/c", 0750).ok());  // existing is fine
    struct stat st {};
    ASSERT_EQ(::stat((root + "/a/b").c_str(), &st), 0);
    // The umask can only be read by setting it, so it is swapped to zero and restored at once. The
    // expected mode is 0750 with the masked bits cleared.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);

    std::ofstream(root + "/file") << "x";
    // A file at the path and a file as an ancestor both give the full requested path in the
    // message, not the component that blocked it.
    for (const std::string& path : {root + "/file", root + "/file/sub/deeper"}) {
      Status s = MkdirAll(path, 0755);
      ASSERT_FALSE(s.ok()) << path;
      EXPECT_EQ(s.error().Text(), "mkdir " + path + ": Not a directory");
    }
  }
  // The temporary directory removed itself with everything below it.
  EXPECT_FALSE(fs::exists(root));
}

TEST(FsTest, ReleasedTempDirStays) {
  std::string kept;
  {
    auto dir = TempDir::Create(::testing::TempDir(), "framestash-keep-");
    ASSERT_TRUE(dir.ok());
    kept = dir->Release();
  }
  EXPECT_TRUE(fs::is_directory(kept));
  fs::remove_all(kept);
  EXPECT_FALSE(TempDir::Create("/nonexistent-framestash", "x").ok());
}

}  // namespace
}  // namespace framestash::util
