/*
 * Runs the workspace file tools against a scratch folder on disk, mostly through the command table
 * with JSON arguments and in places by calling the tool functions directly. The fixture creates
 * the workspace folder, registers the commands and installs the policy states before a test makes
 * its first call. A refusal such as a missing path arrives in an ok reply with success false,
 * while malformed arguments make the reply itself not ok, and the tests keep the two apart. After
 * writes and edits the file is read back from disk, so a test sees what was stored as well as what
 * was reported.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "ipc/table.hpp"
#include "policies/commands.hpp"
#include "testkit/scratch_testkit.hpp"
#include "workspace/commands.hpp"
#include "workspace/internal/file_tools.hpp"
#include "workspace/path_resolution.hpp"

using namespace vf;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so the scratch folder, declared first, outlives the app
// and the table that work on it.
struct Workspace {
  testkit::ScratchDir dir;
  stdfs::path root;
  ipc::AppHandle app;
  ipc::CommandTable table;
  Workspace() {
    stdfs::create_directories(dir / "workspaces" / "w");
    // canonical() needs an existing folder, so this follows create_directories. Expected messages
    // are built from root; without this step they would differ from the tools' resolved paths when
    // the scratch folder lies behind a link.
    auto workspaces = stdfs::canonical(dir / "workspaces");
    root = workspaces / "w";
    workspace::register_commands(table);
    EXPECT_TRUE(policies::install_policy_states(app, dir.path(), workspaces));
  }
  // Adds workspaceRoot so that callers can leave it out, then parses the reply, whose value is
  // JSON text inside a string. A reply that is not ok records a failure and yields a null Json, so
  // value() is not read and the caller's comparison fails too.
  Json tool(const char* name, Json payload) {
    payload["workspaceRoot"] = root.string();
    auto reply = table.call(name, std::move(payload), app);
    EXPECT_TRUE(reply.ok()) << reply.text;
    return reply.ok() ? Json::parse(reply.value().get<std::string>()) : Json();
  }
  Json ok(std::string output) { return {{"success", true}, {"output", std::move(output)}}; }
  Json failed(std::string output) { return {{"success", false}, {"output", std::move(output)}}; }
};

}  // namespace

// Lines count from 1 and both ends of a range are included, so 2 to 2 gives one line. Line ends,
// CRLF as well, are dropped, and the last line of the output has no newline after it.
TEST(ReadFileTool, RangesLineEndsAndRefusals) {
  Workspace w;
  testkit::write_text(w.root / "abc.txt", "alpha\nbeta\ngamma\n");
  testkit::write_text(w.root / "crlf.txt", "one\r\ntwo\r\nthree");
  testkit::write_text(w.root / "empty.txt", "");
  testkit::write_text(w.root / "bad.txt", "ok\n\xff\xfe\n");
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "l" + std::to_string(i) + "\n";
  testkit::write_text(w.root / "twelve.txt", twelve);
  stdfs::create_directory(w.root / "dir");

  struct Case {
    const char* path;
    // A null bound means no limit on that side. Start 0 acts like 1 and end 99 stops at the last
    // line; a range that holds nothing, such as 9 to 2 or a start of 4 in a three-line file,
    // succeeds with empty output.
    Json start, end;
    Json want;
  } cases[] = {
      {"abc.txt", nullptr, nullptr, w.ok("1\talpha\n2\tbeta\n3\tgamma")},
      {"abc.txt", 2, 2, w.ok("2\tbeta")},
      {"abc.txt", 0, 99, w.ok("1\talpha\n2\tbeta\n3\tgamma")},
      {"abc.txt", 1, 0, w.ok("")},
      {"abc.txt", 4, nullptr, w.ok("")},
      {"abc.txt", 9, 2, w.ok("")},
      {"crlf.txt", nullptr, nullptr, w.ok("1\tone\n2\ttwo\n3\tthree")},
      {"empty.txt", nullptr, nullptr, w.ok("")},
      {"twelve.txt", 10, 11, w.ok("10\tl10\n11\tl11")},
      {"bad.txt", nullptr, nullptr, w.failed("Error reading file: stream did not contain valid UTF-8")},
      {"dir", nullptr, nullptr, w.failed("Path '" + (w.root / "dir").string() + "' is not a file")},
      {"gone.txt", nullptr, nullptr, w.failed("Path '" + (w.root / "gone.txt").string() + "' does not exist")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(w.tool("tool_read_file", {{"path", c.path}, {"startLine", c.start}, {"endLine", c.end}}), c.want)
        << c.path << " " << c.start << " " << c.end;
  // Calls the table directly because tool() would record a failure for a reply that is not ok. A
  // negative start is rejected as an argument, not clamped as 0 is.
  EXPECT_FALSE(w.table
                   .call("tool_read_file",
                         Json{{"path", "abc.txt"}, {"startLine", -1}, {"workspaceRoot", w.root.string()}}, w.app)
                   .ok());
}

TEST(WriteFileTool, CreatesFoldersKeepsModeAndReportsBytes) {
  Workspace w;
  // Neither "new" nor "new/dir" exists yet, so the write has to create both. The message repeats
  // the path as the caller gave it.
  EXPECT_EQ(w.tool("tool_write_file", {{"path", "new/dir/file.txt"}, {"content", "hi"}}),
            w.ok("Successfully wrote 2 bytes to new/dir/file.txt"));
  EXPECT_EQ(testkit::read_text(w.root / "new/dir/file.txt"), "hi");
  // The content is one character but two bytes in UTF-8, which shows that the count is of bytes.
  EXPECT_EQ(w.tool("tool_write_file", {{"path", (w.root / "e.txt").string()}, {"content", "\xC3\xA9"}}),
            w.ok("Successfully wrote 2 bytes to " + (w.root / "e.txt").string()));

  // The file exists with its own mode before the write, so the checks below can tell whether
  // replacing its contents also resets its permissions.
  testkit::write_text(w.root / "script.sh", "old contents");
  ::chmod((w.root / "script.sh").c_str(), 0750);
  // Empty content is a valid write: it empties the file and reports 0 bytes.
  EXPECT_EQ(w.tool("tool_write_file", {{"path", "script.sh"}, {"content", ""}}),
            w.ok("Successfully wrote 0 bytes to script.sh"));
  EXPECT_EQ(testkit::read_text(w.root / "script.sh"), "");
  EXPECT_EQ(testkit::file_mode(w.root / "script.sh"), 0750u);

  EXPECT_EQ(w.tool("tool_write_file", {{"path", "new"}, {"content", "x"}}),
            w.failed("Path '" + (w.root / "new").string() + "' is not a file"));
  testkit::write_text(w.root / "plain", "x");
  // "plain" is a regular file, so no folder can be made at that place. The refusal carries the
  // system's own error text, 20 being ENOTDIR on Linux.
  auto under_file = w.tool("tool_write_file", {{"path", "plain/b.txt"}, {"content", "x"}});
  EXPECT_EQ(under_file, w.failed("Error writing file: Not a directory (os error 20)"));
  // Only the file is left in the folder: no temporary files behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(w.root / "new/dir")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WriteFileTool, AFailedWriteLeavesTheOldFileWhole) {
  Workspace w;
  testkit::write_text(w.root / "keep.txt", "precious");
  // The file size limit makes the write fail part-way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns EFBIG (27) instead of ending the process.
  // The old limit is kept because the limit holds for the whole process and would otherwise reach
  // later tests.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 4096 bytes
  // go past 16, while the 8 bytes of "precious" were written before the limit applied.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit is put back right after this call and before the expectations, so nothing else the
  // test writes is cut short.
  auto result = workspace::write_file_tool("keep.txt", std::string(4096, 'x'), w.root.string(),
                                           policies::startup_mount_allowlist(w.root.parent_path().string()));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.output, "Error writing file: File too large (os error 27)");
  EXPECT_EQ(testkit::read_text(w.root / "keep.txt"), "precious");
  // One entry means that keep.txt stands alone and the partly written output was removed too.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(w.root)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Resolution only describes the disk at that moment, so the later read and write have to notice a
// changed folder themselves. Both files are named secret.txt: a link that was followed would find
// a real file to read or overwrite.
TEST(FileTools, ALinkSwappedInAfterResolutionIsNotFollowed) {
  Workspace w;
  testkit::ScratchDir outside;
  testkit::write_text(outside / "secret.txt", "outside");
  stdfs::create_directory(w.root / "sub");
  testkit::write_text(w.root / "sub" / "secret.txt", "inside");
  const auto policy = policies::startup_mount_allowlist(w.root.parent_path().string());
  auto resolved = workspace::resolve_workspace_tool_path("sub/secret.txt", w.root.string(), policy, true,
                                                         workspace::ExpectedPathKind::File);
  // Must stop the test on failure, since the resolved path is dereferenced below.
  ASSERT_TRUE(resolved);
  // The folder is replaced by a link to somewhere else between the check and the access.
  stdfs::remove_all(w.root / "sub");
  stdfs::create_directory_symlink(outside.path(), w.root / "sub");
  auto read = workspace::read_workspace_file(*resolved, w.root.string());
  ASSERT_FALSE(read);
  // Error 40 is ELOOP, which Linux gives when a link is met where following links is refused.
  EXPECT_EQ(read.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(workspace::write_workspace_file(*resolved, w.root.string(), "overwritten"));
  EXPECT_EQ(testkit::read_text(outside / "secret.txt"), "outside");
}

TEST(EditFileTool, SingleAndBatchedEdits) {
  Workspace w;
  testkit::write_text(w.root / "f.txt", "a b a b a\n");
  // One edit with replaceAll changes the three "a" in "a b a b a", hence 1 edit and 3
  // replacements. The file then holds "c b c b c", which the next call matches as a whole.
  EXPECT_EQ(w.tool("tool_edit_file", {{"path", "f.txt"}, {"oldText", "a"}, {"newText", "c"}, {"replaceAll", true}}),
            w.ok("Successfully edited f.txt (1 edits, 3 replacements)"));
  EXPECT_EQ(
      w.tool("tool_edit_file", {{"path", "f.txt"}, {"oldText", "c b c b c"}, {"newText", "x"}, {"edits", nullptr}}),
      w.ok("Successfully edited f.txt"));
  EXPECT_EQ(testkit::read_text(w.root / "f.txt"), "x\n");

  // A second edit may match what the first inserted; the array form of an edit is accepted; a
  // non-empty list wins over oldText.
  EXPECT_EQ(w.tool("tool_edit_file",
                   {{"path", "f.txt"},
                    {"oldText", "ignored"},
                    {"edits", Json::array({{{"old_text", "x"}, {"new_text", "yy"}}, Json::array({"yy", "z"})})}}),
            w.ok("Successfully edited f.txt (2 edits, 2 replacements)"));
  // The object form turned "x" into "yy", then the pair form turned "yy" into "z".
  EXPECT_EQ(testkit::read_text(w.root / "f.txt"), "z\n");

  // Edit 1 matches and turns "z" into "q", but edit 2 finds nothing, so the batch stops there. The
  // message counts edits from 1, and the file still holds "z" because no part of a failed batch is
  // stored.
  auto failed = w.tool("tool_edit_file", {{"path", "f.txt"},
                                          {"edits", Json::array({{{"old_text", "z"}, {"new_text", "q"}},
                                                                 {{"old_text", "missing"}, {"new_text", "m"}},
                                                                 {{"old_text", "q"}, {"new_text", "r"}}})}});
  EXPECT_EQ(failed, w.failed("Edit 2 of 3 failed: old_text not found in file"));
  EXPECT_EQ(testkit::read_text(w.root / "f.txt"), "z\n");

  EXPECT_EQ(w.tool("tool_edit_file", {{"path", "f.txt"}, {"oldText", "z"}}),
            w.failed("Provide either old_text and new_text, or a non-empty edits array."));
  // An empty list counts as no list, and with no oldText to fall back on the call has nothing to
  // do.
  EXPECT_EQ(w.tool("tool_edit_file", {{"path", "f.txt"}, {"edits", Json::array()}}),
            w.failed("Provide either old_text and new_text, or a non-empty edits array."));
  // No edit is given here either, yet the answer is about the path: the path is checked before the
  // edits.
  EXPECT_EQ(w.tool("tool_edit_file", {{"path", "nope.txt"}}),
            w.failed("Path '" + (w.root / "nope.txt").string() + "' does not exist"));
  // A list entry without new_text is malformed, so the reply is not ok. A missing top-level
  // newText, as above, is instead answered with success false.
  EXPECT_FALSE(w.table
                   .call("tool_edit_file",
                         Json{{"path", "f.txt"},
                              {"edits", Json::array({{{"old_text", "z"}}})},
                              {"workspaceRoot", w.root.string()}},
                         w.app)
                   .ok());
}
