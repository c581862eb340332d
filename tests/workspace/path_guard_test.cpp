/*
 * Checks which shell commands are refused for the paths they mention, which commands count as
 * writing, and how tool paths and shell working folders resolve. The shell check takes the command
 * text, a working folder, blocked patterns and access roots, and returns nullopt to let the
 * command through or the full refusal text. Resolution returns either a canonical path or an error
 * text. Scratch folders supply real files and links, since several answers depend on what exists
 * on disk.
 */
#include <gtest/gtest.h>

#include "testkit/scratch_testkit.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/path_resolution.hpp"

using namespace vf;
using namespace vf::workspace;
using Roots = std::vector<WorkspaceAccessRootPayload>;

namespace {

// Starts with the quote that closes the path, so blocked() adds only the opening one.
const std::string kBlocked = "'. Host shell is real device access, but obvious blocked paths stay hard-blocked.";

std::string blocked(const std::string& shown) {
  return "Access denied: shell command references blocked path '" + shown + kBlocked;
}
std::string outside(const std::string& shown) {
  return "Access denied: shell command references path '" + shown + "' outside the configured directories.";
}
std::string read_only(const std::string& shown) {
  return "Access denied: shell command may write to read-only directory '" + shown + "'.";
}

}  // namespace

TEST(PathGuard, CommandTable) {
  testkit::ScratchDir dir;
  // Fixes what "~" expands to; the expected messages show the expanded path.
  testkit::ScopedEnv home("HOME", "/home/u");
  const auto proj = std::filesystem::canonical(dir.path()) / "proj";
  std::filesystem::create_directories(proj / "docs");
  testkit::write_text(proj / "docs" / "a.txt", "x");
  testkit::write_text(proj / "a.txt", "x");
  // docs lies inside the writable project but is its own read-only root, and the inner root
  // decides: "rm docs/a.txt" is refused while reading the same file passes.
  const Roots roots{{proj.string(), true}, {(proj / "docs").string(), false}};
  // Patterns match from the start of a path component: "secrets" hits secrets.json but not
  // mysecrets.json. One with a slash covers whole neighbouring components, so "config/prod" hits
  // /app/config/prod/x but not /app/config/production.
  const std::vector<std::string> patterns{"secrets", "config/prod"};
  struct Case {
    // Paths are also found in assignments, as in "F=../x; cat $F", but the body of a here-document
    // is only data. In the docker case the command is recognised behind sudo and env, and only the
    // host side of "./cache:/c" is judged.
    std::string command;
    // The first refused path is the one reported, so "/etc/x ~/.ssh/k" names /etc/x. For a single
    // path the blocked check comes before the roots: ~/.ssh/k is called blocked even with no
    // roots.
    std::optional<std::string> want;
    // Without roots, "./a.txt" in the project itself is outside. When the same folder is listed as
    // both writable and read-only, read-only wins. The path shown is relative to the working
    // folder, so "ls ." shows an empty one.
    Roots roots;
  } cases[] = {
      {"", std::nullopt, roots},
      {"git status", std::nullopt, roots},
      {"cat .env", blocked(".env"), roots},
      {"cat ~/.ssh/id_rsa", blocked("/home/u/.ssh/id_rsa"), roots},
      {"cat ./secrets.json", blocked("secrets.json"), roots},
      {"cat ./mysecrets.json", std::nullopt, roots},
      {"cat /app/config/prod/x", blocked("/app/config/prod/x"), roots},
      {"cat /app/config/production", outside("/app/config/production"), roots},
      {"cat ../other/a.txt", outside("../other/a.txt"), roots},
      {"rm docs/a.txt", read_only("docs/a.txt"), roots},
      {"cat docs/a.txt", std::nullopt, roots},
      {"echo hi > notes.txt", std::nullopt, roots},
      {"echo hi > ./notes.txt", std::nullopt, roots},
      {"F=../x; cat $F", outside("../x"), roots},
      {"cat <<EOF\n/etc/passwd\nEOF\n", std::nullopt, roots},
      {"cat ./a.txt", outside("a.txt"), Roots{}},
      {"rm a.txt", read_only("a.txt"), Roots{{proj.string(), true}, {proj.string(), false}}},
      {"ls .", outside(""), Roots{{(proj / "docs").string(), true}}},
      {"cat /etc/x ~/.ssh/k", outside("/etc/x"), roots},
      {"cat ~/.ssh/k", blocked("/home/u/.ssh/k"), Roots{}},
      {"sudo env A=1 docker -v ./cache:/c run", std::nullopt, roots},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_shell_command_paths(c.command, proj, patterns, c.roots), c.want) << c.command;
}

TEST(PathGuard, WriteCommands) {
  // The test leans towards yes: "dir 2>&1" counts because of its redirection sign and "touch" even
  // without a file. For git the subcommand decides, and inline Python counts when its code has a
  // writing call.
  for (const char* yes :
       {"rm", "rm -rf x", "mv a b", "git commit -m x", "npm install", "python -c \"Path('a').write_text('x')\"",
        "python3 -c \"open('f', 'w')\"", "dir 2>&1", "touch", "scp a b"})
    EXPECT_TRUE(is_shell_write_command(yes)) << yes;
  for (const char* no : {"ls -la", "git status", "cat a.txt", "python -c print(1)"})
    EXPECT_FALSE(is_shell_write_command(no)) << no;
}

TEST(PathGuard, Containment) {
  testkit::ScratchDir dir;
  const auto w = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(w / "work");
  std::filesystem::create_directories(w / "workshop");
  // Containment goes by whole components: a folder contains itself, a trailing slash changes
  // nothing, and "workshop" is not inside "work" although the text begins the same.
  EXPECT_TRUE(path_is_within(w / "work" / "a", w / "work"));
  EXPECT_TRUE(path_is_within(w / "work", w / "work/"));
  EXPECT_FALSE(path_is_within(w / "workshop", w / "work"));
  EXPECT_EQ(display_relative_path(w / "work" / "x", w), "work/x");
  // A path outside the base cannot be shortened and is shown whole.
  EXPECT_EQ(display_relative_path("/elsewhere", w), "/elsewhere");
}

TEST(PathResolution, WorkspaceToolPaths) {
  testkit::ScratchDir dir;
  const auto base = std::filesystem::canonical(dir.path());
  const auto ws = base / "app";
  std::filesystem::create_directories(ws / "sub");
  // The name begins with "app" like the workspace, so a plain text prefix test would wrongly let
  // its files in.
  std::filesystem::create_directories(base / "app2");
  testkit::write_text(ws / "f.txt", "x");
  testkit::write_text(base / "x.txt", "x");
  testkit::write_text(base / "app2" / "a.txt", "x");
  // The link leads to the workspace's parent, so out/x.txt looks inside by its text and is outside
  // once links are resolved. The refusal names the resolved target.
  std::filesystem::create_directory_symlink(base, ws / "out");
  // The "*" entry lets the allowlist step pass, so refusals in the table come from the later
  // checks.
  policies::MountAllowlist policy{{{"*", true, std::nullopt}}, {}};
  using K = ExpectedPathKind;
  struct Case {
    std::string path;
    // False is for files about to be created: new/dir/file.txt resolves although neither folder
    // exists. When true, existence is checked before containment, so "../nope.txt" is reported as
    // missing, not as outside.
    bool must_exist;
    K kind;
    std::string want;  // the canonical path, or the refusal
  } cases[] = {
      {"", true, K::Directory, ws.string()},
      {".", true, K::Any, ws.string()},
      {".", true, K::File, "Path '" + ws.string() + "' is not a file"},
      {"f.txt", true, K::Directory, "Path '" + (ws / "f.txt").string() + "' is not a directory"},
      {"../x.txt", true, K::File, "Path '" + (base / "x.txt").string() + "' is outside the workspace"},
      {"../nope.txt", true, K::File, "Path '" + (base / "nope.txt").string() + "' does not exist"},
      {"out/x.txt", true, K::File, "Path '" + (base / "x.txt").string() + "' is outside the workspace"},
      {(base / "app2" / "a.txt").string(), true, K::File,
       "Path '" + (base / "app2" / "a.txt").string() + "' is outside the workspace"},
      {"notes/.env.example", false, K::File,
       "Path '" + (ws / "notes/.env.example").string() + "' matches a blocked pattern"},
      {"src/credentialsForm.tsx", false, K::File,
       "Path '" + (ws / "src/credentialsForm.tsx").string() + "' matches a blocked pattern"},
      {"new/dir/file.txt", false, K::File, (ws / "new/dir/file.txt").string()},
      {"sub/../f.txt", true, K::File, (ws / "f.txt").string()},
  };
  for (const auto& c : cases) {
    auto got = resolve_workspace_tool_path(c.path, ws.string(), policy, c.must_exist, c.kind);
    // Path and error text share one column, so a wrong outcome shows up as a text mismatch.
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.path;
  }
  // With an empty allowlist even the workspace root is refused.
  policies::MountAllowlist none{{}, {}};
  auto refused = resolve_workspace_tool_path(".", ws.string(), none, true, K::Directory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Path '" + ws.string() + "' is not under any allowed root");

  // The outer spaces and the PowerShell provider prefix are removed first, which leaves "sub" to
  // be joined to the workspace.
  auto folder = resolve_shell_working_folder("  Microsoft.PowerShell.Core\\FileSystem::sub ", ws.string(), policy);
  EXPECT_EQ(folder ? *folder : folder.error(), (ws / "sub").string());
  // Unlike a tool path, a shell working folder may lie above the workspace, here under the "*"
  // policy.
  auto elsewhere = resolve_shell_working_folder("..", ws.string(), policy);
  EXPECT_EQ(elsewhere ? *elsewhere : elsewhere.error(), base.string());
  auto not_dir = resolve_shell_working_folder("f.txt", ws.string(), policy);
  EXPECT_EQ(not_dir ? *not_dir : not_dir.error(), "Path '" + (ws / "f.txt").string() + "' is not a directory");
}

// The texts that name a process's own streams pass as written, and the operators of $(( )) are
// no paths; devices, /proc, bash's network redirections and what a substitution inside $(( ))
// reads stay refused.
TEST(PathGuard, StreamsAndArithmetic) {
  testkit::ScratchDir dir;
  const auto proj = std::filesystem::canonical(dir.path());
  testkit::write_text(proj / "a.txt", "x");
  // The scratch folder is the only root, so a /dev path can pass only through the exception for
  // streams.
  const Roots roots{{proj.string(), true}};
  struct Case {
    // The exception needs the exact text: /dev/null/../../etc/passwd goes on after the name, and
    // /dev/fd/3x does not end in a plain number. In $((7 / 2)) the slash is division, and in
    // $((8>>1)) the signs are a shift, not a redirection.
    std::string command;
    std::optional<std::string> want;
  } cases[] = {
      {"cat x 2>/dev/null || echo fallback", std::nullopt},
      {"command -v make >/dev/null", std::nullopt},
      {"git status 2>/dev/null", std::nullopt},
      {"make >/dev/null 2>&1 </dev/null", std::nullopt},
      {"echo oops >> /dev/stderr; cat /dev/stdin > /dev/stdout", std::nullopt},
      {"cat a.txt >/dev/fd/2; diff a.txt /dev/fd/63", std::nullopt},
      {"curl -o /dev/null --stderr=/dev/null https://example.com", std::nullopt},
      {"echo $((7 / 2))", std::nullopt},
      {"echo \"$(( 6 * 7 % 5 ))\" $(( 1 << 2 )) $((8>>1))", std::nullopt},
      {"n=$(( $(wc -l < a.txt) / 2 ))", std::nullopt},
      {"curl -sS http://127.0.0.1:$((8+1))/", std::nullopt},
      {"echo hi > /dev/tcp/127.0.0.1/9", outside("/dev/tcp/127.0.0.1/9")},
      {"cat < /dev/udp/127.0.0.1/53", outside("/dev/udp/127.0.0.1/53")},
      {"cat /dev/sda", outside("/dev/sda")},
      {"cat /proc/self/environ 2>/dev/null", outside("/proc/self/environ")},
      {"cat /dev/null/../../etc/passwd", outside("/dev/null/../../etc/passwd")},
      {"cat /dev/fd/3x /dev/fd/", outside("/dev/fd/3x")},
      {"cat /proc/self/fd/0", outside("/proc/self/fd/0")},
      {"echo $(( $(wc -c < /etc/shadow) ))", outside("/etc/shadow")},
      {"echo $(( `wc -c < /etc/shadow` + 1 ))", outside("/etc/shadow")},
      {"echo $((cat /etc/shadow) )", outside("/etc/shadow")},  // a subshell inside $( )
      {"cat /etc/hosts $((1/2))", outside("/etc/hosts")},
      {"echo \"'\" '$((' /x '))' $((1/2))", outside("/x")},  // quoted: no arithmetic
  };
  for (const auto& c : cases) EXPECT_EQ(check_shell_command_paths(c.command, proj, {}, roots), c.want) << c.command;
}
