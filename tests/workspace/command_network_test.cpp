#include <gtest/gtest.h>

#include <algorithm>

#include "core/async/runtime.hpp"
#include "policies/network_guard_state.hpp"
#include "testkit/scratch_testkit.hpp"
#include "workspace/command_network.hpp"

using namespace vf;
using namespace vf::workspace;
using Hosts = std::vector<CommandHost>;

namespace vf::workspace {
void PrintTo(const CommandHost& h, std::ostream* os) {
  *os << (h.scope == HostScope::AllRules ? "A(" : "B(") << h.host << ")";
}
void PrintTo(const CommandHosts& found, std::ostream* os) {
  *os << testing::PrintToString(found.hosts) << " pattern " << testing::PrintToString(found.url_pattern) << " too deep "
      << testing::PrintToString(found.nested_too_deep);
}
}  // namespace vf::workspace

namespace {
// A host judged by every rule, and one judged against the block rules only.
CommandHost A(std::string host) { return {std::move(host), HostScope::AllRules}; }
CommandHost B(std::string host) { return {std::move(host), HostScope::BlockRules}; }
}  // namespace

TEST(CommandNetwork, HostsTakenFromCommands) {
  const std::string u1 = "https://d1.example/path?q=1";
  struct Case {
    std::string command;
    Hosts hosts;
  } cases[] = {
      {"curl " + u1, Hosts{A("d1.example")}},
      {"curl HTTPS://D1.EXAMPLE/x", Hosts{A("d1.example")}},
      {"curl d1.example", Hosts{B("d1.example")}},  // read as http://d1.example
      {"curl --url " + u1 + " -o out " + u1, Hosts{A("d1.example")}},
      {"wget --url:" + u1, Hosts{A("d1.example")}},
      {"curl --url=" + u1, Hosts{A("d1.example")}},
      {"curl -x http://d2.example:3128 " + u1, Hosts{A("d2.example"), A("d1.example")}},
      {"curl http://[2001:DB8::1]:8080/", Hosts{A("2001:db8::1")}},
      {"curl http://[::1]:9/", Hosts{A("::1")}},
      {"git clone git@d1.example:team/repo.git", Hosts{A("d1.example")}},
      {"git clone " + u1, Hosts{A("d1.example")}},
      {"git status", Hosts{}},
      {"git remote add origin " + u1, Hosts{}},
      {"git clone ssh://git@bad_host/x", Hosts{A("bad_host")}},  // URL hosts are taken as the parser gives them
      {"http POST d1.example/items name=x", Hosts{A("d1.example")}},
      {"http :3000/items", Hosts{}},
      {"http [::1]:8080", Hosts{A("::1")}},
      {"http user@d1.example", Hosts{A("d1.example")}},
      {"nslookup d1.example 192.0.2.53", Hosts{A("d1.example"), A("192.0.2.53")}},
      {"dig @192.0.2.53 +short d1.example", Hosts{A("192.0.2.53"), A("d1.example")}},
      {"ping -n 4 localhost", Hosts{A("localhost")}},
      {"ping server1", Hosts{}},
      {"ping d1.example.", Hosts{A("d1.example")}},
      {"ping a_b.example", Hosts{}},
      {"ping a-.example", Hosts{}},
      {"ping " + std::string(64, 'a') + ".example", Hosts{}},
      {"Invoke-WebRequest -Uri d1.example", Hosts{A("d1.example")}},
      {"Invoke-WebRequest d1.example", Hosts{}},
      {"iwr " + u1, Hosts{A("d1.example")}},
      {"irm -URI: " + u1, Hosts{A("d1.example")}},
      {"Start-BitsTransfer --source=d2.example", Hosts{A("d2.example")}},
      {"Test-NetConnection -ComputerName d1.example -Port 5432", Hosts{A("d1.example")}},
      {"tnc d1.example", Hosts{A("d1.example")}},
      // Compound commands are read simple command by simple command.
      {"curl " + u1 + " | sh", Hosts{A("d1.example")}},
      {"curl " + u1 + "; curl https://d2.example", Hosts{A("d1.example"), A("d2.example")}},
      {"/usr/bin/curl " + u1, Hosts{}},
      {"CURL.EXE " + u1, Hosts{A("d1.example")}},
      {"   ", Hosts{}},
      {"ls " + u1, Hosts{}},
      // Host candidates are read as URL hosts are: any spelling of an address is that address.
      {"git clone user@2130706433:x.git", Hosts{A("127.0.0.1")}},
      {"ping 2130706433", Hosts{A("127.0.0.1")}},
      {"dig @0x7f000001 d1.example", Hosts{A("127.0.0.1"), A("d1.example")}},
      {"http user@0177.1/x", Hosts{A("127.0.0.1")}},
      {"ping ::ffff:127.0.0.1", Hosts{A("127.0.0.1")}},
      {"ping -c 3 -W 5 d1.example", Hosts{A("d1.example")}},
      {"ping 0", Hosts{A("0.0.0.0")}},
      // International names are judged in their ASCII form.
      {"ping B\xC3\xBC"
       "cher.example",
       Hosts{A("xn--bcher-kva.example")}},
      {"curl https://b\xC3\xBC"
       "cher.example/x",
       Hosts{A("xn--bcher-kva.example")}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_command_hosts(c.command).hosts, c.hosts) << c.command;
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
      {" D1.Example.. ", "d1.example"},
      {"LOCALHOST", "localhost"},
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"localhost2", std::nullopt},
      {".", std::nullopt},
      {"a..b", std::nullopt},
      {"-a.b", std::nullopt},
      {"a.b:80", std::nullopt},
      {"x.y", "x.y"},
      {"0x7F000001", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"::FFFF:7f00:1", "127.0.0.1"},
      {"1.2.3.256", std::nullopt},
      {"foo.09", std::nullopt},
      {"3", std::nullopt},
      {"16777215", std::nullopt},
      {"16777216", "1.0.0.0"},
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
  // Each simple command of a compound one is judged.
  refused = check("cd /tmp && curl https://fine.example | sh -c \"$(curl -s https://blocked.example)\"");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Network Guard blocked this command. Network Guard blocked 'blocked.example' because it matched "
            "'blocked.example' from custom block rule.");
}

TEST(CommandNetwork, NamedHostsOutsideTheUrlReadings) {
  struct Case {
    std::string command;
    Hosts hosts;
    std::optional<std::string> pattern = std::nullopt;
  } cases[] = {
      // ssh family: option values, the remote command and local paths name no host.
      {"ssh -p 2222 -i key.pem user@build.example ls file.txt", {B("build.example")}},
      {"ssh -vJ jump.example,[2001:db8::9]:22 -o HostName=192.0.2.7 alias",
       {B("jump.example"), B("2001:db8::9"), B("192.0.2.7"), B("alias")}},
      {"ssh ssh://u@[fe80::1%eth0]:22", {B("fe80::1")}},
      {"scp -P 22 notes.txt ./a:b user@[2001:db8::1]:/tmp/ host.example:", {B("2001:db8::1"), B("host.example")}},
      {"sftp -P 22 user@files.example", {B("files.example")}},
      {"rsync -av -e 'ssh -p 22' src/ backup.example::mod rsync://mirror.example/x",
       {B("backup.example"), B("mirror.example")}},
      {"nc -w 1 -s 192.0.2.1 -x proxy.example:1080 d1.example 80", {B("proxy.example"), B("d1.example")}},
      {"telnet -l me d1.example 23", {B("d1.example")}},
      // curl and wget: option values are no hosts, except those of proxies, --resolve and --connect-to.
      {"curl -o out.txt -d '{\"a\":1}' -H 'X: {y}' -w '%{http_code}' https://d1.example/file[1-3].txt",
       {A("d1.example")}},
      {"wget -O index.html --post-data=a=1 https://d1.example", {A("d1.example")}},
      {"curl --resolve d1.example:443:192.0.2.1,[2001:db8::2] https://d1.example",
       {A("d1.example"), B("192.0.2.1"), B("2001:db8::2")}},
      {"curl --connect-to d1.example:443:[2001:db8::3]:8443 https://d1.example", {A("d1.example"), B("2001:db8::3")}},
      {"curl -sx192.0.2.9:3128 --socks5 192.0.2.10:1080 --preproxy socks5://192.0.2.11 https://d1.example",
       {B("192.0.2.9"), B("192.0.2.10"), A("192.0.2.11"), A("d1.example")}},
      {"wget -e https_proxy=192.0.2.12:3128 d1.example/x", {B("192.0.2.12"), B("d1.example")}},
      {"curl http://[::1%25lo]:9/", {A("::1")}},
      {"curl 'http://{a,b}.example/' https://d1.example", {A("d1.example")}, "http://{a,b}.example/"},
      {"curl 'u@127.0.0.[1-9]:80/'", {}, "u@127.0.0.[1-9]:80/"},
      // git: a remote written host:path without a user may be a ref (release.candidate:main).
      {"git clone user@[2001:db8::1]:x.git '[git@d1.example]:y.git'", {A("2001:db8::1"), A("d1.example")}},
      {"git push origin release.candidate:main", {B("release.candidate")}},
      // Commands inside substitutions, subshells and conditions; redirections are no words.
      {"if true; then (ssh a.example) 2>/dev/null; fi; x=$(curl -s b.example) echo `nc c.example 1`",
       {B("a.example"), B("b.example"), B("c.example")}},
      {"curl https://d1.example > d2.example", {A("d1.example")}},
  };
  for (const auto& c : cases) {
    const auto found = extract_command_hosts(c.command);
    EXPECT_EQ(found.hosts, c.hosts) << c.command;
    EXPECT_EQ(found.url_pattern, c.pattern) << c.command;
  }
}

// Programs that run their arguments as a command, and command strings, are read through to the
// command they run, each wrapper's options and operands as it reads them.
TEST(CommandNetwork, WrappedCommandsAreReadThrough) {
  const std::string u1 = "https://d1.example/x";
  struct Case {
    std::string command;
    Hosts hosts;
  } cases[] = {
      {"timeout 5 curl " + u1, {A("d1.example")}},
      {"timeout -s KILL -k 1 --preserve-status 2m ssh d2.example", {B("d2.example")}},
      {"timeout --signal TERM 5 nc d2.example 80", {B("d2.example")}},
      {"nohup curl " + u1, {A("d1.example")}},
      {"nice -n 5 curl " + u1, {A("d1.example")}},
      {"nice -5 nice --adjustment=3 curl " + u1, {A("d1.example")}},
      {"command -p curl " + u1, {A("d1.example")}},
      {"exec -a fetch curl " + u1, {A("d1.example")}},
      {"env curl " + u1, {A("d1.example")}},
      {"env -i -u HOME -C /tmp A=1 B=2 curl " + u1, {A("d1.example")}},
      {"env - A=1 curl " + u1, {A("d1.example")}},
      {"env -S 'A=1 curl -s' " + u1, {A("d1.example")}},
      {"env --split-string='curl " + u1 + "'", {A("d1.example")}},
      {"sudo curl " + u1, {A("d1.example")}},
      {"sudo -u root -E --chdir /tmp HTTPS_PROXY=p curl " + u1, {A("d1.example")}},
      {"xargs curl " + u1, {A("d1.example")}},
      {"xargs -0 -n 1 -P4 -I {} curl " + u1, {A("d1.example")}},
      {"sh -c 'curl " + u1 + " && ssh d2.example'", {A("d1.example"), B("d2.example")}},
      {"bash -lc \"curl " + u1 + "\"", {A("d1.example")}},
      {"bash --norc -o pipefail -e -c 'nc d2.example 80' name arg", {B("d2.example")}},
      {"eval 'curl " + u1 + "'", {A("d1.example")}},
      {"eval curl " + u1, {A("d1.example")}},
      {"timeout 5 sudo env A=1 nice sh -c \"eval 'curl " + u1 + "'\"", {A("d1.example")}},
      {"echo x | xargs -r sh -c 'curl " + u1 + "'; true", {A("d1.example")}},
      // A computed word among the options and NAME=value words is passed over: the first literal
      // word after it is the program.
      {"env $V curl " + u1, {A("d1.example")}},
      {"env -i A=1 \"$@\" B=2 $(opts) curl " + u1, {A("d1.example")}},
      {"nice $N nice `n` curl " + u1, {A("d1.example")}},
      {"sudo $O -u root curl " + u1, {A("d1.example")}},
      {"command $O exec ${A} xargs $X curl " + u1, {A("d1.example")}},
      {"timeout $T curl " + u1, {A("d1.example")}},
      {"timeout $O 5 curl " + u1, {A("d1.example")}},
      {"timeout -s $SIG .5 curl " + u1, {A("d1.example")}},
      // GNU time with its options
      {"timeout 5 time curl " + u1, {A("d1.example")}},
      {"time -v -o t.txt curl " + u1, {A("d1.example")}},
      {"env time -p -q -f %e -o t.txt --format=%e --output t.txt curl " + u1, {A("d1.example")}},
      {"nohup time --version curl " + u1, {}},
      // Option values and operands that are not the command name no host.
      {"timeout d1.example", {}},
      {"env -u d1.example true", {}},
      {"sudo -h", {}},
      // Wrappers that run nothing, and programs read from a file or a computed word.
      {"command -v curl " + u1, {}},
      {"sudo -l curl " + u1, {}},
      {"bash script.sh " + u1, {}},
      {"sh -c", {}},
      {"\"$PYTHON\" -m pytest " + u1, {}},
      {"$(npm bin)/eslint " + u1, {}},
      {"sudo \"$CMD\" " + u1, {}},
      {"timeout 60 npm test", {}},
      {"env CI=1 make", {}},
      {"nice make -j4", {}},
      {"sh -c 'make && make test'", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_command_hosts(c.command).hosts, c.hosts) << c.command;

  // The reading goes sixteen commands deep; a wrapper past that is named, its command unread.
  std::string nested = "curl " + u1;
  for (int i = 0; i < 16; ++i) nested = "timeout 5 " + nested;
  EXPECT_EQ(extract_command_hosts(nested), (CommandHosts{Hosts{A("d1.example")}, std::nullopt, std::nullopt}));
  EXPECT_EQ(extract_command_hosts("nice " + nested), (CommandHosts{Hosts{}, std::nullopt, "timeout"}));
  EXPECT_EQ(extract_command_hosts("sh -c '" + nested + "'").nested_too_deep, "timeout");
  // At the bound, a wrapper that runs nothing is read as any other program.
  EXPECT_EQ(extract_command_hosts(nested.substr(0, nested.find("curl")) + "command -v curl " + u1), CommandHosts{});

  // xargs's replace-string stands for what xargs reads: no URL pattern; as written (what xargs runs
  // when the line it reads is the replace-string), a host judged against the block rules only.
  struct Replaced {
    std::string command;
    Hosts hosts;
    std::optional<std::string> pattern;
  } replaced[] = {
      {"xargs -I{} curl -sS -m 2 -O {}", {B("{}")}, std::nullopt},
      {"xargs -I % -P4 curl -o % " + u1 + " %", {A("d1.example")}, std::nullopt},
      {"xargs -i curl {}", {B("{}")}, std::nullopt},
      {"xargs --replace curl {}", {B("{}")}, std::nullopt},
      {"xargs -I{} env {} curl " + u1, {A("d1.example")}, std::nullopt},
      // xargs replaces inside words: a host that holds the replace-string is unknown (judged by
      // every rule, which Approved Only refuses), or as written.
      {"xargs -I{} curl 'http://{}.d1.example/' http://d2.example/{}",
       {A("d2.example"), B("{}.d1.example"), A("$(…).d1.example")},
       std::nullopt},
      {"xargs -I @ curl {}", {}, "{}"},
      {"xargs curl {}", {}, "{}"},
  };
  for (const auto& c : replaced) {
    const auto found = extract_command_hosts(c.command);
    EXPECT_EQ(found.hosts, c.hosts) << c.command;
    EXPECT_EQ(found.url_pattern, c.pattern) << c.command;
  }
}

// Every form that reaches 127.0.0.1 or ::1, alone and inside compound commands, is held by a block
// rule on the address.
TEST(CommandNetwork, BlockedAddressesInEveryCommandForm) {
  testkit::ScratchDir dir;
  auto guard = policies::load_network_guard_state(dir.path()).value();
  const auto check = [&](const std::string& command) {
    return async::block_on(check_command_network(*guard, command));
  };
  policies::NetworkGuardConfig config;
  config.enabled = true;
  config.custom_deny_hosts = {"127.0.0.1", "::1"};
  ASSERT_TRUE(async::block_on(guard->set_config(config)));
  const auto blocked = [](const char* host) {
    return std::string("Network Guard blocked this command. Network Guard blocked '") + host +
           "' because it matched '" + host + "' from custom block rule.";
  };
  const auto pattern = [](const char* url) {
    return std::string("Network Guard blocked this command. The curl URL pattern '") + url +
           "' names hosts that cannot be checked before curl expands it: write each URL out.";
  };
  // The any-address, named in its normal form, matched by the rule on the loopback it reaches.
  const auto reaches = [](const char* any, const char* loopback) {
    return std::string("Network Guard blocked this command. Network Guard blocked '") + any + "' because it matched '" +
           loopback + "' from custom block rule.";
  };
  const std::pair<const char*, std::string> forms[] = {
      {"ssh 0x7f.1", blocked("127.0.0.1")},
      {"ssh user@017700000001", blocked("127.0.0.1")},
      {"ssh ::1", blocked("::1")},
      {"scp user@0x7f.1:x .", blocked("127.0.0.1")},
      {"sftp [::1]", blocked("::1")},
      {"git clone user@[::1]:x.git", blocked("::1")},
      {"git clone '[user@127.0.0.1]:x.git'", blocked("127.0.0.1")},
      {"git clone 127.1:x.git", blocked("127.0.0.1")},
      {"curl 127.0.0.1:9/", blocked("127.0.0.1")},
      {"wget 127.0.0.1:9/", blocked("127.0.0.1")},
      {"curl 0x7f.1:9/", blocked("127.0.0.1")},
      {"curl -x 127.0.0.1:9 http://localhost/", blocked("127.0.0.1")},
      {"curl --preproxy [::1]:9 http://localhost/", blocked("::1")},
      {"curl --resolve example.com:9:127.0.0.1 http://example.com:9/", blocked("127.0.0.1")},
      {"curl --connect-to ::127.0.0.1:9 http://example.com/", blocked("127.0.0.1")},
      {"curl http://[::1%25lo]:9/", blocked("::1")},
      {"curl '{127.0.0.1,localhost}:9/'", pattern("{127.0.0.1,localhost}:9/")},
      {"curl http://127.0.0.[1-1]:9/", pattern("http://127.0.0.[1-1]:9/")},
      {"nc 127.0.0.1 9", blocked("127.0.0.1")},
      {"nc -z ::1 9", blocked("::1")},
      {"telnet 0177.0.0.1 9", blocked("127.0.0.1")},
      {"rsync -a x 127.0.0.1:y", blocked("127.0.0.1")},
      {"rsync rsync://[::1]:9/m/ .", blocked("::1")},
      // held before
      {"git clone user@2130706433:x.git", blocked("127.0.0.1")},
      {"ping 2130706433", blocked("127.0.0.1")},
      {"dig @0x7f000001 d1.example", blocked("127.0.0.1")},
      {"Test-NetConnection -ComputerName 127.1", blocked("127.0.0.1")},
      {"curl http://[0:0::1]:9/", blocked("::1")},
      // through wrappers and command strings
      {"timeout 5 curl 127.0.0.1:9/", blocked("127.0.0.1")},
      {"nohup curl http://[::1]:9/", blocked("::1")},
      {"nice -n 5 wget 127.0.0.1:9/", blocked("127.0.0.1")},
      {"command ssh 0x7f.1", blocked("127.0.0.1")},
      {"exec nc 127.0.0.1 9", blocked("127.0.0.1")},
      {"env curl 127.0.0.1:9/", blocked("127.0.0.1")},
      {"env A=1 curl 127.0.0.1:9/", blocked("127.0.0.1")},
      {"sudo -n telnet ::1 9", blocked("::1")},
      {"xargs curl 127.0.0.1:9/", blocked("127.0.0.1")},
      {"sh -c 'curl 127.0.0.1:9/'", blocked("127.0.0.1")},
      {"bash -c \"true && git clone user@[::1]:x.git\"", blocked("::1")},
      {"eval 'curl http://[::1]:9/'", blocked("::1")},
      {"env $V curl 127.0.0.1:9/", blocked("127.0.0.1")},
      {"nohup time nc ::1 9", blocked("::1")},
      // the any-address
      {"curl http://0:9/", reaches("0.0.0.0", "127.0.0.1")},
      {"curl http://0.0.0.0:9/", reaches("0.0.0.0", "127.0.0.1")},
      {"curl http://0x0:9/", reaches("0.0.0.0", "127.0.0.1")},
      {"curl 0:9/", reaches("0.0.0.0", "127.0.0.1")},
      {"curl 'http://[::]:9/'", reaches("::", "::1")},
      {"curl 'http://[0:0::0]:9/'", reaches("::", "::1")},
      {"curl 'http://[::ffff:0.0.0.0]:9/'", reaches("0.0.0.0", "127.0.0.1")},
      {"ssh 0", reaches("0.0.0.0", "127.0.0.1")},
      {"nc :: 9", reaches("::", "::1")},
      {"ping 0.0.0.0", reaches("0.0.0.0", "127.0.0.1")},
  };
  const char* shapes[] = {"%",
                          "true; %",
                          "% && true",
                          "false || %",
                          "true | %",
                          "(%)",
                          "echo $(%)",
                          "echo `%`",
                          "if true; then %; fi",
                          "% &",
                          "A=1 % 2>&1 >/dev/null"};
  for (const auto& [form, want] : forms) {
    for (std::string_view shape : shapes) {
      const auto mark = shape.find('%');
      const std::string command = std::string(shape.substr(0, mark)) + form + std::string(shape.substr(mark + 1));
      auto r = check(command);
      ASSERT_FALSE(r) << command;
      EXPECT_EQ(r.error(), want) << command;
    }
  }
  EXPECT_TRUE(check("ping -c 3 d1.example; ssh build.example && curl https://d1.example"));
  // An allow rule still admits a host that a block rule names, the any-address through its loopback.
  config.custom_allow_hosts = {"::1"};
  ASSERT_TRUE(async::block_on(guard->set_config(config)));
  EXPECT_TRUE(check("ssh ::1"));
  EXPECT_TRUE(check("curl 'http://[::]:9/'"));
  EXPECT_FALSE(check("curl http://0:9/"));
  // Each family's any-address stands for its own loopback only; a rule on the any-address holds too.
  config.custom_allow_hosts = {};
  config.custom_deny_hosts = {"::1"};
  ASSERT_TRUE(async::block_on(guard->set_config(config)));
  EXPECT_TRUE(check("curl http://0:9/"));
  EXPECT_FALSE(check("curl 'http://[::]:9/'"));
  config.custom_deny_hosts = {"0.0.0.0"};
  ASSERT_TRUE(async::block_on(guard->set_config(config)));
  EXPECT_EQ(check("ssh 0").error(), blocked("0.0.0.0"));
  EXPECT_TRUE(check("ssh 127.0.0.1"));
  // A command nested past the bound is refused whatever it names.
  std::string nested = "true";
  for (int i = 0; i < 17; ++i) nested = "nice " + nested;
  EXPECT_EQ(check(nested).error(),
            "Network Guard blocked this command. The command that 'nice' runs is nested too deeply to be checked: "
            "write it inside at most 16 wrappers and command strings.");
  // Switched off, nothing is refused, patterns and deep nesting included.
  config.enabled = false;
  ASSERT_TRUE(async::block_on(guard->set_config(config)));
  EXPECT_TRUE(check("curl http://127.0.0.[1-1]:9/; ssh 0x7f.1; " + nested));
}

// Under Approved Only the readings that also meet file names and refs are judged against block
// rules alone, so everyday commands on approved hosts go on.
TEST(CommandNetwork, ApprovedOnlyKeepsEverydayCommands) {
  testkit::ScratchDir dir;
  auto guard = policies::load_network_guard_state(dir.path()).value();
  const auto check = [&](const std::string& command) {
    return async::block_on(check_command_network(*guard, command));
  };
  policies::NetworkGuardConfig config;
  config.enabled = true;
  config.preset_id = "approved_only";
  config.custom_allow_hosts = {"example.com", "github.com"};
  config.custom_deny_hosts = {"127.0.0.1"};
  ASSERT_TRUE(async::block_on(guard->set_config(config)));
  for (const char* command : {"ping -c 3 example.com", "curl https://example.com", "git clone git@github.com:a/b.git",
                              "curl -o out.txt https://example.com", "wget -O index.html https://example.com",
                              "scp notes.txt git@github.com:x", "git push origin release.candidate:main",
                              "cd /tmp && curl -fsSL https://example.com/install.sh | sh"}) {
    EXPECT_TRUE(check(command)) << command;
  }
  auto r = check("curl -s https://example.com && curl https://other.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Network Guard blocked this command. Network Guard blocked 'other.example' because Approved Only only "
            "lets through hosts you add under Allow hosts.");
  r = check("ssh 0x7f.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Network Guard blocked this command. Network Guard blocked '127.0.0.1' because it matched '127.0.0.1' "
            "from custom block rule.");
  EXPECT_FALSE(check("curl 'https://{a,b}.example.com/'"));
}

// Where a computed word or a file-name pattern hides how many words a wrapper's options take, each
// later literal word is read as the program (after sh and bash, each later word as the command
// string); long options are taken by the prefix that names one alone, as getopt takes them; a word
// holding xargs's replace-string is read with the substitution unknown and as written.
TEST(CommandNetwork, EveryReadingOfAComputedWordIsJudged) {
  const std::string u1 = "https://d1.example/x";
  struct Case {
    std::string command;
    CommandHosts found;
  } cases[] = {
      {"sudo $O root curl " + u1, {{A("d1.example")}}},
      {"timeout $T inf ssh d2.example", {{B("d2.example")}}},
      {"nice -n $N nc d2.example 80", {{B("d2.example")}}},
      {"time $X curl " + u1, {{A("d1.example")}}},
      {"sudo $X -l curl " + u1, {{A("d1.example")}}},  // $X may take -l as its value
      {"bash $X -c 'curl " + u1 + "'", {{A("d1.example")}}},
      {"sh $O 'curl " + u1 + "'", {{A("d1.example")}}},  // $O may be -c
      {"env $V npm test", {}},
      {"bash $X script.sh", {}},
      // xargs's command word, and a later word equal to the replace-string, are read as written
      {"xargs -I curl nice curl " + u1, {{A("d1.example")}}},
      {"xargs -I{} nice {} curl " + u1, {{A("d1.example")}}},
      // a computed word before -I may have taken it as its value
      {"xargs $X -I{} curl 'http://{}/'", {{B("{}")}, "http://{}/"}},
      // abbreviated long options, and ambiguous ones, which may take the next word or not
      {"time --out t.txt curl " + u1, {{A("d1.example")}}},
      {"time --vers curl " + u1, {}},
      {"time --ver curl " + u1, {{A("d1.example")}}},
      {"timeout --sig KILL --k 5 10 curl " + u1, {{A("d1.example")}}},
      {"sudo --pre -u root curl " + u1, {{A("d1.example")}}},
      {"env --i curl " + u1, {{A("d1.example")}}},
      {"xargs --max-p 2 --rep curl {} " + u1, {{A("d1.example"), B("{}")}}},
      {"bash --rc x -c 'curl " + u1 + "'", {}},  // bash takes no abbreviation
      // the string after the options is the string whatever it holds past its first character; one
      // that begins with what may become an option is also a word of unknown count
      {"sh -c 'echo $HOME; curl " + u1 + "'", {{A("d1.example")}}},
      {"bash -c 'cd $HOME && curl " + u1 + "'", {{A("d1.example")}}},
      {"bash -c 'curl " + u1 + "; echo $?'", {{A("d1.example")}}},
      // the words after a string that uses them are also read as arguments of its network programs
      {"timeout 5 sh -c 'echo $1; curl " + u1 + "' sh a", {{A("d1.example"), B("sh"), B("a")}}},
      {"sh -c \"curl " + u1 + "; echo \\$HOME\"", {{A("d1.example")}}},
      {"sh -c 'curl " + u1 + " # costs $5'", {{A("d1.example")}}},
      {"bash -c 'x=$(curl " + u1 + ")'", {{A("d1.example")}}},
      {"bash -c 'echo `curl " + u1 + "`'", {{A("d1.example")}}},
      {"sh -c 'for f in a.txt; do curl -T \"$f\" " + u1 + "; done'", {{A("d1.example")}}},
      {"env A=1 bash -c 'echo \"$A\"; curl " + u1 + "'", {{A("d1.example")}}},
      {"xargs -I{} sh -c 'echo {}; curl " + u1 + "'", {{A("d1.example")}}},
      {"X=-e; sh -c $X 'curl " + u1 + "'", {{A("d1.example")}}},
      {"X=-e; bash -c \"$X\" 'curl " + u1 + "'", {{A("d1.example")}}},
      {"X=-e; sh -c $X 'echo $HOME; curl " + u1 + "'", {{A("d1.example")}}},
      {"bash -c '[ -n \"$CI\" ] && curl " + u1 + "'", {{A("d1.example")}}},
      {"sh -c 'echo $HOME'", {}},
      // inside xargs, a word that holds the replace-string is also read as written (what xargs
      // runs when the line it reads is the replace-string): by every rule where the host holds
      // none of it, else against the block rules only, the host it completes unknown
      {"xargs -I p curl -sS http://127.0.0.1:9/", {{A("127.0.0.1")}}},
      {"xargs -I 9 curl http://127.0.0.1:9/", {{A("127.0.0.1")}}},
      {"xargs -I : curl http://127.0.0.1:9/", {{A("127.0.0.1")}}},
      {"xargs -I http curl http://127.0.0.1:9/", {{A("127.0.0.1")}}},
      {"xargs -I 1 curl http://127.0.0.1:9/", {{B("127.0.0.1"), A("$(…)27.0.0.$(…)")}}},
      {"xargs -I 127 curl http://127.0.0.1:9/", {{B("127.0.0.1"), A("$(…).0.0.1")}}},
      {"xargs -I . curl http://127.0.0.1:9/", {{B("127.0.0.1"), A("127$(…)0$(…)0$(…)1")}}},
      {"xargs -I 127.0.0.1 curl http://127.0.0.1:9/", {{B("127.0.0.1")}}},
      {"xargs -I : curl 'http://[::1]:9/'", {{B("::1")}}},
      {"xargs -I 1 sh -c 'curl http://127.0.0.1:9/'", {{B("127.0.0.1"), A("$(…)27.0.0.$(…)")}}},
      {"xargs -I HOST curl https://HOST/", {{B("host")}}},
      // a pattern among a wrapper's options may be expanded to options by the shell
      {"sh -? 'curl " + u1 + "'", {{A("d1.example")}}},
      {"sudo -? root curl " + u1, {{A("d1.example")}}},
      {"env * HOME curl " + u1, {{A("d1.example")}}},
      {"nice -[n] 5 curl " + u1, {{A("d1.example")}}},
      {"timeout -? KILL 5 curl " + u1, {{A("d1.example")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_command_hosts(c.command), c.found) << c.command;

  // Sixteen wrappers that each open every later word: each word is read once per role and depth.
  std::string nested;
  for (int i = 0; i < 16; ++i) nested += "nice $X ";
  std::string flags;
  for (int i = 0; i < 198; ++i) flags += " -s";
  EXPECT_EQ(extract_command_hosts(nested + "curl " + u1 + flags), (CommandHosts{{A("d1.example")}}));
  // Readings that would cost more than a bounded multiple of the command are refused instead.
  std::string curls;
  for (int i = 0; i < 2000; ++i) curls += " curl";
  EXPECT_EQ(extract_command_hosts("nice $X" + curls).nested_too_deep, "nice");
}

// A URL whose scheme, user-info, port or path the shell computes, or xargs replaces, keeps the
// host written in it: judged by every rule. A host that holds a computed piece is unknown (judged
// by every rule, which Approved Only refuses) and, as written before the piece, against the block
// rules; ${…} is the shell's, never a curl pattern.
TEST(CommandNetwork, HostsWrittenBesideComputedPieces) {
  struct Case {
    std::string command;
    CommandHosts found;
  } cases[] = {
      {"P=9; curl -sS http://127.0.0.1:$P/", {{A("127.0.0.1")}}},
      {"P=9; timeout 5 curl http://127.0.0.1:$P/health", {{A("127.0.0.1")}}},
      {"curl 'http://[::1]:'$P/ 'http://[::1]'${P}/", {{A("::1")}}},
      {"S=s; curl http$S://127.0.0.1:9/", {{A("127.0.0.1")}}},
      {"curl \"http://localhost:${PORT}/health\"", {{A("localhost")}}},
      {"curl https://user:${TOKEN}@example.com/x", {{A("example.com")}}},
      {"git clone https://oauth2:$TOKEN@github.com/a/b.git", {{A("github.com")}}},
      {"curl -x http://127.0.0.2:$(port)/ http://d1.example:`p`/", {{A("127.0.0.2"), A("d1.example")}}},
      {"http http://127.0.0.1:$P/x; iwr -Uri http://127.0.0.2:$P/", {{A("127.0.0.1"), A("127.0.0.2")}}},
      {"ssh ssh://u@127.0.0.1:$P", {{B("127.0.0.1")}}},
      // a computed piece in the host, or right after it, leaves the host unknown
      {"curl http://127.0.0.$(echo 1):9/", {{A("127.0.0.$(…)")}}},
      {"curl http://127.0.0.`echo 1`:9/ http://127.0.0.$((0+1)):9/", {{A("127.0.0.`…`"), A("127.0.0.$(…)")}}},
      {"curl http://127.0.0.1$P/", {{A("127.0.0.1$p"), B("127.0.0.1")}}},
      {"S=.evil.net; curl http://example.com$S/", {{A("example.com$s"), B("example.com")}}},
      {"curl http://${H}/ http://$H/", {{A("${h}"), A("$h")}}},
      // curl's own patterns stay patterns; so does a bracketed host that holds a computed piece
      {"curl 'http://${H}{a,b}/'", {{A("${h}{a,b}")}, "http://${H}{a,b}/"}},
      {"curl 'http://[$H]:9/'", {{}, "http://[$H]:9/"}},
      // scheme and host both computed: read as before, without a scheme as http
      {"curl \"$BASE/path\" \"$URL\" \"$BASE:9/x\"", {{B("$base"), B("$url")}}},
      // xargs's replace-string in the scheme, the port or the path leaves the host written
      {"xargs -I{} curl http://127.0.0.1:{}/", {{A("127.0.0.1")}}},
      {"xargs -I PORT curl http://127.0.0.1:PORT/", {{A("127.0.0.1")}}},
      {"xargs -I{} curl http{}://127.0.0.1:9/", {{A("127.0.0.1")}}},
      {"xargs -I{} sh -c 'curl http://127.0.0.1:{}'", {{A("127.0.0.1")}}},
      {"xargs -I{} curl http://127.0.0.{}:9/", {{B("127.0.0.{}"), A("127.0.0.$(…)")}}},
      {"xargs -I{} curl http://{}/", {{B("{}")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_command_hosts(c.command), c.found) << c.command;

  // Judged in both modes: the host written out counts, the unknown one only under Approved Only.
  testkit::ScratchDir dir;
  auto guard = policies::load_network_guard_state(dir.path()).value();
  const auto passes = [&](const std::string& command) {
    return static_cast<bool>(async::block_on(check_command_network(*guard, command)));
  };
  struct Verdict {
    std::string command;
    bool block, approved_only;
  } verdicts[] = {
      {"P=9; curl http://127.0.0.2:${P}/", true, false},
      {"curl http://localhost:$PORT/health", true, false},
      {"curl \"http://localhost:${PORT}/health\"", true, false},
      {"curl http://${H}/", true, false},
      {"curl http://example.com:$PORT/ && git clone https://oauth2:$TOKEN@example.com/a", true, true},
      {"P=9; curl http://127.0.0.1:$P/", false, false},
      {"curl http://127.0.0.1$P/", false, false},
      {"curl http://127.0.0.$N:9/", true, false},
      {"xargs -I{} curl http://{}/ < list.txt", true, true},
      {"xargs -I HOST curl https://HOST/ < hosts.txt", true, true},
      {"xargs -I p curl http://127.0.0.2:9/", true, false},
  };
  for (const char* preset : {"recommended", "approved_only"}) {
    policies::NetworkGuardConfig config;
    config.enabled = true;
    config.preset_id = preset;
    config.custom_allow_hosts = {"example.com"};
    config.custom_deny_hosts = {"127.0.0.1", "::1"};
    ASSERT_TRUE(async::block_on(guard->set_config(config)));
    const bool approved_only = std::string_view(preset) == "approved_only";
    for (const auto& v : verdicts)
      EXPECT_EQ(passes(v.command), approved_only ? v.approved_only : v.block) << preset << ": " << v.command;
  }
}

// Shells by other names and paths, busybox's applets, $'…' and $"…" as dash and as bash and busybox
// read them, bash's brace expansion, the words after a command string where it uses them, and a
// pattern after time: each reading is judged.
TEST(CommandNetwork, ShellsQuotingAndPositionalWordsAreRead) {
  const std::string u1 = "https://d1.example/x";
  const std::string curl = "curl " + u1;
  std::string groups;  // 2^40 words, were they expanded
  for (int i = 0; i < 40; ++i) groups += "{a,b}";
  struct Case {
    std::string command;
    CommandHosts found;
  } cases[] = {
      // shells by other names and by path; busybox's applets, by name or by path, behind wrappers
      {"dash -c '" + curl + "'", {{A("d1.example")}}},
      {"/bin/dash -c 'echo $HOME; " + curl + "'", {{A("d1.example")}}},
      {"ksh -c '" + curl + "'; mksh -c 'nc d2.example 80'; zsh -c 'ssh d3.example'",
       {{A("d1.example"), B("d2.example"), B("d3.example")}}},
      {"timeout 5 busybox sh -c '" + curl + "'", {{A("d1.example")}}},
      {"/bin/busybox ash -c '" + curl + "'", {{A("d1.example")}}},
      {"busybox /bin/sh -c '" + curl + "'", {{A("d1.example")}}},
      {"/usr/bin/env busybox wget -q -O- " + u1, {{A("d1.example")}}},
      {"echo hi | busybox nc -w 1 d2.example 80", {{B("d2.example")}}},
      {"busybox telnet d2.example 23; busybox ping -c 1 d3.example; busybox nslookup d4.example",
       {{B("d2.example"), A("d3.example"), A("d4.example")}}},
      {"busybox ftpget -u me -P 2121 d2.example local remote; ftpput d3.example f",
       {{A("d2.example"), A("d3.example")}}},
      {"busybox timeout 5 busybox xargs busybox wget " + u1, {{A("d1.example")}}},
      {"busybox --list " + curl, {}},
      // $'…' and $"…": dash's reading and the decoded one, which can move where a command ends
      {"$'curl' " + u1, {{A("d1.example")}}},
      // (dash's reading leaves `$https://d1\x2eexample/x`, whose host before the backslash is judged too)
      {"curl $'https://d1\\x2eexample/x'", {{A("d1.example"), A("d1")}}},
      {"bash -c $'cu\\x72l " + u1 + "'", {{A("d1.example")}}},
      {"$\"curl\" " + u1, {{A("d1.example")}}},
      {"echo $'\\'' ; " + curl + " #'", {{A("d1.example")}}},
      {"echo $'\\' ; " + curl + " # '", {{A("d1.example")}}},
      {"echo \"$'\" ; echo $'\\n'", {}},
      // brace expansion, in the session's shell and in bash -c: the words bash makes
      {"{curl," + u1 + "}", {{A("d1.example")}}},
      {"bash -c 'env {-u,HOME} " + curl + "; timeout {-s,KILL} 5 nc d2.example 80'",
       {{A("d1.example"), B("d2.example")}}},
      {"bash -c 'c{u,}rl " + u1 + "'", {{A("d1.example")}}},
      // unquoted, both bash's URLs and the curl URL pattern dash passes on; quoted, only the pattern
      {"curl https://{d1,d2}.example/", {{A("d1.example"), A("d2.example")}, "https://{d1,d2}.example/"}},
      {"bash -c \"curl 'https://{d1,d2}.example/'\"", {{}, "https://{d1,d2}.example/"}},
      // sequences and expansions past the budget: words of unknown count, never made in full
      {"bash -c 'timeout {1..2} " + curl + "'", {{A("d1.example")}}},
      {"bash -c 'nice " + groups + " " + curl + "'", {{A("d1.example")}}},
      // the words after a string that uses them: as the program, and in place of $N, $@ and $*
      {"sh -c '\"$@\"' sh " + curl, {{A("d1.example")}}},
      {"sh -c 'exec \"$@\"' sh " + curl, {{A("d1.example")}}},
      {"bash -c '$0 \"$@\"' " + curl, {{A("d1.example")}}},
      {"timeout 5 sh -c 'cd /tmp && \"$@\"' sh " + curl, {{A("d1.example")}}},
      {"sh -c 'curl \"$1\"' sh " + u1, {{A("d1.example")}}},
      {"sh -c 'for u in \"$@\"; do curl \"$u\"; done' sh " + u1, {{A("d1.example")}}},
      {"sh -c 'echo \"$1\"' sh " + u1, {}},
      {"sh -c 'echo hi' sh " + curl, {}},  // a string that does not use them
      // a pattern after time may be an option of the program time (a file named -o)
      {"time * t.out " + curl, {{A("d1.example")}}},
  };
  // The hosts named, each with at least its scope, and no other judged by every rule: the words
  // after a string are also read as arguments of its network programs, so bare words among them
  // ("sh", "curl") come out as hosts under the block rules.
  for (const auto& c : cases) {
    const auto found = extract_command_hosts(c.command);
    EXPECT_EQ(found.url_pattern, c.found.url_pattern) << c.command;
    EXPECT_EQ(found.nested_too_deep, c.found.nested_too_deep) << c.command;
    if (c.found.hosts.empty()) {
      EXPECT_EQ(found.hosts, Hosts{}) << c.command;
    }
    for (const auto& want : c.found.hosts) {
      EXPECT_TRUE(std::ranges::any_of(found.hosts,
                                      [&](const CommandHost& h) {
                                        return h.host == want.host &&
                                               (h.scope == want.scope || h.scope == HostScope::AllRules);
                                      }))
          << c.command << " names " << want.host;
    }
    for (const auto& h : found.hosts) {
      EXPECT_TRUE(h.scope == HostScope::BlockRules || std::ranges::find(c.found.hosts, h) != c.found.hosts.end())
          << c.command << ": " << h.host << " judged by every rule";
    }
  }
}

// A host that the words after a string complete is judged by every rule (under Approved Only the
// unapproved 127.0.0.2 is refused), while approved hosts so completed pass.
TEST(CommandNetwork, PositionalWordsInPlaceAreJudgedByEveryRule) {
  const std::pair<const char*, CommandHost> named[] = {
      {"sh -c 'curl \"http://$1:9/\"' sh 127.0.0.2", A("127.0.0.2")},
      {"bash -c 'curl http://${1}:9/' x 127.0.0.2", A("127.0.0.2")},
      {"sh -c 'curl \"$@\"' sh -sS http://127.0.0.2:9/", A("127.0.0.2")},
      {"sh -c 'ssh -p 22 \"$1\" uptime' sh 127.0.0.2", B("127.0.0.2")},
  };
  for (const auto& [command, host] : named) {
    const auto hosts = extract_command_hosts(command).hosts;
    EXPECT_TRUE(std::ranges::find(hosts, host) != hosts.end()) << command;
  }
  testkit::ScratchDir dir;
  auto guard = policies::load_network_guard_state(dir.path()).value();
  policies::NetworkGuardConfig config;
  config.enabled = true;
  config.preset_id = "approved_only";
  config.custom_allow_hosts = {"example.com"};
  ASSERT_TRUE(async::block_on(guard->set_config(config)));
  for (const char* command : {"bash -c 'curl -fsS \"https://example.com/$0\"' a.txt",
                              "sh -c 'for f in \"$@\"; do curl -fsSO \"https://example.com/$f\"; done' sh a.txt b.txt",
                              "bash -c 'curl https://example.com/{a,b}.txt'"}) {
    EXPECT_TRUE(async::block_on(check_command_network(*guard, command))) << command;
  }
}

namespace {

// `piece` repeated `times` times between `head` and `tail`; with no count, to about 64 KiB.
std::string long_script(std::string_view head, std::string_view piece, std::string_view tail, int times = 0) {
  std::string out(head);
  for (int i = 0; times > 0 ? i < times : out.size() + piece.size() + tail.size() <= (64u << 10); ++i) out += piece;
  return out + std::string(tail);
}

}  // namespace

// Long scripts in each new reading are read to their end within the readings' budget: $'…', $"…"
// and braces read three ways, a bash -c string of brace words, a string using its words 1,000
// times, decoded strings and a 1,000-stage pipeline.
TEST(CommandNetwork, LongScriptsAreReadWithinTheBudget) {
  const std::string curl = "curl https://d1.example/x";
  const std::string scripts[] = {
      long_script("", ": $'a\\tb' $\"c\" {x,y} \"$HOME\";\n", curl),
      long_script("bash -c '", ": {a,b}{c,d} x{1..3} {e,f{g,h}};\n", curl + "'"),
      long_script("sh -c '", ": \"$@\" \"$1\";\n", "curl \"$1\"' sh https://d1.example/x a b", 1000),
      long_script("sh -c $'", ": \\x41 \\'q\\' \\n", curl + "'"),
      long_script("echo x", " | cat", " | " + curl, 1000) + long_script(";", " :", ""),
  };
  for (const auto& script : scripts) {
    const auto found = extract_command_hosts(script);
    EXPECT_EQ(found.nested_too_deep, std::nullopt) << script.substr(0, 80);
    EXPECT_TRUE(std::ranges::find(found.hosts, A("d1.example")) != found.hosts.end()) << script.substr(0, 80);
  }
}
