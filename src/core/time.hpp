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

// Parses RFC 3339 / ISO 8601 date-times with a Z or numeric offset and optional fraction.
std::optional<Clock::time_point> parse_rfc3339(std::string_view s);

std::int64_t unix_millis(Clock::time_point t);
std::int64_t now_unix_millis();

}  // namespace vf::time
