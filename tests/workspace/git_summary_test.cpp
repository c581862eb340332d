/*
 * Builds scratch repositories with the real git program and compares the summary text made from
 * them. Two tests wait on the asynchronous summary directly; the last goes through the command
 * table, where policy states must be installed first and a folder outside the allowed roots gives
 * null.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/async/runtime.hpp"
#include "ipc/table.hpp"
#include "policies/commands.hpp"
#include "testkit/scratch_testkit.hpp"
#include "workspace/commands.hpp"
#include "workspace/internal/git_summary.hpp"

using namespace vf;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

// The identity is passed on the command line, so commits work without any user configuration. args
// reaches the shell unquoted and is split into words there. A failed ASSERT leaves only this
// helper, and the calling test carries on.
void git(const stdfs::path& repo, const std::string& args) {
  int status = 0;
  testkit::run_capture("git -C '" + repo.string() + "' -c user.name=t -c user.email=t@e " + args + " >/dev/null 2>&1",
                       &status);
  ASSERT_EQ(status, 0) << args;
}

// Blocks until the asynchronous summary is done; nullopt means that there is none for this folder.
std::optional<std::string> summary(const stdfs::path& repo) {
  return async::block_on(workspace::git_status_summary(repo.string()));
}

}  // namespace

TEST(GitSummary, CleanChangedAndEmptyRepositories) {
  ASSERT_EQ(::system("git --version >/dev/null 2>&1"), 0) << "git must be installed";
  testkit::ScratchDir dir;
  const auto repo = dir / "repo";
  stdfs::create_directories(repo);
  git(repo, "init -q -b main");
  // A new repository without commits: branch and changes only.
  testkit::write_text(repo / "untracked.txt", "u");
  // The untracked file is present, yet the tree is called clean, because only tracked files count.
  EXPECT_EQ(summary(repo), "Branch: No commits yet on main\nWorking tree: clean (tracked files)");

  // 25 files are five more than the 20 that the summary lists, so changing them later goes past
  // the cap.
  for (int i = 0; i < 25; ++i) testkit::write_text(repo / ("f" + std::to_string(i) + ".txt"), "v1");
  git(repo, "add f*.txt");
  git(repo, "commit -q -m first");
  git(repo, "commit -q --allow-empty -m second");
  // Commit hashes change from run to run, so the expected lines come from git itself.
  EXPECT_EQ(summary(repo), "Branch: main\nWorking tree: clean (tracked files)\nRecent commits:\n" +
                               testkit::run_capture("git -C '" + repo.string() + "' log -n 5 --pretty=format:'%h %s'"));

  for (int i = 0; i < 25; ++i) testkit::write_text(repo / ("f" + std::to_string(i) + ".txt"), "v2");
  auto changed = summary(repo);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->find("Changed files (25) (+5 more):\nM f0.txt\nM f1.txt\n"), std::string::npos) << *changed;
  // By name f9.txt sorts last of the 25, so finding it just before the commits would mean that the
  // list was not cut.
  EXPECT_EQ(changed->find("M f9.txt\nRecent"), std::string::npos);

  // Restoring five files leaves exactly 20, the most that are listed, so the "more" note must be
  // gone.
  git(repo, "checkout -q -- f20.txt f21.txt f22.txt f23.txt f24.txt");
  changed = summary(repo);
  EXPECT_NE(changed->find("Changed files (20):\n"), std::string::npos) << *changed;

  EXPECT_EQ(summary(dir / "not-a-repo"), std::nullopt);
  stdfs::create_directories(dir / "plain");
  EXPECT_EQ(summary(dir / "plain"), std::nullopt);
}

// core.fsmonitor can name a program that git starts when it checks the working tree. Here that
// program leaves a marker file.
TEST(GitSummary, ARepositoryFsmonitorHookNeverRuns) {
  testkit::ScratchDir dir;
  const auto repo = dir / "repo";
  stdfs::create_directories(repo);
  git(repo, "init -q -b main");
  testkit::write_text(repo / "a.txt", "a");
  git(repo, "add a.txt");
  git(repo, "commit -q -m one");
  const auto marker = dir / "hook-ran";
  testkit::write_text(dir / "hook.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  ::chmod((dir / "hook.sh").c_str(), 0755);
  // Set after the commit, so the summary is the only later step that could start the hook and
  // create the marker.
  git(repo, "config core.fsmonitor '" + (dir / "hook.sh").string() + "'");
  EXPECT_TRUE(summary(repo));
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST(GitSummary, CommandAnswersNullOutsideTheAllowedRoots) {
  testkit::ScratchDir dir;
  stdfs::create_directories(dir / "workspaces");
  ipc::AppHandle app;
  ipc::CommandTable table;
  workspace::register_commands(table);
  ASSERT_TRUE(policies::install_policy_states(app, dir.path(), stdfs::canonical(dir / "workspaces")));
  const auto outside = dir / "outside";
  stdfs::create_directories(outside);
  // A real repository is made here, so the null answer comes from its place and not from a lack of
  // git data.
  git(outside, "init -q -b main");
  auto reply = table.call("workspace_git_summary", Json{{"workspaceRoot", outside.string()}}, app);
  ASSERT_TRUE(reply.ok()) << reply.text;
  EXPECT_TRUE(reply.value().is_null());
  const auto inside = stdfs::canonical(dir / "workspaces");
  // The allowed root itself is used as the workspace, which shows that a root counts as inside
  // itself.
  git(inside, "init -q -b main");
  reply = table.call("workspace_git_summary", Json{{"workspaceRoot", inside.string()}}, app);
  EXPECT_EQ(reply.value(), "Branch: No commits yet on main\nWorking tree: clean (tracked files)");
}
