// The Airlock metrics: the proxy's access-log lines ("AIRLOCK|time|code|host|remote|port|in|out")
// decoded into request counts, top hosts and per-day figures, and the reader of the newest log data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::airlock {

struct AirlockHostCount {
  std::string host;
  std::uint64_t count = 0;
  bool operator==(const AirlockHostCount&) const = default;
};
VF_JSON_RECORD(AirlockHostCount, VF_FIELD(host), VF_FIELD(count));

struct AirlockDayCount {
  std::string day;
  std::uint64_t allowed = 0;
  std::uint64_t blocked = 0;
  bool operator==(const AirlockDayCount&) const = default;
};
VF_JSON_RECORD(AirlockDayCount, VF_FIELD(day), VF_FIELD(allowed), VF_FIELD(blocked));

struct AirlockMetrics {
  std::uint64_t requests_routed = 0;
  std::uint64_t requests_allowed = 0;
  std::uint64_t requests_blocked = 0;
  std::uint64_t protected_bots = 0;
  std::vector<AirlockHostCount> top_allowed_hosts;
  std::vector<AirlockHostCount> top_blocked_hosts;
  std::vector<AirlockDayCount> daily;
  bool operator==(const AirlockMetrics&) const = default;
};
VF_JSON_RECORD(AirlockMetrics, VF_FIELD(requests_routed), VF_FIELD(requests_allowed), VF_FIELD(requests_blocked),
               VF_FIELD(protected_bots), VF_FIELD(top_allowed_hosts), VF_FIELD(top_blocked_hosts), VF_FIELD(daily));

inline constexpr std::uint64_t kMetricsBudget = 2097152;

// Never fails: lines that do not follow the format are skipped.
AirlockMetrics decode_airlock_metrics(std::string_view text, std::uint64_t protected_bots);

// The access logs of a folder ("access.log" and "access.log.*").
std::vector<std::filesystem::path> scan_airlock_access_logs(const std::filesystem::path& folder);
// The newest `budget` bytes of the logs, oldest file first, files joined by "\n".
Result<std::string> read_airlock_metrics(const std::filesystem::path& folder, std::uint64_t budget);
// The metrics of the newest 2 MiB of logs; zeros when anything fails.
AirlockMetrics airlock_metrics_for_status(bool app_context, std::uint64_t protected_bots);

}  // namespace vf::airlock
