/*
 * Tests the path helpers below the tools: textual normalising, resolving links when the end of a
 * path does not exist yet, and picking paths out of shell words and flag arguments. The last two
 * consult the disk, so small files are created to turn a plain word into a path.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/scratch_testkit.hpp"
#include "workspace/internal/path_candidates.hpp"
#include "workspace/internal/tool_paths.hpp"

using namespace vf;
using namespace vf::workspace;
using Paths = std::vector<stdfs::path>;

// Works on the text alone. ".." at the root stays at the root, a leading ".." in a relative path
// is kept because there is nothing to remove, and an empty result becomes ".".
TEST(ToolPaths, LexicalNormalisation) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/..", "/"},       {"/a/../../b", "/b"}, {"../x", "x"}, {"", "."}, {"./", "."},
      {"a/b/", "a/b"},         {"//a//b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_lexically(c.in), stdfs::path(c.want)) << c.in;
  // An empty path gives the base itself, and an absolute one ignores the base.
  EXPECT_EQ(join_and_normalize_path("", "/w/x"), stdfs::path("/w/x"));
  EXPECT_EQ(join_and_normalize_path("../y", "/w/x"), stdfs::path("/w/y"));
  EXPECT_EQ(join_and_normalize_path("/abs/./z", "/w"), stdfs::path("/abs/z"));
}

TEST(ToolPaths, CanonicalWithMissingTail) {
  testkit::ScratchDir dir;
  const auto real = stdfs::canonical(dir.path());
  stdfs::create_directories(real / "real");
  stdfs::create_directory_symlink(real / "real", real / "link");
  // The existing front part is resolved through the link, and the missing "new/dir/f.txt" is
  // appended unchanged.
  EXPECT_EQ(canonicalize_with_missing_tail(real / "link" / "new" / "dir" / "f.txt").value(),
            real / "real" / "new" / "dir" / "f.txt");
  // Removing "link/.." as text or following it on disk leads to the same folder.
  EXPECT_EQ(canonicalize_with_missing_tail(real / "link" / ".." / "link").value(), real / "real");
  auto dangling = real / "dangling";
  // The target does not exist, so the link counts as missing: its own name stays in the result
  // instead of "nowhere".
  stdfs::create_symlink(real / "nowhere", dangling);
  EXPECT_EQ(canonicalize_with_missing_tail(dangling / "x").value(), real / "dangling" / "x");
}

TEST(PathCandidates, Tokens) {
  testkit::ScratchDir dir;
  testkit::ScopedEnv home("HOME", "/home/u");
  const auto cwd = dir.path();
  // A bare word is a path only if such a file exists: notes.txt is taken, src/main.rs is not.
  testkit::write_text(cwd / "notes.txt", "x");
  // An existing file wins over the look of a flag, so "-rf" is a path here while "-x" is not.
  testkit::write_text(cwd / "-rf", "x");
  struct Case {
    // A leading dot, "/" or "~/" is enough without a file on disk. Surrounding quotes and brackets
    // are stripped, and file URLs are decoded, so %20 becomes a space; web URLs and host:path
    // forms give nothing.
    std::string token;
    // Results are joined but not normalised, so "./build/out.txt" keeps its "./".
    std::optional<stdfs::path> want;
  } cases[] = {
      {"./build/out.txt", cwd / "./build/out.txt"},
      {".env", cwd / ".env"},
      {"src/main.rs", std::nullopt},
      {"notes.txt", cwd / "notes.txt"},
      {"/etc/passwd", stdfs::path("/etc/passwd")},
      {"~/.ssh/config", stdfs::path("/home/u/.ssh/config")},
      {"file:///tmp/a%20b.txt", stdfs::path("/tmp/a b.txt")},
      {"file://localhost/etc/x", stdfs::path("/etc/x")},
      {"https://example.com/x", std::nullopt},
      {"git@host.example:org/repo.git", std::nullopt},
      {"user@host.example:notes.txt", std::nullopt},
      {"-rf", cwd / "-rf"},
      {"-x", std::nullopt},
      {"(\"notes.txt\")", cwd / "notes.txt"},
      {"...", cwd / "..."},
      {"~", std::nullopt},
      {"\"\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path_candidate(c.token, cwd), c.want) << c.token;
}

TEST(PathCandidates, FlagArguments) {
  testkit::ScratchDir dir;
  testkit::ScopedEnv home("HOME", "/home/u");
  const auto cwd = dir.path();
  // Makes the volume name also a file name, so "namedvolume:/data" yields a path while
  // "other:/data" yields none.
  testkit::write_text(cwd / "namedvolume", "x");
  using C = std::optional<std::string_view>;
  struct Case {
    // Short flags depend on the program: -o names a file for curl but an option for ssh, and -v is
    // a mount for docker or podman but not for git. With no known command, "-o" gives nothing,
    // while long flags such as --volume still count.
    C command;
    // Long flags are matched without regard to case, as --MOUNT and --Output show.
    const char* flag;
    const char* arg;
    // Only the host side of a mount is listed, so "/data" without a colon gives none. For curl's
    // "file=@./report.pdf;type=application/pdf", the text up to "@" and from ";" on is dropped.
    Paths want;
  } cases[] = {
      {"docker", "-v", "/data:/data", {"/data"}},
      {"docker", "-v", "./cache:/cache:ro", {cwd / "./cache"}},
      {"podman", "-v", "namedvolume:/data", {cwd / "namedvolume"}},
      {"docker", "-v", "other:/data", {}},
      {"docker", "-v", "/data", {}},
      {"git", "-v", "./x:/y", {}},
      {C{}, "--volume", "./x:/y", {cwd / "./x"}},
      {C{}, "--mount", "type=bind,source=/src,target=/app", {"/src"}},
      {C{}, "--MOUNT", "type=bind,src=./x,dst=/y", {cwd / "./x"}},
      {"ssh", "-i", "./id_work", {cwd / "./id_work"}},
      {"ssh", "-o", "IdentityFile=~/.ssh/k", {"/home/u/.ssh/k"}},
      {"ssh", "-o", "Port=22", {}},
      {"curl", "-o", "./out.bin", {cwd / "./out.bin"}},
      {"curl", "-F", "file=@./report.pdf;type=application/pdf", {cwd / "./report.pdf"}},
      {"curl", "-d", "@./body.json", {cwd / "./body.json"}},
      {"curl", "-d", "name=value", {}},
      {C{}, "--config-file", "./c.toml", {cwd / "./c.toml"}},
      {C{}, "--tls-cert", "./c.pem", {cwd / "./c.pem"}},
      {C{}, "--Output", "./x", {cwd / "./x"}},
      {C{}, "-o", "./x", {}},
      {C{}, "--", "./x", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flag_path_arguments(c.command, c.flag, c.arg, cwd), c.want) << c.flag << " " << c.arg;
}
