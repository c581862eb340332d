// The Airlock proxy container and its networks over the container tool, the gate that bot
// containers in "proxy_enforced" mode pass, the control operations (start, stop, apply rules,
// status) and the managed-service actions. `install_airlock` connects them at start-up: the
// container runtime's gate, the Network Guard's rule applier and the managed-services entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "airlock/internal/config.hpp"
#include "airlock/internal/metrics.hpp"
#include "containers/cli_runtime.hpp"
#include "core/async/runtime.hpp"
#include "ipc/call.hpp"
#include "managed_services/records.hpp"
#include "policies/network_guard_state.hpp"

namespace vf::airlock {

inline constexpr std::string_view kNotSetUpForService =
    "Airlock is not set up yet. Set up Airlock in Managed Services first.";
inline constexpr std::string_view kNotSetUpForAgent = "Airlock is not set up yet. Set it up in Managed Services first.";
inline constexpr std::string_view kStoppedForAgent =
    "Airlock is stopped. Start Airlock in Managed Services before starting attached agents.";

// The container tool's Airlock calls; each answers success or one error text.
async::Task<Status> create_airlock_network(std::string bin, std::string name, bool internal);
async::Task<Status> remove_airlock_network(std::string bin, std::string name);
async::Task<Status> attach_airlock_proxy_network(std::string bin, std::string network, std::string container);
async::Task<Status> detach_airlock_proxy_network(std::string bin, std::string network, std::string container);
std::vector<std::string> airlock_proxy_run_args(const std::string& name, const std::string& service_dir,
                                                const std::string& logs_dir, const std::string& image);
async::Task<Status> run_airlock_proxy(std::string bin, std::string name, std::filesystem::path service_dir,
                                      std::filesystem::path logs_dir, std::string image);

// Where the Airlock's image and files are: the proxy image reference and the application context.
struct AirlockPlace {
  std::string image = std::string(kDefaultImage);
  bool app_context = false;
};

// Brings the proxy up with a freshly written configuration (a running proxy is left running).
// Proxy starts are serialised.
async::Task<Result<containers::AirlockSpec>> ensure_airlock_service(std::string bin,
                                                                    policies::NetworkGuardProxyRules rules,
                                                                    AirlockPlace place,
                                                                    containers::StartupReporter reporter,
                                                                    bool allow_pull);
// The gate of a bot container start in "proxy_enforced" mode.
async::Task<Result<containers::AirlockSpec>> prepare_airlock_for_agent(
    std::string bin, std::optional<policies::NetworkGuardProxyRules> rules, AirlockPlace place,
    containers::StartupReporter reporter);

struct AirlockStatus {
  std::string proxy_image;
  std::string airlock_dir;
  AirlockMetrics metrics;
  std::optional<std::string> runtime_provider;
  std::optional<std::string> runtime_issue;
  std::uint64_t attached_containers = 0;
  bool image_present = false;
  bool proxy_running = false;
};

AirlockPlace airlock_place(const containers::CliContainerRuntime& runtime);
async::Task<Result<AirlockStatus>> start_airlock(std::shared_ptr<containers::CliContainerRuntime> runtime,
                                                 policies::NetworkGuardProxyRules rules);
async::Task<Result<AirlockStatus>> stop_airlock(std::shared_ptr<containers::CliContainerRuntime> runtime);
async::Task<Result<std::uint64_t>> apply_airlock_rules(std::shared_ptr<containers::CliContainerRuntime> runtime,
                                                       policies::NetworkGuardProxyRules rules);
async::Task<AirlockStatus> airlock_status(std::shared_ptr<containers::CliContainerRuntime> runtime);

managed_services::ManagedServiceSnapshot airlock_snapshot(const AirlockStatus& status);

async::Task<Result<managed_services::ManagedServiceActionResult>> run_airlock_action(
    std::shared_ptr<containers::CliContainerRuntime> runtime, std::shared_ptr<policies::NetworkGuardState> guard,
    managed_services::ManagedServiceAction action);

// Installs the gate on the runtime, the rule applier on the Network Guard and the managed-services
// entry "airlock" (which finds both through the application's registered states).
void install_airlock(const std::shared_ptr<containers::CliContainerRuntime>& runtime,
                     const std::shared_ptr<policies::NetworkGuardState>& guard);

}  // namespace vf::airlock
