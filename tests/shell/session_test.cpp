#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/async/runtime.hpp"
#include "shell/jobs.hpp"
#include "shell/registry.hpp"
#include "testkit/inheritable_sockets_testkit.hpp"
#include "testkit/scratch_testkit.hpp"
#include "testkit/wait_testkit.hpp"

using namespace vf;
using namespace vf::shell;
using namespace std::chrono_literals;

namespace {

// PATH with a folder whose `sh` is the shell under test, first.
struct ShellOnPath {
  testkit::ScratchDir bin;
  std::optional<testkit::ScopedEnv> path;
  explicit ShellOnPath(const std::string& shell) {
    std::filesystem::create_symlink(shell, bin / "sh");
    path.emplace("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  }
};

struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  SteadyClock clock() const {
    return [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
  }
  void advance(std::chrono::seconds by) { *seconds += by.count(); }
};

ShellOutcome<ShellCompletion> host(ShellSessionRegistry& r, const std::string& name, const std::string& command,
                                   const std::string& cwd, std::chrono::milliseconds timeout = 20s) {
  return async::block_on(r.run_host_command(name, command, cwd, {}, timeout, nullptr));
}

bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie waiting for its reaper counts as gone.
  const auto stat = testkit::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

}  // namespace

class HostShell : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Shells, HostShell, ::testing::Values("/usr/bin/dash", "/usr/bin/bash", "/usr/bin/busybox"),
                         [](const auto& info) { return std::filesystem::path(info.param).filename().string(); });

TEST_P(HostShell, StateExitsOutputAndPrompts) {
  ShellOnPath shell(GetParam());
  testkit::ScratchDir dir;
  const auto cwd = std::filesystem::canonical(dir.path()).string();
  ShellSessionRegistry registry;

  auto first = host(registry, "s", "export GREETING=hello; cd /", cwd);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->output, "(no output)");
  EXPECT_EQ(first->cwd, "/");
  auto second = host(registry, "s", "echo \"$GREETING\"; pwd; echo err >&2", cwd);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->output, "hello\n" + cwd + "\nerr");  // export carries over; cd does not
  EXPECT_EQ(second->cwd, cwd);
  EXPECT_TRUE(second->success);
  EXPECT_FALSE(host(registry, "s", "false", cwd)->success);

  auto exited = host(registry, "s", "exit 3", cwd);
  ASSERT_FALSE(exited);
  EXPECT_TRUE(exited.error().text.starts_with("shell session exited unexpectedly before completing command: "));
  EXPECT_EQ(exited.error().kind, ShellFailure::Kind::ExitedAfterStart);
  auto fresh = host(registry, "s", "echo \"[$GREETING]\"", cwd);  // a new shell: nothing carried over
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->output, "[]");

  auto big = host(registry, "s", "i=0; while [ $i -lt 1500 ]; do printf '%01023d\\n' $i; i=$((i+1)); done", cwd);
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_TRUE(big->output.starts_with("[output truncated]\n"));
  EXPECT_TRUE(big->output.ends_with("1499"));
  EXPECT_LE(big->output.size(), kSessionBufferBytes + 32);

  const auto started = std::chrono::steady_clock::now();
  auto prompt = host(registry, "s", "printf 'Delete everything? [y/N] '; read answer", cwd);
  ASSERT_FALSE(prompt);
  EXPECT_TRUE(
      prompt.error().text.starts_with("Command stopped because it appears to be waiting for interactive input."));
  EXPECT_EQ(prompt.error().kind, ShellFailure::Kind::Other);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The session's own shell parses each command, with the session's options, aliases and functions.
// What it cannot parse, and under dash and busybox what it cannot expand, is answered as a failed
// command carrying the shell's own message, and the session goes on in its folder with its
// variables and functions; under bash an expansion error still ends the shell.
TEST_P(HostShell, ACommandTheShellCannotParseLeavesTheSessionAsItWas) {
  ShellOnPath shell(GetParam());
  testkit::ScratchDir dir;
  const auto cwd = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directory(dir / "sub");
  testkit::write_text(dir / "sub" / "a.txt", "");
  testkit::write_text(dir / "sub" / "ü.txt", "");
  const auto ran = dir / "sub" / "ran";
  ShellSessionRegistry registry;
  auto run = [&](const std::string& command, std::optional<std::string> in = std::nullopt) {
    return async::block_on(registry.run_host_command("p", command, std::move(in), {}, 20s, nullptr));
  };
  auto set_up = [&] {
    auto setup = run("cd sub && export KEPT='grüße'\nkept() { echo \"in $1\"; }\nalias begin='{'", cwd);
    ASSERT_TRUE(setup) << setup.error().text;
    ASSERT_TRUE(setup->success) << setup->output;
  };
  set_up();

  // runs; runs and its output ends so; a failed command, the session kept; the shell ended
  enum class Answer { Output, EndsWith, Message, Ends };
  struct Expect {
    Answer answer;
    std::string text;  // the whole output, or a part of the shell's message
  };
  const auto out = [](std::string text) { return Expect{Answer::Output, std::move(text)}; };
  const auto tail = [](std::string text) { return Expect{Answer::EndsWith, std::move(text)}; };
  const auto says = [](std::string text) { return Expect{Answer::Message, std::move(text)}; };
  const auto ends = [](std::string text) { return Expect{Answer::Ends, std::move(text)}; };
  struct Form {
    std::string before;  // run first in the same session, whatever its answer
    std::string command;
    Expect dash, bash, busybox;
    std::string next = {};  // run next in the same session, when given, with the output it must give
    std::string next_output = {};
  };
  const std::string removed(kCommandFunctionRemoved);
  const std::vector<Form> forms = {
      {"", "begin echo in; }", out("in"), out("in"), out("in")},  // an alias used as syntax
      {"shopt -s extglob", "echo !(a.txt)", says("Syntax error: \"(\" unexpected"), out("ü.txt"),
       says("syntax error: unexpected \"(\"")},
      {"", "[[ -d . ]] && echo dir", says("[[: not found"), out("dir"), out("dir")},
      {"", "cat <(echo ps)", says("Syntax error: \"(\" unexpected"), out("ps"), out("ps")},
      {"", "cat <<< here", says("Syntax error: redirection unexpected"), out("here"),
       says("syntax error: unexpected redirection")},
      {"", "[[ ab =~ ^(a|b)b$ ]] && echo re", says("Syntax error: \"(\" unexpected"), out("re"),
       says("syntax error: unexpected \"(\"")},
      {"", "touch ran; echo 'never closed", says("Syntax error: Unterminated quoted string"),
       says("unexpected EOF while looking for matching"), says("syntax error: unterminated quoted string")},
      {"", "touch ran; if true; then echo x", says("Syntax error: end of file unexpected (expecting \"fi\")"),
       says("syntax error: unexpected end of file"), says("syntax error: unexpected end of file (expecting \"fi\")")},
      // as in any script, the lines before the one the shell cannot parse have run
      {"", "touch ran\nif true; then echo x", says("Syntax error: end of file unexpected (expecting \"fi\")"),
       says("syntax error: unexpected end of file"), says("syntax error: unexpected end of file (expecting \"fi\")")},
      {"", "echo ${x!}", says("Bad substitution"), ends("${x!}: bad substitution"),
       says("syntax error: bad substitution")},
      {"", "echo ${UNSET:?must be set}", says("UNSET: must be set"), ends("UNSET: must be set"),
       says("UNSET: must be set")},
      {"set -u", "echo $UNSET", says("UNSET: parameter not set"), ends("UNSET: unbound variable"),
       says("UNSET: parameter not set")},
      // An error in a forked child of the shell (a command substitution, a subshell, a pipeline's
      // part) ends that child only; the session's own shell goes on with the command.
      {"", "T=$(echo ${TOKEN_UNSET:?TOKEN must be set}); echo after", tail("TOKEN must be set\nafter"),
       tail("TOKEN must be set\nafter"), tail("TOKEN must be set\nafter")},
      {"", "(. ./missing-env.sh); echo after; export V=1", tail("\nafter"), tail("\nafter"), tail("\nafter"),
       "echo \"[$V]\"", "[1]"},
      {"", "trap -p INT | grep -c INT >/dev/null; echo done", tail("done"), tail("done"), tail("done")},
      {"set -f", "(echo ${x!}); echo sub", tail("\nsub"), tail("\nsub"), tail("\nsub"), "echo next", "next"},
      // A function or alias named as a word the framing runs changes nothing of it.
      {"", "command() { echo hijacked; }", out(removed), out(removed), out(removed), "echo real", "real"},
      {"", "alias command='echo hijacked' eval='echo hijacked' printf='echo hijacked' exit='echo hijacked'",
       out("(no output)"), out("(no output)"), out("(no output)"), "echo real; unalias command eval printf exit",
       "real"},
      {"", "printf() { echo hijacked; }; test() { return 1; }; cd() { return 1; }", out("(no output)"),
       out("(no output)"), out("(no output)"), "echo real; printf x; unset -f printf test cd", "real\nhijacked"},
      {"", "[() { return 1; }", says("Bad function name"), says("`[': not a valid identifier"),
       says("bad function name"), "echo real", "real"},
      {"", "exit() { :; }", says("Bad function name"), says("`exit': is a special builtin"), says("bad function name")},
      // bash as `sh` ends at an array assignment left open whatever `command` says: it is not run.
      {"", "arr=(a b", says("Syntax error: \"(\" unexpected"), says("unexpected EOF while looking for matching"),
       says("syntax error: unexpected \"(\"")},
      {"", "x=(", says("Syntax error: \"(\" unexpected"), says("unexpected EOF while looking for matching"),
       says("syntax error: unexpected \"(\"")},
      {"", "local -a y=(", says("Syntax error: \"(\" unexpected"), says("unexpected EOF while looking for matching"),
       says("syntax error: unexpected \"(\"")},
      {"", "x+=(a", says("Syntax error: word unexpected"), says("unexpected EOF while looking for matching"),
       says("syntax error: unexpected word")},
      {"", "arr=(a b); echo \"${arr[1]}\"", says("Syntax error: \"(\" unexpected"), out("b"),
       says("syntax error: unexpected \"(\"")},
      // longer than one argument of a program may be
      {"", "arr=(a b); : " + std::string(140000, 'x') + "; echo \"${arr[1]}\"", says("Syntax error: \"(\" unexpected"),
       out("b"), says("syntax error: unexpected \"(\"")},
      // The check that ends such a child holds under the user's options (kept from here on; set -u
      // and set -f are on from their rows above, but under bash, whose shell ends at `$UNSET`).
      {"set -ef", "(echo ${x!}) || echo handled", tail("\nhandled"), tail("\nhandled"), tail("\nhandled"), "echo *",
       "*"},
  };
  const auto name = std::filesystem::path(GetParam()).filename().string();
  for (const auto& form : forms) {
    SCOPED_TRACE(form.command);
    if (!form.before.empty()) {
      auto before = run(form.before);
      ASSERT_TRUE(before) << before.error().text;
    }
    const auto& expect = name == "dash" ? form.dash : name == "bash" ? form.bash : form.busybox;
    auto answer = run(form.command);
    const bool later_line = form.command.find('\n') != std::string::npos;
    switch (expect.answer) {
      case Answer::Output:
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->output, expect.text);
        EXPECT_TRUE(answer->success);
        break;
      case Answer::EndsWith:
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_TRUE(answer->output.ends_with(expect.text)) << answer->output;
        EXPECT_EQ(answer->output.find(expect.text), answer->output.rfind(expect.text)) << answer->output;  // once
        EXPECT_TRUE(answer->success);
        EXPECT_EQ(answer->cwd, cwd + "/sub");
        break;
      case Answer::Message:
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_NE(answer->output.find(expect.text), std::string::npos) << answer->output;
        EXPECT_FALSE(answer->success);
        EXPECT_EQ(answer->cwd, cwd + "/sub");
        EXPECT_EQ(std::filesystem::exists(ran), later_line);  // a one-line command: nothing of it ran
        break;
      case Answer::Ends:
        ASSERT_FALSE(answer) << answer->output;
        EXPECT_TRUE(answer.error().text.starts_with("shell session exited unexpectedly before completing command: "));
        EXPECT_NE(answer.error().text.find(expect.text), std::string::npos) << answer.error().text;
        EXPECT_EQ(answer.error().kind, ShellFailure::Kind::ExitedAfterStart);
        EXPECT_TRUE(async::block_on(registry.session_keys()).empty());
        set_up();  // a new shell
        break;
    }
    std::filesystem::remove(ran);
    if (!form.next.empty()) {
      auto next = run(form.next);
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_EQ(next->output, form.next_output);
    }
    auto state = run("printf '%s|%s|%s' \"$PWD\" \"$KEPT\" \"$(kept here)\"");
    ASSERT_TRUE(state) << state.error().text;
    EXPECT_EQ(state->output, cwd + "/sub|grüße|in here");
  }
  EXPECT_EQ(async::block_on(registry.session_keys()), (std::vector<std::string>{"host:p"}));
}

TEST_P(HostShell, HoldsOnlyItsStandardStreams) {
  ShellOnPath shell(GetParam());
  testkit::ScratchDir dir;
  const auto cwd = std::filesystem::canonical(dir.path()).string();
  // A listening socket and a live connection in the application, neither marked close-on-exec.
  testkit::InheritableSockets sockets;
  ASSERT_TRUE(sockets.ok());
  ShellSessionRegistry registry;
  auto listed = host(registry, "fds", "ls /proc/$$/fd", cwd);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->output, "0\n1\n2");
}

TEST_P(HostShell, TimeOutKillsTheWholeGroupAndReturnsPromptly) {
  ShellOnPath shell(GetParam());
  testkit::ScratchDir dir;
  const auto cwd = std::filesystem::canonical(dir.path()).string();
  ShellSessionRegistry registry;
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = host(registry, "t", "sleep 60 & echo $! > bg.pid; sh -c 'sleep 60 & sleep 60'", cwd, 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text, "Command timed out after 1500ms");
  EXPECT_EQ(timed_out.error().kind, ShellFailure::Kind::TimedOut);
  const auto pid = std::stoi(testkit::read_text(dir / "bg.pid"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process_alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(async::block_on(registry.session_keys()).empty());
}

TEST(ShellRegistry, IdlePruningWithAnInjectedClock) {
  testkit::ScratchDir dir;
  const auto cwd = dir.path().string();
  FakeClock fake;
  ShellSessionRegistry registry(fake.clock());
  ASSERT_TRUE(host(registry, "idle", "true", cwd));
  fake.advance(900s);
  ASSERT_TRUE(host(registry, "other", "true", cwd));  // prunes before it runs
  auto keys = async::block_on(registry.session_keys());
  EXPECT_EQ(keys, (std::vector<std::string>{"host:idle", "host:other"}));  // exactly 900 s: kept
  fake.advance(1s);
  ASSERT_TRUE(host(registry, "other", "true", cwd));
  EXPECT_EQ(async::block_on(registry.session_keys()), (std::vector<std::string>{"host:other"}));

  // A session busy with a long command is not idle, however long it runs.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread long_command([&] {
    auto r = host(registry, "long", "read line < fifo", cwd);
    EXPECT_TRUE(r) << r.error().text;
    done = true;
  });
  // Under way once the command has the fifo open for reading (a writer can open it then).
  int writer = -1;
  EXPECT_TRUE(
      testkit::wait_until([&] { return (writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  fake.advance(1200s);  // twenty minutes into the command
  ASSERT_TRUE(host(registry, "other", "true", cwd));
  keys = async::block_on(registry.session_keys());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "host:long"), keys.end());
  if (writer >= 0) {
    EXPECT_EQ(::write(writer, "go\n", 3), 3);
    ::close(writer);
  } else {
    testkit::write_text(dir / "fifo", "go\n");
  }
  long_command.join();
  EXPECT_TRUE(done);
}

TEST(ShellRegistry, ContainerSessionsThroughAStubRuntime) {
  testkit::ScratchDir dir;
  const auto runtime = dir / "runtime";
  // exec -i --workdir D NAME sh -c S  ->  a local sh in D
  testkit::write_text(runtime,
                      "#!/bin/sh\n[ \"$1\" = exec ] && [ \"$2\" = -i ] && [ \"$3\" = --workdir ] || exit 64\n"
                      "cd \"$4\" || exit 65\nshift 6\nexec sh \"$@\"\n");
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ShellSessionRegistry registry;
  const auto cwd = std::filesystem::canonical(dir.path()).string();
  auto run = [&](const std::string& bot, const std::string& session, const std::string& command) {
    return async::block_on(
        registry.run_container_command(bot, session, runtime.string(), "name", command, cwd, 20s, nullptr));
  };
  auto a = run("b1", "s", "export X=1; pwd");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->output, cwd);
  EXPECT_EQ(run("b1", "s", "echo $X")->output, "1");
  ASSERT_TRUE(run("b10", "s", "true"));
  ASSERT_TRUE(run("b1", "t", "true"));
  async::block_on(registry.close_container_sessions("b1"));
  EXPECT_EQ(async::block_on(registry.session_keys()), (std::vector<std::string>{"container:b10:s"}));
  auto missing = async::block_on(
      registry.run_container_command("b2", "s", (dir / "nope").string(), "n", "true", cwd, 20s, nullptr));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("failed to spawn container shell session: ")) << missing.error().text;
  EXPECT_EQ(missing.error().kind, ShellFailure::Kind::Other);
}

TEST(ShellJobs, LimitsLabelsAndStops) {
  EXPECT_EQ(format_elapsed(59s), "59s");
  EXPECT_EQ(format_elapsed(60s), "1m 0s");
  EXPECT_EQ(format_elapsed(3725s), "62m 5s");
  EXPECT_EQ(job_status_label(JobCompleted{false}), "completed (non-zero exit)");
  EXPECT_EQ(job_status_label(JobFailed{"x"}), "failed: x");

  testkit::ScratchDir dir;
  const auto cwd = dir.path().string();
  FakeClock fake;
  auto sessions = std::make_shared<ShellSessionRegistry>();
  auto jobs = std::make_shared<ShellJobRegistry>(sessions, fake.clock());
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(jobs->start_host_background_job({"sleep 30", cwd, {}, "owner"}).value());
  auto sixth = jobs->start_host_background_job({"sleep 30", cwd, {}, "owner"});
  ASSERT_FALSE(sixth);
  EXPECT_EQ(
      sixth.error(),
      "Too many background jobs are already running (5). Wait for one to finish or stop one with shell_job_kill.");
  auto other = jobs->start_host_background_job({"echo hi", cwd, {}, "someone-else"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 12u);

  fake.advance(59s);
  auto snap = jobs->read_background_job(ids[0]).value();
  EXPECT_EQ(job_status_label(snap.status), "running");
  EXPECT_EQ(format_elapsed(snap.elapsed), "59s");

  auto stopped = async::block_on(jobs->stop_background_job(ids[0])).value();
  (void)stopped;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (jobs->read_background_job(ids[0])->status.index() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job_status_label(jobs->read_background_job(ids[0])->status), "killed");
  EXPECT_TRUE(jobs->start_host_background_job({"true", cwd, {}, "owner"}));  // room again

  while (jobs->read_background_job(*other)->status.index() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto done = jobs->read_background_job(*other).value();
  EXPECT_EQ(job_status_label(done.status), "completed");
  EXPECT_EQ(done.output, "hi");
  fake.advance(1799s);
  EXPECT_TRUE(jobs->read_background_job(*other));
  fake.advance(1s);
  EXPECT_FALSE(jobs->read_background_job(*other));
  EXPECT_EQ(async::block_on(jobs->stop_background_job("nope")).error(), "No background job with id nope");
  async::block_on(jobs->stop_session_jobs("owner"));
  // The stopped jobs wind down on the runtime's threads, each holding the registry until it has
  // finished; the test ends once they have, not while their work is still in flight.
  while (jobs.use_count() > 1 && std::chrono::steady_clock::now() < deadline + 10s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(jobs.use_count(), 1);
}
