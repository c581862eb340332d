/*
 * Tests text search and file name matching both with the real ripgrep program and with the
 * built-in replacement used when it cannot be started. PATH decides which way a call goes: a test
 * that points it at an empty folder gets the replacement for as long as that setting lives. The
 * tests fix the result caps, the hiding of blocked folders, the form of the output and the note
 * that explains a fallback. The program runner is also tested alone, for its failure texts and its
 * time limit.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "core/async/runtime.hpp"
#include "policies/mount.hpp"
#include "testkit/scratch_testkit.hpp"
#include "workspace/internal/ripgrep.hpp"
#include "workspace/internal/search_tools.hpp"

using namespace vf;
using namespace vf::workspace;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// The workspace sits one level below the folder handed to the allowlist, and root is made
// canonical first so that the policy and the expected messages use resolved paths.
struct Tree {
  testkit::ScratchDir dir;
  stdfs::path root;
  policies::MountAllowlist policy;
  Tree() {
    stdfs::create_directories(dir / "workspaces" / "w");
    root = stdfs::canonical(dir / "workspaces" / "w");
    policy = policies::startup_mount_allowlist(root.parent_path().string());
  }
  // Creates missing parent folders, so tests can name nested files directly.
  void file(const std::string& rel, const std::string& text) {
    stdfs::create_directories((root / rel).parent_path());
    testkit::write_text(root / rel, text);
  }
  // Waits for the asynchronous search. path is taken relative to root, and the defaults search the
  // whole workspace, case-sensitively, with no file filter.
  AgentToolResult grep(std::string pattern, std::string path = ".", std::optional<std::string> include = {},
                       bool insensitive = false, SearchLimits limits = {}) {
    return async::block_on(grep_tool(
        {std::move(pattern), std::move(path), std::move(include), insensitive, root.string()}, policy, limits));
  }
  AgentToolResult glob(std::string pattern, std::optional<std::string> cwd = {}) {
    return async::block_on(glob_tool(std::move(pattern), std::move(cwd), root.string(), policy));
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The "<=" lets a text ending in a newline give a final empty entry: for "a\n" start becomes 2,
  // the size, and "" is added. The caps below count entries, so they would also notice a stray
  // newline at the end.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A folder holding no rg, for the fallback paths.
struct NoRipgrep {
  // Must stay above path, whose initialiser reads it. Destruction runs in reverse, so the PATH
  // setting goes before the folder it names.
  testkit::ScratchDir empty;
  testkit::ScopedEnv path{"PATH", empty.path().string()};
};

// A failed ASSERT returns only from this helper; the calling test still runs on and fails further.
void require_rg() { ASSERT_EQ(::system("rg --version >/dev/null 2>&1"), 0) << "ripgrep (rg) must be installed"; }

}  // namespace

TEST(Ripgrep, FailureTextsAndMissingProgram) {
  // The error output is trimmed before it is added: a final newline disappears, and text of only
  // white space adds no colon at all. A negative status is printed as it is.
  struct Case {
    int code;
    const char* err;
    const char* want;
  } cases[] = {
      {2, "", "rg grep failed in /w with status 2"},
      {2, "regex parse error\n", "rg grep failed in /w with status 2: regex parse error"},
      {2, " \n\t", "rg grep failed in /w with status 2"},
      {-1073741819, "", "rg grep failed in /w with status -1073741819"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_ripgrep_failure("grep", "/w", {c.code, "", c.err}), c.want);

  NoRipgrep none;
  auto outcome = async::block_on(run_ripgrep({"--version"}, "/tmp"));
  ASSERT_TRUE(std::holds_alternative<RipgrepFailed>(outcome));
  EXPECT_EQ(std::get<RipgrepFailed>(outcome).message,
            "Could not run ripgrep in /tmp: No such file or directory (os error 2)");
}

TEST(Ripgrep, ARunPastItsLimitIsKilledAndReported) {
  testkit::ScratchDir bin;
  testkit::write_text(bin / "rg", "#!/bin/sh\nsleep 30\n");
  ::chmod((bin / "rg").c_str(), 0755);
  // The scratch folder comes first so that this rg is found before an installed one; the system
  // folders stay because the script needs sleep.
  testkit::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const auto started = std::chrono::steady_clock::now();
  auto outcome = async::block_on(run_ripgrep({"x"}, "/tmp", 300ms));
  // Ten seconds leaves room for a slow machine but is well under 30, so passing means that the
  // program was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(std::holds_alternative<RipgrepFailed>(outcome));
  EXPECT_EQ(std::get<RipgrepFailed>(outcome).message, "Ripgrep timed out after 300ms in /tmp");
}

TEST(GrepTool, WithRipgrep) {
  require_rg();
  Tree t;
  std::string many;
  // 600 matching lines against a cap of 500, so the result must be cut.
  for (int i = 0; i < 600; ++i) many += "needle " + std::to_string(i) + "\n";
  t.file("many.txt", many);
  t.file("dash.txt", "plain\n-flag: a:b:c\n");
  t.file(".ssh/config", "needle in a blocked place\n");
  // Holds the same text as dash.txt, yet the search below returns only dash.txt: this folder is
  // skipped.
  t.file("node_modules/m.js", "-flag\n");
  t.file("Case.txt", "NeEdLe\n");

  auto capped = t.grep("needle");
  ASSERT_TRUE(capped.success);
  auto lines = lines_of(capped.output);
  EXPECT_EQ(lines.size(), 500u);
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](auto& l) { return l.find(".ssh") != std::string::npos; }));

  // A pattern beginning with "-" is a pattern; text with colons comes back whole; a file target
  // prints the file name.
  EXPECT_EQ(t.grep("-flag").output, "./dash.txt:2:-flag: a:b:c");
  EXPECT_EQ(t.grep("-flag", "dash.txt").output, "dash.txt:2:-flag: a:b:c");
  // Matching respects case by default, so "needle" does not find "NeEdLe"; the next call turns
  // that off.
  EXPECT_EQ(t.grep("needle", "Case.txt").output, "No matches found in " + (t.root / "Case.txt").string());
  EXPECT_EQ(t.grep("needle", "Case.txt", {}, true).output, "Case.txt:1:NeEdLe");
  // An include of only spaces counts as no filter, so the output is as long as before.
  EXPECT_EQ(t.grep("needle", ".", "   ", false).output.size(), capped.output.size());
  // Only blocked files match: rg answered, so no fallback note.
  EXPECT_EQ(t.grep("blocked place").output, "No matches found in " + t.root.string());
  // An unusable pattern is a failure, unlike a search that finds nothing, which succeeds.
  auto bad = t.grep("(unclosed");
  EXPECT_FALSE(bad.success);
  EXPECT_TRUE(bad.output.starts_with("Invalid regex pattern: ")) << bad.output;
}

TEST(GrepTool, InProcessFallbackWithoutRipgrep) {
  Tree t;
  std::string many;
  for (int i = 0; i < 600; ++i) many += "needle " + std::to_string(i) + "\n";
  t.file("many.txt", many);
  t.file("sub/a.rs", "fn main() {}\r\nlet x = 1;\n");
  t.file("sub/b.txt", "fn not rust\n");
  t.file("sub/bin.dat", "fn \xff\xfe\n");
  t.file(".ssh/id", "fn blocked\n");
  // Lasts to the end of the test, so the searches below cannot start rg.
  NoRipgrep none;

  EXPECT_EQ(lines_of(t.grep("needle").output).size(), 500u);
  // The include filter drops sub/b.txt, which "^fn" would also match. Names are relative to the
  // searched folder, and the "\r" of the CRLF line is not printed.
  EXPECT_EQ(t.grep("^fn", "sub", "*.rs").output, "a.rs:1:fn main() {}");
  EXPECT_EQ(t.grep("FN MAIN", "sub/a.rs", {}, true).output, "a.rs:1:fn main() {}");
  auto nothing = t.grep("absent", "sub");
  EXPECT_TRUE(nothing.success);
  // The fallback note is added when nothing was found; the matches above come back without it.
  EXPECT_EQ(nothing.output, "No matches found in " + (t.root / "sub").string() +
                                "\n\n[rg fallback: Could not run ripgrep in " + (t.root / "sub").string() +
                                ": No such file or directory (os error 2)]");
  // The only file holding this word is in .ssh, so its name must not appear.
  EXPECT_EQ(t.grep("blocked").output.find(".ssh"), std::string::npos);
  auto bad = t.grep("(unclosed");
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.output, "Invalid regex pattern: missing ): (unclosed");
}

TEST(GlobTool, WithRipgrep) {
  require_rg();
  Tree t;
  // 1500 files against a cap of 1000. They lie in a subfolder, and with ripgrep a pattern without
  // a slash, like "*.log", still reaches them.
  for (int i = 0; i < 1500; ++i) t.file("many/f" + std::to_string(i) + ".log", "");
  t.file(".hidden.txt", "");
  t.file(".gitignore", "ignored.txt\n");
  t.file("ignored.txt", "");
  t.file(".ssh/keys.txt", "");
  auto capped = t.glob("*.log");
  ASSERT_TRUE(capped.success);
  EXPECT_EQ(lines_of(capped.output).size(), 1000u);
  auto txt = lines_of(t.glob("*.txt").output);
  // Sorted here because the test does not rely on the order in which ripgrep lists files.
  std::sort(txt.begin(), txt.end());
  // Hidden files and those named in .gitignore are listed, but the blocked .ssh folder is not.
  EXPECT_EQ(txt, (std::vector<std::string>{".hidden.txt", "ignored.txt"}));
  EXPECT_EQ(t.glob("**/keys.txt").output, "No files matched pattern '**/keys.txt' from " + t.root.string());
  // The starting point must be a folder, so a file there is refused.
  EXPECT_FALSE(t.glob("*", "ignored.txt").success);
}

TEST(GlobTool, InProcessExpansionWithoutRipgrep) {
  Tree t;
  t.file("a.txt", "");
  t.file("b.txt", "");
  t.file("sub/c.txt", "");
  t.file("sub/deep/d.txt", "");
  t.file(".ssh/e.txt", "");
  NoRipgrep none;
  EXPECT_EQ(t.glob("*.txt").output, "a.txt\nb.txt");
  // "**" also matches zero folders, which is why a.txt is included. The order is fixed, so the
  // text is compared directly, and .ssh/e.txt stays hidden.
  EXPECT_EQ(t.glob("**/*.txt").output, "a.txt\nb.txt\nsub/c.txt\nsub/deep/d.txt");
  EXPECT_EQ(t.glob("s?b/[c-d].txt").output, "sub/c.txt");
  // Results are relative to the given folder, hence "c.txt" and not "sub/c.txt".
  EXPECT_EQ(t.glob("*.txt", "sub").output, "c.txt");
  auto none_found = t.glob("*.md");
  EXPECT_TRUE(none_found.success);
  EXPECT_EQ(none_found.output, "No files matched pattern '*.md' from " + t.root.string() +
                                   "\n\n[rg fallback: Could not run ripgrep in " + t.root.string() +
                                   ": No such file or directory (os error 2)]");
  // The bracket is never closed, and the position in the message is that of the bracket, counted
  // from 0.
  auto bad = t.glob("[abc");
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.output, "Invalid glob pattern: Pattern syntax error near position 0: invalid range pattern");
  // "**" must be a whole path component, so having letters beside it is an error.
  EXPECT_FALSE(t.glob("a**b").success);
}
