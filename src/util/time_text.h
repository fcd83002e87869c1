// Time texts. Times are std::chrono::system_clock points; "local" means the
// process's time zone (TZ or /etc/localtime). Pure functions, any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace framestash::util {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in local time with whole seconds: "2026-03-01T03:00:00+01:00",
// or "...Z" where the local offset is zero.
std::string FormatRFC3339(TimePoint t);

// RFC 3339 with milliseconds, for log records.
std::string FormatRFC3339Millis(TimePoint t);

// Parses RFC 3339 ("2026-03-01T03:00:00+01:00", "...Z", optional fraction).
Result<TimePoint> ParseRFC3339(std::string_view text);

// The local-time text kept in subscription records:
// "2026-03-01 03:00:00 +0100 CET", with ".fraction" after the seconds only
// when it is not zero (trailing zeros dropped).
std::string FormatLocalTime(TimePoint t);

// Reads FormatLocalTime's text back. A trailing " m=+1.234" (a monotonic
// clock reading some writers append) is ignored; the abbreviation is not
// interpreted, the numeric offset decides.
Result<TimePoint> ParseLocalTime(std::string_view text);

// SQLite's CURRENT_TIMESTAMP text ("2026-03-01 02:00:00"), read as UTC. Also
// accepts a "T" separator, a fraction and a trailing "Z".
Result<TimePoint> ParseSQLiteTime(std::string_view text);

// The same form, written from a time in UTC.
std::string FormatSQLiteTime(TimePoint t);

}  // namespace framestash::util
