#include "util/cron.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "util/format.h"
#include "util/text.h"

namespace framestash::util {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// How far ahead Next looks. A 29 February on a given weekday recurs within
// 28 years, but every schedule that can fire at all fires within eight
// (29 February alone: 2096 to 2104); ten leaves room.
constexpr int kSearchYears = 10;

struct FieldSpec {
  const char* name;
  int min;
  int max;
  const std::array<const char*, 12>* names;  // names[i] is value i + name_base
  int name_base;
  int name_count;
};

constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<const char*, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldSpec kMinute{"minute", 0, 59, nullptr, 0, 0};
constexpr FieldSpec kHour{"hour", 0, 23, nullptr, 0, 0};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31, nullptr, 0, 0};
constexpr FieldSpec kMonth{"month", 1, 12, &kMonthNames, 1, 12};
constexpr FieldSpec kDayOfWeek{"day of week", 0, 6, &kDayNames, 0, 7};

// The longest each month can be (February in leap years).
constexpr std::array<int, 13> kMonthMaxDays = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// One parsed field: the values it selects, and whether it is a bare "*" or
// "?" (which matters for the day-of-month / day-of-week rule).
struct Field {
  std::uint64_t bits = 0;
  bool star = false;
};

// The blanks that separate fields.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A plain decimal number; nullopt for anything else (signs included).
std::optional<int> number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Error fieldError(const FieldSpec& spec, std::string_view part, std::string_view reason) {
  return Errorf("{} field {}: {}", spec.name, Quote(part), reason);
}

// A number or (months, days of the week) a name in any letter case.
Result<int> value(const FieldSpec& spec, std::string_view text, std::string_view part) {
  if (auto n = number(text)) {
    if (*n < spec.min || *n > spec.max) {
      return fieldError(spec, part, fmt::format("value {} out of range {}-{}", *n, spec.min, spec.max));
    }
    return *n;
  }
  if (spec.names != nullptr) {
    const std::string lower = ToLower(text);
    for (int i = 0; i < spec.name_count; ++i) {
      if (lower == (*spec.names)[static_cast<std::size_t>(i)]) return i + spec.name_base;
    }
  }
  return fieldError(spec, part, fmt::format("{} is not a valid value", Quote(text)));
}

// One list element: "*", "?", "a", "a-b", each optionally with "/step".
Status parsePart(const FieldSpec& spec, std::string_view part, Field& field) {
  const std::vector<std::string_view> step_parts = split(part, '/');
  if (step_parts.size() > 2) return fieldError(spec, part, "more than one step");
  const std::vector<std::string_view> range = split(step_parts[0], '-');
  if (range.size() > 2) return fieldError(spec, part, "more than one range");

  int start = 0, end = 0;
  bool star = false;
  if (range.size() == 1 && (range[0] == "*" || range[0] == "?")) {
    start = spec.min;
    end = spec.max;
    star = true;
  } else {
    auto first = value(spec, range[0], part);
    if (!first.ok()) return first.error();
    start = end = *first;
    if (range.size() == 2) {
      auto last = value(spec, range[1], part);
      if (!last.ok()) return last.error();
      end = *last;
    }
  }

  int step = 1;
  if (step_parts.size() == 2) {
    auto n = number(step_parts[1]);
    if (!n || *n == 0) return fieldError(spec, part, "the step must be a positive number");
    step = *n;
    // "a/n" runs from a to the end of the field.
    if (!star && range.size() == 1) end = spec.max;
    if (step > 1) star = false;
  }
  if (start > end) return fieldError(spec, part, fmt::format("range start {} is after its end {}", start, end));

  for (int v = start; v <= end; v += step) field.bits |= std::uint64_t{1} << v;
  field.star = field.star || star;
  return Ok();
}

Result<Field> parseField(const FieldSpec& spec, std::string_view text) {
  Field field;
  for (std::string_view part : split(text, ',')) {
    if (part.empty()) return fieldError(spec, text, "empty list element");
    if (Status s = parsePart(spec, part, field); !s.ok()) return s.error();
  }
  return field;
}

// Wide enough for a duration's parts before the overflow checks.
__extension__ typedef __int128 Wide;

// Durations: an optional sign, then one or more decimal numbers
// (fractions allowed) each followed by a unit ns, us (or µs), ms, s, m, h;
// "0" alone needs no unit. Returns nanoseconds.
Result<std::int64_t> parseDuration(std::string_view original) {
  std::string_view text = original;
  const auto bad = [&] { return Errorf("invalid duration {}", Quote(original)); };
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::int64_t{0};
  if (text.empty()) return bad();

  struct Unit {
    std::string_view name;
    std::int64_t nanos;
  };
  // Longer names first, so that "ms" is not read as "m" followed by "s".
  static constexpr Unit kUnits[] = {{"ns", 1},
                                    {"us", 1000},
                                    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
                                    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
                                    {"ms", 1000000},
                                    {"s", 1000000000},
                                    {"m", 60LL * 1000000000},
                                    {"h", 3600LL * 1000000000}};

  Wide total = 0;
  const Wide limit = static_cast<Wide>(INT64_MAX);
  while (!text.empty()) {
    Wide whole = 0;
    std::int64_t frac = 0, scale = 1;
    bool digits = false;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      whole = whole * 10 + (text.front() - '0');
      if (whole > limit) return bad();
      digits = true;
      text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        // Digits beyond nanosecond-of-an-hour precision change nothing.
        if (scale < 1000000000000000000LL) {
          frac = frac * 10 + (text.front() - '0');
          scale *= 10;
        }
        digits = true;
        text.remove_prefix(1);
      }
    }
    if (!digits) return bad();
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.substr(0, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return Errorf("invalid duration {}: missing or unknown unit", Quote(original));
    text.remove_prefix(unit->name.size());
    total += whole * unit->nanos + static_cast<Wide>(frac) * unit->nanos / scale;
    if (total > limit) return bad();
  }
  return static_cast<std::int64_t>(negative ? -total : total);
}

// The descriptors, as the five-field expressions they stand for.
std::string_view descriptor(std::string_view name) {
  if (name == "@yearly" || name == "@annually") return "0 0 1 1 *";
  if (name == "@monthly") return "0 0 1 * *";
  if (name == "@weekly") return "0 0 * * 0";
  if (name == "@daily" || name == "@midnight") return "0 0 * * *";
  if (name == "@hourly") return "0 * * * *";
  return {};
}

std::int64_t localOffsetAt(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

Result<CronSchedule> ParseCron(std::string_view expr) {
  CronSchedule sched;
  std::string_view rest = expr;

  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    if (rest.substr(0, prefix.size()) != prefix) continue;
    rest.remove_prefix(prefix.size());
    std::size_t end = 0;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    const std::string name(rest.substr(0, end));
    rest.remove_prefix(end);
    try {
      sched.zone_ = date::locate_zone(name);
      // Loads the zone's rules now, so that a broken zone file is a parse
      // error rather than a failure of every later search.
      (void)sched.zone_->get_info(date::sys_seconds{});
    } catch (const std::exception&) {
      return Errorf("unknown time zone {}", Quote(name));
    }
    if (fields(rest).empty()) return Error("a time zone prefix needs an expression after it");
    break;
  }

  std::vector<std::string_view> parts = fields(rest);
  if (parts.empty()) return Error("empty expression");

  if (parts[0].front() == '@') {
    if (parts[0] == "@every") {
      if (parts.size() != 2) return Error("@every needs exactly one duration, such as 1h30m");
      auto nanos = parseDuration(parts[1]);
      if (!nanos.ok()) return nanos.error();
      sched.every_ = std::max(seconds(1), seconds(*nanos / 1000000000));
      return sched;
    }
    const std::string_view expansion = descriptor(parts[0]);
    if (expansion.empty()) return Errorf("unknown descriptor {}", Quote(parts[0]));
    if (parts.size() != 1) return Errorf("{} takes no fields after it", parts[0]);
    parts = fields(expansion);
  }

  if (parts.size() != 5) return Errorf("expected exactly 5 fields, found {}", parts.size());

  auto minute = parseField(kMinute, parts[0]);
  if (!minute.ok()) return minute.error();
  auto hour = parseField(kHour, parts[1]);
  if (!hour.ok()) return hour.error();
  auto dom = parseField(kDayOfMonth, parts[2]);
  if (!dom.ok()) return dom.error();
  auto month = parseField(kMonth, parts[3]);
  if (!month.ok()) return month.error();
  auto dow = parseField(kDayOfWeek, parts[4]);
  if (!dow.ok()) return dow.error();

  sched.minutes_ = std::bitset<60>(minute->bits);
  sched.hours_ = std::bitset<24>(hour->bits);
  sched.days_of_month_ = std::bitset<32>(dom->bits);
  sched.months_ = std::bitset<13>(month->bits);
  sched.days_of_week_ = std::bitset<7>(dow->bits);
  sched.dom_restricted_ = !dom->star;
  sched.dow_restricted_ = !dow->star;

  // With the day of the week unrestricted, a day must exist in one of the
  // chosen months: "0 0 30 2 *" parses field by field but never fires.
  if (sched.dom_restricted_ && !sched.dow_restricted_) {
    bool exists = false;
    for (int m = 1; m <= 12 && !exists; ++m) {
      if (!sched.months_[static_cast<std::size_t>(m)]) continue;
      for (int d = 1; d <= kMonthMaxDays[static_cast<std::size_t>(m)] && !exists; ++d) {
        exists = sched.days_of_month_[static_cast<std::size_t>(d)];
      }
    }
    if (!exists) return Error("the day of month never occurs in the chosen months");
  }
  return sched;
}

std::optional<TimePoint> CronSchedule::Next(TimePoint from) const {
  const date::sys_seconds from_s = date::floor<seconds>(from);
  if (every_) {
    // A step that carries past the last instant the clock can hold (in the
    // year 2262) has no activation: the sum would wrap around into the past.
    const date::sys_seconds last = date::floor<seconds>(TimePoint::max());
    if (*every_ > last - from_s) return std::nullopt;
    return TimePoint(from_s + *every_);
  }

  // Wall clock <-> instants in the schedule's zone. The process's own zone
  // goes through the C library so that it follows TZ exactly as the rest of
  // the program's local times do.
  const auto toLocal = [this](date::sys_seconds t) -> date::local_seconds {
    if (zone_ != nullptr) return zone_->to_local(t);
    return date::local_seconds{t.time_since_epoch() + seconds(localOffsetAt(t.time_since_epoch().count()))};
  };
  // The earliest instant showing `local` on the zone's clock; nullopt when
  // the zone skips that wall-clock time.
  const auto firstInstant = [this](date::local_seconds local) -> std::optional<date::sys_seconds> {
    if (zone_ != nullptr) {
      const date::local_info info = zone_->get_info(local);
      if (info.result == date::local_info::nonexistent) return std::nullopt;
      // For an ambiguous time `first` is the earlier occurrence.
      return date::sys_seconds{local.time_since_epoch() - info.first.offset};
    }
    // The offsets a day before and a day after cover any one change around
    // `local`; an offset fits when the instant it gives really has it.
    const std::int64_t wall = local.time_since_epoch().count();
    std::optional<std::int64_t> best;
    for (std::int64_t offset : {localOffsetAt(wall - 86400), localOffsetAt(wall + 86400)}) {
      const std::int64_t instant = wall - offset;
      if (localOffsetAt(instant) == offset && (!best || instant < *best)) best = instant;
    }
    if (!best) return std::nullopt;
    return date::sys_seconds{seconds(*best)};
  };

  try {
    // Wall-clock minutes from the one after `from`'s. A local time repeated
    // by a change back resolves to its first occurrence, which lies before
    // `from` when `from` is in the repeat: such candidates are passed over,
    // so the repeated time fires once.
    const date::local_seconds start = date::floor<minutes>(toLocal(from_s)) + minutes(1);
    const date::local_days first_day = date::floor<date::days>(start);
    const date::local_days last_day = first_day + date::days(366 * kSearchYears);
    const auto start_of_day = date::make_time(start - first_day);

    for (date::local_days day = first_day; day < last_day; day += date::days(1)) {
      const date::year_month_day ymd{day};
      if (!months_[static_cast<unsigned>(ymd.month())]) continue;
      const bool dom_match = days_of_month_[static_cast<unsigned>(ymd.day())];
      const bool dow_match = days_of_week_[date::weekday{day}.c_encoding()];
      const bool day_match = dom_restricted_ && dow_restricted_ ? dom_match || dow_match : dom_match && dow_match;
      if (!day_match) continue;

      const bool is_first = day == first_day;
      const int first_hour = is_first ? static_cast<int>(start_of_day.hours().count()) : 0;
      for (int h = first_hour; h < 24; ++h) {
        if (!hours_[static_cast<std::size_t>(h)]) continue;
        const int first_minute = is_first && h == first_hour ? static_cast<int>(start_of_day.minutes().count()) : 0;
        for (int m = first_minute; m < 60; ++m) {
          if (!minutes_[static_cast<std::size_t>(m)]) continue;
          const auto instant = firstInstant(day + hours(h) + minutes(m));
          if (!instant) continue;
          if (TimePoint(*instant) > from) return TimePoint(*instant);
        }
      }
    }
  } catch (const std::exception&) {
    // The zone database failed underneath; nothing can be computed.
  }
  return std::nullopt;
}

}  // namespace framestash::util
