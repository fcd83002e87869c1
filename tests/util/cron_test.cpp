/*
 * Tests ParseCron and the Next method of the schedule it returns. Malformed expressions must fail
 * with exact messages. Field expressions must give their next activation in Berlin wall-clock time
 * across both daylight-saving switches, whether the zone comes from the process or from a TZ= or
 * CRON_TZ= prefix. @every schedules are checked separately, both for adding whole seconds and for
 * having no activation past the clock's end. Times are parsed from RFC 3339 text and compared as
 * UTC text, so a mismatch prints readable instants.
 */
#include "util/cron.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_tz.h"

namespace framestash::util {
namespace {

// A parse failure is reported but returns a default TimePoint, so the remaining cases still run.
TimePoint At(const std::string& rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : TimePoint{};
}

std::string UTCText(std::optional<TimePoint> t) {
  if (!t) return "none";
  // The process zone is switched to UTC only while formatting, so the output ends in Z whatever
  // zone the test set.
  testing::ScopedTZ utc("UTC");
  return FormatRFC3339(*t);
}

TEST(CronParseTest, RefusesMalformedExpressions) {
  struct Case {
    const char* expr;
    const char* error;
  };
  // Descriptors are matched case-sensitively, so "@Daily" is refused although month and weekday
  // names are not. "-5" is read as a range with an empty start.
  const Case cases[] = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"0 3 * *", "expected exactly 5 fields, found 4"},
      {"0 0 3 * * *", "expected exactly 5 fields, found 6"},
      {"60 * * * *", "minute field \"60\": value 60 out of range 0-59"},
      {"* 24 * * *", "hour field \"24\": value 24 out of range 0-23"},
      {"* * 0 * *", "day of month field \"0\": value 0 out of range 1-31"},
      {"* * 32 * *", "day of month field \"32\": value 32 out of range 1-31"},
      {"* * * 13 *", "month field \"13\": value 13 out of range 1-12"},
      {"* * * * 7", "day of week field \"7\": value 7 out of range 0-6"},
      {"* * * * mon-sunday", "day of week field \"mon-sunday\": \"sunday\" is not a valid value"},
      {"5-1 * * * *", "minute field \"5-1\": range start 5 is after its end 1"},
      {"*/0 * * * *", "minute field \"*/0\": the step must be a positive number"},
      {"*/x * * * *", "minute field \"*/x\": the step must be a positive number"},
      {"1/2/3 * * * *", "minute field \"1/2/3\": more than one step"},
      {"1-2-3 * * * *", "minute field \"1-2-3\": more than one range"},
      {"1,,2 * * * *", "minute field \"1,,2\": empty list element"},
      {"-5 * * * *", "minute field \"-5\": \"\" is not a valid value"},
      {"@reboot", "unknown descriptor \"@reboot\""},
      {"@Daily", "unknown descriptor \"@Daily\""},
      {"@daily 3", "@daily takes no fields after it"},
      {"@every", "@every needs exactly one duration, such as 1h30m"},
      {"@every 90", "invalid duration \"90\": missing or unknown unit"},
      {"@every 1d", "invalid duration \"1d\": missing or unknown unit"},
      {"@every h", "invalid duration \"h\""},
      {"@every 99999999999h", "invalid duration \"99999999999h\""},
      {"TZ=Mars/Olympus_Mons 0 3 * * *", "unknown time zone \"Mars/Olympus_Mons\""},
      {"TZ=../../etc/passwd 0 3 * * *", "unknown time zone \"../../etc/passwd\""},
      {"CRON_TZ=Europe/Berlin", "a time zone prefix needs an expression after it"},
      {"TZ=Europe/Berlin 0 3 * *", "expected exactly 5 fields, found 4"},
      // Field by field valid, but no such day exists: it would never fire.
      {"0 0 30 2 *", "the day of month never occurs in the chosen months"},
      {"0 0 31 apr,jun,sep,nov *", "the day of month never occurs in the chosen months"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseCron(c.expr);
    ASSERT_FALSE(parsed.ok()) << c.expr;
    EXPECT_EQ(parsed.error().Text(), c.error) << c.expr;
  }
}

// Expected activations, read in Europe/Berlin wall-clock time (2026: summer
// time from 29 March 02:00 to 25 October 03:00).
struct NextCase {
  const char* expr;
  const char* from;
  // Written as text so that an expected "none" and a missing activation compare equal through
  // UTCText.
  const char* want;  // "none" when nothing fires
};

const NextCase kBerlinCases[] = {
    // Strictly after `from`, on whole minutes.
    {"0 3 * * *", "2026-03-10T03:00:00+01:00", "2026-03-11T03:00:00+01:00"},
    {"0 3 * * *", "2026-03-10T02:59:59+01:00", "2026-03-10T03:00:00+01:00"},
    {"0 3 * * *", "2026-03-10T02:59:59.999+01:00", "2026-03-10T03:00:00+01:00"},
    {"* * * * *", "2026-03-10T10:00:30+01:00", "2026-03-10T10:01:00+01:00"},
    // Lists, ranges, steps and names.
    {"*/15 9-17 * * mon-FRI", "2026-03-13T17:50:00+01:00", "2026-03-16T09:00:00+01:00"},
    {"5/20 * * * *", "2026-03-10T10:06:00+01:00", "2026-03-10T10:25:00+01:00"},
    {"5/20 * * * *", "2026-03-10T10:46:00+01:00", "2026-03-10T11:05:00+01:00"},
    {"0 12 ? jan,JUL *", "2026-03-01T00:00:00+01:00", "2026-07-01T12:00:00+02:00"},
    {"10,20-22 0 1 * *", "2026-03-01T00:20:00+01:00", "2026-03-01T00:21:00+01:00"},
    {"0 0 * * 0", "2026-12-28T00:00:00+01:00", "2027-01-03T00:00:00+01:00"},
    // Both day fields restricted: either one matches (3 March is a Tuesday,
    // 8 March a Sunday). One restricted: both must.
    {"0 0 3 * sun", "2026-03-02T00:00:00+01:00", "2026-03-03T00:00:00+01:00"},
    {"0 0 3 * sun", "2026-03-03T00:00:00+01:00", "2026-03-08T00:00:00+01:00"},
    {"0 0 3 * *", "2026-03-03T00:00:00+01:00", "2026-04-03T00:00:00+02:00"},
    {"0 0 * * sun", "2026-03-02T00:00:00+01:00", "2026-03-08T00:00:00+01:00"},
    {"0 0 */10 * sun", "2026-03-02T00:00:00+01:00", "2026-03-08T00:00:00+01:00"},
    // A leap day is years away.
    {"0 0 29 2 *", "2026-03-01T00:00:00+01:00", "2028-02-29T00:00:00+01:00"},
    // Descriptors.
    {"@yearly", "2026-03-01T00:00:00+01:00", "2027-01-01T00:00:00+01:00"},
    {"@annually", "2026-03-01T00:00:00+01:00", "2027-01-01T00:00:00+01:00"},
    {"@monthly", "2026-03-01T00:00:00+01:00", "2026-04-01T00:00:00+02:00"},
    {"@weekly", "2026-03-07T23:59:00+01:00", "2026-03-08T00:00:00+01:00"},
    {"@daily", "2026-03-07T23:59:00+01:00", "2026-03-08T00:00:00+01:00"},
    {"@midnight", "2026-03-08T00:00:00+01:00", "2026-03-09T00:00:00+01:00"},
    {"@hourly", "2026-03-08T10:00:00+01:00", "2026-03-08T11:00:00+01:00"},
    // Spring forward: 02:00-02:59 does not exist on 29 March.
    {"30 2 * * *", "2026-03-28T02:30:00+01:00", "2026-03-30T02:30:00+02:00"},
    {"0 * * * *", "2026-03-29T01:00:00+01:00", "2026-03-29T03:00:00+02:00"},
    {"0 3 * * *", "2026-03-28T03:00:00+01:00", "2026-03-29T03:00:00+02:00"},
    // Fall back: 02:00-02:59 happens twice on 25 October and fires once, at
    // its first occurrence.
    {"30 2 * * *", "2026-10-24T02:30:00+02:00", "2026-10-25T02:30:00+02:00"},
    {"30 2 * * *", "2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"},
    {"0 * * * *", "2026-10-25T02:00:00+02:00", "2026-10-25T03:00:00+01:00"},
    {"*/30 * * * *", "2026-10-25T02:40:00+02:00", "2026-10-25T03:00:00+01:00"},
    {"*/30 * * * *", "2026-10-25T02:10:00+01:00", "2026-10-25T03:00:00+01:00"},
    {"0 3 * * *", "2026-10-24T03:00:00+02:00", "2026-10-25T03:00:00+01:00"},
};

// Each case twice: in the process's own zone set to Berlin, and with the
// zone prefix while the process runs on UTC.
TEST(CronNextTest, FollowsBerlinWallClockInTheLocalZoneAndWithAPrefix) {
  for (const char* prefix : {"", "TZ=Europe/Berlin ", "CRON_TZ=Europe/Berlin "}) {
    // An empty prefix runs under a process zone of Berlin; with a prefix the process runs on UTC,
    // so only the prefix can supply Berlin time.
    testing::ScopedTZ tz(*prefix == '\0' ? "Europe/Berlin" : "UTC");
    for (const NextCase& c : kBerlinCases) {
      const std::string expr = std::string(prefix) + c.expr;
      auto parsed = ParseCron(expr);
      ASSERT_TRUE(parsed.ok()) << expr << ": " << parsed.error().Text();
      EXPECT_EQ(UTCText(parsed->Next(At(c.from))), UTCText(At(c.want))) << expr << " from " << c.from;
    }
  }
}

TEST(CronNextTest, ZonePrefixOverridesTheLocalZone) {
  testing::ScopedTZ tz("America/New_York");
  auto berlin = ParseCron("TZ=Europe/Berlin 0 3 * * *");
  ASSERT_TRUE(berlin.ok());
  // Berlin is at +01:00 in this season, so 03:00 there is 02:00Z, while the unprefixed schedule
  // follows New York at -05:00: 03:00 there is 08:00Z.
  EXPECT_EQ(UTCText(berlin->Next(At("2026-03-01T12:00:00Z"))), "2026-03-02T02:00:00Z");
  auto local = ParseCron("0 3 * * *");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(UTCText(local->Next(At("2026-03-01T12:00:00Z"))), "2026-03-02T08:00:00Z");
}

TEST(CronNextTest, EveryAddsWholeSecondsToTheReferenceTime) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // From 10:00:30.7: the reference is cut to 10:00:30.
  const Case cases[] = {
      {"@every 90m", "2026-03-01T11:30:30Z"},
      {"@every 1h30m", "2026-03-01T11:30:30Z"},
      {"@every 1.5h", "2026-03-01T11:30:30Z"},
      {"@every 2m30.9s", "2026-03-01T10:03:00Z"},
      {"@every 500ms", "2026-03-01T10:00:31Z"},
      {"@every 0", "2026-03-01T10:00:31Z"},
      {"@every 1h0m0.5s", "2026-03-01T11:00:30Z"},
      {"TZ=Asia/Tokyo @every 1m", "2026-03-01T10:01:30Z"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseCron(c.expr);
    ASSERT_TRUE(parsed.ok()) << c.expr << ": " << parsed.error().Text();
    EXPECT_EQ(UTCText(parsed->Next(At("2026-03-01T10:00:30.7Z"))), c.want) << c.expr;
  }
}

// A step of nearly 300 years from 2026 passes the clock's last instant;
// the sum used to wrap around to a time in the past, so a subscription
// scheduled by it would have been due at once, over and over.
TEST(CronNextTest, EveryPastTheClocksEndHasNoActivation) {
  struct Case {
    const char* expr;
    const char* from;
    const char* want;
  };
  // 2000000h still lands on a real instant, while 2562047h overshoots the clock's end. The last
  // two cases sit one second apart: one second before the end a step of 1s still lands on it, and
  // from the end itself nothing follows.
  const Case cases[] = {
      {"@every 2562047h", "2026-03-01T10:00:30Z", "none"},
      {"@every 2000000h", "2026-03-01T10:00:30Z", "2254-04-28T18:00:30Z"},
      {"@every 1s", "2262-04-11T23:47:16Z", "none"},
      {"@every 1s", "2262-04-11T23:47:15Z", "2262-04-11T23:47:16Z"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseCron(c.expr);
    ASSERT_TRUE(parsed.ok()) << c.expr << ": " << parsed.error().Text();
    EXPECT_EQ(UTCText(parsed->Next(At(c.from))), c.want) << c.expr << " from " << c.from;
  }
}

}  // namespace
}  // namespace framestash::util
