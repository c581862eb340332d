#include "computer_use/driver.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/endpoints.hpp"
#include "core/process/process.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace vf::computer_use {

namespace {

std::string os_text(const std::error_code& ec) { return ec.message(); }

// Every driver run gets telemetry switched off through its environment.
process::Command driver_command(const stdfs::path& executable) {
  process::Command cmd(executable.string());
  cmd.set_env("CUA_DRIVER_TELEMETRY_ENABLED", "false");
  cmd.set_env("CUA_DRIVER_RS_TELEMETRY_ENABLED", "0");
  cmd.set_env("CUA_TELEMETRY_ENABLED", "false");
  cmd.stdio(process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  return cmd;
}

bool is_driver_name(const std::string& name) { return text::iequals_ascii(name, kDriverExecutable); }

}  // namespace

Result<ComputerUseSettings> ComputerUseSettings::for_app() {
  ComputerUseSettings s;
  try {
    s.dir = paths::app_data_dir() / "computer-use";
  } catch (const paths::FatalPathError& e) {
    return fail(e.what());
  }
  s.api_base = ServiceEndpoints::from_env().code_hosting_api_base;
  return s;
}

std::optional<stdfs::path> find_driver_executable(const stdfs::path& dir, int depth) {
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const bool folder = stdfs::is_directory(it->path(), e2);
    if (!folder && !e2 && stdfs::exists(it->path(), e2) && is_driver_name(it->path().filename().string()))
      return it->path();
    if (folder)
      if (auto found = find_driver_executable(it->path(), depth - 1)) return found;
  }
  return std::nullopt;
}

Result<InstalledDriver> locate_installed_driver(const stdfs::path& dir) {
  const auto current = dir / "current";
  auto exe = find_driver_executable(current, 4);
  if (!exe) return fail("Computer Use helper binary is missing.");
  InstalledDriver d{*exe, *exe, dir / kSocketName, std::nullopt};
  std::error_code ec;
  if (stdfs::is_directory(current / "CuaDriver.app", ec)) d.app_bundle = current / "CuaDriver.app";
  return d;
}

bool daemon_socket_ready(const stdfs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto text = socket.string();
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN;
  ::close(fd);
  return ok;
}

Status disable_telemetry(const ComputerUseSettings& s, const stdfs::path& executable) {
  auto cmd = driver_command(executable);
  cmd.arg("config").arg("telemetry").arg("disable");
  auto out = process::output_blocking(std::move(cmd), {.timeout = s.command_timeout});
  if (!out) return failf("Failed to disable Computer Use telemetry: {}", out.error());
  return {};
}

Status stop_daemon(const ComputerUseSettings& s) {
  auto driver = locate_installed_driver(s.dir);
  if (!driver) return {};
  if (!daemon_socket_ready(driver->socket)) return {};
  auto cmd = driver_command(driver->executable);
  cmd.arg("stop").arg("--socket").arg(driver->socket.string());
  auto out = process::output_blocking(std::move(cmd), {.timeout = s.command_timeout});
  if (!out) return failf("Failed to stop Computer Use helper: {}", out.error());
  if (out->status.success() && !out->timed_out) return {};
  if (daemon_socket_ready(driver->socket)) return fail("Failed to stop Computer Use helper.");
  return {};
}

Status start_daemon(const ComputerUseSettings& s) {
  VF_TRY(const auto driver, locate_installed_driver(s.dir));
  VF_TRY_VOID(disable_telemetry(s, driver.executable));
  if (daemon_socket_ready(driver.socket)) return {};
  auto cmd = driver_command(driver.executable);
  cmd.arg("serve").arg("--socket").arg(driver.socket.string());
  // Its own session: the daemon outlives this process and is known from here on by its socket.
  cmd.detached = true;
  if (auto pid = process::spawn_detached(std::move(cmd)); !pid)
    return failf("Failed to start Computer Use helper: {}", pid.error());
  const auto deadline = std::chrono::steady_clock::now() + s.start_wait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kNotStarted));
    if (daemon_socket_ready(driver.socket)) return {};
    std::this_thread::sleep_for(s.poll);
  }
}

ComputerUseStatus read_computer_use_status(const ComputerUseSettings& s) {
  ComputerUseStatus st;
  st.install_path = (s.dir / "current").string();
  if (auto driver = locate_installed_driver(s.dir)) {
    st.binary_path = driver->reported.string();
    if (driver->app_bundle) st.app_path = driver->app_bundle->string();
    st.daemon_socket_path = driver->socket.string();
    std::error_code ec;
    const bool ready = stdfs::is_directory(s.dir / "current", ec);
    auto cmd = driver_command(driver->executable);
    cmd.arg("--version");
    if (auto out = process::output_blocking(std::move(cmd), {.timeout = s.command_timeout});
        out && out->status.success() && !out->timed_out) {
      auto text = std::string(text::trim(text::utf8_lossy(out->stdout_text)));
      if (!text.empty()) st.version = std::move(text);
    }
    st.installed = ready;
  }
  st.status_message = st.installed ? "Computer Use is ready."
                                   : "Computer Use needs its Veldra Fenn-managed helper before it can start.";
  return st;
}

Result<ComputerUseStatus> uninstall(const ComputerUseSettings& s) {
  VF_TRY_VOID(stop_daemon(s));
  std::error_code ec;
  if (stdfs::exists(s.dir, ec)) {
    stdfs::remove_all(s.dir, ec);
    if (ec) return failf("Failed to remove Computer Use helper: {}", os_text(ec));
  }
  return read_computer_use_status(s);
}

}  // namespace vf::computer_use
