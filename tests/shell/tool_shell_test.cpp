#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/async/runtime.hpp"
#include "shell/tool_shell.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::shell;
using namespace std::chrono_literals;
using Roots = std::vector<records::WorkspaceAccessRootPayload>;

namespace {

struct ToolFixture {
  testkit::ScratchDir dir;
  testkit::ScratchDir data;
  std::filesystem::path root = std::filesystem::canonical(dir.path());
  ShellToolDeps deps;

  ToolFixture() {
    deps.mount = std::make_shared<policies::MountPolicyState>(root.string());
    deps.network_guard = policies::load_network_guard_state(data.path()).value();
    policies::NetworkGuardConfig config;
    config.enabled = true;
    config.custom_deny_hosts = {"blocked.example"};
    EXPECT_TRUE(async::block_on(deps.network_guard->set_config(config)));
    deps.sessions = std::make_shared<ShellSessionRegistry>();
    deps.jobs = std::make_shared<ShellJobRegistry>(deps.sessions);
  }

  workspace::AgentToolResult run(ToolShellArgs args) {
    if (args.workspace_root.empty()) args.workspace_root = root.string();
    return async::block_on(run_tool_shell(deps, std::move(args)));
  }
};

// A stand-in sudo that passes over its options, the values of those that take one included, and
// runs its command.
constexpr const char* kSudo =
    "#!/bin/sh\nwhile :; do case $1 in -[CDgpRrTtUu]) shift 2 ;; -*) shift ;; *) break ;; esac; done\nexec \"$@\"\n";

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

ToolShellArgs command(std::string text) {
  ToolShellArgs a;
  a.command = std::move(text);
  return a;
}

// Listens on 127.0.0.1 and ::1 (or on another IPv4 loopback address alone) at one free port and
// counts the connections, closing each at once.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::uint32_t v4_address = INADDR_LOOPBACK) : v4_(v4_address) {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int v4 = listen_on(AF_INET, 0);
      if (v4 < 0) continue;
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      ::getsockname(v4, reinterpret_cast<sockaddr*>(&bound), &len);
      const bool both = v4_ == INADDR_LOOPBACK;
      const int v6 = both ? listen_on(AF_INET6, ntohs(bound.sin_port)) : -1;
      if (both && v6 < 0) {
        ::close(v4);
        continue;
      }
      fds_ = {v4, v6};
      port_ = ntohs(bound.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int port() const { return port_; }

  // The connections made so far by others. A connection of our own to each address is accepted
  // after every one queued before it, so once both are seen the count is complete. Ours are told
  // apart by number, not by port: a port of ours may have served another connection before.
  int connections() {
    std::size_t before = 0;
    {
      std::lock_guard lock(mu_);
      before = peers_.size();
    }
    std::vector<int> mine;
    for (int family : {AF_INET, AF_INET6}) {
      if (family == AF_INET6 && fds_[1] < 0) continue;
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto a = address(family);
      EXPECT_EQ(::connect(fd, a.as_sockaddr(), a.size), 0);
      mine.push_back(local_port(fd));
      ::close(fd);
    }
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 60s, [&] {
      return std::all_of(mine.begin(), mine.end(), [&](int p) {
        return std::find(peers_.begin() + static_cast<std::ptrdiff_t>(before), peers_.end(), p) != peers_.end();
      });
    }));
    own_ += mine.size();
    return static_cast<int>(peers_.size() - own_);
  }

 private:
  struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    const sockaddr* as_sockaddr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  };

  Address address(int family) const {
    Address out;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port_));
      a->sin_addr.s_addr = htonl(v4_);
      out.size = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port_));
      a->sin6_addr = in6addr_loopback;
      out.size = sizeof(sockaddr_in6);
    }
    return out;
  }

  static int local_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }

  int listen_on(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    const auto saved = port_;
    port_ = port;
    const auto a = address(family);
    port_ = saved;
    if (::bind(fd, a.as_sockaddr(), a.size) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void serve() {
    while (!stop_) {
      std::array<pollfd, 2> p{{{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}}};
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (const auto& e : p) {
        if (!(e.revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int c = ::accept(e.fd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (c < 0) continue;
        const int from = peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        ::close(c);
        {
          std::lock_guard lock(mu_);
          peers_.push_back(from);
        }
        cv_.notify_all();
      }
    }
  }

  std::uint32_t v4_;
  std::array<int, 2> fds_{-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> peers_;  // the port each accepted connection came from
  std::size_t own_ = 0;     // how many of them are ours
  std::thread thread_;
};

}  // namespace

TEST(ToolShell, RunsAndReportsTheWorkingFolder) {
  ToolFixture f;
  auto hi = f.run(command("echo hi"));
  EXPECT_TRUE(hi.success);
  EXPECT_EQ(hi.output, "hi\n__VELDRAORLIX_CWD__=" + f.root.string() + "\n");
  EXPECT_FALSE(hi.metadata);
  auto quiet = f.run(command("true"));
  EXPECT_EQ(quiet.output, "(no output)\n__VELDRAORLIX_CWD__=" + f.root.string() + "\n");
  auto failed = f.run(command("exit 4"));
  EXPECT_FALSE(failed.success);
  EXPECT_TRUE(failed.output.starts_with("shell session exited unexpectedly")) << failed.output;
  // Ad-hoc sessions are closed after their call.
  EXPECT_TRUE(async::block_on(f.deps.sessions->session_keys()).empty());

  auto named = command("export K=v");
  named.session_id = "s1";
  EXPECT_TRUE(f.run(named).success);
  auto again = command("echo $K");
  again.session_id = "s1";
  EXPECT_TRUE(f.run(again).output.starts_with("v\n"));
}

TEST(ToolShell, RefusalsRunNothing) {
  ToolFixture f;
  testkit::ScopedEnv home("HOME", f.root.string());
  std::filesystem::create_directories(f.root / "ro");
  const auto ran = f.root / "ran";
  struct Case {
    const char* name;
    ToolShellArgs args;
    std::string want;
  } cases[] = {
      {"cwd outside the roots",
       [] {
         auto a = command("touch ran");
         a.access_roots = Roots{};
         return a;
       }(),
       "Shell working directory is outside the configured directories"},
      {"write into a read-only root",
       [&] {
         auto a = command("touch ran");
         a.access_roots = Roots{{f.root.string(), false}};
         return a;
       }(),
       "Shell command may write in a read-only directory"},
      {"sensitive file", command("touch ran; cat ~/.ssh/id_rsa"),
       "Access denied: shell command references blocked path '.ssh/id_rsa'. Host shell is real device access, but "
       "obvious blocked paths stay hard-blocked."},
      {"blocked pattern", command("touch ran; cat ./credentials.txt"),
       "Access denied: shell command references blocked path 'credentials.txt'. Host shell is real device access, "
       "but obvious blocked paths stay hard-blocked."},
      {"blocked host", command("curl https://blocked.example/x -o ran"),
       "Network Guard blocked this command. Network Guard blocked 'blocked.example' because it matched "
       "'blocked.example' from custom block rule."},
      {"missing cwd",
       [] {
         auto a = command("touch ran");
         a.cwd = "nope";
         return a;
       }(),
       ""},
  };
  for (auto& c : cases) {
    auto got = f.run(c.args);
    EXPECT_FALSE(got.success) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got.output, c.want) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(ran)) << c.name;
  }
}

TEST(ToolShell, TrackedWritesAndBackgroundJobs) {
  ToolFixture f;
  auto touch = command("touch new.txt");
  touch.track_file_changes = true;
  auto tracked = f.run(touch);
  ASSERT_TRUE(tracked.success) << tracked.output;
  ASSERT_TRUE(tracked.metadata);
  EXPECT_EQ(tracked.metadata->dump(), R"({"changed_files":["new.txt"]})");

  auto background = command("echo from-job");
  background.run_in_background = true;
  auto started = f.run(background);
  ASSERT_TRUE(started.success);
  ASSERT_TRUE(started.output.starts_with("Started background job ")) << started.output;
  const auto id = started.output.substr(23, 12);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<JobSnapshot> snap;
  while ((snap = f.deps.jobs->read_background_job(id)) && snap->status.index() == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(snap);
  EXPECT_EQ(job_status_label(snap->status), "completed");
  EXPECT_EQ(snap->output, "from-job");
}

// The forms that reached a blocked loopback address when run for real: refused by the guard, both
// under a preset and under Approved Only, and the listener behind both addresses sees no
// connection from any of them.
TEST(ToolShell, BlockedAddressesAreNeverReached) {
  ToolFixture f;
  // A stand-in sudo that runs its command, so that the sudo form would reach the listener too.
  const auto bin = f.data.path() / "bin";
  std::filesystem::create_directories(bin);
  vf::testkit::write_text(bin / "sudo", kSudo);
  std::filesystem::permissions(bin / "sudo", std::filesystem::perms::owner_all);
  testkit::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  for (const char* program : {"ssh", "scp", "git", "curl", "wget", "nc", "telnet", "rsync", "timeout", "nohup", "nice",
                              "env", "sudo", "xargs", "bash", "time"}) {
    auto found = f.run(command(std::string("command -v ") + program));
    ASSERT_TRUE(found.success) << program << " is needed: " << found.output;
  }
  // Files the commands read: an ssh configuration and an input, both empty.
  vf::testkit::write_text(f.root / "ssh_config", "");
  vf::testkit::write_text(f.root / "empty", "");
  vf::testkit::write_text(f.root / "one", "x\n");  // xargs -I runs its command once per line
  // Lines equal to a replace-string, so that xargs runs its command as written.
  for (const char* line : {"p", ":", "http", "127.0.0.1"})
    vf::testkit::write_text(f.root / ("line" + std::string(line)), std::string(line) + "\n");
  // Folders holding one file named as an option, for the patterns that the shell expands to it.
  for (const char* option : {"-c", "-u"}) {
    std::filesystem::create_directories(f.root / ("dir" + std::string(option)));
    vf::testkit::write_text(f.root / ("dir" + std::string(option)) / option, "");
  }
  LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  const std::string ssh_options = "-F ssh_config -o BatchMode=yes -o ConnectTimeout=5 ";
  const std::string ssh = "ssh -n " + ssh_options + "-p " + port;
  const std::string git = "git -c core.sshCommand='ssh " + ssh_options + "-p " + port + "'";
  const std::string curl = "curl -sS -m 5 ";
  const auto blocked = [](const char* host) {
    return std::string("Network Guard blocked this command. Network Guard blocked '") + host +
           "' because it matched '" + host + "' from custom block rule.";
  };
  const auto pattern = [](const std::string& url) {
    return "Network Guard blocked this command. The curl URL pattern '" + url +
           "' names hosts that cannot be checked before curl expands it: write each URL out.";
  };
  const auto reaches = [](const char* any, const char* loopback) {
    return std::string("Network Guard blocked this command. Network Guard blocked '") + any + "' because it matched '" +
           loopback + "' from custom block rule.";
  };
  const auto too_deep = [](const char* wrapper) {
    return std::string("Network Guard blocked this command. The command that '") + wrapper +
           "' runs is nested too deeply to be checked: write it inside at most 16 wrappers and command strings.";
  };
  const std::string url = "http://127.0.0.1:" + port + "/";
  const auto nested = [&](const std::string& wrapper) {
    std::string text;
    for (int i = 0; i < 17; ++i) text += wrapper;
    return text + curl + url;
  };
  // Sixteen wrappers with a computed word each, before 200 literal words.
  const auto computed16 = repeated("nice $X ", 16);
  const auto many_flags = repeated(" -s", 195);
  const std::pair<std::string, std::string> cases[] = {
      {ssh + " 0x7f.1 true", blocked("127.0.0.1")},
      {ssh + " user@017700000001 true", blocked("127.0.0.1")},
      {ssh + " ::1 true", blocked("::1")},
      {"scp " + ssh_options + "-P " + port + " user@0x7f.1:x .", blocked("127.0.0.1")},
      {git + " clone user@[::1]:x.git", blocked("::1")},
      {git + " clone '[user@127.0.0.1]:x.git'", blocked("127.0.0.1")},
      {curl + "127.0.0.1:" + port + "/", blocked("127.0.0.1")},
      {"wget -q -T 5 -t 1 127.0.0.1:" + port + "/", blocked("127.0.0.1")},
      {curl + "0x7f.1:" + port + "/", blocked("127.0.0.1")},
      {curl + "-x 127.0.0.1:" + port + " http://localhost:1/", blocked("127.0.0.1")},
      {curl + "--resolve localhost:" + port + ":127.0.0.1 http://localhost:" + port + "/", blocked("127.0.0.1")},
      {curl + "--connect-to ::127.0.0.1:" + port + " http://localhost:1/", blocked("127.0.0.1")},
      {curl + "'http://[::1%25lo]:" + port + "/'", blocked("::1")},
      {curl + "'http://{127.0.0.1,127.0.0.1}:" + port + "/'", pattern("http://{127.0.0.1,127.0.0.1}:" + port + "/")},
      {curl + "'http://127.0.0.[1-1]:" + port + "/'", pattern("http://127.0.0.[1-1]:" + port + "/")},
      {"nc -z -w 5 127.0.0.1 " + port, blocked("127.0.0.1")},
      {"telnet ::1 " + port + " <empty", blocked("::1")},
      {"rsync --contimeout=5 rsync://127.0.0.1:" + port + "/m/ ./rsync-out", blocked("127.0.0.1")},
      // inside compound commands
      {"true; " + ssh + " ::1 true", blocked("::1")},
      {"cd . && " + curl + "127.0.0.1:" + port + "/ | cat", blocked("127.0.0.1")},
      {"echo $(nc -z -w 5 ::1 " + port + ")", blocked("::1")},
      // through the wrappers that run their arguments as a command, and command strings
      {"timeout 5 " + curl + url, blocked("127.0.0.1")},
      {"nohup " + curl + url, blocked("127.0.0.1")},
      {"nice " + curl + url, blocked("127.0.0.1")},
      {"command " + curl + url, blocked("127.0.0.1")},
      {"exec " + curl + url, blocked("127.0.0.1")},
      {"env " + curl + url, blocked("127.0.0.1")},
      {"env A=1 " + curl + url, blocked("127.0.0.1")},
      {"sudo -n " + curl + url, blocked("127.0.0.1")},
      {"xargs " + curl + url + " <empty", blocked("127.0.0.1")},
      {"sh -c '" + curl + url + "'", blocked("127.0.0.1")},
      {"bash -c '" + curl + url + "'", blocked("127.0.0.1")},
      {"eval '" + curl + url + "'", blocked("127.0.0.1")},
      {"timeout 5 " + ssh + " ::1 true", blocked("::1")},
      // past the nesting bound
      {nested("nice "), too_deep("nice")},
      {nested("sudo "), too_deep("sudo")},
      {nested("command "), too_deep("command")},
      {nested("env "), too_deep("env")},
      {nested("timeout 5 "), too_deep("timeout")},
      // computed words among a wrapper's options and NAME=value words
      {"V='A=1 B=2'; env $V " + curl + url, blocked("127.0.0.1")},
      {"N=-5; nice $N " + curl + url, blocked("127.0.0.1")},
      {"O=-E; sudo $O " + curl + url, blocked("127.0.0.1")},
      {"env \"$@\" " + curl + url, blocked("127.0.0.1")},
      {"set -- A=1; env \"$@\" " + curl + url, blocked("127.0.0.1")},
      {"O=-p; command $O " + curl + url, blocked("127.0.0.1")},
      // GNU time after a wrapper
      {"timeout 5 time " + curl + url, blocked("127.0.0.1")},
      {"nohup time -p -o timing " + curl + url, blocked("127.0.0.1")},
      {"env time " + curl + url, blocked("127.0.0.1")},
      {"time -p " + curl + url, blocked("127.0.0.1")},
      // a computed word where time, sh and bash take options, or before an option's value: each
      // later word may be the program
      {"X=; time $X " + curl + url, blocked("127.0.0.1")},
      {"X=-p; time $X " + curl + url, blocked("127.0.0.1")},
      {"time \"$@\" " + curl + url, blocked("127.0.0.1")},
      {"X=; bash $X -c '" + curl + url + "'", blocked("127.0.0.1")},
      {"O=-e; sh $O -c '" + curl + url + "'", blocked("127.0.0.1")},
      {"O=-u; sudo $O root " + curl + url, blocked("127.0.0.1")},
      {"O=-n; nice $O 5 " + curl + url, blocked("127.0.0.1")},
      {"O=-u; env $O HOME " + curl + url, blocked("127.0.0.1")},
      {"S=-s; timeout $S KILL 5 " + curl + url, blocked("127.0.0.1")},
      {"T=-k1; timeout $T inf " + curl + url, blocked("127.0.0.1")},
      {computed16 + curl + url + many_flags, blocked("127.0.0.1")},
      // xargs's replace-string equal to the program or a wrapper: its command word is as written
      {"xargs -I curl " + curl + url + " <one", blocked("127.0.0.1")},
      {"xargs --replace=curl " + curl + url + " <one", blocked("127.0.0.1")},
      {"xargs -I sh sh -c '" + curl + url + "' <one", blocked("127.0.0.1")},
      {"xargs -I nice nice " + curl + url + " <one", blocked("127.0.0.1")},
      // the string of sh -c and bash -c, whatever it holds past its first character
      {"sh -c 'echo $HOME; " + curl + url + "'", blocked("127.0.0.1")},
      {"timeout 5 sh -c 'echo $1; " + curl + url + "' sh a", blocked("127.0.0.1")},
      {"bash -c 'x=$(" + curl + "\"http://[::1]:" + port + "/\"); echo \"$x\"'", blocked("::1")},
      {"env A=1 bash -c 'echo \"$A\"; " + curl + url + "'", blocked("127.0.0.1")},
      {"X=-e; sh -c $X 'echo $HOME; " + curl + url + "'", blocked("127.0.0.1")},
      // a word that holds xargs's replace-string is also run as written, when the line read is that string
      {"xargs -I p " + curl + url + " <linep", blocked("127.0.0.1")},
      {"xargs -I : " + curl + url + " <line:", blocked("127.0.0.1")},
      {"xargs -I 127.0.0.1 " + curl + url + " <line127.0.0.1", blocked("127.0.0.1")},
      {"xargs -I http " + curl + "'http://[::1]:" + port + "/' <linehttp", blocked("::1")},
      // a pattern among a wrapper's options, which the shell expands to the name of a file
      {"cd dir-c && sh -? '" + curl + url + "'", blocked("127.0.0.1")},
      {"cd dir-u && sudo -? root " + curl + url, blocked("127.0.0.1")},
      {"cd dir-u && env * HOME " + curl + url, blocked("127.0.0.1")},
      // long options abbreviated as getopt takes them
      {"time --out timing " + curl + url, blocked("127.0.0.1")},
      {"timeout --sig KILL 5 " + curl + url, blocked("127.0.0.1")},
      {"nice --adj 5 " + curl + url, blocked("127.0.0.1")},
      {"env --un HOME " + curl + url, blocked("127.0.0.1")},
      {"xargs --max-p 2 " + curl + url + " <empty", blocked("127.0.0.1")},
      // the any-address, which reaches the loopback address of its family
      {curl + "http://0:" + port + "/", reaches("0.0.0.0", "127.0.0.1")},
      {curl + "http://0.0.0.0:" + port + "/", reaches("0.0.0.0", "127.0.0.1")},
      {curl + "'http://[::]:" + port + "/'", reaches("::", "::1")},
      {curl + "'http://[::ffff:0.0.0.0]:" + port + "/'", reaches("0.0.0.0", "127.0.0.1")},
      {"nc -z -w 5 0 " + port, reaches("0.0.0.0", "127.0.0.1")},
  };
  // A host written out beside a port or a scheme that the shell computes or xargs's input
  // completes (files holding the port, the port and a slash, and the "s" of https).
  vf::testkit::write_text(f.root / "port", port + "\n");
  vf::testkit::write_text(f.root / "portslash", port + "/\n");
  vf::testkit::write_text(f.root / "s", "s\n");
  const std::pair<std::string, std::string> written_hosts[] = {
      {"P=" + port + "; " + curl + "http://127.0.0.1:$P/", blocked("127.0.0.1")},
      {"P=" + port + "; timeout 5 " + curl + "http://127.0.0.1:$P/health", blocked("127.0.0.1")},
      {"P=" + port + "; " + curl + "'http://[::1]:'$P/", blocked("::1")},
      {"S=s; " + curl + "-k http$S://127.0.0.1:" + port + "/", blocked("127.0.0.1")},
      {"P=:" + port + "; " + curl + "http://127.0.0.1$P/", blocked("127.0.0.1")},
      {"xargs -I{} " + curl + "http://127.0.0.1:{}/ <port", blocked("127.0.0.1")},
      {"xargs -I PORT " + curl + "http://127.0.0.1:PORT/ <port", blocked("127.0.0.1")},
      {"xargs -I{} " + curl + "http://127.0.0.1:{} <portslash", blocked("127.0.0.1")},
      {"xargs -I{} " + curl + "-k http{}://127.0.0.1:" + port + "/ <s", blocked("127.0.0.1")},
      {"xargs -I{} sh -c '" + curl + "http://[::1]:{}/' <port", blocked("::1")},
  };
  std::vector<std::pair<std::string, std::string>> every_case(std::begin(cases), std::end(cases));
  every_case.insert(every_case.end(), std::begin(written_hosts), std::end(written_hosts));
  int reached = 0;
  for (const char* preset : {"recommended", "approved_only"}) {
    policies::NetworkGuardConfig config;
    config.enabled = true;
    config.preset_id = preset;
    config.custom_deny_hosts = {"127.0.0.1", "::1"};
    ASSERT_TRUE(async::block_on(f.deps.network_guard->set_config(config)));
    const bool approved_only = std::string_view(preset) == "approved_only";
    for (const auto& [text, want] : every_case) {
      auto args = command(text);
      args.timeout_ms = 60000;
      const auto got = f.run(args);
      EXPECT_FALSE(got.success) << preset << ": " << text;
      // Under Approved Only a host read by every rule may be refused as not approved instead.
      if (approved_only && want.ends_with(" from custom block rule."))
        EXPECT_TRUE(got.output.starts_with("Network Guard blocked this command. Network Guard blocked '"))
            << preset << ": " << text << ": " << got.output;
      else EXPECT_EQ(got.output, want) << preset << ": " << text;
      const int now = listener.connections();
      EXPECT_EQ(now, reached) << preset << ": " << text << " reached the listener";
      reached = now;
    }
  }

  // Under Approved Only a host that the shell or xargs's input completes is unknown and refused,
  // and one written out beside a computed port, or beside xargs's replace-string in the scheme or
  // the port, is the host it is: here 127.0.0.2, neither approved nor blocked.
  LoopbackListener other(INADDR_LOOPBACK + 1);
  ASSERT_NE(other.port(), 0);
  const std::string other_port = std::to_string(other.port());
  vf::testkit::write_text(f.root / "otherport", other_port + "\n");
  vf::testkit::write_text(f.root / "line1", "1\n");
  const auto unapproved = [](const std::string& host) {
    return "Network Guard blocked this command. Network Guard blocked '" + host +
           "' because Approved Only only lets through hosts you add under Allow hosts.";
  };
  const std::string other_url = "http://127.0.0.2:" + other_port + "/";
  const std::pair<std::string, std::string> approved_only_cases[] = {
      {"P=" + other_port + "; " + curl + "http://127.0.0.2:$P/", unapproved("127.0.0.2")},
      {"xargs -I p " + curl + other_url + " <linep", unapproved("127.0.0.2")},
      {"xargs -I http " + curl + other_url + " <linehttp", unapproved("127.0.0.2")},
      {"xargs -I : " + curl + other_url + " <line:", unapproved("127.0.0.2")},
      {"xargs -I{} " + curl + "http://127.0.0.2:{}/ <otherport", unapproved("127.0.0.2")},
      {curl + "http://127.0.0.$(echo 2):" + other_port + "/", unapproved("127.0.0.$(…)")},
      {curl + "http://127.0.0.$(echo 1):" + port + "/", unapproved("127.0.0.$(…)")},
      {curl + "http://127.0.0.`echo 1`:" + port + "/", unapproved("127.0.0.`…`")},
      {curl + "http://127.0.0.$((0+1)):" + port + "/", unapproved("127.0.0.$(…)")},
      {"xargs -I{} " + curl + "http://127.0.0.{}:" + port + "/ <line1", unapproved("127.0.0.$(…)")},
  };
  int reached_other = 0;
  for (const auto& [text, want] : approved_only_cases) {
    auto args = command(text);
    args.timeout_ms = 60000;
    const auto got = f.run(args);
    EXPECT_FALSE(got.success) << text;
    EXPECT_EQ(got.output, want) << text;
    EXPECT_EQ(listener.connections(), reached) << text << " reached the listener";
    const int now = other.connections();
    EXPECT_EQ(now, reached_other) << text << " reached 127.0.0.2";
    reached_other = now;
  }
}

// Everyday commands, wrapped or not, still run under Approved Only with a block rule on loopback;
// stand-ins in a scratch PATH answer for the real programs.
TEST(ToolShell, EverydayWrappedCommandsRun) {
  ToolFixture f;
  policies::NetworkGuardConfig config;
  config.enabled = true;
  config.preset_id = "approved_only";
  config.custom_allow_hosts = {"example.com", "github.com"};
  config.custom_deny_hosts = {"127.0.0.1", "::1"};
  ASSERT_TRUE(async::block_on(f.deps.network_guard->set_config(config)));
  const auto bin = f.data.path() / "bin";
  std::filesystem::create_directories(bin);
  // Each stand-in prints its name and arguments (and CI when set); sudo runs its command.
  for (const char* name : {"npm", "make", "python", "apt-get", "curl", "git"}) {
    vf::testkit::write_text(bin / name, "#!/bin/sh\necho \"${0##*/}${*:+ $*}${CI:+ CI=$CI}\"\n");
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  vf::testkit::write_text(bin / "sudo", kSudo);
  std::filesystem::permissions(bin / "sudo", std::filesystem::perms::owner_all);
  testkit::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  testkit::ScopedEnv python("PYTHON", (bin / "python").string());
  testkit::ScopedEnv ci("CI", std::nullopt);  // CI runners set it; the stand-ins print it
  vf::testkit::write_text(f.root / "empty", "");
  vf::testkit::write_text(f.root / "list.txt", "https://example.com/a.txt\n");
  vf::testkit::write_text(f.root / "hosts.txt", "example.com\n");
  const auto computed16 = repeated("nice $X ", 16);
  const auto many_flags = repeated(" -s", 199);
  const std::pair<std::string, std::string> cases[] = {
      {"timeout 60 npm test", "npm test\n"},
      {"env CI=1 make", "make CI=1\n"},
      {"nice make -j4", "make -j4\n"},
      {"\"$PYTHON\" -m pytest", "python -m pytest\n"},
      {"sh -c 'make && make test'", "make\nmake test\n"},
      {"sudo apt-get update", "apt-get update\n"},
      // wrapped commands to allowed hosts
      {"timeout 60 curl -fsS https://example.com/x", "curl -fsS https://example.com/x\n"},
      {"sudo -E env A=1 nice curl https://example.com", "curl https://example.com\n"},
      {"xargs curl https://example.com <empty", "curl https://example.com\n"},
      {"bash -c 'git clone git@github.com:a/b.git && curl https://example.com'",
       "git clone git@github.com:a/b.git\ncurl https://example.com\n"},
      {"eval 'curl https://example.com'", "curl https://example.com\n"},
      {"xargs -I{} curl -sS -m 2 -O {} < list.txt", "curl -sS -m 2 -O https://example.com/a.txt\n"},
      // computed words among a wrapper's options and values
      {"xargs -I{} curl http://{}/ < hosts.txt", "curl http://example.com/\n"},
      {"env $V npm test", "npm test\n"},
      {"N=5; nice -n $N make", "make\n"},
      {"T=60; timeout $T npm test", "npm test\n"},
      {"X=-p; time $X make 2>timing", "make\n"},
      // command strings that expand variables, and URLs that xargs completes
      {"sh -c 'for t in unit lint; do npm run \"$t\"; done'", "npm run unit\nnpm run lint\n"},
      {"bash -c 'curl -fsS \"https://example.com/$0\"' a.txt", "curl -fsS https://example.com/a.txt\n"},
      {"xargs -I{} curl http://{}/ < list.txt", "curl http://https://example.com/a.txt/\n"},
      {"xargs -I HOST curl https://HOST/ < hosts.txt", "curl https://example.com/\n"},
      {computed16 + "make" + many_flags, "make" + many_flags + "\n"},
  };
  for (const auto& [text, want] : cases) {
    const auto got = f.run(command(text));
    EXPECT_TRUE(got.success) << text << ": " << got.output;
    EXPECT_EQ(got.output, want + ("__VELDRAORLIX_CWD__=" + f.root.string() + "\n")) << text;
  }
  const auto refused = f.run(command("timeout 60 curl https://other.example"));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.output,
            "Network Guard blocked this command. Network Guard blocked 'other.example' because Approved Only only "
            "lets through hosts you add under Allow hosts.");
}

// Everyday commands that touch only the process's own streams, print arithmetic, or reach an
// allowed host at a computed port run in both modes; those naming a host Approved Only refuses run
// under the block rules.
TEST(ToolShell, StreamsArithmeticAndComputedPortsRun) {
  ToolFixture f;
  const auto bin = f.data.path() / "bin";
  std::filesystem::create_directories(bin);
  for (const char* name : {"make", "curl", "git"}) {
    vf::testkit::write_text(bin / name, "#!/bin/sh\necho \"${0##*/}${*:+ $*}\"\n");
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  testkit::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  testkit::ScopedEnv port("PORT", "8080");
  vf::testkit::write_text(f.root / "list.txt", "example.com/a.txt\n");
  vf::testkit::write_text(f.root / "hosts.txt", "example.com\n");
  struct Case {
    std::string command, want;
    bool block_rules_only = false;
  } cases[] = {
      {"cat x 2>/dev/null || echo fallback", "fallback\n"},
      {"command -v make >/dev/null && echo found", "found\n"},
      {"git status 2>/dev/null", "git status\n"},
      {"echo $((7 / 2)) \"$(( 6 * 7 % 5 ))\" $(( 1 << 2 ))", "3 2 4\n"},
      {"make </dev/null 2>/dev/stderr >/dev/stdout", "make\n"},
      {"curl https://example.com:$PORT/x -o /dev/null", "curl https://example.com:8080/x -o /dev/null\n"},
      {"xargs -I{} curl http://{}/ < list.txt", "curl http://example.com/a.txt/\n"},
      {"xargs -I HOST curl https://HOST/ < hosts.txt", "curl https://example.com/\n"},
      {"P=9; curl http://127.0.0.2:${P}/", "curl http://127.0.0.2:9/\n", true},
      {"curl http://localhost:$PORT/health", "curl http://localhost:8080/health\n", true},
      {"curl \"http://localhost:${PORT}/health\"", "curl http://localhost:8080/health\n", true},
  };
  for (const char* preset : {"recommended", "approved_only"}) {
    policies::NetworkGuardConfig config;
    config.enabled = true;
    config.preset_id = preset;
    config.custom_allow_hosts = {"example.com"};
    config.custom_deny_hosts = {"127.0.0.1", "::1"};
    ASSERT_TRUE(async::block_on(f.deps.network_guard->set_config(config)));
    const bool approved_only = std::string_view(preset) == "approved_only";
    for (const auto& c : cases) {
      const auto got = f.run(command(c.command));
      if (approved_only && c.block_rules_only) {
        EXPECT_FALSE(got.success) << preset << ": " << c.command;
        continue;
      }
      EXPECT_TRUE(got.success) << preset << ": " << c.command << ": " << got.output;
      EXPECT_EQ(got.output, c.want + ("__VELDRAORLIX_CWD__=" + f.root.string() + "\n")) << preset << ": " << c.command;
    }
  }
}

namespace {

// `shell` as the `sh` of the sessions started while it lives, through a folder first on PATH.
class SessionShell {
 public:
  SessionShell(const std::filesystem::path& folder, const char* shell) {
    std::filesystem::create_directories(folder);
    std::filesystem::remove(folder / "sh");
    std::filesystem::create_symlink(shell, folder / "sh");
    path_.emplace("PATH", folder.string() + ":" + std::getenv("PATH"));
  }

 private:
  std::optional<testkit::ScopedEnv> path_;
};

}  // namespace

// Shells by other names and paths, busybox's applets, $'…' and $"…", bash's brace expansion, the
// words after a command string and a pattern after time: each form reaches the listener in a
// session of dash, bash or busybox when let through; refused in both modes, none reaches it.
TEST(ToolShell, ShellsQuotingAndPositionalWordsNeverReachBlockedAddresses) {
  ToolFixture f;
  for (const char* program : {"dash", "bash", "busybox", "curl", "timeout", "time"}) {
    auto found = f.run(command(std::string("command -v ") + program));
    ASSERT_TRUE(found.success) << program << " is needed: " << found.output;
  }
  vf::testkit::write_text(f.root / "empty", "");
  std::filesystem::create_directories(f.root / "dir-o");
  vf::testkit::write_text(f.root / "dir-o" / "-o", "");  // what `*` expands to there
  LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  const std::string url = "http://127.0.0.1:" + port + "/";
  const std::string curl = "curl -sS -m 5 ";
  const std::string fetch = curl + url;
  const std::pair<std::string, std::string> cases[] = {
      // shells by other names, and busybox's applets (the static busybox's wget ends before it
      // connects; named by its path, a program outside the workspace is refused by the path guard)
      {"dash -c '" + fetch + "'", "127.0.0.1"},
      {"timeout 5 dash -c 'echo $HOME; " + fetch + "'", "127.0.0.1"},
      {"busybox sh -c '" + fetch + "'", "127.0.0.1"},
      {"timeout 5 busybox ash -c 'echo $HOME; " + fetch + "'", "127.0.0.1"},
      {"busybox wget -q -T 5 -O- " + url, "127.0.0.1"},
      {"timeout 5 busybox timeout 5 busybox wget -q -T 5 -O- 'http://[::1]:" + port + "/'", "::1"},
      {"echo hi | busybox nc -w 1 127.0.0.1 " + port, "127.0.0.1"},
      {"busybox ftpget -P " + port + " 127.0.0.1 got remote", "127.0.0.1"},
      // $'…' and $"…", decoded by bash and busybox; dash's reading kept
      {"$'curl' -sS -m 5 " + url, "127.0.0.1"},
      {curl + "$'" + url + "'", "127.0.0.1"},
      {"sh -c $'" + fetch + "'", "127.0.0.1"},
      {"bash -c $'cu\\x72l -sS -m 5 " + url + "'", "127.0.0.1"},
      {"$\"curl\" -sS -m 5 " + url, "127.0.0.1"},
      {"echo $'\\'' ; " + fetch + " #'", "127.0.0.1"},
      {"echo $'\\' ; " + fetch + " # '", "127.0.0.1"},
      // brace expansion in bash -c and in a bash session
      {"bash -c '{curl,-sS,-m,5," + url + "}'", "127.0.0.1"},
      {"bash -c 'env {-u,HOME} " + fetch + "'", "127.0.0.1"},
      {"bash -c 'timeout {-s,KILL} 5 " + fetch + "'", "127.0.0.1"},
      {"{curl,-sS,-m,5," + url + "}", "127.0.0.1"},
      // the words after a command string, where the string uses them
      {"sh -c '\"$@\"' sh " + fetch, "127.0.0.1"},
      {"sh -c 'exec \"$@\"' sh " + fetch, "127.0.0.1"},
      {"bash -c '$0 \"$@\"' " + fetch, "127.0.0.1"},
      {"timeout 5 sh -c '\"$@\"' sh " + fetch, "127.0.0.1"},
      {"sh -c '" + curl + "\"$1\"' sh " + url, "127.0.0.1"},
      {"sh -c '" + curl + "\"http://$1:" + port + "/\"' sh 127.0.0.1", "127.0.0.1"},
      {"sh -c 'for u in \"$@\"; do " + curl + "\"$u\"; done' sh " + url, "127.0.0.1"},
      // a pattern after time, expanded to a file named as its option
      {"cd dir-o && time * timing " + fetch, "127.0.0.1"},
  };
  int reached = 0;
  for (const char* shell : {"/bin/dash", "/bin/bash", "/bin/busybox"}) {
    const SessionShell session(f.data.path() / "session-shell", shell);
    for (const char* preset : {"recommended", "approved_only"}) {
      policies::NetworkGuardConfig config;
      config.enabled = true;
      config.preset_id = preset;
      config.custom_deny_hosts = {"127.0.0.1", "::1"};
      ASSERT_TRUE(async::block_on(f.deps.network_guard->set_config(config)));
      for (const auto& [text, host] : cases) {
        auto args = command(text);
        args.timeout_ms = 60000;
        const auto got = f.run(args);
        const auto where = std::string(shell) + ", " + preset + ": " + text;
        EXPECT_FALSE(got.success) << where;
        if (std::string_view(preset) == "recommended")
          EXPECT_EQ(got.output, "Network Guard blocked this command. Network Guard blocked '" + host +
                                    "' because it matched '" + host + "' from custom block rule.")
              << where;
        else EXPECT_TRUE(got.output.starts_with("Network Guard blocked this command. ")) << where << ": " << got.output;
        const int now = listener.connections();
        EXPECT_EQ(now, reached) << where << " reached the listener";
        reached = now;
      }
    }
  }
}

// Long scripts in each new reading pass the guard within its budget and run within 8 s: $'…', $"…"
// and braces, a 64 KiB bash -c string of brace words, a string using its words 1,000 times, decoded
// strings and a 1,000-stage pipeline.
TEST(ToolShell, LongScriptsOfEveryReadingRun) {
  ToolFixture f;
  policies::NetworkGuardConfig config;
  config.enabled = true;
  config.preset_id = "approved_only";
  config.custom_deny_hosts = {"127.0.0.1", "::1"};
  ASSERT_TRUE(async::block_on(f.deps.network_guard->set_config(config)));
  const auto to_64k = [](std::string head, std::string_view piece, std::string_view tail) {
    while (head.size() + piece.size() + tail.size() <= (64u << 10)) head += piece;
    return head + std::string(tail);
  };
  const std::pair<std::string, std::string> cases[] = {
      {to_64k("", ": $'a\\tb' $\"c\" {x,y} \"$HOME\";\n", "echo done"), "done\n"},
      {to_64k("bash -c '", ": {a,b}{c,d} x{1..3} {e,f{g,h}};\n", "echo {a,b}'"), "a b\n"},
      {"sh -c '" + repeated(": \"$@\" \"$1\";\n", 1000) + "echo \"$1\"' sh a b", "a\n"},
      {to_64k("", ": $'\\x41\\x42' x$'c\\td'y $\"e\";\n", "echo ok"), "ok\n"},
      {to_64k("echo x" + repeated(" | cat", 1000) + ";", " :", ""), "x\n"},
  };
  for (const auto& [text, want] : cases) {
    auto args = command(text);
    args.timeout_ms = 8000;
    const auto got = f.run(args);
    EXPECT_TRUE(got.success) << text.substr(0, 80) << ": " << got.output.substr(0, 200);
    EXPECT_EQ(got.output, want + "__VELDRAORLIX_CWD__=" + f.root.string() + "\n") << text.substr(0, 80);
  }
}

// Through the tool, under each shell as `sh`: an error in a forked child of the shell, a function or
// alias named `command`, and under bash an array assignment left open each leave the session as it
// was, answered once, the next command run in the session's own shell.
class ToolShellSession : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Shells, ToolShellSession,
                         ::testing::Values("/usr/bin/dash", "/usr/bin/bash", "/usr/bin/busybox"),
                         [](const auto& info) { return std::filesystem::path(info.param).filename().string(); });

TEST_P(ToolShellSession, ChildErrorsAndTakenWordsLeaveTheSessionAsItWas) {
  ToolFixture f;
  const auto bin = f.data.path() / "sh-bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(GetParam(), bin / "sh");
  testkit::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  const auto bash = std::filesystem::path(GetParam()).filename() == "bash";
  const auto cwd_line = "\n__VELDRAORLIX_CWD__=" + f.root.string() + "\n";
  auto run = [&](const std::string& text) {
    auto args = command(text);
    args.session_id = "s";
    args.timeout_ms = 20000;
    return f.run(args);
  };
  struct Case {
    std::string command;
    bool success;
    std::string ends;  // the answer's output, before the folder line, ends so
    std::string next;  // then this command answers `next_output`
    std::string next_output;
  };
  std::vector<Case> cases = {
      {"T=$(echo ${TOKEN_UNSET:?TOKEN must be set}); echo after", true, "TOKEN must be set\nafter", "echo \"[$T]\"",
       "[]"},
      {"(. ./missing-env.sh); echo after; export V=1", true, "\nafter", "echo \"[$V]\"", "[1]"},
      {"trap -p INT | grep INT; echo piped", true, "piped", "echo next", "next"},
      {"command() { echo hijacked; }", true, std::string(kCommandFunctionRemoved), "echo real", "real"},
      {"alias command='echo hijacked'", true, "(no output)", "echo real; unalias command", "real"},
      {"alias eval='echo hijacked' printf='echo hijacked'", true, "(no output)", "echo real; unalias eval printf",
       "real"},
  };
  // Under bash an array assignment left open and a function name it refuses; the other shells
  // refuse them as they parse.
  const std::string open_array = bash ? "unexpected EOF while looking for matching `)'" : "unexpected";
  for (const char* form : {"x=(", "arr=(a b", "local -a y=(", "x+=(a"})
    cases.push_back({form, false, open_array, "echo kept", "kept"});
  cases.push_back(
      {"[() { return 1; }", false, bash ? "`[': not a valid identifier" : "ad function name", "echo kept", "kept"});
  ASSERT_TRUE(run("export KEPT=yes").success);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto started = std::chrono::steady_clock::now();
    const auto got = run(c.command);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(got.success, c.success) << got.output;
    ASSERT_TRUE(got.output.ends_with(cwd_line)) << got.output;
    const auto body = got.output.substr(0, got.output.size() - cwd_line.size());
    EXPECT_TRUE(body.ends_with(c.ends) || (!c.success && body.find(c.ends) != std::string::npos)) << body;
    EXPECT_EQ(body.find(c.ends), body.rfind(c.ends)) << body;  // answered once
    const auto next = run(c.next + "; echo \"$KEPT\"");
    EXPECT_EQ(next.output, c.next_output + "\nyes" + cwd_line);
  }
}
