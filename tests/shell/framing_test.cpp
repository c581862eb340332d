#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "shell/framing.hpp"

#include <thread>

using namespace vf;
using namespace vf::shell;

namespace {

const std::string T = "0123456789abcdef0123456789abcdef";

std::string framed(const std::string& body, const std::string& status = "0", const std::string& cwd = "/w") {
  return "noise\n" + start_line(T) + "\n" + body + std::string(kEndMarker) + T + "__EXIT=" + status + "__CWD=" + cwd +
         "\n";
}

}  // namespace

TEST(ShellFraming, WrapperScript) {
  EXPECT_EQ(
      wrap_container_shell_command("ls -la", "/workspace", "T", {{"FOO", "bar"}}),
      "\\command printf '%s\\n' '__VELDRA_SESSION_START__T'; \\export FOO='bar'; \\command cd '/workspace' && "
      "\\command eval 'ls -la'; __veldra_exit=$?; \\command [ -d \"${__veldra_task:-/}\" ] || \\exit "
      "\"$__veldra_exit\"; \\command printf '%s__EXIT=%s__CWD=%s\\n' '__VELDRA_SESSION_END__T' \"$__veldra_exit\" "
      "\"$PWD\"");
  EXPECT_NE(wrap_container_shell_command("echo 'a b'", std::nullopt, "T", {})
                .find("; \\command eval 'echo '\"'\"'a b'\"'\"''; __veldra_exit=$?; "),
            std::string::npos);
  // The pieces that only some texts need: bash's parse of an array assignment in a child, the
  // answer to a function name bash refuses, the look for a function named `command`.
  struct Case {
    const char* command;
    bool parse, refused, looks;
  };
  const Case cases[] = {
      {"ls -la", false, false, false},
      {"x=(a b); y+=(c)", true, false, false},
      {"[() { :; }", false, true, false},
      {"f() { :; }; g () { :; }", false, false, false},
      {"x=$(); @() ls", false, false, false},
      {"echo 'g-x() {}' \"a.b()\"", false, false, false},
      {"echo a; exit () { :; }", false, true, false},
      {"if true; then function a.b { :; }; fi", false, true, false},
      {"command ls", false, false, true},
      {"eval \"$x\"", false, false, true},
      {"cd sub && . ./env.sh", false, false, true},
      {"cd . && ls ./x ../y", false, false, false},
  };
  for (const auto& c : cases) {
    const auto script = wrap_container_shell_command(c.command, std::nullopt, "T", {});
    EXPECT_EQ(script.find("-o posix -O extglob -n 2>&1") != std::string::npos, c.parse) << c.command;
    EXPECT_EQ(script.find("__veldra_exit=2; \\command printf '%s\\n' 'sh: `") != std::string::npos, c.refused)
        << c.command;
    EXPECT_EQ(script.find("\\type command") != std::string::npos, c.looks) << c.command;
  }
  const auto token = new_command_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_command_token());
}

TEST(ShellFraming, CompletionParsing) {
  struct Case {
    const char* name;
    std::string raw;
    bool truncated_ok;
    std::string output, cwd;
    bool success;
  } ok[] = {
      {"no output", framed(""), false, "(no output)", "/w", true},
      {"blank lines trimmed", framed("\n\n  a\n\n\tb\n\n"), false, "  a\n\n\tb", "/w", true},
      {"no final newline", framed("partial"), false, "partial", "/w", true},
      {"crlf", "x\r\n" + start_line(T) + "\r\nhi\r\n" + std::string(kEndMarker) + T + "__EXIT=0__CWD=/a b \r\n", false,
       "hi", "/a b", true},
      {"plus seven", framed("x", "+7"), false, "x", "/w", false},
      {"minus one", framed("x", "-1"), false, "x", "/w", false},
      {"start lost", "tail of it\n" + std::string(kEndMarker) + T + "__EXIT=0__CWD=/w\n", true,
       "[output truncated]\ntail of it", "/w", true},
      {"start lost, empty", std::string(kEndMarker) + T + "__EXIT=0__CWD=/w\n", true, "[output truncated]", "/w", true},
  };
  for (const auto& c : ok) {
    auto got = parse_shell_completion(c.raw, T, c.truncated_ok);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->output, c.output) << c.name;
    EXPECT_EQ(got->cwd, c.cwd) << c.name;
    EXPECT_EQ(got->success, c.success) << c.name;
  }
  struct Bad {
    std::string raw;
    bool truncated_ok;
    std::string error;
  } bad[] = {
      {start_line(T) + "\nx", false, "shell session did not emit a completion marker"},
      {"x" + std::string(kEndMarker) + T + "__EXIT=0__CWD=/w\n", false, "shell session did not emit a start marker"},
      {framed("x", ""), false, "shell session exit code was not numeric: __EXIT=__CWD=/w"},
      {framed("x", "1a"), false, "shell session exit code was not numeric: __EXIT=1a__CWD=/w"},
      {start_line(T) + "\n" + std::string(kEndMarker) + T + "__EXIT=0\n", false,
       "shell session completion marker is missing cwd: __EXIT=0"},
  };
  for (const auto& b : bad) {
    auto got = parse_shell_completion(b.raw, T, b.truncated_ok);
    ASSERT_FALSE(got) << b.raw;
    EXPECT_EQ(got.error(), b.error);
  }
  EXPECT_EQ(extract_marked_output(start_line(T) + "\n\nab\n" + std::string(kEndMarker) + T, T, false), "ab");
  EXPECT_EQ(extract_marked_output("x", T, true), "[output truncated]\nx");
  EXPECT_EQ(extract_marked_output(start_line(T) + "\n  \n", T, false), std::nullopt);
  EXPECT_EQ(extract_marked_output("x", T, false), std::nullopt);
}

TEST(ShellFraming, InteractivePrompts) {
  const auto completion = completion_text(T);
  for (const char* waiting :
       {"Continue? [Y/n]", "Enter password: ", "Overwrite (yes/no):", "Press any key to go", "login:"}) {
    auto got = detect_interactive_prompt(start_line(T) + "\nline\n" + waiting, completion);
    ASSERT_TRUE(got) << waiting;
    EXPECT_EQ(*got,
              "Command stopped because it appears to be waiting for interactive input. Rerun it with explicit "
              "non-interactive flags or provide the choice in the command.\n\nRecent output:\n" +
                  T + "\nline\n" + std::string(vf::text::trim(waiting)));
  }
  EXPECT_FALSE(detect_interactive_prompt(start_line(T) + "\nthe password is set", completion));
  EXPECT_FALSE(detect_interactive_prompt(start_line(T) + "\n[y/n]\n" + completion, completion));
  std::string many = start_line(T) + "\n";
  for (int i = 0; i < 30; ++i) many += "l" + std::to_string(i) + "\n";
  auto got = detect_interactive_prompt(many + "ok? (y/n)", completion).value();
  EXPECT_NE(got.find("Recent output:\nl11\n"), std::string::npos);
  EXPECT_EQ(got.find("l10\n"), std::string::npos);
}

TEST(ShellFraming, EmitterThrottlesAndWaitLoopCompletes) {
  std::vector<std::string> seen;
  auto callback = std::make_shared<std::function<void(const std::string&)>>(
      [&](const std::string& s) { seen.push_back(s); });
  ShellOutputBuffer buffer;
  PartialOutputEmitter emitter(callback, T, &buffer.truncated);
  emitter.emit(start_line(T) + "\na");
  emitter.emit(start_line(T) + "\na");
  emitter.emit(start_line(T) + "\nab");  // within 200 ms: held back
  emitter.emit(framed("abc"));           // complete: sent at once
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "abc"}));

  auto task = [](ShellOutputBuffer& b, PartialOutputEmitter& e) -> async::Task<ShellOutcome<std::string>> {
    co_return co_await shell_output_reader_loop(b, completion_text(T), e);
  };
  std::thread writer([&] {
    buffer.append(start_line(T) + "\nhello\n", 1 << 20);
    buffer.append(std::string(kEndMarker) + T + "__EXIT=0__CWD=/w\n", 1 << 20);
  });
  auto raw = async::block_on(task(buffer, emitter));
  writer.join();
  ASSERT_TRUE(raw);
  EXPECT_EQ(parse_shell_completion(*raw, T, false)->output, "hello");

  ShellOutputBuffer dead;
  PartialOutputEmitter quiet(nullptr, T, &dead.truncated);
  dead.append(start_line(T) + "\npartial", 1 << 20);
  dead.mark_exited();
  auto died = async::block_on(task(dead, quiet));
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().text,
            "shell session exited unexpectedly before completing command: " + start_line(T) + "\npartial");
  EXPECT_EQ(died.error().kind, ShellFailure::Kind::ExitedAfterStart);
}

// What the wait loop says of a run that did not complete: only a time-out and a shell that ended
// after the start line are known to have started the command.
TEST(ShellFraming, WaitLoopFailureKinds) {
  struct Case {
    std::string name;
    std::string output;
    bool exits;
    std::string text;
    ShellFailure::Kind kind;
  };
  const std::vector<Case> cases{
      {"ended after the start line", start_line(T) + "\nhalf", true,
       "shell session exited unexpectedly before completing command: " + start_line(T) + "\nhalf",
       ShellFailure::Kind::ExitedAfterStart},
      {"ended before the start line", "sh: cannot start\n", true,
       "shell session exited unexpectedly before completing command: sh: cannot start", ShellFailure::Kind::Other},
      {"waits for input", start_line(T) + "\nProceed? [y/N]", false, "", ShellFailure::Kind::Other},
      {"runs past the deadline", start_line(T) + "\nstill going", false, "Command timed out",
       ShellFailure::Kind::TimedOut},
  };
  for (const auto& c : cases) {
    ShellOutputBuffer buffer;
    PartialOutputEmitter quiet(nullptr, T, &buffer.truncated);
    buffer.append(c.output, 1 << 20);
    if (c.exits) buffer.mark_exited();
    auto wait = [](ShellOutputBuffer& b, PartialOutputEmitter& e) -> async::Task<ShellOutcome<std::string>> {
      co_return co_await shell_output_reader_loop(b, completion_text(T), e, std::chrono::steady_clock::now());
    };
    auto got = async::block_on(wait(buffer, quiet));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    if (c.text.empty()) {
      EXPECT_TRUE(got.error().text.starts_with("Command stopped because it appears to be waiting")) << c.name;
    } else {
      EXPECT_EQ(got.error().text, c.text) << c.name;
    }
  }
}
