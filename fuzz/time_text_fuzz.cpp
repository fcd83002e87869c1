// Time texts: whatever parses formats and parses back to the same instant
// (to the precision of the form), and so does any instant the clock can
// hold, in a zone whose history has offsets with seconds.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fuzz_target.h"
#include "fuzz_util.h"
#include "util/time_text.h"

namespace {

using namespace std::chrono;
using framestash::util::TimePoint;

template <typename Duration>
void roundTrips(TimePoint t, std::string (*format)(TimePoint),
                framestash::util::Result<TimePoint> (*parse)(std::string_view)) {
  const auto floored = floor<Duration>(t.time_since_epoch());
  const auto back = parse(format(t));
  // The floor of the earliest instants lies before the first one the clock
  // can hold.
  if (floored < duration_cast<Duration>(TimePoint::duration::min()) + Duration(1)) return;
  FUZZ_CHECK(back.ok());
  if (back.ok()) FUZZ_CHECK(back->time_since_epoch() == floored);
}

void checkInstant(TimePoint t) {
  using namespace framestash::util;
  roundTrips<nanoseconds>(t, FormatLocalTime, ParseLocalTime);
  roundTrips<seconds>(t, FormatRFC3339, ParseRFC3339);
  roundTrips<milliseconds>(t, FormatRFC3339Millis, ParseRFC3339);
  roundTrips<seconds>(t, FormatSQLiteTime, ParseSQLiteTime);
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(time_text) {
  using namespace framestash::util;
  framestash::fuzz::UseZoneOnce("Europe/Berlin");
  const std::string_view text = framestash::fuzz::AsText(data, size);
  for (auto parse : {ParseRFC3339, ParseLocalTime, ParseSQLiteTime}) {
    if (auto t = parse(text); t.ok()) checkInstant(*t);
  }
  if (size >= 8) {
    std::int64_t nanos = 0;
    std::memcpy(&nanos, data, sizeof nanos);
    checkInstant(TimePoint(TimePoint::duration(nanos)));
  }
}
