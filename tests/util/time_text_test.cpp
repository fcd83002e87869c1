#include "util/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace framestash::util {
namespace {

using namespace std::chrono;

// Runs each test in a named zone and restores the previous one.
class TimeTextTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  const char* old_ = std::getenv("TZ");
  bool had_ = old_ != nullptr;
  std::string saved_ = old_ != nullptr ? old_ : "";
};

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

TEST_F(TimeTextTest, LocalTimeTextCarriesOffsetAndAbbreviation) {
  SetZone("Europe/Berlin");
  EXPECT_EQ(FormatLocalTime(utc(2026, 3, 1, 2, 0, 0)), "2026-03-01 03:00:00 +0100 CET");
  EXPECT_EQ(FormatLocalTime(utc(2026, 7, 1, 1, 0, 0)), "2026-07-01 03:00:00 +0200 CEST");
  EXPECT_EQ(FormatLocalTime(utc(2026, 3, 1, 2, 0, 0) + milliseconds(250)), "2026-03-01 03:00:00.25 +0100 CET");
  SetZone("America/St_Johns");
  EXPECT_EQ(FormatLocalTime(utc(2026, 1, 1, 12, 0, 0)), "2026-01-01 08:30:00 -0330 NST");
}

TEST_F(TimeTextTest, LocalTimeTextRoundTripsAndIgnoresMonotonicTail) {
  SetZone("Europe/Berlin");
  const TimePoint t = utc(2026, 10, 25, 0, 30, 0) + nanoseconds(123456789);
  auto back = ParseLocalTime(FormatLocalTime(t));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, t);
  auto tail = ParseLocalTime("2026-03-01 03:00:00 +0100 CET m=+3600.000000001");
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, utc(2026, 3, 1, 2, 0, 0));
  for (const char* bad : {"", "2026-03-01 03:00:00", "2026-03-01T03:00:00 +0100 CET", "2026-03-01 03:00:00 +0100",
                          "2026-03-01 03:00:00 +0100 CET junk", "2026-13-01 03:00:00 +0100 CET"}) {
    EXPECT_FALSE(ParseLocalTime(bad).ok()) << bad;
  }
}

TEST_F(TimeTextTest, RFC3339UsesZAtZeroOffsetAndWholeSeconds) {
  SetZone("UTC");
  EXPECT_EQ(FormatRFC3339(utc(2026, 3, 1, 2, 0, 0) + milliseconds(900)), "2026-03-01T02:00:00Z");
  SetZone("Asia/Kolkata");
  EXPECT_EQ(FormatRFC3339(utc(2026, 3, 1, 2, 0, 0)), "2026-03-01T07:30:00+05:30");
  auto parsed = ParseRFC3339("2026-03-01T07:30:00+05:30");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, utc(2026, 3, 1, 2, 0, 0));
  EXPECT_EQ(*ParseRFC3339("2026-03-01T02:00:00.5Z"), utc(2026, 3, 1, 2, 0, 0) + milliseconds(500));
  EXPECT_FALSE(ParseRFC3339("2026-03-01 02:00:00Z").ok());
}

TEST_F(TimeTextTest, SQLiteTimestampsAreUTC) {
  SetZone("Europe/Berlin");
  auto t = ParseSQLiteTime("2026-03-01 02:00:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, utc(2026, 3, 1, 2, 0, 0));
  EXPECT_EQ(FormatSQLiteTime(*t), "2026-03-01 02:00:00");
  EXPECT_TRUE(ParseSQLiteTime("2026-03-01T02:00:00Z").ok());
  EXPECT_FALSE(ParseSQLiteTime("yesterday").ok());
}

}  // namespace
}  // namespace framestash::util
