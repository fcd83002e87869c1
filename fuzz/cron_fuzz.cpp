// Cron expressions: nothing crashes on any text, and a schedule that parses
// answers Next sensibly from instants around the zone's clock changes and
// from one the input picks: the activation lies strictly after the start,
// the next one strictly after that, and nothing fires in between (starting
// just before an activation finds that activation). Five-field schedules
// fire on whole minutes; "@every" adds the same whole-second step, at least
// one second, to any start. Without a zone prefix the schedule fires as it
// does with the process's zone named in one, up to 2037. Each input runs a handful of searches, each
// bounded by ten years of days.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fuzz_target.h"
#include "fuzz_util.h"
#include "util/cron.h"

namespace {

using namespace std::chrono;
using framestash::util::CronSchedule;
using framestash::util::TimePoint;

TimePoint at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// FNV-1a: an instant that depends on the input but on nothing else.
std::uint64_t hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

bool isEvery(std::string_view expr) { return expr.find("@every") != std::string_view::npos; }

void checkFrom(const CronSchedule& s, bool every, TimePoint from) {
  const std::optional<TimePoint> next = s.Next(from);
  if (!next) return;
  FUZZ_CHECK(*next > from);
  const auto since_floor = *next - floor<seconds>(from);
  if (every) {
    FUZZ_CHECK(since_floor >= seconds(1));
    FUZZ_CHECK(since_floor == floor<seconds>(since_floor));
    // The step does not depend on the start.
    const TimePoint later = from + hours(5) + milliseconds(250);
    if (const auto n = s.Next(later)) FUZZ_CHECK(*n - floor<seconds>(later) == since_floor);
  } else {
    // Wall-clock minutes; the fixed zone's offsets are whole minutes.
    FUZZ_CHECK(next->time_since_epoch() % minutes(1) == TimePoint::duration::zero());
    // Nothing fires between `from` and the activation found.
    if (*next - nanoseconds(1) >= from) {
      const auto again = s.Next(*next - nanoseconds(1));
      FUZZ_CHECK(again.has_value() && *again == *next);
    }
  }
  if (const auto after = s.Next(*next)) FUZZ_CHECK(*after > *next);
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(cron) {
  framestash::fuzz::UseZoneOnce("Europe/Berlin");
  const std::string_view text = framestash::fuzz::AsText(data, size);
  const auto schedule = framestash::util::ParseCron(text);
  if (!schedule.ok()) {
    FUZZ_CHECK(!schedule.error().Text().empty());
    return;
  }
  const bool every = isEvery(text);
  // The process zone goes through the C library, a named zone through the
  // zone database: the same zone by either way fires at the same instants
  // while the zone files list its changes (to 2037).
  if (!text.starts_with("TZ=") && !text.starts_with("CRON_TZ=")) {
    const auto named = framestash::util::ParseCron("TZ=Europe/Berlin " + std::string(text));
    FUZZ_CHECK(named.ok());
    constexpr std::int64_t kFirst = 31536000, kSpan = 2114380800 - 31536000;  // 1971 to 2037
    const std::uint64_t h = hash(text);
    for (const TimePoint from :
         {at(1774744200), at(1792888200, 500000), at(kFirst + static_cast<std::int64_t>(h % kSpan)),
          at(kFirst + static_cast<std::int64_t>((h >> 20) % kSpan))}) {
      const auto local = schedule->Next(from);
      const auto zoned = named.ok() ? named->Next(from) : std::nullopt;
      if (local && zoned && *local < at(2145916800) && *zoned < at(2145916800)) FUZZ_CHECK(*local == *zoned);
      if (local && *local < at(2145916800)) FUZZ_CHECK(zoned.has_value());
    }
  }
  // Around Berlin's spring and autumn changes of 2026, a leap day, a new
  // year, and one instant between 1971 and 2200 that the input picks.
  checkFrom(*schedule, every, at(1774744200));             // 2026-03-29 00:30 UTC
  checkFrom(*schedule, every, at(1792888200, 500000));     // 2026-10-25 00:30 UTC
  checkFrom(*schedule, every, at(1709164799));             // 2024-02-28 23:59:59 UTC
  checkFrom(*schedule, every, at(1798761599, 999999999));  // 2026-12-31 23:59:59.999999999 UTC
  constexpr std::int64_t kFirst = 31536000, kSpan = 7258118400 - 31536000;
  checkFrom(*schedule, every, at(kFirst + static_cast<std::int64_t>(hash(text) % kSpan)));
}
