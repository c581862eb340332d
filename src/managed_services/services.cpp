/*
 * Lists, probes and controls managed services by id. An id goes to Data Protection, to Semantic
 * Search, to a registered handler for Airlock and Web Search, or otherwise to the local AI
 * runtimes. The built-in paths carry out an action first and then take a new snapshot for the
 * result, while a registered handler builds its own result. The state kept here is the handler
 * map, shared behind a mutex; without an entry in it, Airlock and Web Search are listed as
 * unavailable and refuse actions.
 */
#include "managed_services/services.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "data_protection/bundle.hpp"
#include "data_protection/engine.hpp"
#include "local_ai/process_control.hpp"
#include "local_ai/progress.hpp"
#include "local_ai/service_control.hpp"
#include "local_ai/status.hpp"
#include "paths/paths.hpp"
#include "semantic/assets.hpp"
#include "semantic/managed_service.hpp"

namespace vf::managed_services {

namespace {

using local_ai::LocalAIProviderType;

// The local AI runtimes this platform lists (MLX runs only on Apple Silicon).
constexpr LocalAIProviderType kListedRuntimes[] = {LocalAIProviderType::Ollama, LocalAIProviderType::LlamaCpp};

// Guards the map in handlers(); hold it for as long as a reference or iterator into the map is in
// use.
std::mutex g_handlers_mutex;
// std::less<> lets find() take a string_view directly, without building a std::string for each
// lookup.
std::map<std::string, ManagedServiceHandler, std::less<>>& handlers() {
  static std::map<std::string, ManagedServiceHandler, std::less<>> map;
  return map;
}

// Returns a copy, so the lock is released before the handler runs and is not held across a
// co_await. A handler replaced meanwhile does not disturb a call already using its copy.
std::optional<ManagedServiceHandler> handler_for(std::string_view id) {
  std::lock_guard lock(g_handlers_mutex);
  auto it = handlers().find(id);
  if (it == handlers().end() || !it->second.status || !it->second.action) return std::nullopt;
  return it->second;
}

std::string display_name(std::string_view id) { return fixed_service_base(id).name; }

// A status that cannot be decoded still gives a snapshot: the fixed fields of the service, error
// states and the decoder's text in last_error. One unreadable status therefore does not fail the
// whole list.
ManagedServiceSnapshot snapshot_or_error(const Json& value, std::string_view id) {
  auto snapshot = snapshot_from_json(value);
  if (snapshot) return std::move(*snapshot);
  auto broken = fixed_service_base(id);
  broken.install_state = ManagedServiceInstallState::Error;
  broken.runtime_state = ManagedServiceRuntimeState::Error;
  broken.health_state = ManagedServiceHealthState::Unhealthy;
  // The flags are positional, in the declared order of ManagedServiceCapabilities, and only the
  // fifth is set. Reordering the fields there would change the meaning of this line without a
  // compile error.
  broken.capabilities = ManagedServiceCapabilities{false, false, false, false, true, false, false};
  broken.last_error = snapshot.error();
  return broken;
}

// The status function is synchronous, so it goes through run_blocking instead of running directly
// in the coroutine.
async::Task<ManagedServiceSnapshot> data_protection_snapshot() {
  auto read = [] { return data_protection::data_protection_service_status(); };
  auto value = co_await async::run_blocking(std::move(read));
  co_return snapshot_or_error(value, kDataProtectionId);
}

async::Task<ManagedServiceSnapshot> semantic_search_snapshot() {
  auto status = semantic::semantic_search_service_status();
  auto value = co_await std::move(status);
  co_return snapshot_or_error(value, kSemanticSearchId);
}

// id is a view, so the text behind it must outlive the task. Callers pass either a constant or a
// string held in their own coroutine frame while they await.
async::Task<ManagedServiceSnapshot> pluggable_snapshot(ipc::AppHandle app, std::string_view id) {
  if (auto h = handler_for(id)) {
    // h stays alive until the await below ends. This matters because a handler that is a coroutine
    // lambda keeps its captures in the function object, not in the coroutine frame.
    auto status = h->status(std::move(app));
    co_return co_await std::move(status);
  }
  co_return unavailable_service_snapshot(id);
}

// For services that are not local AI runtimes: provider_type stays empty here, while
// control_local_ai fills it in.
ManagedServiceActionResult make_result(std::string_view id, ManagedServiceAction action, std::string message,
                                       ManagedServiceSnapshot service) {
  return ManagedServiceActionResult{std::string(id), action, std::nullopt, std::move(message), std::move(service)};
}

// Accepts Update, Remove and HealthCheck; the other four actions fail. Update runs the complete
// install, so it serves a first install as well as a replacement. A failed step returns its error
// at once, without a snapshot.
async::Task<Result<ManagedServiceActionResult>> control_data_protection(ipc::AppHandle app,
                                                                        ManagedServiceAction action) {
  std::string message;
  switch (action) {
    case ManagedServiceAction::Update: {
      auto install = install_data_protection(app);
      VF_CO_TRY(message, co_await std::move(install));
      break;
    }
    case ManagedServiceAction::Remove: {
      auto uninstall = [] { return data_protection::uninstall_data_protection(); };
      VF_CO_TRY(message, co_await async::run_blocking(std::move(uninstall)));
      // Reached only after a successful uninstall, since a failure has already returned above; a
      // failed removal leaves the cache as it was.
      data_protection::clear_redaction_model_cache();
      break;
    }
    case ManagedServiceAction::HealthCheck: {
      auto verify = [] { return data_protection::data_protection_installed(); };
      VF_CO_TRY(message, co_await async::run_blocking(std::move(verify)));
      break;
    }
    default: co_return fail("Data Protection does not need to be started or stopped.");
  }
  co_return make_result(kDataProtectionId, action, std::move(message), co_await data_protection_snapshot());
}

// No action is filtered here: the action's text, such as "health_check", is handed on, and the
// semantic area decides what it accepts and which message comes back.
async::Task<Result<ManagedServiceActionResult>> control_semantic_search(ipc::AppHandle app,
                                                                        ManagedServiceAction action) {
  std::string name(action_text(action));
  auto run = semantic::run_semantic_search_service_action(app, std::move(name));
  VF_CO_TRY(auto message, co_await std::move(run));
  co_return make_result(kSemanticSearchId, action, std::move(message), co_await semantic_search_snapshot());
}

async::Task<Result<ManagedServiceActionResult>> control_pluggable(ipc::AppHandle app, std::string_view id,
                                                                  ManagedServiceAction action) {
  if (auto h = handler_for(id)) {
    auto run = h->action(std::move(app), action);
    co_return co_await std::move(run);
  }
  co_return fail(fmt::format("{} is not available in this build.", display_name(id)));
}

// A failed process search counts as no process, so the health check then fails rather than passing
// on missing information.
bool executable_has_process(LocalAIProviderType kind) {
  auto pids = local_ai::find_processes_by_path(paths::local_ai_runtime_exe_path(kind));
  return pids && !pids->empty();
}

// Works in three stages: refuse a conflict with a server that is not ours, carry out the action,
// then collect the status and adjust it to what was just done. A failed action returns before the
// last stage.
async::Task<Result<ManagedServiceActionResult>> control_local_ai(ipc::AppHandle app, std::string id,
                                                                 ManagedServiceAction action) {
  VF_CO_TRY(auto kind, local_ai::parse_managed_local_ai_id(id));
  if (kind == LocalAIProviderType::Mlx) co_return fail(fmt::format("{} is not supported on this machine.", id));

  // An installed runtime whose endpoint answers while no managed process runs means that another
  // server holds the endpoint. These four actions stop there, so a health check cannot pass on the
  // strength of that other server. Remove, Update and Cancel skip the test. The local install
  // check comes first, so nothing is probed when the runtime is not installed.
  const bool checks_outside = action == ManagedServiceAction::Start || action == ManagedServiceAction::Stop ||
                              action == ManagedServiceAction::Restart || action == ManagedServiceAction::HealthCheck;
  if (checks_outside && local_ai::managed_runtime_installed(kind) &&
      co_await local_ai::managed_runtime_reachable(kind) && !co_await local_ai::managed_process_running_by_kind(kind)) {
    co_return fail(local_ai::external_runtime_conflict_message(kind));
  }
  // Must be read before the switch, because the update itself can change whether the runtime runs.
  // The desired state reported after an update depends on this value.
  const bool running_before = co_await local_ai::managed_runtime_running(kind);

  std::string message;
  switch (action) {
    case ManagedServiceAction::Start:
      VF_CO_TRY_VOID(co_await local_ai::start_local_ai_runtime(kind));
      message = "Service started.";
      break;
    case ManagedServiceAction::Stop:
      VF_CO_TRY_VOID(co_await local_ai::stop_local_ai_runtime(kind));
      message = "Service stopped.";
      break;
    case ManagedServiceAction::Restart:
      VF_CO_TRY_VOID(co_await local_ai::restart_local_ai_runtime(kind));
      message = "Service restarted.";
      break;
    case ManagedServiceAction::Remove:
      // A running process is stopped before its files are removed, and a failed stop ends the
      // action with the runtime still installed.
      if (local_ai::managed_runtime_installed(kind) && co_await local_ai::managed_process_running_by_kind(kind)) {
        VF_CO_TRY_VOID(co_await local_ai::stop_local_ai_runtime(kind));
      }
      VF_CO_TRY_VOID(local_ai::remove_local_ai_runtime(kind));
      message = "Runtime uninstalled. Models were kept.";
      break;
    case ManagedServiceAction::Update: {
      const bool was_running = co_await local_ai::managed_runtime_running(kind);
      auto install = local_ai::run_local_ai_install(app, kind, true);
      auto installed = co_await std::move(install);
      if (!installed) {
        // If the runtime ran before and no longer answers after the failed install, the previous
        // one is started again. If it still answers, it is left alone. A failure of this restart
        // is only logged, so the caller gets the install error, which is the cause.
        if (was_running && !co_await local_ai::managed_runtime_reachable(kind)) {
          if (auto back = co_await local_ai::start_local_ai_runtime(kind); !back) {
            local_ai::log_local_ai_warn(
                fmt::format("failed to restart previous local AI runtime after update error: {}", back.error()));
          }
        }
        co_return fail(installed.error());
      }
      // A runtime that was stopped before the update stays stopped after it.
      if (was_running) VF_CO_TRY_VOID(co_await local_ai::start_local_ai_runtime(kind));
      message = "Latest runtime installed.";
      break;
    }
    case ManagedServiceAction::HealthCheck:
      // All three must hold: installed, answering, and a process running from the managed
      // executable's path. An answering endpoint alone is not enough.
      if (!local_ai::managed_runtime_installed(kind) || !co_await local_ai::managed_runtime_reachable(kind) ||
          !executable_has_process(kind)) {
        co_return fail("Health check could not reach the service.");
      }
      message = "Health check passed.";
      break;
    case ManagedServiceAction::Cancel: co_return fail("Local AI has nothing to stop from here.");
  }

  // The probe reports what is observed, while desired_state is set from the action. A service that
  // was just started but does not answer yet is thus still reported as meant to be running.
  auto service = co_await local_ai::collect_local_ai_status(kind);
  switch (action) {
    case ManagedServiceAction::Start:
    case ManagedServiceAction::Restart: service.desired_state = ManagedServiceDesiredState::Running; break;
    case ManagedServiceAction::Stop: service.desired_state = ManagedServiceDesiredState::Stopped; break;
    // The observed states are overwritten too, so an answer from some other server on the same
    // endpoint cannot make the removed runtime look present.
    case ManagedServiceAction::Remove:
      service.desired_state = ManagedServiceDesiredState::Stopped;
      service.install_state = ManagedServiceInstallState::NotInstalled;
      service.runtime_state = ManagedServiceRuntimeState::Stopped;
      service.health_state = ManagedServiceHealthState::Unknown;
      break;
    case ManagedServiceAction::Update:
      // Example: a runtime that was running before the update is reported with desired state
      // Running, one that was stopped with Stopped.
      service.desired_state = running_before ? ManagedServiceDesiredState::Running
                                             : ManagedServiceDesiredState::Stopped;
      break;
    default: break;
  }
  ManagedServiceActionResult result{std::move(id), action, std::string(local_ai::provider_type_text(kind)),
                                    std::move(message), std::move(service)};
  co_return result;
}

}  // namespace

// Ids other than Airlock and Web Search are ignored. A handler lacking either function removes the
// existing entry, which returns the service to unavailable; otherwise the new handler replaces the
// old one.
void set_managed_service_handler(std::string_view id, ManagedServiceHandler handler) {
  if (id != kAirlockId && id != kWebSearchId) return;
  std::lock_guard lock(g_handlers_mutex);
  if (!handler.status || !handler.action) {
    handlers().erase(std::string(id));
  } else {
    handlers()[std::string(id)] = std::move(handler);
  }
}

// Fills only the fields that need no probe; callers set the install, runtime and health states. An
// id outside the four fixed services gets the common fields and an empty name, so it must not be
// used for local AI runtimes.
ManagedServiceSnapshot fixed_service_base(std::string_view id) {
  ManagedServiceSnapshot s;
  s.id = std::string(id);
  s.autostart = false;
  s.managed = true;
  s.desired_state = ManagedServiceDesiredState::Stopped;
  if (id == kDataProtectionId) {
    s.kind = "data_protection";
    s.name = "Data Protection";
    s.runtime_mode = ManagedServiceRuntimeMode::Host;
    s.consumer_scope = ManagedServiceConsumerScope::Host;
    s.install_path = s.data_path = fs::path_to_string_lossy(data_protection::data_protection_model_dir());
  } else if (id == kSemanticSearchId) {
    s.kind = "semantic_search";
    s.name = "Semantic Search";
    s.runtime_mode = ManagedServiceRuntimeMode::Host;
    s.consumer_scope = ManagedServiceConsumerScope::Host;
    s.install_path = fs::path_to_string_lossy(semantic::embedding_model_dir());
    s.data_path = fs::path_to_string_lossy(semantic::semantic_search_root());
  } else if (id == kAirlockId) {
    s.kind = "network_proxy";
    s.name = "Airlock";
    s.runtime_mode = ManagedServiceRuntimeMode::Container;
    s.consumer_scope = ManagedServiceConsumerScope::SpecificContainers;
    s.process_name = "veldra-airlock-proxy";
  } else if (id == kWebSearchId) {
    s.kind = "search_engine";
    s.name = "Web Search";
    s.runtime_mode = ManagedServiceRuntimeMode::Container;
    s.consumer_scope = ManagedServiceConsumerScope::Host;
    s.process_name = "veldra-orlix-web-search";
    const auto app_data = paths::app_data_dir();
    s.install_path = fs::path_to_string_lossy(app_data / "web-search" / "config");
    s.data_path = fs::path_to_string_lossy(app_data / "web-search" / "data");
  }
  return s;
}

// Builds the name into last_error from the same base record, so the list shows the reason next to
// the entry. All seven capabilities are off.
ManagedServiceSnapshot unavailable_service_snapshot(std::string_view id) {
  auto s = fixed_service_base(id);
  s.install_state = ManagedServiceInstallState::NotInstalled;
  s.runtime_state = ManagedServiceRuntimeState::Stopped;
  s.health_state = ManagedServiceHealthState::Unknown;
  s.capabilities = ManagedServiceCapabilities{false, false, false, false, false, false, false};
  s.last_error = fmt::format("{} is not available in this build.", s.name);
  return s;
}

// Nothing is probed here, so this works whatever state the services are in. The order matches
// list_managed_services: the local runtimes, then the four fixed services.
std::vector<ManagedServiceDescriptor> list_managed_service_descriptors() {
  std::vector<ManagedServiceDescriptor> out;
  for (auto kind : kListedRuntimes) {
    auto d = local_ai::managed_local_ai_descriptors(kind);
    out.push_back({d.id, d.kind, d.name});
  }
  for (auto id : {kDataProtectionId, kSemanticSearchId, kAirlockId, kWebSearchId}) {
    auto s = fixed_service_base(id);
    out.push_back({s.id, s.kind, s.name});
  }
  return out;
}

// The runtimes are probed one after another, so the waiting times add up.
async::Task<std::vector<ManagedServiceSnapshot>> list_managed_local_ai_services() {
  std::vector<ManagedServiceSnapshot> out;
  for (auto kind : kListedRuntimes) out.push_back(co_await local_ai::collect_local_ai_status(kind));
  co_return out;
}

// Gives six entries: two local runtimes and four fixed services. Services that are broken or have
// no handler still appear, as error or unavailable snapshots, because no step here returns an
// error.
async::Task<std::vector<ManagedServiceSnapshot>> list_managed_services(ipc::AppHandle app) {
  auto local = list_managed_local_ai_services();
  auto out = co_await std::move(local);
  out.push_back(co_await data_protection_snapshot());
  out.push_back(co_await semantic_search_snapshot());
  auto airlock = pluggable_snapshot(app, kAirlockId);
  out.push_back(co_await std::move(airlock));
  auto web = pluggable_snapshot(app, kWebSearchId);
  out.push_back(co_await std::move(web));
  co_return out;
}

// The fixed ids are compared first, since the local AI parser is the fallback and supplies the
// error for an id it does not know. MLX is rejected separately because its id parses although it
// is not listed here.
async::Task<Result<ManagedServiceSnapshot>> get_managed_service_snapshot(ipc::AppHandle app, std::string id) {
  if (id == kAirlockId || id == kWebSearchId) {
    auto probe = pluggable_snapshot(app, id);
    co_return co_await std::move(probe);
  }
  if (id == kDataProtectionId) co_return co_await data_protection_snapshot();
  if (id == kSemanticSearchId) co_return co_await semantic_search_snapshot();
  VF_CO_TRY(auto kind, local_ai::parse_managed_local_ai_id(id));
  if (kind == LocalAIProviderType::Mlx) co_return fail(fmt::format("Unsupported managed service: {}", id));
  co_return co_await local_ai::collect_local_ai_status(kind);
}

// id is taken by value and lives in this coroutine's frame, which keeps the view given to
// control_pluggable valid until that task ends. It is moved only on the last path, where nothing
// reads it afterwards.
async::Task<Result<ManagedServiceActionResult>> control_managed_service(ipc::AppHandle app, std::string id,
                                                                        ManagedServiceAction action) {
  if (id == kDataProtectionId) {
    auto run = control_data_protection(app, action);
    co_return co_await std::move(run);
  }
  if (id == kSemanticSearchId) {
    auto run = control_semantic_search(app, action);
    co_return co_await std::move(run);
  }
  if (id == kWebSearchId || id == kAirlockId) {
    auto run = control_pluggable(app, id, action);
    co_return co_await std::move(run);
  }
  auto run = control_local_ai(app, std::move(id), action);
  co_return co_await std::move(run);
}

}  // namespace vf::managed_services
