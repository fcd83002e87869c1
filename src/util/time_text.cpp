#include "util/time_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <ctime>
#include <type_traits>

namespace framestash::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Broken {
  std::tm tm{};
  long nanos = 0;
};

Broken localParts(TimePoint t) {
  // Whole seconds and the nanoseconds after them, in integers: in the first
  // second of the clock's range the whole second lies before the range, so
  // it cannot be taken back into nanoseconds.
  const std::int64_t since = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = since / 1'000'000'000;
  std::int64_t nanos = since % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  Broken b;
  b.nanos = static_cast<long>(nanos);
  const std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &b.tm);
  return b;
}

// "+01:00" or "+0100". Offsets of local mean time before standard zones
// (Berlin's +00:53:28 until 1893) carry seconds, which are written too
// ("+00:53:28", "+005328") so that the text reads back to the same instant.
std::string offsetText(long gmtoff, bool colon) {
  const char sign = gmtoff < 0 ? '-' : '+';
  const long abs = gmtoff < 0 ? -gmtoff : gmtoff;
  const std::string_view sep = colon ? ":" : "";
  std::string out = fmt::format("{}{:02}{}{:02}", sign, abs / 3600, sep, (abs / 60) % 60);
  if (abs % 60 != 0) out += fmt::format("{}{:02}", sep, abs % 60);
  return out;
}

std::string dateTime(const std::tm& tm, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A small cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Digits(int count, int* out) {
    if (text_.size() < static_cast<std::size_t>(count)) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    text_.remove_prefix(static_cast<std::size_t>(count));
    *out = v;
    return true;
  }
  bool Char(char c) {
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  bool Peek(char c) const { return !text_.empty() && text_.front() == c; }
  // ".123456789": up to nine digits count, more are read and dropped.
  bool Fraction(long* nanos) {
    if (!Char('.')) return true;
    long v = 0;
    int n = 0;
    while (!text_.empty() && text_.front() >= '0' && text_.front() <= '9') {
      if (n < 9) {
        v = v * 10 + (text_.front() - '0');
        ++n;
      }
      text_.remove_prefix(1);
    }
    if (n == 0) return false;
    for (; n < 9; ++n) v *= 10;
    *nanos = v;
    return true;
  }
  std::string_view Rest() const { return text_; }
  bool AtEnd() const { return text_.empty(); }
  void Skip(std::size_t n) { text_.remove_prefix(n); }

 private:
  std::string_view text_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
};

bool dateAndClock(Scanner& s, Fields* f, std::string_view separators) {
  if (!s.Digits(4, &f->year) || !s.Char('-') || !s.Digits(2, &f->month) || !s.Char('-') || !s.Digits(2, &f->day)) {
    return false;
  }
  bool sep = false;
  for (char c : separators) sep = sep || s.Char(c);
  if (!sep) return false;
  return s.Digits(2, &f->hour) && s.Char(':') && s.Digits(2, &f->minute) && s.Char(':') && s.Digits(2, &f->second) &&
         s.Fraction(&f->nanos);
}

Error outOfRange(std::string_view text) { return Errorf("parsing time {}: value out of range", text); }

// A time point counts nanoseconds in 64 bits, which spans the years 1677 to
// 2262: the instant is computed in seconds first and refused when it does
// not fit, rather than overflowing.
Result<TimePoint> toTimePoint(const Fields& f, long offset_seconds, std::string_view original) {
  using namespace std::chrono;
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>);
  const year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return outOfRange(original);
  const std::int64_t secs = std::int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + f.hour * 3600 +
                            f.minute * 60 + f.second - offset_seconds;
  // Before 1970 the fraction is counted back from the next whole second:
  // the clock's earliest second begins before its range, and the instants
  // in it must not be refused because that start is.
  std::int64_t whole = secs;
  std::int64_t fraction = f.nanos;
  if (whole < 0 && fraction > 0) {
    ++whole;
    fraction -= 1'000'000'000;
  }
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(whole, std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, fraction, &nanos)) {
    return outOfRange(original);
  }
  return TimePoint(nanoseconds(nanos));
}

// A zone offset: hours 00 to 23, minutes and seconds 00 to 59.
bool offsetInRange(int hh, int mm, int ss) { return hh <= 23 && mm <= 59 && ss <= 59; }

Error badTime(std::string_view text) { return Errorf("parsing time {}: not in the expected form", text); }

}  // namespace

std::string FormatRFC3339(TimePoint t) {
  const Broken b = localParts(t);
  const std::string zone = b.tm.tm_gmtoff == 0 ? "Z" : offsetText(b.tm.tm_gmtoff, true);
  return dateTime(b.tm, 'T') + zone;
}

std::string FormatRFC3339Millis(TimePoint t) {
  const Broken b = localParts(t);
  const std::string zone = b.tm.tm_gmtoff == 0 ? "Z" : offsetText(b.tm.tm_gmtoff, true);
  return fmt::format("{}.{:03}{}", dateTime(b.tm, 'T'), b.nanos / 1000000, zone);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (!dateAndClock(s, &f, "Tt")) return badTime(text);
  long offset = 0;
  if (s.Char('Z') || s.Char('z')) {
    offset = 0;
  } else {
    const bool neg = s.Peek('-');
    if (!s.Char('+') && !s.Char('-')) return badTime(text);
    int hh = 0, mm = 0, ss = 0;
    if (!s.Digits(2, &hh) || !s.Char(':') || !s.Digits(2, &mm)) return badTime(text);
    // Seconds only as FormatRFC3339 writes them for local mean time.
    if (s.Char(':') && !s.Digits(2, &ss)) return badTime(text);
    if (!s.AtEnd()) return badTime(text);
    if (!offsetInRange(hh, mm, ss)) return outOfRange(text);
    offset = (neg ? -1 : 1) * (hh * 3600L + mm * 60L + ss);
  }
  if (!s.AtEnd()) return badTime(text);
  return toTimePoint(f, offset, text);
}

std::string FormatLocalTime(TimePoint t) {
  const Broken b = localParts(t);
  std::string out = dateTime(b.tm, ' ');
  if (b.nanos != 0) {
    std::string frac = fmt::format("{:09}", b.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += ' ';
  out += offsetText(b.tm.tm_gmtoff, false);
  out += ' ';
  out += b.tm.tm_zone != nullptr ? b.tm.tm_zone : "";
  return out;
}

Result<TimePoint> ParseLocalTime(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (!dateAndClock(s, &f, " ") || !s.Char(' ')) return badTime(text);
  const bool neg = s.Peek('-');
  if (!s.Char('+') && !s.Char('-')) return badTime(text);
  int hh = 0, mm = 0, ss = 0;
  if (!s.Digits(2, &hh) || !s.Digits(2, &mm)) return badTime(text);
  if (!s.Peek(' ') && !s.Digits(2, &ss)) return badTime(text);
  const long offset = (neg ? -1 : 1) * (hh * 3600L + mm * 60L + ss);
  // The zone abbreviation runs to the next blank; an " m=..." tail may follow.
  if (!s.Char(' ')) return badTime(text);
  std::string_view rest = s.Rest();
  const auto blank = rest.find(' ');
  const std::string_view abbrev = rest.substr(0, blank);
  if (abbrev.empty()) return badTime(text);
  if (blank != std::string_view::npos) {
    const std::string_view tail = rest.substr(blank);
    if (tail.size() < 4 || tail.substr(0, 3) != " m=" || (tail[3] != '+' && tail[3] != '-')) return badTime(text);
  }
  if (!offsetInRange(hh, mm, ss)) return outOfRange(text);
  return toTimePoint(f, offset, text);
}

Result<TimePoint> ParseSQLiteTime(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (!dateAndClock(s, &f, " T")) return badTime(text);
  s.Char('Z');
  if (!s.AtEnd()) return badTime(text);
  return toTimePoint(f, 0, text);
}

std::string FormatSQLiteTime(TimePoint t) {
  const auto secs = std::chrono::floor<seconds>(t.time_since_epoch());
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return dateTime(tm, ' ');
}

}  // namespace framestash::util
