/*
 * Runs real shell commands and small programs to check how child processes are started, fed, read,
 * timed out and killed, and how commands are built inside and outside a Flatpak sandbox. Most
 * process tests use output_blocking, which returns both streams, the exit status and flags for a
 * timeout or cut output; two others drive spawn from a coroutine under block_on. A process that
 * must be observed from outside writes its pid or a report to a scratch file, and the helpers poll
 * /proc or that file up to a limit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "core/async/async.hpp"
#include "core/async/close_on_exec.hpp"
#include "core/process/host_command.hpp"
#include "core/process/process.hpp"
#include "testkit/inheritable_sockets_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace std::chrono_literals;
using namespace vf;
using process::Command;
using process::Stdio;
using testkit::ScopedEnv;
using testkit::ScratchDir;

namespace {

Command sh(std::string script) { return Command("sh").arg("-c").arg(std::move(script)); }

// Waits (bounded) until the process is gone or a zombie nobody reaped yet.
bool process_ends(pid_t pid, std::chrono::milliseconds limit = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Once a process has been reaped its stat file is gone; a failed read means the same, because
    // the process may vanish between opening and reading.
    if (!stat || !std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the reliable mark. In "42 (sleep) Z 1" the state letter is two characters after it.
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Polls until the text ends in a newline, so a report that is only partly written is not returned.
// An empty string means the limit passed.
std::string wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds limit = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

}  // namespace

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto out = process::output_blocking(sh("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "out");
  EXPECT_EQ(out->stderr_text, "err");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->status.describe(), "exit status: 3");
  EXPECT_FALSE(out->timed_out);

  // $$ is the shell's own pid, so the shell dies from the signal and the status carries a signal
  // number, not an exit code.
  auto killed = process::output_blocking(sh("kill -TERM $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.signal, SIGTERM);
  EXPECT_EQ(killed->status.describe(), "signal: 15 (SIGTERM)");
}

TEST(Process, EnvironmentOverlaySetsRemovesAndFindsProgramsOnItsPath) {
  ScratchDir dir;
  testkit::write_text(dir / "only-here", "#!/bin/sh\necho found \"$FOO\"\n");
  std::filesystem::permissions(dir / "only-here", std::filesystem::perms::owner_all);
  // The variable must exist in the parent, or the "unset" printed below would not prove that
  // remove_env took it away.
  ScopedEnv removed("VF_PROCESS_TEST_GONE", "present");

  auto cmd = sh("echo \"$FOO|${VF_PROCESS_TEST_GONE-unset}\"");
  // The later value for FOO replaces the first. ${NAME-unset} substitutes only for a variable that
  // is not set, so one merely emptied would print "bar|" and fail.
  cmd.set_env("FOO", "first").set_env("FOO", "bar").remove_env("VF_PROCESS_TEST_GONE");
  auto out = process::output_blocking(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "bar|unset\n");

  // A bare name is looked up on the child's PATH, not the parent's.
  auto tool = Command("only-here").set_env("PATH", dir.path().string()).set_env("FOO", "x");
  auto found = process::output_blocking(tool);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->stdout_text, "found x\n");

  // A program that cannot be started is an error of the call itself, not an exit status such as
  // the 127 a shell reports.
  auto missing = process::output_blocking(Command("vf-no-such-program-here"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // The expected path is canonical because pwd can print the resolved directory when the scratch
  // path runs through a symbolic link.
  auto in_dir = process::output_blocking(Command("pwd").current_dir(dir.path()));
  ASSERT_TRUE(in_dir);
  EXPECT_EQ(in_dir->stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, StdinDataReachesTheChildAndAChildThatIgnoresItDoesNotHang) {
  auto echoed = process::output_blocking(Command("cat"), {.stdin_data = std::string("hello\nwörld")});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_text, "hello\nwörld");

  // 3 MiB is far more than a Linux pipe holds by default, so the data only gets through if writing
  // goes on while the child reads.
  const std::string big(3u << 20, 'x');
  auto counted = process::output_blocking(Command("wc").arg("-c"), {.stdin_data = big});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->stdout_text, std::to_string(big.size()) + "\n");

  // The child exits without reading, so the writer meets a closed pipe with data left over. That
  // must neither fail the call nor hold it until the timeout.
  auto ignored = process::output_blocking(Command("true"), {.stdin_data = big, .timeout = 10s});
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->status.success());
  EXPECT_FALSE(ignored->timed_out);

  // Without input data cat has to see end of file at once; waiting for input would run into the
  // timeout.
  auto no_stdin = process::output_blocking(Command("cat"), {.timeout = 10s});
  ASSERT_TRUE(no_stdin);
  EXPECT_EQ(no_stdin->stdout_text, "");
}

TEST(Process, TimeOutKillsTheWholeGroupEvenWhenAGrandchildHoldsThePipe) {
  ScratchDir dir;
  const auto pid_file = dir / "grandchild";
  const auto started = std::chrono::steady_clock::now();
  // The sleep inherits the output pipe and "wait" keeps the shell alive past the 400 ms limit. If
  // only the shell were killed, the pipe would stay open and draining could take its full 5 s,
  // beyond the 4 s checked below.
  auto out = process::output_blocking(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait"),
                                      {.timeout = 400ms, .drain_limit = 5s});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_LT(took, 4s);
  const pid_t grandchild = std::stoi(testkit::read_text(pid_file));
  EXPECT_TRUE(process_ends(grandchild));
}

TEST(Process, DrainIsBoundedWhenABackgroundChildOutlivesAFinishedCommand) {
  ScratchDir dir;
  const auto pid_file = dir / "background";
  const auto started = std::chrono::steady_clock::now();
  // Here the shell exits at once while the sleep still holds the pipe. Reading stops after the 300
  // ms drain limit, and since the command itself finished in time, timed_out stays false.
  auto out = process::output_blocking(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done"),
                                      {.timeout = 20s, .drain_limit = 300ms});
  ASSERT_TRUE(out) << out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_text, "done\n");
  // The background process survives the call, so the test has to end it itself.
  const pid_t background = std::stoi(testkit::read_text(pid_file));
  ::kill(background, SIGKILL);
}

TEST(Process, OutputBeyondTheLimitIsDroppedAndFlagged) {
  // Of 100000 bytes the first 1000 are kept. The successful exit matters too: head could die of
  // SIGPIPE if the reading end were closed at the limit.
  auto out = process::output_blocking(sh("head -c 100000 /dev/zero"), {.max_output = 1000});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text.size(), 1000u);
  EXPECT_TRUE(out->truncated);
  EXPECT_TRUE(out->status.success());
}

TEST(Process, PipesOfALongLivedChildAreReadAndWrittenByTasks) {
  auto run = []() -> async::Task<std::string> {
    auto child = process::spawn(Command("cat").stdio(Stdio::Pipe, Stdio::Pipe, Stdio::Inherit));
    if (!child) co_return "spawn: " + child.error();
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    // Only piped streams can be taken; stderr is inherited, so taking it must yield nothing.
    if (!in || !out || child->take_stderr()) co_return "pipes";
    if (auto w = co_await in->write_all("ping\n"); !w) co_return w.error();
    std::array<char, 16> buf;
    auto n = co_await out->read_some(buf);
    if (!n) co_return n.error();
    std::string got(buf.data(), *n);
    // cat ends only when its input does, so the close has to come before read_to_end and wait,
    // which would otherwise not finish. Nothing follows "ping", hence the empty middle field in
    // the expected text.
    in->close();
    auto rest = co_await out->read_to_end();
    auto status = co_await child->wait();
    if (!status) co_return status.error();
    co_return got + "|" + (rest ? *rest : rest.error()) + "|" + status->describe();
  };
  EXPECT_EQ(async::block_on(run()), "ping\n||exit status: 0");
}

TEST(Process, WaitForLeavesASlowChildRunningUnlessKillOnDropIsSet) {
  auto check = []() -> async::Task<std::string> {
    auto child = process::spawn(Command("sleep").arg("30"));
    if (!child) co_return child.error();
    auto waited = co_await child->wait_for(100ms);
    // The outer result reports failure, the inner optional an exit within 100 ms. Only a good
    // result with an empty optional means the child still runs.
    if (!waited || *waited) co_return "expected a running child";
    const pid_t kept = child->id();
    { auto dropped = std::move(*child); }  // kill-on-drop is off: keeps running
    // Here running out the 300 ms is the good outcome: the process is still alive and is then
    // killed by hand.
    if (process_ends(kept, 300ms)) co_return "dropped child was killed";
    ::kill(kept, SIGKILL);

    auto doomed = process::spawn(Command("sleep").arg("30"));
    if (!doomed) co_return doomed.error();
    {
      auto cmd = Command("sleep").arg("30");
      cmd.kill_on_drop = true;
      auto killed = process::spawn(cmd);
      if (!killed) co_return killed.error();
      // The pid is saved first because the child object is moved from and destroyed before the
      // check.
      const pid_t killed_pid = killed->id();
      { auto dropped = std::move(*killed); }
      if (!process_ends(killed_pid)) co_return "kill-on-drop child still runs";
    }
    if (auto k = doomed->kill(); !k) co_return k.error();
    auto status = co_await doomed->wait();
    if (!status || status->signal != SIGKILL) co_return "kill did not end the child";
    co_return "ok";
  };
  EXPECT_EQ(async::block_on(check()), "ok");
}

TEST(Process, AChildInheritsOnlyItsStandardStreams) {
  // What the parent holds without close-on-exec: a listening socket, a connection to it and a pipe.
  testkit::InheritableSockets sockets;
  ASSERT_TRUE(sockets.ok());
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);

  // Each stdin mode is tried because it changes how descriptor 0 is set up. A leaked socket or
  // pipe end would show as an additional number in the list.
  for (Stdio in : {Stdio::Null, Stdio::Pipe, Stdio::Inherit}) {
    auto cmd = sh("ls /proc/$$/fd");
    cmd.stdin_mode = in;
    auto out = process::output_blocking(cmd);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, "0\n1\n2\n");
  }
  for (int fd : pipe_ends) ::close(fd);

  // The application's own Asio sockets are marked as they are opened.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(boost::asio::ip::tcp::v4());
  // The flag has to be off beforehand, or the check after close_on_exec would prove nothing.
  EXPECT_EQ(::fcntl(acceptor.native_handle(), F_GETFD) & FD_CLOEXEC, 0) << "Asio leaves it off";
  async::close_on_exec(acceptor);
  EXPECT_NE(::fcntl(acceptor.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Process, DetachedChildRunsInItsOwnSessionWithStdioOnDevNull) {
  ScratchDir dir;
  const auto report = dir / "report";
  // sed cuts the stat line up to the command name, so the fields restart at the state and $4 is
  // the session id. From "42 (sh) S 1 42 42" it takes 42, equal to the pid only when the shell
  // leads its own session.
  auto cmd = sh(
      "set -- $(cat /proc/$$/stat | sed 's/.*) //'); echo \"$$ $4 $(readlink /proc/$$/fd/0) "
      "$(readlink /proc/$$/fd/1)\" > '" +
      report.string() + "'");
  auto pid = process::spawn_detached(cmd);
  ASSERT_TRUE(pid) << pid.error();
  const std::string line = wait_for_file(report);
  EXPECT_EQ(line, std::to_string(*pid) + " " + std::to_string(*pid) + " /dev/null /dev/null\n");
  EXPECT_TRUE(process_ends(*pid));
}

TEST(HostCommand, OutsideASandboxTheProgramRunsInTheDirectoryWithTheChildPath) {
  ScopedEnv no_flatpak("FLATPAK_ID", std::nullopt);
  // Entries are trimmed, the empty one is dropped and the second /usr/bin is a repeat, which
  // leaves "/usr/bin:/bin".
  ScopedEnv path("PATH", " /usr/bin :/bin::/usr/bin");
  ASSERT_FALSE(process::in_flatpak_sandbox("/nonexistent/.flatpak-info"));
  if (process::in_flatpak_sandbox()) GTEST_SKIP() << "this machine itself is a Flatpak sandbox";
  const auto cmd = process::host_command_in_dir("docker", std::filesystem::path("/work"));
  EXPECT_EQ(cmd.program, "docker");
  EXPECT_TRUE(cmd.args.empty());
  EXPECT_EQ(cmd.cwd, std::filesystem::path("/work"));
  EXPECT_EQ(cmd.env_value("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(cmd.creation_flags, process::kCreateNoWindow);
  const auto plain = process::host_command("docker");
  EXPECT_EQ(plain.cwd, std::nullopt);
  EXPECT_EQ(process::host_command_in_dir("docker", std::nullopt).args, plain.args);
}

TEST(HostCommand, InASandboxTheHostLauncherRunsTheProgram) {
  ScratchDir dir;
  testkit::write_text(dir / "flatpak-spawn",
                      "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + (dir / "argv").string() + "'\n");
  std::filesystem::permissions(dir / "flatpak-spawn", std::filesystem::perms::owner_all);
  ScopedEnv flatpak("FLATPAK_ID", "");
  // The scratch folder goes first so that this launcher is found before an installed one.
  ScopedEnv path("PATH", dir.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  EXPECT_TRUE(process::in_flatpak_sandbox("/nonexistent/.flatpak-info"));

  auto cmd = process::host_command_in_dir("docker", std::filesystem::path("/work"));
  // The directory is meant for the host, so it travels as --directory=/work and the launcher's own
  // working directory stays unset.
  EXPECT_EQ(cmd.cwd, std::nullopt);
  EXPECT_EQ(cmd.creation_flags, process::kCreateNoWindow);
  // Arguments added later land behind the program name, so they reach docker and not the launcher.
  cmd.arg("ps");
  auto out = process::output_blocking(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(testkit::read_text(dir / "argv"), "--host\n--directory=/work\ndocker\nps\n");
  EXPECT_EQ(process::host_command("docker").args, (std::vector<std::string>{"--host", "docker"}));
}

TEST(HostCommand, TheSandboxMarkerMayBeAFileOrAFolder) {
  // With the variable unset, the marker path alone decides.
  ScopedEnv no_flatpak("FLATPAK_ID", std::nullopt);
  ScratchDir dir;
  std::filesystem::create_directory(dir / "marker-dir");
  testkit::write_text(dir / "marker-file", "");
  EXPECT_TRUE(process::in_flatpak_sandbox(dir / "marker-dir"));
  EXPECT_TRUE(process::in_flatpak_sandbox(dir / "marker-file"));
  EXPECT_FALSE(process::in_flatpak_sandbox(dir / "absent"));
}

TEST(HostCommand, ChildProcessPathPutsExtrasFirstAndDropsBlanksAndRepeats) {
  struct Case {
    std::optional<std::string> inherited;
    std::vector<std::string> extras;
    std::optional<std::string> expected;
  };
  // In the first row the extras give /x and /a; from the inherited path " /a " is then a repeat,
  // the blank is dropped and /b is appended. When no entry remains the result is nullopt, not an
  // empty path.
  const Case cases[] = {
      {" /a : :/b:/a", {"/x", "/a"}, "/x:/a:/b"},
      {"/usr/bin", {}, "/usr/bin"},
      {"", {}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {" /only "}, "/only"},
      {"/A:/a", {}, "/A:/a"},  // repeats are exact: letter case counts
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.inherited);
    EXPECT_EQ(process::child_process_path(c.extras), c.expected) << c.inherited.value_or("(unset)");
  }
}

TEST(HostCommand, PowerShellEncodingIsBase64OfUtf16LittleEndian) {
  // Three letters become the six bytes 61 00 62 00 63 00, which fill eight Base64 characters
  // without padding.
  EXPECT_EQ(process::encode_powershell_command("abc"), "YQBiAGMA");
  EXPECT_EQ(process::encode_powershell_command(""), "");
  const std::string text = "a\xC3\xA4\xF0\x9F\x98\x80 Get-Item";  // a, a-umlaut, an emoji (surrogate pair)
  // iconv and base64 give an independent answer for characters of several bytes; -w0 keeps it free
  // of line breaks.
  const std::string oracle = testkit::run_capture("printf %s '" + text + "' | iconv -f UTF-8 -t UTF-16LE | base64 -w0");
  EXPECT_EQ(process::encode_powershell_command(text), oracle);
}
