// UTC times in the RFC 3339 form with milliseconds: 2025-03-01T09:15:27.042Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vf::time {

using Clock = std::chrono::system_clock;

std::string rfc3339_millis(Clock::time_point t);
std::string now_rfc3339_millis();

// Same form with seconds only: 2025-03-01T09:15:27Z.
std::string rfc3339_seconds(Clock::time_point t);

// UTC with the offset written +00:00 and a fraction of 0, 3, 6 or 9 digits, the fewest that
// show the nanoseconds exactly: 2026-04-20T13:31:05.527400300+00:00, 2026-04-20T13:31:05+00:00.
std::string rfc3339_auto_offset(Clock::time_point t);
std::string now_rfc3339_auto_offset();

// The date of an e-mail header (RFC 5322), in UTC: Tue, 31 Mar 2026 14:30:05 +0000.
std::string rfc5322_date(Clock::time_point t);

// Compact UTC form for file names: 20260420T133105Z.
std::string compact_utc_seconds(Clock::time_point t);

// Parses RFC 3339 / ISO 8601 date-times with a Z or numeric offset and optional fraction.
std::optional<Clock::time_point> parse_rfc3339(std::string_view s);

std::int64_t unix_millis(Clock::time_point t);
std::int64_t now_unix_millis();

}  // namespace vf::time
