/*
 * Runs the managed llama.cpp server by writing its models preset, launching the process detached
 * and judging its state from two signals: whether the port answers and whether a process of the
 * managed executable runs. Start holds the runtime's install lock, rewrites the preset, stops a
 * managed server that already answers, checks that the port is free, then spawns and polls. Stop
 * needs both signals too, because an answer without a managed process belongs to someone else's
 * server and is reported, not killed. State between calls lives in the preset, the pid file and
 * the process list.
 */
#include "local_ai/internal/llamacpp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/process/process.hpp"
#include "local_ai/internal/catalogue.hpp"
#include "local_ai/internal/http_calls.hpp"
#include "local_ai/internal/install.hpp"
#include "local_ai/internal/runtime_config.hpp"
#include "local_ai/process_control.hpp"
#include "local_ai/progress.hpp"
#include "local_ai/runtime_descriptors.hpp"

namespace vf::local_ai {
namespace {

namespace stdfs = std::filesystem;
constexpr auto kKind = LocalAIProviderType::LlamaCpp;
constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// An id becomes an INI header, so a bracket could end the header early and a line break could
// split it: "a[1].gguf" is refused. Reading bytes as unsigned keeps UTF-8 names acceptable, since
// bytes from 0x80 up would be negative as signed chars and fall below 0x20.
bool usable_section_name(std::string_view id) {
  for (const unsigned char c : id) {
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']') return false;
  }
  return !id.empty();
}

stdfs::path models_dir() { return paths::app_data_dir_checked() / "models-llamacpp"; }

std::string conflict_text() {
  return fmt::format(
      "{} is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.",
      provider_display_name(kKind));
}

// True when another program holds the address the managed server listens on: a server that is
// still loading its model answers no request yet, but its port is taken all the same. An address
// that is not a numeric IPv4 one is not probed.
bool address_taken(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  // Close-on-exec keeps this probe socket from leaking into a child process and holding the port
  // there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a closed server's TIME_WAIT is no owner
  // errno is read in the same expression as bind, before close can overwrite it. Any bind failure
  // other than EADDRINUSE counts as not taken.
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

std::string address_taken_text(const std::string& host, std::uint16_t port) {
  return fmt::format("Local AI could not start: {}:{} is already in use by another program. Stop it and try again.",
                     host, port);
}

// Matches the pid among processes of this executable, so a pid reused by a different program does
// not pass for the server.
bool still_running(std::uint32_t pid, const stdfs::path& exe) {
  const auto processes = find_processes_by_path(exe);
  return processes && std::find(processes->begin(), processes->end(), pid) != processes->end();
}

}  // namespace

stdfs::path llamacpp_preset_path() { return paths::local_ai_llamacpp_dir() / "models-preset.ini"; }

// The listing's error is dropped, so false covers a refused connection as well as a server that
// holds the port but cannot list models yet. Start therefore also calls address_taken.
async::Task<bool> llamacpp_reachable() {
  auto listed = co_await fetch_openai_compatible_models(llamacpp_base_url(), "Local AI",
                                                        runtime_config().openai_list_timeout);
  co_return listed.has_value();
}

Status write_models_preset(const stdfs::path& models, const stdfs::path& preset_path) {
  const auto catalogue = scan_local_models(models);
  // The text ends without a newline because each section brings its own leading blank line. A
  // model "q/a.gguf" stored at /m/q/a.gguf appends "[q/a.gguf]" and "model = /m/q/a.gguf".
  std::string text = "version = 1\n\n[*]\nc = 32768\nnp = 1\njinja = true";
  std::size_t sections = 0;
  for (const auto& model : catalogue) {
    if (!usable_section_name(model.id)) {
      log_local_ai_warn(fmt::format(
          "skipping local model {:?} in the preset: its id holds a bracket or a control character", model.id));
      continue;
    }
    text += fmt::format("\n\n[{}]\nmodel = {}", model.id, fs::path_to_string_lossy(model.path));
    ++sections;
  }
  // Counts written sections, not catalogue entries: a folder whose models were all skipped fails
  // like an empty one, and the previous preset stays untouched.
  if (sections == 0) return fail("Download a model before starting local AI.");
  if (preset_path.has_parent_path()) {
    std::error_code ec;
    stdfs::create_directories(preset_path.parent_path(), ec);
    if (ec) return failf("Failed to create preset directory: {}", fs::os_error_text(ec));
  }
  if (auto written = fs::atomic_write(preset_path, text, 0644); !written) {
    return failf("Failed to write model preset: {}", written.error());
  }
  return {};
}

// Takes no lock itself, so start can call it while holding the install lock.
async::Task<Status> stop_llamacpp_processes() {
  co_return stop_managed_runtime_processes(kKind, paths::local_ai_llamacpp_exe_path());
}

// Pauses before each probe, giving the killed server time to let go of the port. The defaults
// allow 12 pauses of 250 ms, 3 seconds in all, plus the time the probes take.
async::Task<bool> wait_for_llamacpp_shutdown() {
  const auto config = runtime_config();
  for (int attempt = 0; attempt < config.shutdown_attempts; ++attempt) {
    co_await async::sleep_for(config.shutdown_interval);
    if (!co_await llamacpp_reachable()) co_return true;
  }
  co_return false;
}

// The install lock is held until the coroutine returns, including the whole wait for the first
// answer, so an install or a second start waits that long.
async::Task<Status> start_llamacpp_service() {
  // A start never launches files that an install of the runtime is replacing.
  auto guard = co_await runtime_install_lock(kKind).lock();
  const auto exe = paths::local_ai_llamacpp_exe_path();
  std::error_code ec;
  if (!stdfs::exists(exe, ec)) co_return fail("Local AI is not installed yet");
  const auto models = models_dir();
  stdfs::create_directories(models, ec);
  if (ec) co_return failf("Failed to create models directory: {}", fs::os_error_text(ec));
  const auto preset = llamacpp_preset_path();
  // Written before any running server is touched: with no usable model or a failed write, start
  // returns and the current server keeps serving.
  VF_CO_TRY_VOID(write_models_preset(models, preset));

  if (co_await llamacpp_reachable()) {
    // The port answers but no managed process exists, so the server is foreign and must not be
    // stopped.
    if (!managed_runtime_process_running(kKind, exe)) {
      co_return fail("Local AI is already running outside Veldra Fenn. Stop it and try again.");
    }
    log_local_ai_info("LLaMA.cpp service already reachable; refreshing model preset");
    // Refreshing means a full stop and relaunch. The port must fall silent first, or the new
    // process could not listen on it.
    VF_CO_TRY_VOID(co_await stop_llamacpp_processes());
    if (!co_await wait_for_llamacpp_shutdown()) {
      co_return fail("Local AI is already running, but it could not be refreshed. Quit it and try again.");
    }
  }

  const auto config = runtime_config();
  // The managed server could not listen: report that instead of taking another server's answers
  // for its own once that one has loaded.
  if (address_taken(config.host, config.llamacpp_port)) {
    log_local_ai_warn(fmt::format("LLaMA.cpp service not started: {}:{} is in use", config.host, config.llamacpp_port));
    co_return fail(address_taken_text(config.host, config.llamacpp_port));
  }
  process::Command command(exe.string());
  command.arg("--host").arg(config.host);
  command.arg("--port").arg(std::to_string(config.llamacpp_port));
  command.arg("--models-preset").arg(preset.string());
  command.arg("-t").arg("-1");
  command.arg("--no-webui");
  command.arg("--sleep-idle-seconds").arg("600");
  command.arg("--log-disable");
  command.stdio(process::Stdio::Inherit, process::Stdio::Null, process::Stdio::Null);
  command.creation_flags = kCreateNoWindow;
  log_local_ai_info(fmt::format("starting LLaMA.cpp service using {}", fs::path_to_string_lossy(exe)));
  auto started = process::spawn_detached(std::move(command));
  if (!started) {
    // The spawn error reads "{program}: {cause}"; the user sees the cause.
    auto cause = started.error();
    // Strips the prefix only when the text begins with the executable's path: "/x/server:
    // Permission denied" becomes "Permission denied".
    if (auto at = cause.find(": "); at != std::string::npos && cause.starts_with(exe.string()))
      cause = cause.substr(at + 2);
    co_return failf("Failed to start local AI: {}", cause);
  }
  const auto pid = static_cast<std::uint32_t>(*started);
  write_local_ai_pid_file(kKind, pid);

  // The defaults give 30 pauses of 500 ms, the 15 seconds named in the messages below; probe time
  // comes on top.
  for (int attempt = 0; attempt < config.start_attempts; ++attempt) {
    co_await async::sleep_for(config.start_interval);
    // Probed before the liveness check, so success means the process was still there after an
    // answer arrived.
    const bool answering = co_await llamacpp_reachable();
    // Only the process started here counts: an answer from another server on the address is not
    // this start's success.
    if (!still_running(pid, exe)) {
      remove_local_ai_pid_file(kKind);
      // Tells the two early exits apart: an occupied address points to another program, a free one
      // to the server ending by itself.
      if (answering || address_taken(config.host, config.llamacpp_port)) {
        log_local_ai_warn(
            fmt::format("LLaMA.cpp service ended at start: {}:{} is in use", config.host, config.llamacpp_port));
        co_return fail(address_taken_text(config.host, config.llamacpp_port));
      }
      log_local_ai_warn("LLaMA.cpp service ended while starting");
      co_return fail("Local AI stopped while starting. Check the downloaded models and try again.");
    }
    if (answering) {
      log_local_ai_info("LLaMA.cpp service started successfully");
      co_return Status{};
    }
  }
  // The process keeps running: it may still come up, and the next start or stop finds it.
  log_local_ai_warn("LLaMA.cpp service did not start within 15 seconds");
  co_return fail("Local AI did not start within 15 seconds");
}

async::Task<Status> stop_llamacpp_service() {
  const auto exe = paths::local_ai_llamacpp_exe_path();
  std::error_code ec;
  // Without the executable there is nothing managed to stop, so an answer on the port can only be
  // reported as a conflict.
  if (!stdfs::exists(exe, ec)) {
    if (co_await llamacpp_reachable()) co_return fail(conflict_text());
    co_return Status{};
  }
  // Must be taken before the kill, since it decides whether there is a port to wait for
  // afterwards.
  const bool answering = co_await llamacpp_reachable();
  const bool running = managed_runtime_process_running(kKind, exe);
  if (!running) {
    if (answering) co_return fail(conflict_text());
    co_return Status{};
  }
  VF_CO_TRY_VOID(co_await stop_llamacpp_processes());
  // A managed server that was not answering, for example one still loading, has no answers to
  // outlast, so the shutdown wait is skipped.
  if (!answering) co_return Status{};
  const bool silent = co_await wait_for_llamacpp_shutdown();
  if (!silent) co_return fail("Local AI is still running. Quit it and try again.");
  co_return Status{};
}

}  // namespace vf::local_ai
