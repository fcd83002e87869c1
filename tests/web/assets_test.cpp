/*
 * Compares the embedded asset tables with the web directory in the source tree. Templates and
 * static files must match the files on disk exactly, and both tables must be sorted by name.
 * FindStatic must accept only exact names, and every ETag must be a quoted hash tied to its bytes.
 */
#include "web/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace framestash::web {
namespace {

namespace fs = std::filesystem;

// The path comes from FRAMESTASH_SOURCE_DIR, so files are read from the source tree, not relative
// to the working directory.
const fs::path kWebDir = fs::path(FRAMESTASH_SOURCE_DIR) / "web";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The transparent comparator allows string_view lookups. A name seen twice fails, because emplace
// would otherwise quietly keep only the first.
std::map<std::string, std::string, std::less<>> byName(std::span<const Asset> assets) {
  std::map<std::string, std::string, std::less<>> out;
  for (const Asset& asset : assets) {
    EXPECT_TRUE(out.emplace(std::string(asset.name), std::string(asset.data)).second)
        << "duplicate name " << asset.name;
  }
  return out;
}

// What the source tree holds, read from disk: the embedded tables must match
// it name for name and byte for byte, so a missing, stale or truncated file
// fails here.
TEST(AssetsTest, TemplatesAreEveryHtmlFileByteForByte) {
  std::map<std::string, std::string, std::less<>> on_disk;
  for (const auto& entry : fs::directory_iterator(kWebDir / "templates")) {
    // Only top-level .html files count, and the table must hold exactly these.
    if (entry.is_regular_file() && entry.path().extension() == ".html") {
      on_disk.emplace(entry.path().filename().string(), readFile(entry.path()));
    }
  }
  ASSERT_THAT(on_disk, testing::Contains(testing::Key("layout.html")));
  EXPECT_EQ(byName(Templates()), on_disk);
}

TEST(AssetsTest, StaticFilesAreTheStaticTreePlusPicoByteForByte) {
  std::map<std::string, std::string, std::less<>> on_disk;
  const fs::path root = kWebDir / "static";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Names are paths relative to static with forward slashes, as the table stores them.
      on_disk.emplace(entry.path().lexically_relative(root).generic_string(), readFile(entry.path()));
    }
  }
  ASSERT_THAT(on_disk, testing::Contains(testing::Key("icons/logo.svg")));
  // The stylesheet lies outside the static tree, so it is added by hand to complete the expected
  // set.
  on_disk.emplace("pico.min.css", readFile(FRAMESTASH_PICO_CSS));
  EXPECT_EQ(byName(StaticFiles()), on_disk);

  const Asset* pico = FindStatic("pico.min.css");
  ASSERT_NE(pico, nullptr);
  EXPECT_THAT(std::string(pico->data), testing::HasSubstr("Pico CSS"));
  EXPECT_THAT(std::string(pico->data), testing::HasSubstr("v2.1.1"));
}

TEST(AssetsTest, TablesAreSortedByName) {
  for (std::span<const Asset> table : {Templates(), StaticFiles()}) {
    // Strict less-than also rules out two entries with the same name.
    for (size_t i = 1; i < table.size(); ++i) {
      EXPECT_LT(table[i - 1].name, table[i].name);
    }
  }
}

TEST(AssetsTest, FindStaticMatchesExactNamesOnly) {
  for (std::string_view name :
       {"style.css", "icons/logo.svg", "icons/video-icon.svg", "icons/audio-icon.svg", "pico.min.css"}) {
    const Asset* asset = FindStatic(name);
    ASSERT_NE(asset, nullptr) << name;
    EXPECT_EQ(asset->name, name);
    EXPECT_FALSE(asset->data.empty()) << name;
  }
  // Anything a path cleaner would turn into a real name must stay unknown:
  // the lookup is the only guard between a request path and the table.
  using namespace std::string_view_literals;
  // Each entry differs from a real name by a dot segment, a slash, case, a suffix or a trailing
  // NUL.
  const std::string_view unknown[] = {
      "",
      "../x",
      "../style.css",
      "icons/../style.css",
      "./style.css",
      "/style.css",
      "style.css/",
      "icons/",
      "icons",
      "icons//logo.svg",
      "STYLE.CSS",
      "style",
      "style.css.gz",
      "layout.html",
      "style.css\0"sv,
  };
  for (std::string_view name : unknown) {
    EXPECT_EQ(FindStatic(name), nullptr) << "\"" << name << "\"";
  }
}

TEST(AssetsTest, EtagsAreQuotedContentHashes) {
  std::map<std::string_view, std::string_view> etag_of_data;
  std::set<std::string_view> etags;
  for (std::span<const Asset> table : {Templates(), StaticFiles()}) {
    for (const Asset& asset : table) {
      EXPECT_THAT(std::string(asset.etag), testing::MatchesRegex("\"[0-9a-f]{32}\"")) << asset.name;
      // Equal bytes, equal tag; different bytes, different tag.
      const auto [it, inserted] = etag_of_data.emplace(asset.data, asset.etag);
      if (inserted) {
        EXPECT_TRUE(etags.insert(asset.etag).second) << asset.name << " shares its ETag with other content";
      } else {
        EXPECT_EQ(it->second, asset.etag) << asset.name;
      }
    }
  }
  // Requiring at least five distinct tags keeps the uniqueness check from passing on a nearly
  // empty table.
  EXPECT_GE(etags.size(), 5u);
}

}  // namespace
}  // namespace framestash::web
