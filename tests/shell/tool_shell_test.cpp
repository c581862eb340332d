#include <gtest/gtest.h>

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

ToolShellArgs command(std::string text) {
  ToolShellArgs a;
  a.command = std::move(text);
  return a;
}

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
      {"cwd outside the roots", [] { auto a = command("touch ran"); a.access_roots = Roots{}; return a; }(),
       "Shell working directory is outside the configured directories"},
      {"write into a read-only root",
       [&] { auto a = command("touch ran"); a.access_roots = Roots{{f.root.string(), false}}; return a; }(),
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
      {"missing cwd", [] { auto a = command("touch ran"); a.cwd = "nope"; return a; }(), ""},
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
