// PowerShell host sessions against a fake PowerShell (tests/fakes/powershell/pwsh, a node script
// speaking the worker protocol and running the one-shot script), plus the pure pieces: discovery,
// the child PATH of Windows, the request and reply lines and the one-shot script.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "shell/internal/powershell_discovery.hpp"
#include "shell/internal/powershell_fallback.hpp"
#include "shell/internal/powershell_protocol.hpp"
#include "shell/internal/powershell_worker.hpp"
#include "shell/registry.hpp"
#include "testkit/scratch_testkit.hpp"
#include "testkit/wait_testkit.hpp"

using namespace vf;
using namespace vf::shell;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// The fake first on PATH as `pwsh`; each start is logged in `log`.
struct FakePowerShell {
  testkit::ScratchDir bin;
  testkit::ScratchDir log;
  std::optional<testkit::ScopedEnv> path, log_env;
  FakePowerShell() {
    stdfs::create_symlink(stdfs::path(VF_FAKES_DIR) / "powershell/pwsh", bin / "pwsh");
    path.emplace("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    log_env.emplace("FAKE_PWSH_LOG", log.path().string());
  }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    if (!stdfs::exists(log / "calls.jsonl")) return out;
    std::istringstream in(testkit::read_text(log / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> modes() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c["mode"]);
    return out;
  }
};

struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  SteadyClock clock() const {
    return [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
  }
  void advance(std::chrono::seconds by) { *seconds += by.count(); }
};

ShellOutcome<ShellCompletion> host(ShellSessionRegistry& r, const std::string& name, const std::string& command,
                                   std::optional<std::string> cwd = std::nullopt, EnvEntries env = {},
                                   std::chrono::milliseconds timeout = 20s) {
  return async::block_on(r.run_host_command(name, command, std::move(cwd), std::move(env), timeout, nullptr));
}

// Gone once it cannot be signalled, or is a zombie with no thread left: the leader of a
// multi-threaded process turns zombie before its other threads have closed its files.
bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto stat = testkit::read_text(proc + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || stat.substr(close + 2, 1) != "Z") return true;
  // A zombie leader whose other threads still run: the files are closed only when the last ends.
  std::error_code ec;
  std::size_t threads = 0;
  for (stdfs::directory_iterator it(proc + "/task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
  return threads > 1;
}

bool wait_until_gone(pid_t pid) {
  for (int i = 0; i < 500 && process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !process_alive(pid);
}

std::string canonical_text(const stdfs::path& p) { return stdfs::canonical(p).string(); }

}  // namespace

// ---- discovery ----

TEST(PowerShellDiscovery, WindowsChildPath) {
  using Env = std::map<std::string, std::string>;
  const std::string defaults =
      "C:\\Windows\\System32;C:\\Windows\\System32\\WindowsPowerShell\\v1.0;C:\\Windows;"
      "C:\\Windows\\System32\\Wbem;C:\\Windows\\System32\\OpenSSH;C:\\Program Files\\PowerShell\\7";
  const std::string rest_after_system32 =
      "C:\\Windows\\System32\\WindowsPowerShell\\v1.0;C:\\Windows;C:\\Windows\\System32\\Wbem;"
      "C:\\Windows\\System32\\OpenSSH;C:\\Program Files\\PowerShell\\7";
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    Env env;
    std::string expected;
  };
  const Env roots{{"SystemRoot", "C:\\Windows"}, {"ProgramFiles", "C:\\Program Files"}};
  auto with = [&](Env more) {
    for (const auto& [k, v] : roots) more.emplace(k, v);
    return more;
  };
  const std::vector<Case> cases{
      {"no PATH", {}, roots, defaults},
      {"no SystemRoot or ProgramFiles", {}, {}, defaults},
      {"other letter case",
       {},
       with({{"PATH", "C:\\WINDOWS\\system32"}}),
       "C:\\WINDOWS\\system32;" + rest_after_system32},
      {"trailing backslash", {}, with({{"PATH", "C:\\Windows\\System32\\"}}), "C:\\Windows\\System32\\;" + defaults},
      {"trim, drop empty and exact repeats",
       {},
       with({{"PATH", "C:\\a;;C:\\a; C:\\b ;C:\\A"}}),
       "C:\\a;C:\\b;C:\\A;" + defaults},
      {"quoted entry holding a separator", {}, with({{"PATH", "\"C:\\x;y\";C:\\z"}}), "C:\\x;y;C:\\z;" + defaults},
      {"extra directories",
       {"D:\\tools", "", "D:\\tools"},
       with({{"PATH", "D:\\tools;d:\\tools"}}),
       "D:\\tools;D:\\tools;d:\\tools;" + defaults},
      {"extra equal to a default row", {"C:\\Windows\\System32"}, roots, defaults},
  };
  for (const auto& c : cases) {
    const auto got = process::windows_child_process_path(c.extra,
                                                         [&](std::string_view name) -> std::optional<std::string> {
                                                           const auto it = c.env.find(std::string(name));
                                                           if (it == c.env.end()) return std::nullopt;
                                                           return it->second;
                                                         });
    EXPECT_EQ(got.value_or("<none>"), c.expected) << c.what;
  }
}

TEST(PowerShellDiscovery, StartupErrorsAndReportedLocations) {
  EXPECT_EQ(powershell_startup_error({}), "failed to spawn Windows PowerShell");
  EXPECT_EQ(powershell_startup_error({"x", "x", "  "}), "x");
  EXPECT_EQ(powershell_startup_error({"a", "b"}), "all Windows PowerShell startup attempts failed: a; b");

  const std::vector<std::pair<std::string, std::string>> paths{
      {"Microsoft.PowerShell.Core\\FileSystem::\\\\server\\share\\dir", "\\\\server\\share\\dir"},
      {"\\\\?\\C:\\work", "C:\\work"},
      {"\\\\?\\UNC\\server\\share", "\\\\server\\share"},
      {"Microsoft.PowerShell.Core\\FileSystem::\\\\?\\D:\\x", "D:\\x"},
      {"  C:\\x  ", "C:\\x"},
      {"microsoft.powershell.core\\filesystem::C:\\x", "microsoft.powershell.core\\filesystem::C:\\x"},
      {"", ""},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(normalize_powershell_path(in), out) << in;

  std::vector<std::string> list{"C:\\PS\\pwsh.exe"};
  push_unique_candidate(list, "c:\\ps\\PWSH.EXE");
  push_unique_candidate(list, "pwsh");
  EXPECT_EQ(list, (std::vector<std::string>{"C:\\PS\\pwsh.exe", "pwsh"}));
}

TEST(PowerShellDiscovery, SearchAndCandidateOrder) {
  testkit::ScratchDir a, b, empty;
  stdfs::create_directories(a / "pwsh");  // a folder of that name does not count
  testkit::write_text(b / "pwsh", "");
  testkit::write_text(a / "powershell", "");
  {
    testkit::ScopedEnv path("PATH", a.path().string() + ":" + b.path().string());
    EXPECT_EQ(find_executable("pwsh"), (b / "pwsh").string());
    EXPECT_EQ(powershell_candidates(), (std::vector<std::string>{(a / "powershell").string(), (b / "pwsh").string()}));
    EXPECT_EQ(find_executable((a / "missing").string()), std::nullopt);  // absolute: no search
    EXPECT_EQ(find_executable((b / "pwsh").string()), (b / "pwsh").string());
  }
  {
    testkit::ScopedEnv path("PATH", b.path().string());
    EXPECT_EQ(powershell_candidates(), (std::vector<std::string>{"powershell", (b / "pwsh").string()}));
  }
  {
    testkit::ScopedEnv path("PATH", a.path().string());
    EXPECT_EQ(powershell_candidates(), (std::vector<std::string>{(a / "powershell").string()}));
  }
  {
    testkit::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(powershell_candidates(), (std::vector<std::string>{"powershell", "pwsh"}));
    EXPECT_FALSE(powershell_available());
  }
}

// ---- protocol ----

TEST(PowerShellProtocol, WorkerScriptAndRequestLine) {
  EXPECT_TRUE(kWorkerPrelude.starts_with('\n'));
  EXPECT_TRUE(kWorkerPrelude.ends_with('\n'));
  EXPECT_EQ(kWorkerPrelude.find('\r'), std::string_view::npos);
  for (char c : kWorkerPrelude) ASSERT_LT(static_cast<unsigned char>(c), 0x80);

  WorkerRequest request{"id1", "a\nb \"q\" \xC3\xBC", std::nullopt,
                        worker_env_map({{"B", "1"}, {"A", "x"}, {"B", "2"}})};
  EXPECT_EQ(encode_worker_request(request).value(),
            "{\"id\":\"id1\",\"command\":\"a\\nb \\\"q\\\" \xC3\xBC\",\"cwd\":null,\"env\":{\"A\":\"x\",\"B\":\"2\"}}");
  request.cwd = "/w";
  request.env.clear();
  EXPECT_EQ(encode_worker_request(request).value(),
            "{\"id\":\"id1\",\"command\":\"a\\nb \\\"q\\\" \xC3\xBC\",\"cwd\":\"/w\",\"env\":{}}");
  request.command = "\xFF";
  EXPECT_FALSE(encode_worker_request(request));
}

TEST(PowerShellProtocol, ReplyDecoding) {
  const auto ok = decode_worker_response(
      " {\"id\":\"r\",\"success\":true,\"exit_code\":-2147483648,\"output\":\"\xC3\xA9\",\"cwd\":\"C:\\\\x\",\"more\":1} ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->id, "r");
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->exit_code, INT32_MIN);
  EXPECT_EQ(ok->output, "\xC3\xA9");
  EXPECT_EQ(ok->cwd, "C:\\x");
  const char* bad[] = {
      R"({"id":"r","success":true,"exit_code":0,"output":""})",                    // no cwd
      R"({"id":"r","success":"yes","exit_code":0,"output":"","cwd":""})",          // wrong type
      R"({"id":"r","success":true,"exit_code":2147483648,"output":"","cwd":""})",  // beyond i32
      R"({"id":"r","success":true,"exit_code":1.5,"output":"","cwd":""})",         // not an integer
      R"({"id":"r","success":true,"exit_code":0,"output":"","cwd":""} x)",         // trailing text
      R"([1])",
  };
  for (const char* text : bad) EXPECT_FALSE(decode_worker_response(text)) << text;
}

// ---- the one-shot script ----

TEST(PowerShellFallback, ScriptQuotesValuesAndFramesTheCommand) {
  const std::string token(32, 'a');
  const auto script = build_fallback_script("Get-Thing\n# last", std::string("C:\\it's"), token, {{"PATH", "a'b"}});
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_TRUE(script.starts_with("$OutputEncoding = "));
  EXPECT_NE(script.find("\n[Console]::Out.WriteLine('__VELDRA_SESSION_START__" + token + "')\n"), std::string::npos);
  EXPECT_NE(script.find("\n$__veldraTruncation = '\n\n[output truncated]'\n"), std::string::npos);
  EXPECT_NE(script.find("\n$env:PATH = 'a''b'\n"), std::string::npos);
  EXPECT_LT(script.find("$env:PATH"), script.find("Set-Location"));  // environment first
  EXPECT_NE(script.find("Set-Location -LiteralPath 'C:\\it''s' -ErrorAction Stop"), std::string::npos);
  // The command stands on lines of its own, so a closing comment cannot swallow the status lines.
  EXPECT_NE(script.find("& {\nGet-Thing\n# last\n$script:__veldraCommandSucceeded = $?\n"), std::string::npos);
  EXPECT_TRUE(script.ends_with("[Console]::Out.WriteLine('__VELDRA_SESSION_END__" + token +
                               "' + '__EXIT=' + $__veldraExit + '__CWD=' + $__veldraCwd)\n"));
  const auto bare = build_fallback_script("x", std::nullopt, token, {});
  EXPECT_EQ(bare.find("$env:"), std::string::npos);
  EXPECT_EQ(bare.find("Set-Location"), std::string::npos);
}

TEST(PowerShellFallback, RunsTheEncodedScriptThroughTheFake) {
  FakePowerShell fake;
  testkit::ScratchDir dir;
  stdfs::create_directories(dir / "it's");
  const auto cwd = canonical_text(dir / "it's");
  const std::string command = "$env:Q\nWrite-Stderr warn";
  auto done = async::block_on(run_powershell_fallback(command, cwd, {{"Q", "a'b"}}, 20s));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->output, "a'b\nwarn");  // standard error joins the output
  EXPECT_EQ(done->cwd, cwd);
  EXPECT_TRUE(done->success);

  // What the fake received is the script, Base64 of its UTF-16LE form.
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto script_file = fake.log / (std::to_string(calls[0]["pid"].get<int>()) + ".ps1");
  EXPECT_EQ(calls[0]["encoded"].get<std::string>(),
            testkit::run_capture("iconv -f UTF-8 -t UTF-16LE '" + script_file.string() + "' | base64 -w0"));
  const auto script = testkit::read_text(script_file);
  const auto at = script.find("__VELDRA_SESSION_START__");
  ASSERT_NE(at, std::string::npos);
  const auto token = script.substr(at + 24, 32);
  EXPECT_EQ(script, build_fallback_script(command, cwd, token, {{"Q", "a'b"}}));

  auto missing = async::block_on(run_powershell_fallback("Write-Output never", (dir / "nope").string(), {}, 20s));
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(missing->success);
  EXPECT_NE(missing->output.find("Cannot find path"), std::string::npos) << missing->output;
  EXPECT_EQ(missing->output.find("never"), std::string::npos);
  EXPECT_EQ(missing->cwd, stdfs::current_path().string());

  auto big = async::block_on(run_powershell_fallback("Repeat 1048600 z", std::nullopt, {}, 20s));
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_EQ(big->output, std::string(1048556, 'z') + "\n\n[output truncated]");

  const auto before = std::chrono::steady_clock::now();
  auto slow = async::block_on(run_powershell_fallback("Start-Sleep -Milliseconds 8000", std::nullopt, {}, 1500ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "Command timed out after 1500ms");
  EXPECT_EQ(slow.error().kind, ShellFailure::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
  EXPECT_EQ(fake.calls().size(), 4u);  // no second candidate after the time-out
}

// ---- the worker ----

TEST(PowerShellWorker, StateCarriesOverAndConsoleLinesAreSkipped) {
  FakePowerShell fake;
  testkit::ScratchDir dir;
  stdfs::create_directories(dir / "sub");
  const auto cwd = canonical_text(dir.path());
  ShellSessionRegistry registry;

  auto first = host(registry, "s", "$x = 5", cwd, {{"A", "1"}, {"A", "2"}});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->output, "(no output)");
  EXPECT_EQ(first->cwd, cwd);
  EXPECT_TRUE(first->success);

  // Console lines and a reply for some other request come first; the command's own reply wins.
  auto second = host(registry, "s", "Console-Line stray\nEmit-Reply-For 0123\n$x\n$env:A\nWrite-Output '  word  '");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->output, "5\n2\n  word  ");

  auto moved = host(registry, "s", "Set-Location sub");
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->cwd, cwd + "/sub");
  EXPECT_EQ(host(registry, "s", "$x")->cwd, cwd + "/sub");  // no cwd in the request: it stays

  auto failed = host(registry, "s", "native 3");
  ASSERT_TRUE(failed) << failed.error().text;
  EXPECT_FALSE(failed->success);
  EXPECT_TRUE(host(registry, "s", "native 3\nWrite-Output fine")->success);
  EXPECT_EQ(fake.modes(), (std::vector<std::string>{"worker"}));  // one worker served them all
  EXPECT_EQ(async::block_on(registry.session_keys()), (std::vector<std::string>{"host:s"}));

  async::block_on(registry.close_host_session("s"));
  EXPECT_TRUE(async::block_on(registry.session_keys()).empty());
  EXPECT_EQ(host(registry, "s", "$x")->output, "(no output)");  // a fresh worker
}

TEST(PowerShellWorker, MalformedReplyFailsWithoutFallback) {
  FakePowerShell fake;
  ShellSessionRegistry registry;
  ASSERT_TRUE(host(registry, "s", "$x = 5"));
  auto bad = host(registry, "s", "Emit-Malformed");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("PowerShell worker emitted malformed response: ")) << bad.error().text;
  EXPECT_EQ(bad.error().kind, ShellFailure::Kind::Other);
  EXPECT_TRUE(bad.error().text.ends_with("; line=__VELDRA_PS_RESPONSE__{\"id\":")) << bad.error().text;
  EXPECT_EQ(host(registry, "s", "$x")->output, "(no output)");  // the worker was replaced
  EXPECT_EQ(fake.modes(), (std::vector<std::string>{"worker", "worker"}));
}

TEST(PowerShellWorker, TimeOutKillsTheWorkerAndTheNextCommandStartsFresh) {
  FakePowerShell fake;
  ShellSessionRegistry registry;
  ASSERT_TRUE(host(registry, "s", "$x = 5"));
  const pid_t first = fake.calls().at(0)["pid"].get<int>();
  const auto before = std::chrono::steady_clock::now();
  auto slow = host(registry, "s", "Start-Sleep -Milliseconds 8000", std::nullopt, {}, 1500ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "Command timed out after 1500ms");
  EXPECT_EQ(slow.error().kind, ShellFailure::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
  EXPECT_TRUE(wait_until_gone(first));
  EXPECT_EQ(host(registry, "s", "$x")->output, "(no output)");
  EXPECT_EQ(fake.modes(), (std::vector<std::string>{"worker", "worker"}));  // no one-shot run
}

TEST(PowerShellWorker, WorkerEndingDuringOrBetweenCommands) {
  FakePowerShell fake;
  ShellSessionRegistry registry;
  auto died = host(registry, "s", "Exit-Worker 3 bye now");
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().text, "PowerShell worker exited before completing command: bye now");
  EXPECT_EQ(died.error().kind, ShellFailure::Kind::Other);
  auto quiet = host(registry, "s", "Exit-Worker 3");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text, "PowerShell worker exited before completing command");

  // Gone between two commands: the request cannot be delivered, so the one-shot run serves it.
  ASSERT_TRUE(host(registry, "s", "$x = 7\nQuit-After-Reply"));
  ASSERT_TRUE(wait_until_gone(fake.calls().back()["pid"].get<int>()));
  auto after = host(registry, "s", "Write-Output still here");
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->output, "still here");
  EXPECT_EQ(fake.modes(), (std::vector<std::string>{"worker", "worker", "worker", "fallback"}));
}

// The worker's standard error is read in pieces; a character the pieces cut arrives whole, and one
// the end of the stream cuts is one U+FFFD.
TEST(PowerShellWorker, StderrCharactersCutBetweenReadsArriveWhole) {
  FakePowerShell fake;
  ShellSessionRegistry registry;
  // "Grüße aus 東京" with "ü" and "東" each cut by a pause, then the first byte of "€" as the end.
  auto died = host(registry, "s",
                   "Write-Stderr-Bytes 4772c3\nStart-Sleep -Milliseconds 100\nWrite-Stderr-Bytes bcc39f652061757320e6"
                   "\nStart-Sleep -Milliseconds 100\nWrite-Stderr-Bytes 9db1e4baac20e2\nExit-Worker 3");
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().text, "PowerShell worker exited before completing command: Grüße aus 東京 \xEF\xBF\xBD");
}

TEST(PowerShellWorker, StartupFailuresAreFoldedAndAnUnstartableCandidateIsPassedOver) {
  testkit::ScratchDir empty;
  {
    testkit::ScopedEnv path("PATH", empty.path().string());
    PowerShellSessionMap map;
    auto none = async::block_on(map.run_powershell_command("s", "x", std::nullopt, {}, 5s));
    ASSERT_FALSE(none);
    const std::string& e = none.error().text;
    EXPECT_TRUE(
        e.starts_with("all Windows PowerShell startup attempts failed: failed to spawn Windows PowerShell "
                      "worker powershell: "))
        << e;
    EXPECT_NE(e.find("; failed to spawn Windows PowerShell worker pwsh: "), std::string::npos) << e;
    EXPECT_NE(e.find("; one-shot PowerShell fallback failed: all Windows PowerShell startup attempts failed: "
                     "failed to spawn Windows PowerShell powershell: "),
              std::string::npos)
        << e;
    EXPECT_TRUE(async::block_on(map.keys()).empty());
  }
  FakePowerShell fake;
  testkit::write_text(fake.bin / "powershell", "not a program");  // found first, cannot start
  ShellSessionRegistry registry;
  auto ran = host(registry, "s", "Write-Output from seven");
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->output, "from seven");
}

TEST(PowerShellWorker, BusyWorkerOutlivesThePruneAndIdleOnesGo) {
  FakePowerShell fake;
  FakeClock clock;
  ShellSessionRegistry registry(clock.clock());
  ASSERT_TRUE(host(registry, "long", "$x = 1"));
  // The command says it is under way, then waits for the test's release.
  testkit::ScratchDir marks;
  const auto under_way = marks / "under-way", release = marks / "release";
  std::optional<ShellOutcome<ShellCompletion>> long_result;
  std::thread runner([&] {
    long_result = host(
        registry, "long",
        "Set-Content " + under_way.string() + " yes\nWait-File " + release.string() + "\nWrite-Output $x");
  });
  EXPECT_TRUE(testkit::wait_until([&] { return stdfs::exists(under_way); }));
  clock.advance(20min);
  ASSERT_TRUE(host(registry, "other", "Write-Output x"));  // prunes; the busy worker stays
  testkit::write_text(release, "");
  runner.join();
  ASSERT_TRUE(long_result && *long_result) << (long_result ? long_result->error().text : "");
  EXPECT_EQ((*long_result)->output, "1");

  clock.advance(900s);  // exactly the limit: kept
  ASSERT_TRUE(host(registry, "other", "Write-Output x"));
  EXPECT_EQ(async::block_on(registry.session_keys()), (std::vector<std::string>{"host:long", "host:other"}));
  clock.advance(1s);
  ASSERT_TRUE(host(registry, "other", "Write-Output x"));
  EXPECT_EQ(async::block_on(registry.session_keys()), (std::vector<std::string>{"host:other"}));
}

TEST(PowerShellWorker, CommandsOfOneSessionTakeTurnsWhileOtherSessionsRunOn) {
  FakePowerShell fake;
  ShellSessionRegistry registry;
  ASSERT_TRUE(host(registry, "s", "$y = 0"));
  // The first command says it is under way, then waits for the test's release.
  testkit::ScratchDir marks;
  const auto under_way = marks / "under-way", release = marks / "release";
  std::optional<ShellOutcome<ShellCompletion>> slow, queued;
  std::thread first([&] {
    slow = host(registry, "s",
                "Set-Content " + under_way.string() + " yes\nWait-File " + release.string() + "\n$y = 1");
  });
  EXPECT_TRUE(testkit::wait_until([&] { return stdfs::exists(under_way); }));
  std::thread second([&] { queued = host(registry, "s", "$y"); });
  // Another session does not wait: it answers while the first command still waits.
  ASSERT_TRUE(host(registry, "t", "Write-Output quick"));
  testkit::write_text(release, "");
  first.join();
  second.join();
  ASSERT_TRUE(slow && *slow && queued && *queued);
  EXPECT_EQ((*queued)->output, "1");  // ran after the first, in the same worker
  EXPECT_EQ(fake.modes(), (std::vector<std::string>{"worker", "worker"}));
}

TEST(PowerShellWorker, StderrTailKeepsWholeCharacters) {
  std::string text =
      "ab\xC3\xA9"
      "cd";                       // "abécd"
  text::keep_utf8_tail(text, 3);  // the cut would split "é": it moves past it
  EXPECT_EQ(text, "cd");
  text =
      "ab\xC3\xA9"
      "cd";
  text::keep_utf8_tail(text, 4);
  EXPECT_EQ(text,
            "\xC3\xA9"
            "cd");
  text::keep_utf8_tail(text, 10);
  EXPECT_EQ(text,
            "\xC3\xA9"
            "cd");
}
