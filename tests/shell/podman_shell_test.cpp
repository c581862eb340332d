// A container shell session inside a real Podman container (the private Podman world of the
// test kit, with a busybox sandbox image).
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "core/async/runtime.hpp"
#include "shell/registry.hpp"
#include "testkit/podman_sandbox_testkit.hpp"

using namespace vf;
using namespace vf::shell;
using namespace std::chrono_literals;

namespace {

class PodmanContainerShell : public ::testing::Test, protected testkit::PodmanSandbox {
 protected:
  void SetUp() override {
    if (podman_missing()) FAIL() << "podman is not installed";
    set_up();
  }
};

}  // namespace

TEST_F(PodmanContainerShell, StateExitsAndTimeOutsInARealContainer) {
  const auto name = start_container();
  ShellSessionRegistry registry;
  const auto run = [&](const std::string& command, std::chrono::milliseconds timeout = 30s) {
    return async::block_on(
        registry.run_container_command("b1", "s", "podman", name, command, "/workspace", timeout, nullptr));
  };

  auto first = run("export GREETING=hello; cd /tmp; pwd");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->output, "/tmp");
  EXPECT_EQ(first->cwd, "/tmp");
  auto second = run("echo \"$GREETING\"; echo err >&2; pwd");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->output, "hello\nerr\n/workspace");  // the variable carries over, the folder is the caller's
  EXPECT_EQ(second->cwd, "/workspace");
  EXPECT_FALSE(run("false")->success);
  // What the container's shell cannot parse or expand is a failed command carrying its message; the
  // session goes on with its variables.
  const std::pair<const char*, const char*> unreadable[] = {
      {"cd /tmp; echo (", "syntax error: unexpected end of file"},  // one line: nothing of it runs
      {"echo ${x!}", "syntax error: bad substitution"},
  };
  for (const auto& [form, message] : unreadable) {
    SCOPED_TRACE(form);
    auto failed = run(form);
    ASSERT_TRUE(failed) << failed.error().text;
    EXPECT_FALSE(failed->success);
    EXPECT_NE(failed->output.find(message), std::string::npos) << failed->output;
    EXPECT_EQ(failed->cwd, "/workspace");
    auto kept = run("echo \"$GREETING\"");
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->output, "hello");
  }

  // An error in a forked child of the container's shell ends only that child, and a function or
  // alias named `command` leaves the framing as it is: each command is answered once, in time, and
  // the next runs in the session's own shell.
  struct Case {
    const char* command;
    const char* ends;  // the output ends so; the command succeeds
    const char* next;  // then answers `next_output`
    const char* next_output;
  };
  const Case kept_cases[] = {
      {"T=$(echo ${TOKEN_UNSET:?TOKEN must be set}); echo after", "TOKEN must be set\nafter", "echo \"[$T]\"", "[]"},
      {"(. ./missing-env.sh); echo after; export V=1", "\nafter", "echo \"[$V]\"", "[1]"},
      {"trap -p INT | grep INT; echo piped", "piped", "echo next", "next"},
      {"command() { echo hijacked; }", kCommandFunctionRemoved.data(), "echo real", "real"},
      {"alias command='echo hijacked'", "(no output)", "echo real; unalias command", "real"},
  };
  for (const auto& c : kept_cases) {
    SCOPED_TRACE(c.command);
    const auto started = std::chrono::steady_clock::now();
    auto answer = run(c.command, 10s);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(answer->success) << answer->output;
    EXPECT_TRUE(answer->output.ends_with(c.ends)) << answer->output;
    auto next = run(std::string(c.next) + "; echo \"$GREETING\"");
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(next->output, std::string(c.next_output) + "\nhello");
  }

  auto exited = run("exit 3");
  ASSERT_FALSE(exited);
  EXPECT_TRUE(exited.error().text.starts_with("shell session exited unexpectedly before completing command"))
      << exited.error().text;
  EXPECT_EQ(exited.error().kind, ShellFailure::Kind::ExitedAfterStart);
  auto fresh = run("echo \"[$GREETING]\"");  // a new shell: nothing carried over
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->output, "[]");

  const auto before = std::chrono::steady_clock::now();
  auto slow = run("sleep 60", 1500ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "Command timed out after 1500ms");
  EXPECT_EQ(slow.error().kind, ShellFailure::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(async::block_on(registry.session_keys()).empty());  // the failed session was closed
  auto again = run("echo back");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->output, "back");
  async::block_on(registry.close_container_sessions("b1"));
  EXPECT_TRUE(async::block_on(registry.session_keys()).empty());
}
