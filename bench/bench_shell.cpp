// What the shell tool's guards cost per command, from 20 bytes to 64 KiB: the parser and path
// candidates, the path guard and the network guard's host extraction and judgement. The floor is
// the bare word split of the same command: no guard can read a command for less. One more command
// puts sixteen wrappers with a computed word each before 200 literal words: every later word may
// be the program of each of them.
//
// A host session's time per command: 200 `echo N` in one session, with dash, bash and busybox as
// `sh`, and one command holding a 16 MB word under bash. The floor is the same framed command
// written to a bare shell on a pipe and read back to its completion line: what the shell itself
// takes for it.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/process/host_command.hpp"
#include "core/process/process.hpp"
#include "core/text/command_line.hpp"
#include "policies/internal/bundle_store.hpp"
#include "policies/network_guard.hpp"
#include "shell/framing.hpp"
#include "shell/internal/session.hpp"
#include "shell/registry.hpp"
#include "workspace/command_network.hpp"
#include "workspace/path_guard.hpp"

namespace {

namespace stdfs = std::filesystem;

// A command of about `bytes` bytes naming files below the working folder and one URL.
std::string command_of(std::size_t bytes) {
  std::string command = "curl https://api.example.org/v1 -o ./out.bin";
  for (int i = 0; command.size() < bytes; ++i) command += " ./src/file" + std::to_string(i) + ".txt";
  if (bytes < command.size()) command.resize(bytes);
  return command;
}

// Sixteen nested "nice $X" before a command of 200 literal words.
std::string nested_computed_command() {
  std::string command;
  for (int i = 0; i < 16; ++i) command += "nice $X ";
  command += "curl https://api.example.org/v1 -o ./out.bin";
  for (int i = 0; i < 196; ++i) command += " ./src/file" + std::to_string(i) + ".txt";
  return command;
}

const vf::policies::NetworkGuardPolicy& policy() {
  static const auto p = [] {
    vf::policies::NetworkGuardConfig c;
    c.enabled = true;
    c.custom_deny_hosts = {"*.blocked.example"};
    return vf::policies::compile_network_guard(c, vf::policies::compiled_in_network_guard_bundle().value()).value();
  }();
  return p;
}

const stdfs::path& workdir() {
  static const auto dir = [] {
    auto d = stdfs::temp_directory_path() / ("bench-shell-" + std::to_string(::getpid()));
    stdfs::create_directories(d / "src");
    return stdfs::canonical(d);
  }();
  return dir;
}

void BM_Floor_SplitWords(benchmark::State& state) {
  const auto command = command_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vf::text::split_shell_words(command));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(command.size()));
}

void guards(benchmark::State& state, const std::string& command) {
  const std::vector<vf::records::WorkspaceAccessRootPayload> roots{{workdir().string(), true}};
  const std::vector<std::string> blocked{".ssh", "secrets"};
  for (auto _ : state) {
    auto denied = vf::workspace::check_shell_command_paths(command, workdir(), blocked, roots);
    for (const auto& [host, scope] : vf::workspace::extract_command_hosts(command).hosts) {
      benchmark::DoNotOptimize(scope == vf::workspace::HostScope::AllRules
                                   ? vf::policies::check_host(policy(), host)
                                   : vf::policies::check_host_against_blocks(policy(), host));
    }
    if (denied) state.SkipWithError(denied->c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(command.size()));
}

void BM_Guards(benchmark::State& state) { guards(state, command_of(static_cast<std::size_t>(state.range(0)))); }

void BM_Guards_NestedComputed(benchmark::State& state) { guards(state, nested_computed_command()); }

// `shell` as the `sh` first on PATH while one benchmark runs.
class ShellFirstOnPath {
 public:
  explicit ShellFirstOnPath(const stdfs::path& shell) : bin_(workdir() / ("bin-" + shell.filename().string())) {
    stdfs::create_directories(bin_);
    stdfs::remove(bin_ / "sh");
    stdfs::create_symlink(shell, bin_ / "sh");
    const char* path = std::getenv("PATH");
    old_ = path ? path : "";
    ::setenv("PATH", (bin_.string() + ":" + old_).c_str(), 1);
  }
  ~ShellFirstOnPath() { ::setenv("PATH", old_.c_str(), 1); }
  ShellFirstOnPath(const ShellFirstOnPath&) = delete;
  ShellFirstOnPath& operator=(const ShellFirstOnPath&) = delete;

 private:
  stdfs::path bin_;
  std::string old_;
};

// The command of round `n` and what it prints: `echo n`, or a 16 MB word whose length it prints.
struct SessionLoad {
  bool long_word = false;
  std::string command(int n) const {
    if (!long_word) return "echo " + std::to_string(n);
    return "w=" + std::string(std::size_t{16} << 20, 'a') + "; echo ${#w}";
  }
  std::string output(int n) const { return long_word ? std::to_string(std::size_t{16} << 20) : std::to_string(n); }
};

constexpr auto kSessionLimit = std::chrono::minutes(5);

void BM_Session(benchmark::State& state, const char* shell, SessionLoad load) {
  const ShellFirstOnPath path(shell);
  vf::shell::ShellSessionRegistry registry;
  const auto cwd = workdir().string();
  auto run = [&](std::string command) {
    return vf::async::block_on(registry.run_host_command("bench", std::move(command), cwd, {}, kSessionLimit, nullptr));
  };
  if (auto first = run("true"); !first) {
    state.SkipWithError(first.error().text.c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    auto answer = run(load.command(n));
    if (!answer || answer->output != load.output(n)) {
      const auto why = (answer ? answer->output : answer.error().text).substr(0, 200);
      state.SkipWithError(why.c_str());
      break;
    }
    ++n;
  }
  vf::async::block_on(registry.close_host_session("bench"));
}

// One framed command written to the bare shell and read back to its completion line.
vf::async::Task<bool> framed_round_trip(vf::process::PipeWriter& in, vf::process::PipeReader& out,
                                        std::string command) {
  const auto token = vf::shell::new_command_token();
  const vf::shell::EnvEntries env;
  const auto script = vf::shell::wrap_container_shell_command(command, std::nullopt, token, env) + "\n";
  if (auto written = co_await in.write_all(script); !written) co_return false;
  const auto done = vf::shell::completion_text(token);
  std::string seen;
  std::array<char, 4096> chunk{};
  while (seen.find(done) == std::string::npos || !seen.ends_with('\n')) {
    auto n = co_await out.read_some(chunk);
    if (!n || *n == 0) co_return false;
    seen.append(chunk.data(), *n);
  }
  co_return true;
}

void BM_Floor_BareShell(benchmark::State& state, const char* shell, SessionLoad load) {
  const ShellFirstOnPath path(shell);
  auto command = vf::process::host_command_in_dir("sh", workdir());
  command.arg("-c").arg(std::string(vf::shell::kShellBootstrap));
  command.stdio(vf::process::Stdio::Pipe, vf::process::Stdio::Pipe, vf::process::Stdio::Null);
  command.kill_on_drop = true;
  auto child = vf::process::spawn(command);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  int n = 0;
  for (auto _ : state) {
    if (!vf::async::block_on(framed_round_trip(*in, *out, load.command(n)))) {
      state.SkipWithError("the bare shell ended");
      break;
    }
    ++n;
  }
  in->close();
  (void)vf::async::block_on(child->wait());  // the shell ends at the end of its input
}

BENCHMARK(BM_Floor_SplitWords)->RangeMultiplier(8)->Range(20, 64 << 10);
BENCHMARK(BM_Guards)->RangeMultiplier(8)->Range(20, 64 << 10);
BENCHMARK(BM_Guards_NestedComputed);

// Each shell's floor beside its session, in one run.
const bool session_benchmarks_registered = [] {
  struct Case {
    const char* name;
    const char* shell;
    SessionLoad load;
    int rounds;
    benchmark::TimeUnit unit;
  };
  const Case cases[] = {
      {"dash_echo", "/usr/bin/dash", {}, 200, benchmark::kMicrosecond},
      {"bash_echo", "/usr/bin/bash", {}, 200, benchmark::kMicrosecond},
      {"busybox_echo", "/usr/bin/busybox", {}, 200, benchmark::kMicrosecond},
      {"bash_16MB_word", "/usr/bin/bash", {.long_word = true}, 1, benchmark::kMillisecond},
  };
  for (const auto& c : cases) {
    for (auto [prefix, fn] :
         {std::pair{"BM_Floor_BareShell/", &BM_Floor_BareShell}, std::pair{"BM_Session/", &BM_Session}}) {
      benchmark::RegisterBenchmark((prefix + std::string(c.name)).c_str(), fn, c.shell, c.load)
          ->Iterations(c.rounds)
          ->UseRealTime()
          ->Unit(c.unit);
    }
  }
  return true;
}();

}  // namespace
