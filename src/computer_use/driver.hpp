// The outside computer-use driver: where it lives, how an install is recognised, its daemon on a
// Unix socket (probed, started in a new session, stopped through its own command line), its
// telemetry, and the status record every computer-use command answers with.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::computer_use {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kDriverExecutable = "cua-driver";
inline constexpr std::string_view kSocketName = "cua-driver.sock";
// The helper waits for the signed-in desktop it drives: that is what the user is asked to check.
#ifdef _WIN32
inline constexpr std::string_view kNotStarted =
    "Computer Use did not finish starting. Make sure you are signed in to Windows and try again.";
#else
inline constexpr std::string_view kNotStarted =
    "Computer Use did not finish starting. Make sure you are signed in to a desktop session on this computer (an X11 "
    "or Wayland display the helper can reach) and try again.";
#endif

// Folders, addresses and waits; tests point them at scratch folders, fakes and short waits.
struct ComputerUseSettings {
  stdfs::path dir;       // the computer-use folder
  std::string api_base;  // code-hosting API
  std::string user_agent = "VeldraFenn/0.14.1";
  std::uint64_t max_download = 512ull << 20;
  std::chrono::milliseconds listing_timeout = 60s;
  std::chrono::milliseconds download_timeout = 30min;
  std::chrono::milliseconds start_wait = 120s;
  std::chrono::milliseconds poll = 150ms;
  std::chrono::milliseconds command_timeout = 30s;  // --version, stop, telemetry

  // The computer-use folder of the application, the API base of the service endpoints.
  static Result<ComputerUseSettings> for_app();
};

struct InstalledDriver {
  stdfs::path executable;
  stdfs::path reported;
  stdfs::path socket;
  std::optional<stdfs::path> app_bundle;
};

struct ComputerUseStatus {
  bool supported = true;
  std::string platform = "linux";
  bool installed = false;
  bool managed = true;
  std::string install_path;
  std::optional<std::string> binary_path, app_path, daemon_socket_path, version;
  std::string status_message;
};
VF_JSON_RECORD(ComputerUseStatus, VF_FIELD(supported), VF_FIELD(platform), VF_FIELD(installed), VF_FIELD(managed),
               VF_FIELD(install_path).key("installPath"), VF_OPTIONAL(binary_path).key("binaryPath"),
               VF_OPTIONAL(app_path).key("appPath"), VF_OPTIONAL(daemon_socket_path).key("daemonSocketPath"),
               VF_OPTIONAL(version), VF_FIELD(status_message).key("statusMessage"));

// A file named cua-driver (ASCII case ignored) at most depth-1 folder levels below `dir`.
std::optional<stdfs::path> find_driver_executable(const stdfs::path& dir, int depth);
Result<InstalledDriver> locate_installed_driver(const stdfs::path& computer_use_dir);
// Whether something accepts connections on the socket.
bool daemon_socket_ready(const stdfs::path& socket);

Status disable_telemetry(const ComputerUseSettings& s, const stdfs::path& executable);
Status start_daemon(const ComputerUseSettings& s);
Status stop_daemon(const ComputerUseSettings& s);
ComputerUseStatus read_computer_use_status(const ComputerUseSettings& s);
Result<ComputerUseStatus> uninstall(const ComputerUseSettings& s);

}  // namespace vf::computer_use
