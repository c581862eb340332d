// What the shell tool's guards cost per command, from 20 bytes to 64 KiB: the parser and path
// candidates, the path guard and the network guard's host extraction and judgement. The floor is
// the bare word split of the same command: no guard can read a command for less. One more command
// puts sixteen wrappers with a computed word each before 200 literal words: every later word may
// be the program of each of them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/text/command_line.hpp"
#include "policies/internal/bundle_store.hpp"
#include "policies/network_guard.hpp"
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

BENCHMARK(BM_Floor_SplitWords)->RangeMultiplier(8)->Range(20, 64 << 10);
BENCHMARK(BM_Guards)->RangeMultiplier(8)->Range(20, 64 << 10);
BENCHMARK(BM_Guards_NestedComputed);

}  // namespace
