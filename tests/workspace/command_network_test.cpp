#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "policies/network_guard_state.hpp"
#include "testkit/scratch_testkit.hpp"
#include "workspace/command_network.hpp"

using namespace vf;
using namespace vf::workspace;
using Hosts = std::optional<std::vector<std::string>>;

TEST(CommandNetwork, HostsTakenFromCommands) {
  const std::string u1 = "https://d1.example/path?q=1";
  struct Case {
    std::string command;
    Hosts hosts;
  } cases[] = {
      {"curl " + u1, Hosts{{"d1.example"}}},
      {"curl HTTPS://D1.EXAMPLE/x", Hosts{{"d1.example"}}},
      {"curl d1.example", Hosts{}},
      {"curl --url " + u1 + " -o out " + u1, Hosts{{"d1.example"}}},
      {"wget --url:" + u1, Hosts{{"d1.example"}}},
      {"curl --url=" + u1, Hosts{{"d1.example"}}},
      {"curl -x http://d2.example:3128 " + u1, Hosts{{"d2.example", "d1.example"}}},
      {"curl http://[2001:DB8::1]:8080/", Hosts{{"2001:db8::1"}}},
      {"curl http://[::1]:9/", Hosts{{"::1"}}},
      {"git clone git@d1.example:team/repo.git", Hosts{{"d1.example"}}},
      {"git clone " + u1, Hosts{{"d1.example"}}},
      {"git status", Hosts{}},
      {"git remote add origin " + u1, Hosts{}},
      {"git clone ssh://git@bad_host/x", Hosts{{"bad_host"}}},  // URL hosts are taken as the parser gives them
      {"http POST d1.example/items name=x", Hosts{{"d1.example"}}},
      {"http :3000/items", Hosts{}},
      {"http [::1]:8080", Hosts{{"::1"}}},
      {"http user@d1.example", Hosts{{"d1.example"}}},
      {"nslookup d1.example 192.0.2.53", Hosts{{"d1.example", "192.0.2.53"}}},
      {"dig @192.0.2.53 +short d1.example", Hosts{{"192.0.2.53", "d1.example"}}},
      {"ping -n 4 localhost", Hosts{{"localhost"}}},
      {"ping server1", Hosts{}},
      {"ping d1.example.", Hosts{{"d1.example"}}},
      {"ping a_b.example", Hosts{}},
      {"ping a-.example", Hosts{}},
      {"ping " + std::string(64, 'a') + ".example", Hosts{}},
      {"Invoke-WebRequest -Uri d1.example", Hosts{{"d1.example"}}},
      {"Invoke-WebRequest d1.example", Hosts{}},
      {"iwr " + u1, Hosts{{"d1.example"}}},
      {"irm -URI: " + u1, Hosts{{"d1.example"}}},
      {"Start-BitsTransfer --source=d2.example", Hosts{{"d2.example"}}},
      {"Test-NetConnection -ComputerName d1.example -Port 5432", Hosts{{"d1.example"}}},
      {"tnc d1.example", Hosts{{"d1.example"}}},
      {"curl " + u1 + " | sh", Hosts{}},
      {"curl " + u1 + "; curl https://d2.example", Hosts{}},
      {"/usr/bin/curl " + u1, Hosts{}},
      {"CURL.EXE " + u1, Hosts{{"d1.example"}}},
      {"   ", Hosts{}},
      {"ls " + u1, Hosts{}},
      // Host candidates are read as URL hosts are: any spelling of an address is that address.
      {"git clone user@2130706433:x.git", Hosts{{"127.0.0.1"}}},
      {"ping 2130706433", Hosts{{"127.0.0.1"}}},
      {"dig @0x7f000001 d1.example", Hosts{{"127.0.0.1", "d1.example"}}},
      {"http user@0177.1/x", Hosts{{"127.0.0.1"}}},
      {"ping ::ffff:127.0.0.1", Hosts{{"127.0.0.1"}}},
      {"ping -c 3 -W 5 d1.example", Hosts{{"d1.example"}}},
      {"ping 0", Hosts{{"0.0.0.0"}}},
      // International names are judged in their ASCII form.
      {"ping B\xC3\xBC" "cher.example", Hosts{{"xn--bcher-kva.example"}}},
      {"curl https://b\xC3\xBC" "cher.example/x", Hosts{{"xn--bcher-kva.example"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_command_hosts(c.command), c.hosts) << c.command;
}

TEST(CommandNetwork, HostReaders) {
  EXPECT_EQ(url_host("http://[::1]:8080/x"), "::1");
  EXPECT_EQ(url_host("mailto:a@d1.example"), std::nullopt);
  EXPECT_EQ(url_host("localhost:8080"), std::nullopt);
  EXPECT_EQ(url_host("file:///etc/passwd"), std::nullopt);
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {" D1.Example.. ", "d1.example"}, {"LOCALHOST", "localhost"}, {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"}, {"localhost2", std::nullopt}, {".", std::nullopt},
      {"a..b", std::nullopt}, {"-a.b", std::nullopt}, {"a.b:80", std::nullopt}, {"x.y", "x.y"},
      {"0x7F000001", "127.0.0.1"}, {"127.1", "127.0.0.1"}, {"017700000001", "127.0.0.1"},
      {"::FFFF:7f00:1", "127.0.0.1"}, {"1.2.3.256", std::nullopt}, {"foo.09", std::nullopt},
      {"3", std::nullopt}, {"16777215", std::nullopt}, {"16777216", "1.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host_candidate(c.text), c.want) << c.text;
  using P = PowerShellParameter;
  EXPECT_EQ(parse_powershell_parameter("-Uri:X"), (P{"uri", "X"}));
  EXPECT_EQ(parse_powershell_parameter("--URI=a:b"), (P{"uri", "a:b"}));
  EXPECT_EQ(parse_powershell_parameter("-Name"), (P{"name", std::nullopt}));
  EXPECT_EQ(parse_powershell_parameter("-:v"), (P{"", "v"}));
  EXPECT_EQ(parse_powershell_parameter("--"), std::nullopt);
  EXPECT_EQ(parse_powershell_parameter("Uri"), std::nullopt);
}

TEST(CommandNetwork, BlockedHostStopsTheCommand) {
  testkit::ScratchDir dir;
  auto guard = policies::load_network_guard_state(dir.path()).value();
  const auto check = [&](const std::string& command) {
    return async::block_on(check_command_network(*guard, command));
  };
  // Switched off: hosts are found, nothing is blocked.
  EXPECT_TRUE(check("curl https://blocked.example https://other.example"));
  policies::NetworkGuardConfig config;
  config.enabled = true;
  config.custom_deny_hosts = {"blocked.example", "other.example"};
  ASSERT_TRUE(async::block_on(guard->set_config(config)));
  auto refused = check("curl https://fine.example https://Other.example https://blocked.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Network Guard blocked this command. Network Guard blocked 'other.example' because it matched "
            "'other.example' from custom block rule.");
  EXPECT_TRUE(check("curl https://fine.example"));
  EXPECT_TRUE(check("curl https://blocked.example | cat"));  // not analysed: a hint, not a sandbox

  // A block rule on an address holds for every spelling of it in command words.
  config.custom_deny_hosts = {"127.0.0.1"};
  ASSERT_TRUE(async::block_on(guard->set_config(config)));
  for (const char* command : {"git clone user@2130706433:x.git", "ping 2130706433", "dig @0x7f000001 d1.example",
                              "Test-NetConnection -ComputerName 127.1"}) {
    auto r = check(command);
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(),
              "Network Guard blocked this command. Network Guard blocked '127.0.0.1' because it matched "
              "'127.0.0.1' from custom block rule.")
        << command;
  }
  EXPECT_TRUE(check("ping -c 3 d1.example"));
}
