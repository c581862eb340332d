// A session's output is decoded as it is read, one pipe read at a time; what reaches the model is
// the program's own text, whatever the reads cut: under each shell, in background jobs, on a
// container runtime's own standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "shell/tool_shell.hpp"
#include "testkit/podman_sandbox_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::shell;
using namespace std::chrono_literals;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::size_t replacements(std::string_view s) {
  std::size_t n = 0;
  for (auto at = s.find(kReplacement); at != std::string_view::npos; at = s.find(kReplacement, at + 1)) ++n;
  return n;
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The bytes of `s` as printf octal escapes.
std::string octal(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7))};
    out.append(digits, sizeof digits);
  }
  return out;
}

// The shell tool with `sh` on PATH being the shell under test.
struct ShellTool {
  testkit::ScratchDir bin;
  std::optional<testkit::ScopedEnv> path;
  testkit::ScratchDir dir;
  testkit::ScratchDir data;
  std::filesystem::path root = std::filesystem::canonical(dir.path());
  ShellToolDeps deps;

  explicit ShellTool(const std::string& shell) {
    std::filesystem::create_symlink(shell, bin / "sh");
    path.emplace("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    deps.mount = std::make_shared<policies::MountPolicyState>(root.string());
    deps.network_guard = policies::load_network_guard_state(data.path()).value();
    deps.sessions = std::make_shared<ShellSessionRegistry>();
    deps.jobs = std::make_shared<ShellJobRegistry>(deps.sessions);
  }

  workspace::AgentToolResult run(std::string command, std::optional<std::string> session = std::nullopt,
                                 bool background = false) {
    ToolShellArgs args;
    args.command = std::move(command);
    args.session_id = std::move(session);
    args.run_in_background = background;
    args.workspace_root = root.string();
    return async::block_on(run_tool_shell(deps, std::move(args)));
  }

  // The command's output without the working-folder line the tool adds.
  std::string output(std::string command, std::optional<std::string> session = std::nullopt) {
    auto result = run(std::move(command), std::move(session));
    EXPECT_TRUE(result.success) << result.output;
    const auto cwd_line = result.output.rfind("\n__VELDRAORLIX_CWD__=");
    return cwd_line == std::string::npos ? result.output : result.output.substr(0, cwd_line);
  }
};

// About 20 KB of UTF-8 text in lines.
std::string utf8_file_text() {
  std::string file;
  while (file.size() < 20000) file += "Grüße aus Köln — 東京 😀 ½ " + std::to_string(file.size()) + "\n";
  return file;
}

// Each character of two, three and four bytes written in two pieces at every byte, a pause
// between them, so that each piece is a read of its own: the command and the text it prints.
std::pair<std::string, std::string> characters_in_pieces() {
  std::string pieces, whole;
  for (const std::string c : {"é", "東", "😀"}) {
    for (std::size_t cut = 1; cut < c.size(); ++cut) {
      pieces += "printf '[" + octal(c.substr(0, cut)) + "'; sleep 0.1; printf '" + octal(c.substr(cut)) + "]'; ";
      whole += "[" + c + "]";
    }
  }
  return {pieces, whole};
}

class PodmanOutputDecoding : public ::testing::Test, protected testkit::PodmanSandbox {
 protected:
  void SetUp() override {
    if (podman_missing()) FAIL() << "podman is not installed";
    set_up();
  }
};

}  // namespace

class OutputDecoding : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Shells, OutputDecoding,
                         ::testing::Values("/usr/bin/dash", "/usr/bin/bash", "/usr/bin/busybox"),
                         [](const auto& info) { return std::filesystem::path(info.param).filename().string(); });

TEST_P(OutputDecoding, CharactersSplitBetweenReadsArriveWhole) {
  ShellTool tool(GetParam());
  const auto file = utf8_file_text();
  testkit::write_text(tool.root / "text.txt", file);
  const auto [pieces, whole] = characters_in_pieces();
  const std::pair<std::string, std::string> cases[] = {
      {"python3 -c \"import sys; sys.stdout.write('x'*4095 + 'é\\n')\"", repeated("x", 4095) + "é"},
      {"cat text.txt", file.substr(0, file.size() - 1)},
      {"python3 -c \"print('東' * 5000)\"", repeated("東", 5000)},
      {pieces, whole},
      // Only what is broken in the stream itself is replaced, once for each place.
      {"printf 'caf\\303 au lait \\377 Köln'", "caf" + kReplacement + " au lait " + kReplacement + " Köln"},
  };
  for (const auto& [command, want] : cases) {
    SCOPED_TRACE(command.substr(0, 80));
    const auto got = tool.output(command);
    EXPECT_EQ(replacements(got), replacements(want));
    EXPECT_TRUE(got == want) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
  }

  // The 1 MiB bound on a command's output cuts between characters.
  const auto big = tool.output("python3 -c \"print('東' * 400000)\"");
  ASSERT_TRUE(big.starts_with("[output truncated]\n")) << big.substr(0, 100);
  const auto kept = std::string_view(big).substr(19);
  EXPECT_EQ(kept.size() % 3, 0u);
  EXPECT_TRUE(kept == repeated("東", static_cast<int>(kept.size() / 3))) << replacements(kept);

  // A background job reads its session the same way.
  auto started = tool.run("python3 -c \"print('東' * 5000)\"", std::nullopt, true);
  ASSERT_TRUE(started.output.starts_with("Started background job ")) << started.output;
  const auto id = started.output.substr(23, 12);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<JobSnapshot> job;
  while ((job = tool.deps.jobs->read_background_job(id)) && job->status.index() == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(job);
  EXPECT_EQ(job_status_label(job->status), "completed");
  EXPECT_EQ(replacements(job->output), 0u);
  EXPECT_TRUE(job->output == repeated("東", 5000));
}

// Bytes of a character still unfinished when the command's end line comes are one U+FFFD in that
// command's output, and the next command does not finish the character with its own bytes; a
// stream that ends inside a character gives one U+FFFD, whatever the reads cut.
TEST_P(OutputDecoding, UnfinishedCharactersAtTheEndOfACommandOrOfTheStream) {
  ShellTool tool(GetParam());
  EXPECT_EQ(tool.output("printf 'Grüße \\342\\202'; sleep 0.1", "s"), "Grüße " + kReplacement);
  EXPECT_EQ(tool.output("printf '\\254 für Köln'", "s"), kReplacement + " für Köln");

  const auto ended = tool.run("printf 'Grüße \\342'; sleep 0.1; printf '\\202'; exit 3", "s");
  EXPECT_FALSE(ended.success);
  EXPECT_TRUE(ended.output.starts_with("shell session exited unexpectedly")) << ended.output;
  EXPECT_TRUE(ended.output.ends_with("Grüße " + kReplacement)) << ended.output;
  EXPECT_EQ(replacements(ended.output), 1u);
}

// What the container runtime itself writes to its standard error, in pieces that cut characters,
// reaches the failure text whole.
TEST(OutputDecodingContainer, TheRuntimesOwnErrorTextArrivesWhole) {
  testkit::ScratchDir dir;
  const auto runtime = dir / "runtime";
  // exec -i --workdir D NAME sh -c S  ->  a local sh in D, which says something on the runtime's
  // standard error, in two pieces, once the command asks for it
  testkit::write_text(runtime,
                      "#!/bin/sh\ncd \"$4\" || exit 65\nshift 6\n"
                      "( while [ ! -e ask ]; do sleep 0.02; done; printf 'Zugriff f\\303' >&2; sleep 0.1;\n"
                      "  printf '\\274r G\\303\\244ste verweigert \\346\\235' >&2; sleep 0.1; printf '\\261\\n' >&2;\n"
                      "  : > told ) &\nexec sh \"$@\"\n");
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ShellSessionRegistry registry;
  const auto cwd = std::filesystem::canonical(dir.path()).string();
  auto failed = async::block_on(registry.run_container_command(
      "b1", "s", runtime.string(), "name", ": > ask; while [ ! -e told ]; do sleep 0.02; done; sleep 0.2; exit 3", cwd,
      20s, nullptr));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.ends_with(": Zugriff für Gäste verweigert 東")) << failed.error().text;
}

TEST_F(PodmanOutputDecoding, CharactersSplitBetweenReadsArriveWholeFromAContainer) {
  testkit::ScratchDir data;
  const auto file = utf8_file_text();
  testkit::write_text(data / "text.txt", file);
  const auto name = start_container({"-v", data.path().string() + ":/data:ro"});
  ShellSessionRegistry registry;
  const auto [pieces, whole] = characters_in_pieces();
  const std::pair<std::string, std::string> cases[] = {
      {"cat /data/text.txt", file.substr(0, file.size() - 1)},
      {pieces, whole},
  };
  for (const auto& [command, want] : cases) {
    SCOPED_TRACE(command.substr(0, 80));
    auto got = async::block_on(
        registry.run_container_command("b1", "s", "podman", name, command, "/workspace", 30s, nullptr));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(replacements(got->output), 0u);
    EXPECT_TRUE(got->output == want);
  }
}
