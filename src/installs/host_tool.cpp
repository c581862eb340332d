#include "installs/internal/host_tool.hpp"

#include "core/fs.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"

namespace vf::installs {

namespace {

std::string joined_output(const process::Output& out) {
  std::string o(text::trim(text::utf8_lossy(out.stdout_text)));
  std::string e(text::trim(text::utf8_lossy(out.stderr_text)));
  if (o.empty()) return e;
  if (e.empty()) return o;
  return o + "\n" + e;
}

}  // namespace

async::Task<Result<std::string>> run_host_tool(std::string program, std::vector<std::string> args,
                                               std::filesystem::path folder, std::chrono::milliseconds timeout) {
  process::Command cmd = process::host_command_in_dir(program, folder);
  cmd.arg_list(args);
  cmd.stdin_mode = process::Stdio::Null;
  process::RunOptions options;
  options.timeout = timeout;
  std::string launched = cmd.program + ": ";
  auto ran = co_await process::output(std::move(cmd), options);
  if (!ran) {
    // The runner's text starts with the program it tried; keep only the system's cause.
    std::string cause = ran.error();
    if (cause.starts_with(launched)) cause.erase(0, launched.size());
    co_return fail(fmt::format("failed to start '{}': {}", program, cause));
  }
  std::string output = joined_output(*ran);
  if (ran->timed_out) {
    std::string note = fmt::format("timed out after {} s", timeout.count() / 1000);
    output = output.empty() ? note : output + "\n" + note;
  }
  if (ran->timed_out || !ran->status.success()) {
    std::string joined;
    for (const auto& a : args) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    co_return fail(fmt::format("{} {} failed in {}{}", program, joined, fs::path_to_string_lossy(folder),
                               output.empty() ? std::string() : ": " + output));
  }
  co_return output;
}

async::Task<bool> host_tool_available(std::string program) {
  process::Command cmd = process::host_command(std::move(program));
  cmd.arg("--version");
  cmd.stdin_mode = process::Stdio::Null;
  process::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto ran = co_await process::output(std::move(cmd), options);
  co_return ran && !ran->timed_out && ran->status.success();
}

async::Task<Status> require_host_tool(std::string program) {
  std::string name = program;
  bool available = co_await host_tool_available(std::move(program));
  if (!available) co_return fail(fmt::format("Required command '{}' is not installed or not on PATH", name));
  co_return Status{};
}

}  // namespace vf::installs
