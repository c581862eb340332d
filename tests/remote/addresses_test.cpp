// The address list in a private network namespace whose routes give known source addresses.
#include <gtest/gtest.h>

#include <unistd.h>

#include "remote/internal/addresses.hpp"
#include "testkit/scratch_testkit.hpp"

using nlohmann::json;

namespace {

std::string in_namespace(const std::string& setup, const std::string& env) {
  int status = -1;
  const auto out = vf::testkit::run_capture(
      "unshare -n sh -ec 'ip link set lo up; " + setup + " " + env + " " + VF_ADDRESS_PROBE + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

const std::string kRoutes =
    "ip addr add 192.168.1.20/32 dev lo; ip addr add 100.101.102.103/32 dev lo; "
    "ip route add 8.8.8.8/32 dev lo src 192.168.1.20; ip route add 100.100.100.100/32 dev lo src 100.101.102.103;";

}  // namespace

TEST(RemoteAddresses, ListsTailscaleLanAndHostNameInOrder) {
  EXPECT_EQ(json::parse(in_namespace(kRoutes, "COMPUTERNAME=DESK-01")),
            json::parse(R"([{"address":"100.101.102.103","kind":"tailscale"},)"
                        R"({"address":"192.168.1.20","kind":"lan"},{"address":"desk-01.local","kind":"hostname"}])"));
}

TEST(RemoteAddresses, LeavesOutAddressesOutsideTheirRanges) {
  struct Case {
    std::string setup, env, expected;
  };
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string lower = host;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      // No Tailscale: the route to its resolver leaves from the LAN address.
      {"ip addr add 192.168.1.20/32 dev lo; ip route add default dev lo src 192.168.1.20;", "COMPUTERNAME=Studio.LOCAL",
       R"([{"address":"192.168.1.20","kind":"lan"},{"address":"studio.local","kind":"hostname"}])"},
      {"ip addr add 203.0.113.5/32 dev lo; ip route add default dev lo src 203.0.113.5;", "COMPUTERNAME=a",
       R"([{"address":"a.local","kind":"hostname"}])"},
      {"ip addr add 172.32.0.1/32 dev lo; ip route add default dev lo src 172.32.0.1;", "COMPUTERNAME=a",
       R"([{"address":"a.local","kind":"hostname"}])"},
      {"ip addr add 172.31.255.1/32 dev lo; ip route add default dev lo src 172.31.255.1;", "COMPUTERNAME=a",
       R"([{"address":"172.31.255.1","kind":"lan"},{"address":"a.local","kind":"hostname"}])"},
      // No network at all; without COMPUTERNAME the system's host name stands in.
      {"", "env -u COMPUTERNAME", R"([{"address":")" + lower + R"(.local","kind":"hostname"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::parse(in_namespace(c.setup, c.env)), json::parse(c.expected)) << c.setup;
}
