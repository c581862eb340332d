/*
 * Probes, starts and stops the managed Ollama server. Two questions drive each decision: whether
 * anything answers at the configured address, and whether a process runs the managed executable.
 * An answer without such a process means somebody else's server, which start and stop refuse to
 * touch. Starting takes the install lock, builds the environment, spawns the server detached,
 * records its pid and then polls until it answers; stopping kills the processes and polls until
 * the address falls silent.
 */
#include "local_ai/internal/ollama_server.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/http/client.hpp"
#include "local_ai/internal/install.hpp"
#include "local_ai/internal/install_staging.hpp"
#include "local_ai/internal/runtime_config.hpp"
#include "local_ai/internal/runtime_settings.hpp"
#include "local_ai/process_control.hpp"
#include "local_ai/progress.hpp"

namespace vf::local_ai {
namespace {

namespace stdfs = std::filesystem;
constexpr auto kKind = LocalAIProviderType::Ollama;
constexpr std::uint32_t kCreateNoWindow = 0x08000000;

std::string conflict_text() {
  return fmt::format(
      "{} is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.",
      provider_display_name(kKind));
}

}  // namespace

// An error status such as 404 still counts as reachable, because only the arrival of a response
// head is recorded. A refused connection or a timeout leaves the flag false. The transfer blocks
// its thread, so it goes through run_blocking instead of running in the coroutine itself.
async::Task<bool> ollama_reachable() {
  http::Request request;
  request.url = ollama_base_url() + "/api/tags";
  const auto limit = runtime_config().ollama_probe_timeout;
  request.limits.connect = limit;
  request.limits.total = limit;
  request.max_body_bytes = 1 << 20;
  // Any answer counts; the head is enough, so the transfer stops there.
  // A named callable: g++ 12 mishandles captures of a lambda built inside a co_await expression.
  auto probe = [request = std::move(request)] {
    bool head = false;
    http::Sink sink;
    sink.on_head = [&head](const http::Head&) {
      head = true;
      return false;
    };
    (void)http::stream(request, std::move(sink));  // the stop after the head is reported as cancelled
    return head;
  };
  co_return co_await async::run_blocking(std::move(probe));
}

bool running_in_flatpak() {
  if (std::getenv("FLATPAK_ID") != nullptr) return true;
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of an exception.
  return stdfs::exists("/.flatpak-info", ec);
}

// Inside a sandbox the server has to run on the host, so flatpak-spawn becomes the program.
// Variables set on flatpak-spawn itself would not reach the host process, hence the --env options,
// for example "--env=OLLAMA_MODELS=/data/models". They must come before the executable, since
// whatever follows it is passed to the server as arguments.
process::Command ollama_launch_command(const stdfs::path& executable,
                                       const std::vector<std::pair<std::string, std::string>>& env, bool sandboxed) {
  process::Command command;
  if (sandboxed) {
    command.program = "flatpak-spawn";
    command.arg("--host");
    for (const auto& [name, value] : env) command.arg(fmt::format("--env={}={}", name, value));
    command.arg(executable.string());
  } else {
    command.program = executable.string();
    for (const auto& [name, value] : env) command.set_env(name, value);
  }
  command.arg("serve");
  command.stdio(process::Stdio::Inherit, process::Stdio::Null, process::Stdio::Null);
  command.creation_flags = kCreateNoWindow;
  return command;
}

async::Task<Status> start_ollama_service() {
  // Held until the coroutine returns, polling included, so other holders of this runtime's lock
  // cannot overlap with a start. The installed check comes after it and therefore sees the state
  // left by the previous holder.
  auto guard = co_await runtime_install_lock(kKind).lock();
  const auto exe = paths::local_ai_ollama_exe_path();
  if (!managed_ollama_installed()) co_return fail("Local AI is not installed yet");
  if (co_await ollama_reachable()) {
    if (managed_runtime_process_running(kKind, exe)) {
      log_local_ai_info("Ollama service already reachable");
      co_return Status{};
    }
    co_return fail("Ollama is already running outside Veldra Fenn. Stop it and try again.");
  }
  const auto models = paths::local_ai_models_dir();
  std::error_code ec;
  stdfs::create_directories(models, ec);  // the server creates it too; a failure here is not fatal

  const auto config = runtime_config();
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("OLLAMA_HOST", fmt::format("{}:{}", config.host, config.ollama_port));
  for (auto& pair : ollama_runtime_env(load_ollama_runtime_settings())) env.push_back(std::move(pair));
  env.emplace_back("OLLAMA_MODELS", fs::path_to_string_lossy(models));

  auto command = ollama_launch_command(exe, env, running_in_flatpak());
  log_local_ai_info(fmt::format("starting Ollama service using {}", fs::path_to_string_lossy(exe)));
  // Copied because the command is moved into the spawn call. It is needed to cut the program name
  // from the error: "flatpak-spawn: not found" becomes "not found", the extra 2 being the colon
  // and the space.
  const auto program = command.program;
  auto started = process::spawn_detached(std::move(command));
  if (!started) {
    auto cause = started.error();
    if (cause.starts_with(program + ": ")) cause = cause.substr(program.size() + 2);
    co_return failf("Failed to start Local AI: {}", cause);
  }
  write_local_ai_pid_file(kKind, static_cast<std::uint32_t>(*started));

  // Each round sleeps before it probes, so the wait lasts at least start_attempts times
  // start_interval. Nothing is killed when the rounds run out: a slow server may still come up,
  // and a later start then finds it reachable and managed.
  for (int attempt = 0; attempt < config.start_attempts; ++attempt) {
    co_await async::sleep_for(config.start_interval);
    if (co_await ollama_reachable()) {
      log_local_ai_info("Ollama service started successfully");
      co_return Status{};
    }
  }
  log_local_ai_warn("Ollama service did not start within 15 seconds");
  co_return fail("Ollama service did not start within 15 seconds");
}

async::Task<Status> stop_ollama_service() {
  const auto exe = paths::local_ai_ollama_exe_path();
  std::error_code ec;
  if (!stdfs::exists(exe, ec)) {
    if (co_await ollama_reachable()) {
      co_return fail("Veldra Fenn-managed Ollama is not installed. Leaving external Ollama alone.");
    }
    co_return Status{};
  }
  // Probed before the kill, because afterwards it could no longer be told whether there was an
  // answering server to wait for.
  const bool answering = co_await ollama_reachable();
  const bool running = managed_runtime_process_running(kKind, exe);
  if (!running) {
    if (answering) co_return fail(conflict_text());
    co_return Status{};
  }
  VF_CO_TRY_VOID(stop_managed_runtime_processes(kKind, exe));
  // A managed process that was not answering gives no signal to poll for, so a successful kill is
  // the end of it.
  if (!answering) co_return Status{};
  const auto config = runtime_config();
  for (int attempt = 0; attempt < config.shutdown_attempts; ++attempt) {
    co_await async::sleep_for(config.shutdown_interval);
    if (!co_await ollama_reachable()) co_return Status{};
  }
  co_return fail("Ollama is still running. Quit it and try again.");
}

}  // namespace vf::local_ai
