/*
 * Turns the proxy's access logs into request counts for the Airlock status. The reader spends its
 * byte budget from the newest log file backwards and joins the pieces oldest first. The decoder
 * walks that text once, tallies hosts and days in local tables and cuts them down to short lists
 * at the end. Nothing is kept between calls, so each call reads the logs again. A file error stops
 * the reader, and the status wrapper then decodes empty text.
 */
#include "airlock/internal/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "airlock/internal/config.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::airlock {

namespace stdfs = std::filesystem;

namespace {

// The whole field must be one number: "12x", an empty field or a value too big for 64 bits gives
// nothing. The plus sign is dropped by hand because std::from_chars does not accept one.
std::optional<std::int64_t> parse_time(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The UTC date of a time in seconds; years outside 0..9999 read as "recent".
std::string day_of(std::int64_t seconds) {
  constexpr std::int64_t kMin = -62167219200;  // 0000-01-01
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31 23:59:59
  if (seconds < kMin || seconds > kMax) return "recent";
  std::int64_t days = seconds / 86400;
  // Division rounds toward zero, so times before 1970 need one day less: -1 gives day 0 with
  // remainder -1, corrected to day -1, which is 1969-12-31.
  if (seconds % 86400 < 0) --days;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::vector<AirlockHostCount> top_five(const std::unordered_map<std::string, std::uint64_t>& table) {
  std::vector<AirlockHostCount> all;
  all.reserve(table.size());
  for (const auto& [host, count] : table) all.push_back({host, count});
  // Equal counts are ordered by host name, because the hash table's own order is unspecified and
  // the list could otherwise change between calls.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.count != b.count ? a.count > b.count : a.host < b.host; });
  if (all.size() > 5) all.resize(5);
  return all;
}

}  // namespace

AirlockMetrics decode_airlock_metrics(std::string_view text, std::uint64_t protected_bots) {
  AirlockMetrics m;
  std::unordered_map<std::string, std::uint64_t> allowed_hosts, blocked_hosts;
  std::map<std::string, AirlockDayCount> days;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The marker may stand anywhere in the line, so text before it is ignored. A line whose start
    // was cut off by the byte budget is skipped if the marker went with it.
    const auto marker = line.find("AIRLOCK|");
    if (marker == std::string_view::npos) continue;
    auto rest = line.substr(marker + 8);
    std::vector<std::string_view> fields;
    // Empty fields are kept so that later ones hold their positions, and at least one field is
    // pushed even for empty text, which makes fields[0] valid below.
    for (std::size_t p = 0;;) {
      auto bar = rest.find('|', p);
      fields.push_back(text::trim(rest.substr(p, bar == std::string_view::npos ? std::string_view::npos : bar - p)));
      if (bar == std::string_view::npos) break;
      p = bar + 1;
    }
    auto time = parse_time(fields[0]);
    if (!time || fields.size() < 2) continue;
    const auto code = fields[1];
    const auto host = fields.size() > 2 ? fields[2] : std::string_view();
    const auto remote = fields.size() > 3 ? fields[3] : std::string_view();
    const auto port = fields.size() > 4 ? fields[4] : std::string_view();
    const bool no_host = host.empty() || host == "-" || host == "0.0.0.0" || host == "[0.0.0.0]";
    // An entry with no host, no remote address and port "0" names no destination and is not
    // counted. A missing port reads as empty, not "0", so such a short line still counts.
    if (no_host && (remote.empty() || remote == "0.0.0.0") && port == "0") continue;
    const auto target = host.empty() || host == "-" ? remote : host;
    const auto name = normalize_airlock_host(target).value_or("unknown");
    const bool allowed = code == "00000";
    ++m.requests_routed;
    // The ordered map sorts ISO dates by time, and "recent" lands after them because letters sort
    // after digits.
    auto& day = days[day_of(*time)];
    if (allowed) {
      ++m.requests_allowed;
      ++day.allowed;
      ++allowed_hosts[name];
    } else {
      ++m.requests_blocked;
      ++day.blocked;
      ++blocked_hosts[name];
    }
  }
  for (auto& [name, counts] : days) {
    counts.day = name;
    m.daily.push_back(counts);
  }
  // Only the last seven entries stay: with nine days the first two go. The totals and host lists
  // still cover the whole text, and days without requests have no entry.
  if (m.daily.size() > 7) m.daily.erase(m.daily.begin(), m.daily.end() - 7);
  m.top_allowed_hosts = top_five(allowed_hosts);
  m.top_blocked_hosts = top_five(blocked_hosts);
  m.protected_bots = protected_bots;
  return m;
}

std::vector<stdfs::path> scan_airlock_access_logs(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    if (name == "access.log" || (name.size() > 10 && name.starts_with("access.log."))) out.push_back(it->path());
  }
  return out;
}

Result<std::string> read_airlock_metrics(const stdfs::path& folder, std::uint64_t budget) {
  std::error_code ec;
  // The scan returns an empty list for an unreadable folder as well as for an empty one, so the
  // folder is opened here first to report the error.
  stdfs::directory_iterator probe(folder, ec);
  if (ec) return fail(fmt::format("Failed to read Airlock log directory: {}", fs::os_error_text(ec)));
  auto files = scan_airlock_access_logs(folder);
  std::vector<std::pair<std::optional<stdfs::file_time_type>, stdfs::path>> dated;
  for (auto& f : files) {
    std::error_code tec;
    auto t = stdfs::last_write_time(f, tec);
    dated.emplace_back(tec ? std::nullopt : std::optional(t), f);
  }
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
    // Files without a readable time count as oldest, so they are the last to get a share of the
    // budget.
    if (!a.first || !b.first) return !a.first && b.first;
    return *a.first < *b.first;
  });
  std::vector<std::string> chunks;
  std::uint64_t remaining = budget;
  for (auto it = dated.rbegin(); it != dated.rend() && remaining > 0; ++it) {
    std::ifstream in(it->second, std::ios::binary);
    if (!in) return fail(fmt::format("Failed to read Airlock metrics: {}", fs::os_error_text(errno)));
    std::error_code sec;
    const auto size = stdfs::file_size(it->second, sec);
    if (sec) return fail(fmt::format("Failed to inspect Airlock metrics: {}", fs::os_error_text(sec)));
    if (size > remaining) {
      // Keeps the tail of a file that does not fit: with 30 bytes left, a 50-byte file is read
      // from offset 20, possibly in the middle of a line.
      in.seekg(static_cast<std::streamoff>(size - remaining));
      if (!in) return fail(fmt::format("Failed to read Airlock metrics: {}", fs::os_error_text(errno)));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(fmt::format("Failed to decode Airlock metrics: {}", fs::os_error_text(errno)));
    auto chunk = text::utf8_lossy(bytes);
    // Stops at zero, since an unsigned subtraction below it would wrap to a huge budget.
    remaining = chunk.size() >= remaining ? 0 : remaining - chunk.size();
    chunks.push_back(std::move(chunk));
  }
  std::string out;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (!out.empty() || it != chunks.rbegin()) out += '\n';
    out += *it;
  }
  return out;
}

// On failure the request figures are zero, but the given bot count is still passed through.
AirlockMetrics airlock_metrics_for_status(bool app_context, std::uint64_t protected_bots) {
  std::string text;
  if (auto logs = airlock_logs_dir(app_context)) {
    if (auto read = read_airlock_metrics(*logs, kMetricsBudget)) text = std::move(*read);
  }
  return decode_airlock_metrics(text, protected_bots);
}

}  // namespace vf::airlock
