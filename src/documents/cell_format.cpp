#include "documents/internal/cell_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/text.hpp"

namespace vf::documents {
namespace {

using text::ascii_lower;

struct Token {
  char kind;  // 'y', 'm', 'd', 'h' or 's'
  bool elapsed;
};

}  // namespace

std::optional<DateParts> date_parts_of_format(std::string_view code) {
  std::vector<Token> tokens;
  unsigned fraction = 0;  // the zeros after the seconds' decimal point ("ss.0", "[ss].000")
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // the first section is the one for positive numbers (and dates)
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {  // an escaped character, a padding width, a fill
      ++i;
      continue;
    }
    if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const auto inside = code.substr(i + 1, close - i - 1);
      // [h], [mm], [ss]: elapsed time; anything else in brackets is a colour, condition or locale.
      if (!inside.empty() && inside.find_first_not_of(inside[0]) == std::string_view::npos) {
        const char k = ascii_lower(inside[0]);
        if (k == 'h' || k == 'm' || k == 's') tokens.push_back({k, true});
      }
      i = close;
      continue;
    }
    if (text::iequals_ascii_at(code, i, "general")) {
      i += 6;
      continue;
    }
    if (text::iequals_ascii_at(code, i, "am/pm")) {
      i += 4;
      continue;
    }
    if (text::iequals_ascii_at(code, i, "a/p")) {
      i += 2;
      continue;
    }
    if (c == '.' && !tokens.empty() && tokens.back().kind == 's' &&
        (ascii_lower(code[i - 1]) == 's' || code[i - 1] == ']')) {
      unsigned zeros = 0;
      for (; i + 1 < code.size() && code[i + 1] == '0'; ++i) ++zeros;
      fraction = std::max(fraction, std::min(zeros, 3u));  // a clock shows at most milliseconds
      continue;
    }
    char k = ascii_lower(c);
    if (k == 'e') {
      // "0.00E+00" is a number's exponent; an "e" elsewhere is the year of an era.
      if (i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) continue;
      k = 'y';
    }
    if (k != 'y' && k != 'm' && k != 'd' && k != 'h' && k != 's') continue;
    if (!tokens.empty() && tokens.back().kind == k && !tokens.back().elapsed && i > 0 && ascii_lower(code[i - 1]) == k)
      continue;  // "yyyy" is one token
    tokens.push_back({k, false});
  }
  if (tokens.empty()) return std::nullopt;

  DateParts parts;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (t.elapsed) parts.elapsed = true;
    bool minute = t.kind == 'm' && (t.elapsed || (i > 0 && tokens[i - 1].kind == 'h') ||
                                    (i + 1 < tokens.size() && tokens[i + 1].kind == 's'));
    if (t.kind == 'y' || t.kind == 'd' || (t.kind == 'm' && !minute)) parts.date = true;
    if (t.kind == 'h' || minute || t.kind == 's') parts.time = true;
    if (t.kind == 's') parts.seconds = true;
  }
  if (parts.seconds) parts.fraction = fraction;
  return parts;
}

std::string_view builtin_date_format(unsigned id) {
  switch (id) {
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    default: return {};
  }
}

std::optional<std::string> format_date_serial(double serial, const DateParts& parts, bool date1904) {
  using namespace std::chrono;
  constexpr double kLastSerial = 2958466.0;  // the day after 9999-12-31 in the 1900 system
  if (!std::isfinite(serial) || serial < 0 || serial >= kLastSerial) return std::nullopt;

  // Seconds rounded as a time is shown, to the fraction digits its format asks for; a date alone is
  // the serial's whole day.
  long long scale = 1;
  for (unsigned i = 0; i < parts.fraction; ++i) scale *= 10;
  const auto units = static_cast<long long>(std::llround(serial * 86400.0 * static_cast<double>(scale)));
  const long long total = units / scale;
  const long long day = parts.time ? total / 86400 : static_cast<long long>(std::floor(serial));
  const long long second = total % 86400;
  const auto clock = [&](long long hours) {
    if (!parts.seconds) return fmt::format("{:02}:{:02}", hours, second / 60 % 60);
    auto out = fmt::format("{:02}:{:02}:{:02}", hours, second / 60 % 60, second % 60);
    if (parts.fraction) out += fmt::format(".{:0{}}", units % scale, parts.fraction);
    return out;
  };
  if (parts.elapsed) return clock(total / 3600);
  if (!parts.date) return clock(second / 3600);

  std::string date;
  if (!date1904 && day == 60) {
    date = "1900-02-29";  // the day the 1900 system counts though it never was
  } else {
    // Day 1 is 1900-01-01 and day 61 is 1900-03-01, so days past the phantom leap day count from a day earlier.
    const sys_days epoch = date1904 ? sys_days(1904y / January / 1) : sys_days(1899y / December / (day > 60 ? 30 : 31));
    const year_month_day ymd{epoch + days(day)};
    if (int(ymd.year()) > 9999) return std::nullopt;
    date = fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  }
  if (!parts.time) return date;
  return date + " " + clock(second / 3600);
}

}  // namespace vf::documents
