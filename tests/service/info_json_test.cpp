#include "service/info_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/internal/info_fields.h"
#include "support/log_capture.h"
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

// One rule for a key given twice, on the fast path and on the path for
// documents beyond simdjson's limits, for the import and the scan alike:
// the last value wins, whatever came before it. For the import a last value
// that is neither text nor null makes the file malformed; the scan takes
// only text.
TEST_F(InfoJSONTest, DuplicateKeysReadTheSameOnEveryPath) {
  const std::string big = "123456789012345678901234567890";  // beyond 64 bits: the slower path
  const struct {
    const char* members;
    const char* import_id;  // null: malformed for the import
    const char* scan_id;
  } cases[] = {
      {R"("id":5,"id":"x")", "x", "x"},    {R"("id":"a","id":null)", "", ""},
      {R"("id":"a","id":"b")", "b", "b"},  {R"("id":null,"id":"b")", "b", "b"},
      {R"("id":"x","id":5)", nullptr, ""}, {R"("id":"x","id":{"a":1})", nullptr, ""},
      {R"("id":[],"id":"x")", "x", "x"},
  };
  for (const auto& c : cases) {
    for (const std::string& tail :
         {std::string(), ",\"n\":" + big, ",\"n\":" + std::string(1500, '[') + std::string(1500, ']')}) {
      const std::string text = std::string("{") + c.members + tail + "}";
      testing::LogCapture logs;
      const InfoJSON info = Read(text);
      EXPECT_EQ(info.ID, c.import_id == nullptr ? "" : c.import_id) << text.substr(0, 60);
      EXPECT_EQ(logs.WithMessage("ignoring malformed info.json").size(), c.import_id == nullptr ? 1u : 0u)
          << text.substr(0, 60);
      const internal::InfoRead scanned = internal::ReadInfoFields(dir_->path() + "/x.info.json");
      EXPECT_FALSE(scanned.malformed) << text.substr(0, 60);
      EXPECT_EQ(scanned.fields.ID, c.scan_id) << text.substr(0, 60);
    }
  }
}

// yt-dlp's info.json can carry every comment of a video and reach hundreds
// of megabytes; the import reads no more than the scan does.
TEST_F(InfoJSONTest, FilesAboveTheSizeLimitAreNotRead) {
  const std::string path = dir_->path() + "/x.info.json";
  std::ofstream(path) << R"({"id":"huge"})";
  // Sparse: takes no space, but is larger than anything read.
  ASSERT_EQ(::truncate(path.c_str(), internal::kMaxInfoJSONSize + 1), 0);
  testing::LogCapture logs;
  EXPECT_EQ(ReadInfoJSON(path).ID, "");
  const auto warnings = logs.WithMessage("ignoring malformed info.json");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["err"], "file is 268435457 bytes, more than the 268435456 read");
}

// The import's reader refuses what the scan's refuses: a NUL byte (which
// the event parser would take for the end of the input) and a byte order
// mark.
TEST_F(InfoJSONTest, NULBytesAndByteOrderMarksAreMalformed) {
  using namespace std::string_literals;
  for (const std::string& text : {"{\"id\":\"a\"}\0garbage"s, "{\"id\":\"a\"}\0"s, "\xEF\xBB\xBF{\"id\":\"a\"}"s}) {
    testing::LogCapture logs;
    EXPECT_EQ(Read(text).ID, "");
    EXPECT_EQ(logs.WithMessage("ignoring malformed info.json").size(), 1u);
    EXPECT_TRUE(internal::ReadInfoFields(dir_->path() + "/x.info.json").malformed);
  }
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
