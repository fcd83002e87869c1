#include "service/info_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/fs.h"

namespace framestash::service {
namespace {

class InfoJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = util::TempDir::Create(::testing::TempDir(), "framestash-info-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir).value());
  }
  InfoJSON Read(const std::string& text) {
    const std::string path = dir_->path() + "/x.info.json";
    std::ofstream(path) << text;
    return ReadInfoJSON(path);
  }
  std::optional<util::TempDir> dir_;
};

TEST_F(InfoJSONTest, ReadsTheFiveTextFields) {
  const InfoJSON info = Read(R"({"id": "abc", "_type": "video", "title": "T", "description": null,
                                  "webpage_url": "https://example.test/w", "duration": 12, "comments": [1, {"a": []}]})");
  EXPECT_EQ(info.ID, "abc");
  EXPECT_EQ(info.Type, "video");
  EXPECT_EQ(info.Title, "T");
  EXPECT_EQ(info.Description, "");
  EXPECT_EQ(info.WebpageURL, "https://example.test/w");
  EXPECT_EQ(Read(R"({"title": "first", "title": "last"})").Title, "last");
}

TEST_F(InfoJSONTest, ValidDocumentsBeyondTheFastParsersLimitsStillRead) {
  EXPECT_EQ(Read(R"({"view_count": 123456789012345678901234567890, "id": "big"})").ID, "big");
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_EQ(Read(R"({"nested": )" + deep + R"(, "id": "deep"})").ID, "deep");
}

TEST_F(InfoJSONTest, MalformedFilesGiveTheEmptyRecord) {
  for (const char* text : {"", "not json", "[]", R"({"id": 5, "title": "x"})", R"({"title": "x",,})",
                           R"({"id": "a", "n": 123456789012345678901234567890,})"}) {
    const InfoJSON info = Read(text);
    EXPECT_EQ(info.ID, "") << text;
    EXPECT_EQ(info.Title, "") << text;
  }
  EXPECT_EQ(ReadInfoJSON("").ID, "");
  EXPECT_EQ(ReadInfoJSON(dir_->path() + "/missing.info.json").ID, "");
}

TEST_F(InfoJSONTest, FindsTheFirstInfoFileByName) {
  EXPECT_TRUE(IsInfoJSONName("info.json"));
  EXPECT_TRUE(IsInfoJSONName("a.info.json"));
  EXPECT_TRUE(IsInfoJSONName(".info.json"));  // ten bytes: long enough
  EXPECT_FALSE(IsInfoJSONName("a.json"));
  EXPECT_FALSE(IsInfoJSONName("Info.json"));
  EXPECT_EQ(FindInfoJSON(dir_->path()), "");
  std::ofstream(dir_->path() + "/info.json") << "{}";
  std::ofstream(dir_->path() + "/b.info.json") << "{}";
  std::filesystem::create_directory(dir_->path() + "/a.info.json");  // a directory never counts
  EXPECT_EQ(FindInfoJSON(dir_->path()), dir_->path() + "/b.info.json");
}

}  // namespace
}  // namespace framestash::service
