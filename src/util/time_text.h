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
// or "...Z" where the local offset is zero. An offset with seconds (local
// mean time before standard zones) is written with them:
// "1890-06-01T12:53:28+00:53:28".
std::string FormatRFC3339(TimePoint t);

// RFC 3339 with milliseconds, for log records.
std::string FormatRFC3339Millis(TimePoint t);

// Parses RFC 3339 ("2026-03-01T03:00:00+01:00", "...Z", optional fraction,
// and an offset with seconds as FormatRFC3339 writes it). Errors: "parsing
// time <text>: not in the expected form", and "...: value out of range" for
// fields beyond their range (offsets included) or an instant outside the
// years a time point holds (about 1677-09-21 to 2262-04-11).
Result<TimePoint> ParseRFC3339(std::string_view text);

// The local-time text kept in subscription records:
// "2026-03-01 03:00:00 +0100 CET", with ".fraction" after the seconds only
// when it is not zero (trailing zeros dropped), and offset seconds when there
// are any ("+005328").
std::string FormatLocalTime(TimePoint t);

// Reads FormatLocalTime's text back. A trailing " m=+1.234" (a monotonic
// clock reading some writers append) is ignored; the abbreviation is not
// interpreted, the numeric offset decides. Errors as for ParseRFC3339.
Result<TimePoint> ParseLocalTime(std::string_view text);

// SQLite's CURRENT_TIMESTAMP text ("2026-03-01 02:00:00"), read as UTC. Also
// accepts a "T" separator, a fraction and a trailing "Z". Errors as for
// ParseRFC3339.
Result<TimePoint> ParseSQLiteTime(std::string_view text);

// The same form, written from a time in UTC.
std::string FormatSQLiteTime(TimePoint t);

}  // namespace framestash::util
