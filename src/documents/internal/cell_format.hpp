// Spreadsheet numbers shown the way their number format means them: a cell whose format shows a
// date or a time reads as an ISO 8601 date, time or both instead of its serial number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vf::documents {

// What a number format shows of a date-time serial. `elapsed` is a format such as "[h]:mm:ss",
// which counts whole hours past 24 instead of showing a time of day; `fraction` the digits after
// the seconds ("mm:ss.0" shows tenths), at most 3.
struct DateParts {
  bool date = false;
  bool time = false;
  bool seconds = false;
  bool elapsed = false;
  unsigned fraction = 0;
  bool operator==(const DateParts&) const = default;
};

// The date and time parts a format code shows in its first section, or nullopt for a format that
// shows none ("General", "0.00", "0.0\" days\"", "[Red]#,##0"). Quoted text, escaped characters,
// fills, padding and bracketed colours, conditions and locales are not tokens.
std::optional<DateParts> date_parts_of_format(std::string_view format_code);

// The format code of a built-in number format id that shows a date or a time (14-22, 45-47), or
// an empty view for any other id.
std::string_view builtin_date_format(unsigned id);

// The serial number as its format shows it: "2026-03-31", "14:30", "14:30:05", "00:02:03.4",
// "2026-03-31 14:30:05" or "27:30:00" (elapsed). Serials count days from 1900-01-01 as day 1 with
// the 1900 leap-year bug kept (day 60 is 1900-02-29), or from 1904-01-01 as day 0 when the workbook
// uses the 1904 system. Nullopt when the serial is no date the format can show (negative, past
// 9999-12-31, not a number).
std::optional<std::string> format_date_serial(double serial, const DateParts& parts, bool date1904);

}  // namespace vf::documents
