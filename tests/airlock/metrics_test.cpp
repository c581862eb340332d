#include "airlock/internal/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::airlock;
namespace stdfs = std::filesystem;

namespace {

// 2026-03-04 22:30:00 UTC: evening of the 4th in UTC, the 5th in zones east of it.
constexpr std::int64_t kEvening = 1772663400;

std::string line(std::int64_t t, const std::string& code, const std::string& host,
                 const std::string& remote = "198.51.100.7", const std::string& port = "443") {
  return "x AIRLOCK|" + std::to_string(t) + "|" + code + "|" + host + "|" + remote + "|" + port + "|10|20";
}

}  // namespace

TEST(AirlockMetrics, DecodesLinesByTheirRules) {
  struct Case {
    std::string text;
    std::uint64_t allowed, blocked;
    std::string host;  // the one host counted, or "" for nothing counted
  };
  const Case cases[] = {
      {line(kEvening, "00000", "Api.Example.TEST."), 1, 0, "api.example.test"},
      {line(kEvening, "00010", "api.example.test"), 0, 1, "api.example.test"},
      {"AIRLOCK||00000|a.test|1.2.3.4|443", 0, 0, ""},
      {"AIRLOCK|x1|00000|a.test|1.2.3.4|443", 0, 0, ""},
      {"AIRLOCK|99999999999999999999|00000|a.test", 0, 0, ""},
      {"AIRLOCK|" + std::to_string(kEvening) + "|00000", 1, 0, "unknown"},
      {"AIRLOCK|" + std::to_string(kEvening), 0, 0, ""},
      {line(kEvening, "00000", "-", "0.0.0.0", "0"), 0, 0, ""},
      {line(kEvening, "00000", "-", "203.0.113.5", "443"), 1, 0, "203.0.113.5"},
      {line(kEvening, "00000", "0.0.0.0", "", "80"), 1, 0, "0.0.0.0"},
      {line(kEvening, "", "b.test") + "\r", 0, 1, "b.test"},
      {"no marker here", 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto m = decode_airlock_metrics(c.text, 2);
    EXPECT_EQ(m.requests_allowed, c.allowed) << c.text;
    EXPECT_EQ(m.requests_blocked, c.blocked) << c.text;
    EXPECT_EQ(m.requests_routed, c.allowed + c.blocked) << c.text;
    EXPECT_EQ(m.protected_bots, 2u);
    if (c.host.empty()) {
      EXPECT_TRUE(m.daily.empty()) << c.text;
    } else {
      auto& top = c.allowed ? m.top_allowed_hosts : m.top_blocked_hosts;
      ASSERT_EQ(top.size(), 1u) << c.text;
      EXPECT_EQ(top[0].host, c.host);
      ASSERT_EQ(m.daily.size(), 1u);
      EXPECT_EQ(m.daily[0].day, "2026-03-04");
    }
  }
  EXPECT_EQ(decode_airlock_metrics("AIRLOCK|-86400|00000|a.test", 0).daily[0].day, "1969-12-31");
  EXPECT_EQ(decode_airlock_metrics("", 5), (AirlockMetrics{0, 0, 0, 5, {}, {}, {}}));
}

TEST(AirlockMetrics, TopFiveTiesAndTheLatestSevenDays) {
  std::string text;
  const std::pair<const char*, int> counts[] = {{"g.test", 1}, {"e.test", 2}, {"b.test", 5}, {"d.test", 2},
                                                {"c.test", 3}, {"a.test", 5}, {"f.test", 2}};
  for (auto [host, n] : counts)
    for (int i = 0; i < n; ++i) text += line(kEvening, "00000", host) + "\n";
  for (int day = 0; day < 10; ++day) text += line(kEvening + day * 86400, "00004", "x.test") + "\n";
  text += "AIRLOCK|999999999999999|00004|x.test\n";
  auto m = decode_airlock_metrics(text, 0);
  std::vector<std::string> top;
  for (auto& h : m.top_allowed_hosts) top.push_back(h.host + "=" + std::to_string(h.count));
  EXPECT_EQ(top, (std::vector<std::string>{"a.test=5", "b.test=5", "c.test=3", "d.test=2", "e.test=2"}));
  ASSERT_EQ(m.daily.size(), 7u);
  EXPECT_EQ(m.daily.front().day, "2026-03-08");
  EXPECT_EQ(m.daily.back().day, "recent");
  EXPECT_EQ(m.requests_blocked, 11u);
  EXPECT_EQ(m.requests_routed, 31u);
}

TEST(AirlockMetrics, ReadsTheNewestBytesOfTheLogs) {
  testkit::ScratchDir dir;
  const auto older = dir.path() / "access.log.2026.03.04";
  const auto newer = dir.path() / "access.log";
  testkit::write_text(older, "0123456789");
  testkit::write_text(dir.path() / "access.logx", "not a log");
  testkit::write_text(dir.path() / "other.log", "not a log");
  stdfs::last_write_time(older, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  testkit::write_text(newer, "abcdefghij");
  EXPECT_EQ(read_airlock_metrics(dir.path(), 15).value(), "56789\nabcdefghij");
  EXPECT_EQ(read_airlock_metrics(dir.path(), 4).value(), "ghij");
  EXPECT_EQ(read_airlock_metrics(dir.path(), 0).value(), "");
  EXPECT_EQ(read_airlock_metrics(dir.path(), 100).value(), "0123456789\nabcdefghij");
  auto missing = read_airlock_metrics(dir.path() / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read Airlock log directory: ")) << missing.error();
  EXPECT_EQ(scan_airlock_access_logs(dir.path()).size(), 2u);
}
