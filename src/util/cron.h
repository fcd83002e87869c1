// Cron schedules: the five-field expressions and descriptors that
// subscriptions are scheduled by, and the search for their next activation.
//
// Accepted text:
//   [TZ=<zone> |CRON_TZ=<zone> ] <minute> <hour> <day-of-month> <month> <day-of-week>
//   [TZ=<zone> |CRON_TZ=<zone> ] @yearly|@annually|@monthly|@weekly|@daily|@midnight|@hourly
//   [TZ=<zone> |CRON_TZ=<zone> ] @every <duration>          (e.g. 90m, 1h30m, 1.5h)
// Each field is "*" or "?", a number, a range "a-b", either of those with a
// step "/n" ("5/15" runs from 5 to the field's end), or a comma-separated list
// of these. Ranges: minute 0-59, hour 0-23, day of month 1-31, month 1-12 or
// jan-dec, day of week 0-6 (0 = Sunday) or sun-sat; names in any letter case.
// When both day fields are restricted a day matching either fires (the usual
// cron rule); otherwise both must match. A zone prefix names an IANA zone of
// the system's zone database; without one the process's local zone (TZ or
// /etc/localtime) is used.
//
// Activations are searched in the zone's wall-clock time: a local time that
// does not exist (skipped by a daylight-saving change) does not fire, and a
// local time that occurs twice fires once, at its first occurrence.
//
// Thread safety: a CronSchedule is an immutable value; any thread.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/time_text.h"

namespace date {
class time_zone;
}

namespace framestash::util {

class CronSchedule {
 public:
  // The first activation strictly after `from`. Five-field schedules fire on
  // whole minutes; "@every d" fires at `from` cut down to whole seconds plus
  // d (d itself cut down to whole seconds, at least one second). nullopt
  // when no activation exists within the next ten years, and for "@every"
  // when from + d lies past what a TimePoint holds (the year 2262).
  std::optional<TimePoint> Next(TimePoint from) const;

 private:
  friend Result<CronSchedule> ParseCron(std::string_view expr);
  CronSchedule() = default;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // bits 1-31
  std::bitset<13> months_;         // bits 1-12
  std::bitset<7> days_of_week_;    // 0 = Sunday
  bool dom_restricted_ = false;
  bool dow_restricted_ = false;
  std::optional<std::chrono::seconds> every_;  // set for "@every"
  const date::time_zone* zone_ = nullptr;      // nullptr: the process's local zone
};

// Parses `expr` as described above. Errors name the part that is wrong
// ("expected exactly 5 fields, found 4: \"0 3 * *\"", "unknown time zone
// \"Mars/Base\"", ...). An expression whose day fields name no existing day
// (30 February) is refused: it could never fire.
Result<CronSchedule> ParseCron(std::string_view expr);

}  // namespace framestash::util
