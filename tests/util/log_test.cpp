#include "util/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace framestash::log {
namespace {

using namespace std::chrono;

const auto kTime = system_clock::time_point(seconds(1772330400));  // 2026-03-01T02:00:00Z

TEST(LogTest, ParseLevelAcceptsNamesAnyCaseWithOffsets) {
  const std::pair<const char*, int> good[] = {
      {"debug", -4}, {"INFO", 0}, {"Warn", 4}, {"error", 8}, {"info+2", 2}, {"WARN-1", 3}, {"error+10", 18},
  };
  for (const auto& [in, want] : good) {
    auto got = ParseLevel(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (const char* bad : {"", "verbose", "info+", "info+x", "warning"}) EXPECT_FALSE(ParseLevel(bad).ok()) << bad;
}

TEST(LogTest, LevelNamesCarryOffsets) {
  EXPECT_EQ(LevelName(-4), "DEBUG");
  EXPECT_EQ(LevelName(2), "INFO+2");
  EXPECT_EQ(LevelName(3), "INFO+3");
  EXPECT_EQ(LevelName(8), "ERROR");
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
}

TEST(LogTest, TextRecordQuotesOnlyWhatNeedsIt) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Logger logger(level::kInfo, Format::kText);
  const std::string line = logger.Render(kTime, level::kWarn, "dependency not found",
                                         {{"dependency", "ffmpeg"},
                                          {"path", "/opt/my tools/ffmpeg"},
                                          {"download_id", 42},
                                          {"ok", false},
                                          {"err", util::Error("exit status 1")},
                                          {"elapsed", milliseconds(1500)},
                                          {"empty", ""}});
  EXPECT_EQ(line,
            "time=2026-03-01T02:00:00.000Z level=WARN msg=\"dependency not found\" dependency=ffmpeg "
            "path=\"/opt/my tools/ffmpeg\" download_id=42 ok=false err=\"exit status 1\" elapsed=1.5s empty=\"\"\n");
}

TEST(LogTest, JSONRecordIsOneObjectPerLine) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Logger logger(level::kDebug, Format::kJSON);
  const std::string line = logger.Render(kTime, level::kInfo, "FrameStash starting",
                                         {{"user", "ad\"min\n"}, {"workers", 2}, {"err", util::Error("x: y")}});
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["time"], "2026-03-01T02:00:00.000Z");
  EXPECT_EQ(doc["level"], "INFO");
  EXPECT_EQ(doc["msg"], "FrameStash starting");
  EXPECT_EQ(doc["user"], "ad\"min\n");
  EXPECT_EQ(doc["workers"], 2);
  EXPECT_EQ(doc["err"], "x: y");
}

TEST(LogTest, RecordsBelowTheLevelAreDropped) {
  Logger logger(level::kWarn, Format::kText);
  EXPECT_FALSE(logger.Enabled(level::kInfo));
  EXPECT_TRUE(logger.Enabled(level::kWarn));
  EXPECT_TRUE(logger.Enabled(level::kError));
}

TEST(LogTest, DurationsReadLikeGo) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), "0s"},          {nanoseconds(999), "999ns"},       {microseconds(1500), "1.5ms"},
      {seconds(90), "1m30s"},          {hours(1) + seconds(3), "1h0m3s"}, {milliseconds(-250), "-250ms"},
      {milliseconds(10010), "10.01s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDuration(in), want);
}

}  // namespace
}  // namespace framestash::log
