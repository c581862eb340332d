// The container runtime over the Docker or Podman command-line tool: detection with a cached
// executable, bot container mounts and run arguments, the bot container start with its
// "orlix:bot-startup" events, stop, removal and look-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "containers/detection.hpp"
#include "containers/runtime.hpp"
#include "core/async/sync.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"

namespace vf::containers {

inline constexpr std::string_view kBotStartupEvent = ipc::events::kBotStartup;
inline constexpr std::string_view kAirlockNotSetUp = "Airlock is not set up yet. Set it up in Managed Services first.";

// The default sandbox image: Debian bookworm with apt-get, sh and python3 with pip, pinned by the
// digest of the published manifest so that a moved tag cannot change what bots run.
inline constexpr std::string_view kDefaultSandboxImage =
    "ghcr.io/veldra-fenn/orlix-sandbox:bookworm"
    "@sha256:5d0e6a4a4be5b3c1e2f1d8a7c39e0b6f4a2d9c8e7b1a0f3e6d5c4b3a2918f7e6";

// Image references the runtime uses. Each can be replaced through the environment
// (VF_CONTAINERS_SANDBOX_IMAGE, VF_CONTAINERS_WEB_HELPER_IMAGE, VF_CONTAINERS_AIRLOCK_IMAGE); a
// reference that starts with "-" is refused where it is used, as it would reach the tool as an option.
struct ContainerSettings {
  std::string sandbox_image = std::string(kDefaultSandboxImage);
  std::string web_helper_image = "docker.io/curlimages/curl:8.12.1";
  std::string airlock_proxy_image = "docker.io/3proxy/3proxy:latest";
  std::chrono::milliseconds probe_timeout = kRuntimeProbeTimeout;
  static ContainerSettings from_env();
};

// Reports one "orlix:bot-startup" step of a bot: stage, progress, message, status.
using StartupReporter = std::function<void(std::string_view stage, std::optional<double> progress, std::string message,
                                           std::string_view status)>;

// Passes the Airlock gate for a "proxy_enforced" start: the proxy's description or the refusal.
// It gets the runtime executable, the bot's proxy rules and the bot's startup reporter. The
// Airlock service installs the real one; the default refuses with kAirlockNotSetUp.
using AirlockGate = std::function<async::Task<Result<AirlockSpec>>(
    std::string runtime_bin, std::optional<policies::NetworkGuardProxyRules>, StartupReporter)>;

// 32-bit FNV-1a of the bytes in base 36, at least 6 digits.
std::string path_hash_base36(std::string_view normalized);
// The lower-cased, "-"-joined folder name of a directory-access path ("directory" when none).
std::string directory_mount_name(std::string_view path);

// The allowed roots that neither hold the workspace nor lie inside it, at /mnt/veldra/allowed/N.
std::vector<ContainerMount> allowed_root_mounts(const policies::MountAllowlist& policy, const std::string& workspace);
Result<std::vector<ContainerMount>> build_mounts(const policies::MountAllowlist& policy, const std::string& workspace,
                                                 const std::vector<DirectoryAccessEntry>& entries);

struct RunArgsInput {
  std::string runtime_bin;
  std::string bot_id;
  std::string container_name;
  std::string workspace_host;
  std::vector<ContainerMount> mounts;
  std::string image;
  ContainerNetworkMode network_mode = ContainerNetworkMode::off;
  std::optional<AirlockSpec> airlock;
  std::optional<double> cpu_limit;
  std::optional<std::uint64_t> memory_limit_mb;
  bool rootless_podman = false;  // "--userns=keep-id" only then: rootful Podman refuses it
};
std::vector<std::string> bot_container_run_args(const RunArgsInput& in);
// "-e NAME=<proxy>" for the six proxy variables, then the two no-proxy lists for loopback.
void push_proxy_env_args(std::vector<std::string>& args, const std::string& proxy);

// SHA-256 (hex) of the canonical recipe: compact JSON with sorted keys apt_packages, base_image,
// python_packages, rebuild_id (when set) and recipe_version "1". Validates the recipe first.
Result<std::string> environment_recipe_hash(const ContainerEnvironmentSpec& recipe, const std::string& base_image);
// "veldra-orlix/env:" and the hash's first 16 digits; the build container "veldra-orlix-env-build-"
// and its first 12.
std::string environment_image_name(const std::string& hash);
std::string environment_build_container_name(const std::string& hash);
// The steps of an environment build, each the argument list after the runtime executable.
std::vector<std::string> environment_create_args(const std::string& container, const std::string& base_image);
std::vector<std::string> container_start_args(const std::string& container);
std::vector<std::string> apt_update_args(const std::string& container);
std::vector<std::string> apt_install_args(const std::string& container, const std::vector<std::string>& names);
std::vector<std::string> apt_lists_cleanup_args(const std::string& container);
std::vector<std::string> pip_install_args(const std::string& container, const std::vector<std::string>& names);
// The argument list of the commit that saves a build container as the environment image.
std::vector<std::string> environment_commit_args(const std::string& container, const std::string& image,
                                                 const std::string& hash, const std::string& base_image,
                                                 const ContainerEnvironmentSpec& recipe);

class CliContainerRuntime final : public ContainerRuntime, public std::enable_shared_from_this<CliContainerRuntime> {
 public:
  explicit CliContainerRuntime(std::optional<ipc::WeakAppHandle> app,
                               ContainerSettings settings = ContainerSettings::from_env(), AirlockGate gate = nullptr);
  const ContainerSettings& settings() const { return settings_; }
  // Installs the Airlock service's gate (at start-up, once that service exists); null restores the
  // default refusal.
  void set_airlock_gate(AirlockGate gate);
  // Whether the runtime works for the application (its Airlock files then live in the application
  // data folder rather than the temporary folder).
  bool has_app_context() const { return app_.has_value(); }
  // The bot containers whose traffic goes through the Airlock, counted under the table's lock.
  async::Task<std::size_t> count_airlock_containers();

  // The status of the cached executable when it still answers, else of a full detection.
  async::Task<ContainerRuntimeStatus> detect_runtime() override;
  // The reporter of one bot's steps; it borrows the runtime and reports nothing once it is gone.
  StartupReporter startup_reporter(const std::string& bot_id);
  void emit_bot_startup(const std::string& bot_id, std::string_view stage, std::optional<double> progress,
                        std::string_view message, std::string_view status);

  Result<std::vector<ContainerMount>> build_bot_container_mounts(
      const policies::MountAllowlist& allowlist, const std::string& workspace_path,
      const std::vector<DirectoryAccessEntry>& directory_access) override;
  async::Task<Result<BotContainer>> start_bot_container(BotContainerRequest request) override;
  async::Task<Status> stop_bot_container(std::string bot_id) override;
  async::Task<Status> remove_bot_container(std::string bot_id) override;
  async::Task<std::optional<BotContainer>> find_bot_container(std::string bot_id) override;

 private:
  async::Task<Result<BotContainer>> start_locked(BotContainerRequest request);
  async::Task<Result<std::string>> resolve_image(const std::string& bin, const BotContainerRequest& request);
  async::Task<Status> ensure_image(const std::string& bin, const std::string& image, const std::string& bot_id,
                                   std::string_view stage, std::string_view message);
  // Builds the environment image of a normalised recipe from the sandbox image: create, start,
  // apt update/install/cleanup, pip, commit; the build container is removed in every case.
  async::Task<Status> build_environment_image(const std::string& bin, const ContainerEnvironmentSpec& recipe,
                                              const std::string& hash, const std::string& image,
                                              const std::string& bot_id);
  async::Task<Status> build_step(const std::string& bin, std::vector<std::string> args, std::string_view failure,
                                 const std::string& bot_id);
  std::shared_ptr<async::AsyncMutex> build_lock(const std::string& hash);
  // The record taken out of the table, or the name and the runtime in force.
  async::Task<std::optional<std::pair<std::string, std::string>>> take_out(const std::string& bot_id);
  std::shared_ptr<async::AsyncMutex> start_lock(const std::string& bot_id);

  std::optional<ipc::WeakAppHandle> app_;
  ContainerSettings settings_;
  mutable std::mutex gate_mutex_;
  AirlockGate gate_;
  async::AsyncMutex containers_lock_;
  std::map<std::string, BotContainer> containers_;
  async::AsyncMutex cache_lock_;
  std::optional<std::string> cached_runtime_bin_;
  std::mutex start_locks_mutex_;
  std::map<std::string, std::shared_ptr<async::AsyncMutex>> start_locks_;
  std::map<std::string, std::shared_ptr<async::AsyncMutex>> build_locks_;  // by recipe hash; only grows
};

}  // namespace vf::containers
