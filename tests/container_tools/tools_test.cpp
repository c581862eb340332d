// The container tools against a stand-in runtime executable that records its arguments and
// answers with prepared output, status and stderr.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "container_tools/fake_runtime_testkit.hpp"
#include "container_tools/internal/exec_tool.hpp"
#include "container_tools/internal/file_tools.hpp"
#include "core/async/runtime.hpp"
#include "policies/network_guard_state.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::container_tools {
namespace stdfs = std::filesystem;

namespace {

template <class T>
T run(async::Task<T> task) {
  return async::block_on(std::move(task));
}

class StubRuntime : public ::testing::Test {
 protected:
  testkit::ScratchDir dir;
  std::shared_ptr<container_tools::testkit::FakeRuntime> runtime =
      std::make_shared<container_tools::testkit::FakeRuntime>();
  policies::MountPolicyState mounts{(dir / "workspaces").string()};

  void SetUp() override {
    const auto bin = dir / "fake-runtime";
    testkit::write_text(bin,
                        "#!/bin/sh\n"
                        "d=$(dirname \"$0\")\n"
                        "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                        "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
                        "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
                        "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n");
    stdfs::permissions(bin, stdfs::perms::owner_all);
    runtime->bots["b1"] = {
        .container_name = "box", .runtime_bin = bin.string(), .workspace_host = (dir / "ws").string()};
  }
  void answer(const std::string& out, int status = 0, const std::string& err = "") {
    testkit::write_text(dir / "stdout", out);
    testkit::write_text(dir / "stderr", err);
    testkit::write_text(dir / "status", std::to_string(status));
  }
  std::vector<std::string> args() {
    if (!stdfs::exists(dir / "args")) return {};
    std::istringstream in(testkit::read_text(dir / "args"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace

TEST(ContainerToolText, QuotingCommandsAndMarker) {
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(read_file_command("/w/a b", std::nullopt, 5), "cat -n -- '/w/a b'");
  EXPECT_EQ(read_file_command("/w/a", 3, std::nullopt), "cat -n -- '/w/a' | tail -n +3");
  EXPECT_EQ(read_file_command("/w/a", 5, 3), "cat -n -- '/w/a' | sed -n '5,3p'");
  EXPECT_EQ(wrap_with_cwd_marker("ls"),
            "{ ls; __veldra_exit=$?; printf '\\n__VELDRAORLIX_CWD__=%s\\n' \"$PWD\"; exit $__veldra_exit; }");
}

TEST(ContainerToolText, ShellOutputAssembly) {
  EXPECT_EQ(assemble_shell_output("", ""), "(no output)");
  EXPECT_EQ(assemble_shell_output("out\n", "bad"), "out\n\n[stderr]\nbad");
  EXPECT_EQ(assemble_shell_output("", "bad"), "[stderr]\nbad");
  EXPECT_EQ(assemble_shell_output("a\xff", ""), "a\xEF\xBF\xBD");
  // A two-byte character across the cap is left out whole.
  std::string big(kShellOutputCap - 1, 'x');
  big += "\xC3\xA9tail";
  EXPECT_EQ(assemble_shell_output(big, ""), std::string(kShellOutputCap - 1, 'x') + "\n\n[output truncated]");
}

TEST(ContainerToolText, GrepListingLinesAndCap) {
  EXPECT_EQ(grep_listing("", "/workspace/x"), "No matches found in /workspace/x");
  EXPECT_EQ(grep_listing("a:1:x\r\nb:2:y\n", "/p"), "a:1:x\nb:2:y");
  EXPECT_EQ(grep_listing("a:1:x\nb:2:y", "/p"), "a:1:x\nb:2:y");
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += "f:" + std::to_string(i) + ":m\n";
  const auto exact = grep_listing(lines, "/p");
  EXPECT_EQ(exact.find("[output truncated]"), std::string::npos);
  EXPECT_TRUE(exact.ends_with("f:499:m"));
  EXPECT_EQ(grep_listing(lines + "f:500:m\n", "/p"), exact + "\n\n[output truncated]");
}

TEST_F(StubRuntime, RefusalsComeBeforeTheContainerLookup) {
  const auto denied = "Access denied: path '/x/.env' is blocked for security reasons";
  for (const std::string bot : {"b1", "nobody"}) {
    auto read = run(container_read_file(*runtime, mounts, {.bot_id = bot, .path = "/x/.env"}));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->success);
    EXPECT_EQ(read->output, denied);
    auto grep = run(container_grep(*runtime, mounts, {.bot_id = bot, .pattern = "x", .path = "/x/.env"}));
    EXPECT_EQ(grep->output, denied);
    auto write = run(container_write_file(*runtime, mounts, {.bot_id = bot, .path = "/x/.env", .content = "x"}));
    EXPECT_EQ(write->output, denied);
  }
  EXPECT_TRUE(args().empty());

  auto no_list = run(container_edit_file(*runtime, mounts, {.bot_id = "nobody", .path = "/w/a", .old_text = "x"}));
  ASSERT_TRUE(no_list);
  EXPECT_EQ(no_list->output, "Provide either old_text and new_text, or a non-empty edits array.");

  auto missing = run(container_read_file(*runtime, mounts, {.bot_id = "nobody", .path = "/w/a"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No container for agent 'nobody'");
  auto grep_missing = run(container_grep(*runtime, mounts, {.bot_id = "nobody", .pattern = "x", .path = "/w"}));
  EXPECT_EQ(grep_missing.error(), "No container for agent 'nobody'");
}

TEST_F(StubRuntime, ReadRunsTheWrappedCommandAndKeepsItsStatus) {
  answer("     3\tc\n\n__VELDRAORLIX_CWD__=/workspace\n", 0, "");
  auto read = run(
      container_read_file(*runtime, mounts, {.bot_id = "b1", .path = (dir / "ws/it's.txt").string(), .start_line = 3}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->success);
  EXPECT_EQ(read->output, "     3\tc\n\n__VELDRAORLIX_CWD__=/workspace\n");
  EXPECT_EQ(args(),
            (std::vector<std::string>{"exec", "--workdir", "/workspace", "box", "sh", "-lc",
                                      wrap_with_cwd_marker("cat -n -- '/workspace/it'\"'\"'s.txt' | tail -n +3")}));
  answer("", 1, "cat: no such file");
  read = run(container_read_file(*runtime, mounts, {.bot_id = "b1", .path = "/workspace/gone"}));
  EXPECT_FALSE(read->success);
  EXPECT_EQ(read->output, "[stderr]\ncat: no such file");
}

TEST_F(StubRuntime, GrepArgumentsAndOutcomes) {
  answer("", 1);
  auto none = run(container_grep(*runtime, mounts,
                                 {.bot_id = "b1",
                                  .pattern = "-v",
                                  .path = (dir / "ws/src").string(),
                                  .include_glob = "  *.cpp ",
                                  .case_insensitive = true}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->success);
  EXPECT_EQ(none->output, "No matches found in /workspace/src");
  EXPECT_EQ(args(), (std::vector<std::string>{"exec", "box", "grep", "-rn", "-i", "--include=*.cpp", "--", "-v",
                                              "/workspace/src"}));
  (void)run(container_grep(*runtime, mounts, {.bot_id = "b1", .pattern = "p", .path = "/w", .include_glob = "  "}));
  EXPECT_EQ(args(), (std::vector<std::string>{"exec", "box", "grep", "-rn", "--", "p", "/w"}));

  struct Case {
    int status;
    std::string err;
    std::string want;
  } cases[] = {
      {2, " grep: /w: No such file \n", "grep failed in container with status 2: grep: /w: No such file"},
      {3, "", "grep failed in container with status 3"},
  };
  for (const auto& c : cases) {
    answer("", c.status, c.err);
    auto failed = run(container_grep(*runtime, mounts, {.bot_id = "b1", .pattern = "p", .path = "/w"}));
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->output, c.want);
  }
  // A runtime that outlives the limit is stopped.
  testkit::write_text(dir / "fake-runtime", "#!/bin/sh\nexec sleep 30\n");
  auto slow = run(container_grep(*runtime, mounts, {.bot_id = "b1", .pattern = "p", .path = "/w", .timeout_ms = 200}));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->output, "grep timed out after 200ms");
}

TEST_F(StubRuntime, ExecRefusedByTheNetworkGuardNeverReachesTheContainer) {
  auto guard = policies::load_network_guard_state(dir.path()).value();
  policies::NetworkGuardConfig config;
  config.enabled = true;
  config.custom_deny_hosts = {"blocked.example"};
  ASSERT_TRUE(run(guard->set_config(config)));
  auto sessions = std::make_shared<shell::ShellSessionRegistry>();
  ContainerExecDeps deps{runtime, sessions, std::make_shared<shell::ShellJobRegistry>(sessions), guard, nullptr};

  auto refused = run(run_container_exec(deps, {.bot_id = "b1", .command = "curl https://blocked.example"}));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->success);
  EXPECT_TRUE(refused->output.starts_with("Network Guard blocked this command. ")) << refused->output;
  EXPECT_FALSE(refused->metadata);
  EXPECT_TRUE(args().empty());

  auto missing = run(run_container_exec(deps, {.bot_id = "nobody", .command = "ls"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No container for agent 'nobody'");

  // One-shot: the mapped folder, no session made even when session options are set.
  answer("hi\n\n__VELDRAORLIX_CWD__=/workspace/sub\n");
  auto once = run(run_container_exec(deps, {.bot_id = "b1",
                                            .command = "echo hi",
                                            .cwd = (dir / "ws/sub").string(),
                                            .output_event_id = "e",
                                            .ephemeral_session = true}));
  ASSERT_TRUE(once) << once.error();
  EXPECT_TRUE(once->success);
  EXPECT_EQ(once->output, "hi\n\n__VELDRAORLIX_CWD__=/workspace/sub\n");
  EXPECT_EQ(args().at(2), "/workspace/sub");
  EXPECT_TRUE(run(sessions->session_keys()).empty());
}

TEST_F(StubRuntime, EditRefusesAFileThatIsNotUtf8) {
  answer("caf\xe9 latin-1\n");
  auto edited = run(container_edit_file(
      *runtime, mounts, {.bot_id = "b1", .path = "/workspace/a.txt", .old_text = "latin", .new_text = "x"}));
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_FALSE(edited->success);
  EXPECT_EQ(edited->output, "Error reading file: file is not valid UTF-8 text");
  // Only the read ran: nothing was written back.
  const auto last = args();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(std::find(last.begin(), last.end(), "cat"), last.begin() + 2);
}

}  // namespace vf::container_tools
