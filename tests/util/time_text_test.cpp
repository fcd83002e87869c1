/*
 * Checks the time formatters and parsers in real zones: local text, RFC 3339, SQLite's UTC
 * timestamps, the limits of a 64-bit nanosecond time point, and offsets with seconds. The fixture
 * sets TZ per test and restores the earlier value in TearDown, because formatting reads the
 * process-wide zone.
 */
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
  // tzset makes the C library reread TZ; setting the variable alone leaves the cached zone in
  // place.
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
  // Read when the fixture is built, before any SetZone. It is copied into saved_ because a later
  // setenv may replace the string getenv pointed to.
  const char* old_ = std::getenv("TZ");
  bool had_ = old_ != nullptr;
  std::string saved_ = old_ != nullptr ? old_ : "";
};

// Hours, minutes and seconds are added as durations, so values beyond their usual range still give
// a valid instant.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

TEST_F(TimeTextTest, LocalTimeTextCarriesOffsetAndAbbreviation) {
  SetZone("Europe/Berlin");
  // Winter gives +0100 and summer +0200, so both 02:00 and 01:00 UTC show as 03:00 local.
  EXPECT_EQ(FormatLocalTime(utc(2026, 3, 1, 2, 0, 0)), "2026-03-01 03:00:00 +0100 CET");
  EXPECT_EQ(FormatLocalTime(utc(2026, 7, 1, 1, 0, 0)), "2026-07-01 03:00:00 +0200 CEST");
  EXPECT_EQ(FormatLocalTime(utc(2026, 3, 1, 2, 0, 0) + milliseconds(250)), "2026-03-01 03:00:00.25 +0100 CET");
  SetZone("America/St_Johns");
  EXPECT_EQ(FormatLocalTime(utc(2026, 1, 1, 12, 0, 0)), "2026-01-01 08:30:00 -0330 NST");
}

TEST_F(TimeTextTest, LocalTimeTextRoundTripsAndIgnoresMonotonicTail) {
  SetZone("Europe/Berlin");
  // This instant falls in the hour that repeats when summer time ends in this zone. Parsing must
  // therefore use the written offset, not the zone, to pick the instant.
  const TimePoint t = utc(2026, 10, 25, 0, 30, 0) + nanoseconds(123456789);
  auto back = ParseLocalTime(FormatLocalTime(t));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, t);
  // A trailing m= reading is skipped, while other trailing text such as junk is refused.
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
  // The fraction is dropped rather than rounded, so 900 ms still prints as :00, and a zero offset
  // is written Z.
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

// A time point counts nanoseconds in 64 bits: about 1677-09-21 to
// 2262-04-11. Texts outside that span are refused, not wrapped around.
TEST_F(TimeTextTest, YearsBeyondTheClockRangeAreOutOfRange) {
  SetZone("UTC");
  const struct {
    Result<TimePoint> (*parse)(std::string_view);
    const char* text;
    bool ok;
  } cases[] = {
      {ParseRFC3339, "0001-01-01T00:00:00Z", false},
      {ParseRFC3339, "1677-09-21T00:12:43Z", false},
      {ParseRFC3339, "1677-09-21T00:12:44Z", true},
      {ParseRFC3339, "2262-04-11T23:47:16.854775807Z", true},
      {ParseRFC3339, "2262-04-11T23:47:16.854775808Z", false},
      {ParseRFC3339, "2262-04-12T00:00:00+00:30", true},
      {ParseRFC3339, "9999-12-31T23:59:59-23:59", false},
      {ParseLocalTime, "1600-01-01 00:00:00 +0000 UTC", false},
      {ParseLocalTime, "2300-01-01 00:00:00 +0100 CET", false},
      {ParseLocalTime, "1700-01-01 00:00:00 +0000 UTC", true},
      {ParseSQLiteTime, "0000-01-01 00:00:00", false},
      {ParseSQLiteTime, "9999-12-31 23:59:59", false},
      {ParseSQLiteTime, "2262-01-01 00:00:00", true},
  };
  for (const auto& c : cases) {
    auto t = c.parse(c.text);
    EXPECT_EQ(t.ok(), c.ok) << c.text;
    if (!c.ok && !t.ok()) {
      EXPECT_EQ(t.error().Text(), std::string("parsing time ") + c.text + ": value out of range");
    }
  }
}

// The first instant the clock holds lies in a second that begins before it.
TEST_F(TimeTextTest, TheEarliestInstantFormatsAndReadsBack) {
  SetZone("UTC");
  const TimePoint first = TimePoint::min();
  // The nanosecond count is negative, so splitting it into a second and a fraction needs floor
  // division. That gives second 43 with a positive fraction of .145224192.
  EXPECT_EQ(FormatLocalTime(first), "1677-09-21 00:12:43.145224192 +0000 UTC");
  EXPECT_EQ(FormatRFC3339Millis(first), "1677-09-21T00:12:43.145Z");
  EXPECT_EQ(FormatRFC3339(first), "1677-09-21T00:12:43Z");
  auto back = ParseLocalTime(FormatLocalTime(first));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, first);
}

TEST_F(TimeTextTest, OffsetsOutsideHoursAndMinutesAreRefused) {
  const struct {
    Result<TimePoint> (*parse)(std::string_view);
    const char* text;
  } cases[] = {
      {ParseLocalTime, "2026-03-01 03:00:00 +5807 X"}, {ParseLocalTime, "2026-03-01 03:00:00 +0160 X"},
      {ParseLocalTime, "2026-03-01 03:00:00 -2400 X"}, {ParseRFC3339, "2026-03-01T03:00:00+58:07"},
      {ParseRFC3339, "2026-03-01T03:00:00+01:60"},
  };
  for (const auto& c : cases) {
    auto t = c.parse(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().Text(), std::string("parsing time ") + c.text + ": value out of range");
  }
  EXPECT_TRUE(ParseLocalTime("2026-03-01 03:00:00 +2359 X").ok());
  EXPECT_TRUE(ParseRFC3339("2026-03-01T03:00:00-23:59").ok());
}

// Before 1893 Berlin kept local mean time, 53 minutes and 28 seconds ahead
// of UTC: the offset keeps its seconds, so the text reads back to the same
// instant.
TEST_F(TimeTextTest, OffsetsWithSecondsRoundTrip) {
  SetZone("Europe/Berlin");
  const TimePoint t = utc(1890, 6, 1, 12, 0, 0);
  // An offset with seconds prints as six digits in local text and as hh:mm:ss in RFC 3339.
  EXPECT_EQ(FormatLocalTime(t), "1890-06-01 12:53:28 +005328 LMT");
  EXPECT_EQ(FormatRFC3339(t), "1890-06-01T12:53:28+00:53:28");
  using Format = std::string (*)(TimePoint);
  using Parse = Result<TimePoint> (*)(std::string_view);
  for (auto [format, parse] : {std::pair<Format, Parse>{FormatLocalTime, ParseLocalTime},
                               std::pair<Format, Parse>{FormatRFC3339, ParseRFC3339}}) {
    auto back = parse(format(t));
    ASSERT_TRUE(back.ok()) << format(t) << ": " << back.error().Text();
    EXPECT_EQ(*back, t) << format(t);
  }
  // A negative offset is added back: 11:06:32 plus 0:53:28 gives 12:00:00 UTC, the same instant.
  EXPECT_EQ(*ParseLocalTime("1890-06-01 11:06:32 -005328 X"), t);
  EXPECT_FALSE(ParseLocalTime("1890-06-01 12:53:28 +005360 LMT").ok());
  EXPECT_FALSE(ParseRFC3339("1890-06-01T12:53:28+00:53:60").ok());
}

}  // namespace
}  // namespace framestash::util
