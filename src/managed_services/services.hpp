// The managed services list and control: the fixed catalogue, the status probe and actions of each
// service, and the pluggable services.
//
// Data Protection, Semantic Search and the local AI runtimes are answered here through their own
// areas. A service whose area sits above this one (the Airlock, Web Search) plugs in with
// `set_managed_service_handler` at start-up; until it does, its snapshot says "not installed",
// offers no action, and every action on it fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "managed_services/records.hpp"

namespace vf::managed_services {

inline constexpr std::string_view kDataProtectionId = "data-protection";
inline constexpr std::string_view kSemanticSearchId = "semantic-search";
inline constexpr std::string_view kAirlockId = "airlock";
inline constexpr std::string_view kWebSearchId = "web-search";

struct ManagedServiceHandler {
  // The service's snapshot; folds every problem into the snapshot and never fails.
  std::function<async::Task<ManagedServiceSnapshot>(ipc::AppHandle)> status;
  // Runs one action to its end; a refusal or failure is the error text shown to the user.
  std::function<async::Task<Result<ManagedServiceActionResult>>(ipc::AppHandle, ManagedServiceAction)> action;
};

// For "airlock" and "web-search" only (other ids are ignored). An empty handler restores the
// not-installed stand-in.
void set_managed_service_handler(std::string_view id, ManagedServiceHandler handler);

// The catalogue entry of a fixed (non local AI) service with its identity, mode, scope, process
// name and folders filled, states at their defaults.
ManagedServiceSnapshot fixed_service_base(std::string_view id);
// The snapshot of a service that is not available in this build: not installed, no action.
ManagedServiceSnapshot unavailable_service_snapshot(std::string_view id);

std::vector<ManagedServiceDescriptor> list_managed_service_descriptors();
async::Task<std::vector<ManagedServiceSnapshot>> list_managed_local_ai_services();
async::Task<std::vector<ManagedServiceSnapshot>> list_managed_services(ipc::AppHandle app);
// Error: "Unknown managed service: {id}" / "Unsupported managed service: {id}".
async::Task<Result<ManagedServiceSnapshot>> get_managed_service_snapshot(ipc::AppHandle app, std::string id);
async::Task<Result<ManagedServiceActionResult>> control_managed_service(ipc::AppHandle app, std::string id,
                                                                        ManagedServiceAction action);

// Downloads, checks and activates the Data Protection model (see the .cpp); installs run one at a
// time. Answers "Data Protection is ready." or the first failure's text.
async::Task<Result<std::string>> install_data_protection(ipc::AppHandle app);

}  // namespace vf::managed_services
