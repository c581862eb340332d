/*
 * Converts system_clock times to fixed UTC text forms and reads RFC 3339 text back. The formatters
 * floor a time to the precision they print, floor that again to a day, take the calendar date from
 * the day and the clock time from the remainder. parse_rfc3339 runs the other way: it checks the
 * fixed positions first, then the optional fraction and the required offset, and adds the pieces
 * up. No state is kept between calls.
 */
#include "core/time.hpp"

#include <cstdio>

namespace vf::time {
namespace {

using namespace std::chrono;

std::string format(Clock::time_point t, bool millis) {
  // Flooring, unlike truncation, moves times before 1970 to the earlier unit: one millisecond
  // before the epoch becomes 1969-12-31 and 23:59:59.999, not a negative time of day.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                              unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                              int(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (millis) {
    // out already holds its own copy of the text, so buf can be reused. The zero padding matters:
    // 42 ms has to read .042, since .42 would mean 420 ms.
    std::snprintf(buf, sizeof buf, ".%03d", int(hms.subseconds().count()));
    out += buf;
  }
  out += 'Z';
  return out;
}

// Reads exactly n decimal digits at pos. The range test comes first, so a caller may ask beyond
// the end and simply get false; after a false return, out may be unset or hold a partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string rfc3339_millis(Clock::time_point t) { return format(t, true); }

std::string rfc5322_date(Clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto s = floor<seconds>(t);
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  char buf[48];
  // c_encoding counts Sunday as 0, which fixes the order of kDays. Months count from 1, hence the
  // subtraction for kMonths.
  const int n = std::snprintf(buf, sizeof buf, "%s, %u %s %04d %02d:%02d:%02d +0000", kDays[weekday(day).c_encoding()],
                              unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                              int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string rfc3339_auto_offset(Clock::time_point t) {
  const auto ns = floor<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                        int(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const long long sub = hms.subseconds().count();
  if (sub != 0) {
    // Trailing zero groups decide the width: 527400300 ns needs 9 digits, 527400000 is printed as
    // 527400 in 6, and 42000000 as 42 padded to 042 in 3.
    const int width = sub % 1'000'000 == 0 ? 3 : sub % 1'000 == 0 ? 6 : 9;
    const long long scaled = width == 3 ? sub / 1'000'000 : width == 6 ? sub / 1'000 : sub;
    n = std::snprintf(buf, sizeof buf, ".%0*lld", width, scaled);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339_auto_offset() { return rfc3339_auto_offset(Clock::now()); }

std::string compact_utc_seconds(Clock::time_point t) {
  const auto s = floor<seconds>(t);
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", int(ymd.year()), unsigned(ymd.month()),
                              unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                              int(hms.seconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}
std::string rfc3339_seconds(Clock::time_point t) { return format(t, false); }
std::string now_rfc3339_millis() { return rfc3339_millis(Clock::now()); }

std::optional<Clock::time_point> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test has to stand before s[4]: it makes the direct indexes that follow, up to 16,
  // valid.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() refuses dates such as 30 February. A leap second of 60 is accepted and becomes second 0
  // of the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    // Weight of the first fraction digit in nanoseconds, so .5 gives 500000000. After nine digits
    // the weight is 0: further digits are consumed but add nothing.
    std::int64_t scale = 100'000'000;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += nanoseconds((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  minutes offset{0};
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    offset = minutes(oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the offset makes the whole input invalid.
  if (i != s.size()) return std::nullopt;
  // The written time is ahead of UTC by the offset, so the offset is subtracted: 09:15+02:00 is
  // 07:15 UTC.
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + frac - offset;
  return time_point_cast<Clock::duration>(tp);
}

// duration_cast rounds toward zero, so a time before 1970 with part of a millisecond rounds up
// here, where format rounds it down.
std::int64_t unix_millis(Clock::time_point t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }
std::int64_t now_unix_millis() { return unix_millis(Clock::now()); }

}  // namespace vf::time
