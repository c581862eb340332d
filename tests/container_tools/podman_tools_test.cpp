// The container tools on real Podman: a busybox container with the bot's workspace mounted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "container_tools/fake_runtime_testkit.hpp"
#include "container_tools/internal/exec_tool.hpp"
#include "container_tools/internal/file_tools.hpp"
#include "core/async/runtime.hpp"
#include "policies/network_guard_state.hpp"
#include "testkit/podman_sandbox_testkit.hpp"

namespace vf::container_tools {
namespace stdfs = std::filesystem;

namespace {

template <class T>
T run(async::Task<T> task) {
  return async::block_on(std::move(task));
}

class PodmanContainerTools : public ::testing::Test, protected testkit::PodmanSandbox {
 protected:
  std::shared_ptr<container_tools::testkit::FakeRuntime> runtime =
      std::make_shared<container_tools::testkit::FakeRuntime>();
  std::unique_ptr<policies::MountPolicyState> mounts;
  std::string ws;
  std::string marker = "\n__VELDRAORLIX_CWD__=/workspace\n";

  void SetUp() override {
    if (podman_missing()) FAIL() << "podman is not installed";
    set_up([](const stdfs::path& root) {
      for (const char* tool : {"sed", "tail", "printf"}) stdfs::create_symlink("busybox", root / "bin" / tool);
    });
    ws = (dir / "ws").string();
    stdfs::create_directories(ws);
    mounts = std::make_unique<policies::MountPolicyState>((dir / "workspaces").string());
    const auto name = start_container({"-v", ws + ":/workspace"});
    runtime->bots["b1"] = {.container_name = name, .runtime_bin = "podman", .workspace_host = ws};
  }
};

}  // namespace

TEST_F(PodmanContainerTools, PodmanReadWindowsMissingFilesAndQuotes) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  testkit::write_text(dir / "ws/it's.txt", ten);
  const auto read = [&](std::optional<std::uint64_t> s, std::optional<std::uint64_t> e,
                        std::string path = "/workspace/it's.txt") {
    auto r = run(
        container_read_file(*runtime, *mounts, {.bot_id = "b1", .path = path, .start_line = s, .end_line = e}));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : workspace::AgentToolResult{};
  };
  auto window = read(3, 5);
  EXPECT_TRUE(window.success);
  EXPECT_EQ(window.output, "     3\tl3\n     4\tl4\n     5\tl5\n" + marker);
  EXPECT_EQ(read(std::nullopt, 2).output.substr(0, 9), "     1\tl1");  // end without start: whole file
  EXPECT_EQ(read(9, std::nullopt).output, "     9\tl9\n    10\tl10\n" + marker);
  EXPECT_EQ(read(std::nullopt, std::nullopt, ws + "/it's.txt").output, read(std::nullopt, std::nullopt).output);

  auto gone = read(std::nullopt, std::nullopt, "/workspace/gone.txt");
  EXPECT_FALSE(gone.success);
  EXPECT_TRUE(gone.output.starts_with(marker + "\n[stderr]\n")) << gone.output;
  EXPECT_TRUE(read(2, 3, "/workspace/gone.txt").success);  // the pipeline's last status
}

TEST_F(PodmanContainerTools, PodmanWriteAndEdit) {
  auto written = run(container_write_file(*runtime, *mounts,
                                          {.bot_id = "b1", .path = "/workspace/a/b/c.txt", .content = "é one two"}));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->output, "Successfully wrote 10 bytes to /workspace/a/b/c.txt");
  EXPECT_EQ(testkit::read_text(dir / "ws/a/b/c.txt"), "é one two");

  using records::TextEdit;
  auto edited = run(container_edit_file(*runtime, *mounts,
                                        {.bot_id = "b1",
                                         .path = ws + "/a/b/c.txt",
                                         .old_text = "ignored",
                                         .new_text = "x",
                                         .edits = std::vector<TextEdit>{{"one", "1"}, {"two", "2"}}}));
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(edited->success) << edited->output;
  EXPECT_EQ(edited->output, "Successfully wrote 6 bytes to /workspace/a/b/c.txt");
  EXPECT_EQ(testkit::read_text(dir / "ws/a/b/c.txt"), "é 1 2");

  auto second_fails = run(
      container_edit_file(*runtime, *mounts,
                          {.bot_id = "b1",
                           .path = "/workspace/a/b/c.txt",
                           .edits = std::vector<TextEdit>{{"1", "one"}, {"absent", "x"}, {"2", "two"}}}));
  ASSERT_TRUE(second_fails);
  EXPECT_FALSE(second_fails->success);
  EXPECT_TRUE(second_fails->output.starts_with("Edit 2 of 3 failed: ")) << second_fails->output;
  EXPECT_EQ(testkit::read_text(dir / "ws/a/b/c.txt"), "é 1 2");

  auto single = run(container_edit_file(
      *runtime, *mounts, {.bot_id = "b1", .path = "/workspace/a/b/c.txt", .old_text = "absent", .new_text = "x"}));
  EXPECT_FALSE(single->success);
  EXPECT_FALSE(single->output.starts_with("Edit ")) << single->output;

  auto missing = run(container_edit_file(
      *runtime, *mounts, {.bot_id = "b1", .path = "/workspace/none", .old_text = "a", .new_text = "b"}));
  EXPECT_FALSE(missing->success);
  EXPECT_TRUE(missing->output.starts_with("Error reading file: ")) << missing->output;
}

// Writing over a file keeps its mode and owner, and a link is written through to its target.
TEST_F(PodmanContainerTools, PodmanWritesKeepModeOwnerAndLinks) {
  testkit::write_text(dir / "ws/run.sh", "#!/bin/sh\necho old\n");
  stdfs::permissions(dir / "ws/run.sh", stdfs::perms(0750));
  ASSERT_EQ(::chown((dir / "ws/run.sh").c_str(), 1234, 2345), 0);
  stdfs::create_directories(dir / "ws/real");
  testkit::write_text(dir / "ws/real/notes.txt", "old notes");
  stdfs::permissions(dir / "ws/real/notes.txt", stdfs::perms(0600));
  stdfs::create_symlink("real/notes.txt", dir / "ws/notes-link");
  stdfs::create_symlink("real/later.txt", dir / "ws/dangling");
  stdfs::create_directories(dir / "ws/folder");

  auto write = [&](const std::string& path, const std::string& content) {
    auto r = run(container_write_file(*runtime, *mounts, {.bot_id = "b1", .path = path, .content = content}));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : workspace::AgentToolResult{};
  };
  auto mode_of = [&](const char* rel) {
    return static_cast<unsigned>(stdfs::symlink_status(dir / "ws" / rel).permissions());
  };

  EXPECT_TRUE(write("/workspace/run.sh", "#!/bin/sh\necho new\n").success);
  EXPECT_EQ(testkit::read_text(dir / "ws/run.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of("run.sh"), 0750u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ws/run.sh").c_str(), &st), 0);
  EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(uid_t{1234}, gid_t{2345}));

  auto edited = run(container_edit_file(
      *runtime, *mounts, {.bot_id = "b1", .path = ws + "/notes-link", .old_text = "old", .new_text = "new"}));
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(edited->success) << edited->output;
  EXPECT_EQ(edited->output, "Successfully wrote 9 bytes to /workspace/notes-link");
  EXPECT_TRUE(stdfs::is_symlink(dir / "ws/notes-link"));
  EXPECT_EQ(testkit::read_text(dir / "ws/real/notes.txt"), "new notes");
  EXPECT_EQ(mode_of("real/notes.txt"), 0600u);

  // A link whose target does not exist yet gets its target made, as writing through it would.
  EXPECT_TRUE(write("/workspace/dangling", "later").success);
  EXPECT_TRUE(stdfs::is_symlink(dir / "ws/dangling"));
  EXPECT_EQ(testkit::read_text(dir / "ws/real/later.txt"), "later");

  // A folder is not replaced, nor is the content moved into it.
  auto folder = write("/workspace/folder", "x");
  EXPECT_FALSE(folder.success);
  EXPECT_TRUE(folder.output.starts_with("Write failed: ")) << folder.output;
  EXPECT_TRUE(stdfs::is_empty(dir / "ws/folder"));

  // Nothing is left beside the files.
  std::vector<std::string> left;
  for (const auto& e : stdfs::recursive_directory_iterator(dir / "ws"))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(PodmanContainerTools, PodmanGrepMatchesAndFailures) {
  stdfs::create_directories(dir / "ws/src");
  testkit::write_text(dir / "ws/src/a.txt", "alpha\n-flag here\nALPHA\n");
  auto found = run(container_grep(*runtime, *mounts, {.bot_id = "b1", .pattern = "-flag", .path = ws + "/src"}));
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->success);
  EXPECT_EQ(found->output, "/workspace/src/a.txt:2:-flag here");
  auto folded = run(container_grep(
      *runtime, *mounts, {.bot_id = "b1", .pattern = "alpha", .path = "/workspace/src", .case_insensitive = true}));
  EXPECT_EQ(folded->output, "/workspace/src/a.txt:1:alpha\n/workspace/src/a.txt:3:ALPHA");
  auto none = run(container_grep(*runtime, *mounts, {.bot_id = "b1", .pattern = "zzz", .path = ws}));
  EXPECT_TRUE(none->success);
  EXPECT_EQ(none->output, "No matches found in /workspace");
  auto absent = run(container_grep(*runtime, *mounts, {.bot_id = "b1", .pattern = "x", .path = "/nowhere"}));
  EXPECT_FALSE(absent->success);
  EXPECT_TRUE(absent->output.starts_with("grep failed in container with status 2: ")) << absent->output;
}

TEST_F(PodmanContainerTools, PodmanExecOneShotSessionsAndChangedFiles) {
  using namespace std::chrono_literals;
  auto guard = policies::load_network_guard_state(dir / "guard").value();
  auto sessions = std::make_shared<shell::ShellSessionRegistry>();
  std::vector<std::string> streamed;
  ContainerExecDeps deps{runtime, sessions, std::make_shared<shell::ShellJobRegistry>(sessions), guard,
                         [&](const std::string& id) -> shell::OutputCallback {
                           return std::make_shared<std::function<void(const std::string&)>>(
                               [&, id](const std::string& text) { streamed.push_back(id + ":" + text); });
                         }};
  const auto exec = [&](ContainerExecArgs args) {
    args.bot_id = "b1";
    auto r = run(run_container_exec(deps, std::move(args)));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : workspace::AgentToolResult{};
  };

  auto once = exec({.command = "cd /tmp && echo hi; echo err >&2; false"});
  EXPECT_FALSE(once.success);
  EXPECT_EQ(once.output, "hi\n\n__VELDRAORLIX_CWD__=/tmp\n\n[stderr]\nerr\n");

  auto first = exec({.command = "export V=kept; echo hi", .session_id = "s", .output_event_id = "ev"});
  EXPECT_TRUE(first.success);
  EXPECT_EQ(first.output, "hi" + marker);
  EXPECT_EQ(exec({.command = "echo $V", .session_id = "s", .ephemeral_session = true}).output, "kept" + marker);
  EXPECT_TRUE(run(sessions->session_keys()).empty());
  EXPECT_EQ(exec({.command = "echo \"[$V]\"", .session_id = "s"}).output, "[]" + marker);

  auto slow = exec({.command = "export W=1; sleep 30", .session_id = "s", .timeout_ms = 1000});
  EXPECT_FALSE(slow.success);
  EXPECT_EQ(slow.output, "Command timed out after 1000ms");
  EXPECT_TRUE(run(sessions->session_keys()).empty());
  // A shell that ends under the command is the command's failure, not the tool's.
  auto ended = exec({.command = "echo going; exit 3", .session_id = "s"});
  EXPECT_FALSE(ended.success);
  EXPECT_TRUE(ended.output.starts_with("shell session exited unexpectedly before completing command: "))
      << ended.output;
  EXPECT_TRUE(run(sessions->session_keys()).empty());

  auto listed = exec({.command = "ls", .track_file_changes = true});
  EXPECT_FALSE(listed.metadata);
  auto touched = exec({.command = "touch new.txt", .track_file_changes = true});
  ASSERT_TRUE(touched.metadata);
  EXPECT_EQ(touched.metadata->dump(), R"({"changed_files":["new.txt"]})");
  EXPECT_TRUE(stdfs::exists(dir / "ws/new.txt"));
}

}  // namespace vf::container_tools
