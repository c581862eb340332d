/*
 * Manages the Airlock proxy container and its two networks through the container runtime's command
 * line, and offers this as a managed service. A start writes the config, creates the networks,
 * runs the proxy on the egress network and then joins it to the internal one; the agent gate, rule
 * changes and service actions build on those steps. One process-wide lock covers the paths that
 * start a proxy. The runtime is asked for the container's state each time, as no copy of it is
 * held here. Actions end by reading a fresh status, which is turned into the service snapshot.
 */
#include "airlock/service.hpp"

#include <fmt/format.h>

#include "containers/detection.hpp"
#include "containers/operations.hpp"
#include "core/async/sync.hpp"
#include "core/fs.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "managed_services/services.hpp"

namespace vf::airlock {

namespace stdfs = std::filesystem;
using managed_services::ManagedServiceAction;
using managed_services::ManagedServiceActionResult;
using managed_services::ManagedServiceSnapshot;

namespace {

// An error result means the command gave no output at all; a command that ran and failed still
// comes back as a value, so callers must check its exit status too.
async::Task<Result<process::Output>> run_tool(std::string bin, std::vector<std::string> args) {
  auto cmd = process::host_command(std::move(bin));
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto task = process::output(std::move(cmd));
  co_return co_await std::move(task);
}

std::string trimmed_stderr(const process::Output& out) {
  return std::string(text::trim(text::utf8_lossy(out.stderr_text)));
}

// Only the command's output is lowered, so the phrases must be written in lower case or they will
// not match.
bool tolerated(const process::Output& out, const std::vector<std::string>& phrases) {
  const auto lower = text::ascii_lower(text::utf8_lossy(out.stderr_text));
  for (const auto& p : phrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// The shared outcome rule of the network calls.
async::Task<Status> network_call(std::string bin, std::vector<std::string> args, std::string start_failure,
                                 std::string failure, std::vector<std::string> phrases) {
  auto run = run_tool(std::move(bin), std::move(args));
  auto out = co_await std::move(run);
  if (!out) co_return fail(start_failure + out.error());
  // A failed command whose message shows that the wanted state already holds counts as success.
  // This lets starts and removals repeat network steps without tracking which ones were done.
  if (out->status.success() || tolerated(*out, phrases)) co_return Status{};
  co_return fail(failure + trimmed_stderr(*out));
}

// The name is passed by reference and view into a coroutine, so both must outlive the await;
// callers here await it at once. Failures are returned, and each caller decides whether to drop
// them.
async::Task<Status> remove_quietly(const std::string& bin, std::string_view name) {
  auto removal = containers::remove_container_by_name(bin, std::string(name));
  co_return co_await std::move(removal);
}

async::Task<Result<bool>> running(const std::string& bin, std::string_view name) {
  auto q = containers::is_container_running(bin, std::string(name));
  co_return co_await std::move(q);
}

async::Task<Result<bool>> exists(const std::string& bin, std::string_view name) {
  auto q = containers::container_exists(bin, std::string(name));
  co_return co_await std::move(q);
}

// A function-local static gives the process one lock, shared by ensure_airlock_service and
// swap_in_new_proxy, so two starts cannot race for the same container name.
async::AsyncMutex& start_lock() {
  static async::AsyncMutex lock;
  return lock;
}

// The egress network is not tried when the internal one fails, and the first error is returned.
async::Task<Status> create_both_networks(const std::string& bin) {
  auto internal = create_airlock_network(bin, std::string(kInternalNetwork), true);
  VF_CO_TRY_VOID(co_await std::move(internal));
  auto egress = create_airlock_network(bin, std::string(kEgressNetwork), false);
  co_return co_await std::move(egress);
}

// Must run with start_lock held; it does not take the lock itself. It brings the proxy to a
// running state from any starting point: a running container is kept, a dead one is replaced, and
// a missing one is started.
async::Task<Result<containers::AirlockSpec>> ensure_locked(std::string bin, policies::NetworkGuardProxyRules rules,
                                                           AirlockPlace place, containers::StartupReporter reporter,
                                                           bool allow_pull) {
  auto has_image = containers::image_exists(bin, place.image);
  VF_CO_TRY(bool present, co_await std::move(has_image));
  if (!present) {
    // Callers that pass allow_pull as false get an error at once instead of waiting for a
    // download.
    if (!allow_pull) co_return fail(std::string(kNotSetUpForService));
    if (!reporter) {
      auto pull = containers::pull_image(bin, place.image);
      VF_CO_TRY_VOID(co_await std::move(pull));
    } else {
      // With a reporter, the image is looked up again just before the pull is announced, so no
      // pull is reported if the image has turned up since the first check.
      auto again = containers::image_exists(bin, place.image);
      VF_CO_TRY(bool now, co_await std::move(again));
      if (!now) {
        reporter("pull-airlock", std::nullopt, "Pulling Airlock proxy image.", "running");
        auto pull = containers::pull_image(bin, place.image);
        auto pulled = co_await std::move(pull);
        if (!pulled) {
          // The failure goes both to the reporter, for the startup display, and to the caller as
          // the result.
          reporter("error", std::nullopt, pulled.error(), "failed");
          co_return std::unexpected(pulled.error());
        }
      }
    }
  }
  // The files must be in place before the container starts, because the service folder is mounted
  // into it as /etc/3proxy. The DNS form follows the runtime binary in use.
  VF_CO_TRY(auto service, write_airlock_proxy_config(place.app_context, rules, dns_form_for(bin)));
  VF_CO_TRY(auto logs, airlock_logs_dir(place.app_context));
  VF_CO_TRY_VOID(co_await create_both_networks(bin));
  VF_CO_TRY(bool there, co_await exists(bin, kProxyContainer));
  VF_CO_TRY(bool runs, co_await running(bin, kProxyContainer));
  // A stopped container still holds its name, and the run below would fail with a name conflict
  // unless it is removed first.
  if (there && !runs) VF_CO_TRY_VOID(co_await remove_quietly(bin, kProxyContainer));
  // A proxy that is already running is not restarted here, which is why apply_airlock_rules
  // removes it before calling in.
  if (!runs) {
    auto start = run_airlock_proxy(bin, std::string(kProxyContainer), service, logs, place.image);
    VF_CO_TRY_VOID(co_await std::move(start));
  }
  // The run command joins only the egress network, so the internal one is added here. For a proxy
  // that was already running, the "already connected" kind of answer is accepted.
  auto attach = attach_airlock_proxy_network(bin, std::string(kInternalNetwork), std::string(kProxyContainer));
  VF_CO_TRY_VOID(co_await std::move(attach));
  auto detach = detach_airlock_proxy_network(bin, "bridge", std::string(kProxyContainer));
  (void)co_await std::move(detach);  // the proxy may never have been on the default network
  // Podman cannot inspect a container that exited after joining a second network; that answer
  // counts as "not running", so the dead proxy is removed rather than left to fail every check.
  auto up = co_await running(bin, kProxyContainer);
  if (up && *up) co_return airlock_spec(service);
  (void)co_await remove_quietly(bin, kProxyContainer);  // no half-started proxy stays behind
  co_return fail("Airlock proxy exited before it was ready.");
}

// The suggested action follows the message after a space, and is left out when it is missing or
// blank.
std::string runtime_issue_text(const containers::ContainerRuntimeStatus& status) {
  std::string out = status.message;
  if (status.action && !text::trim(*status.action).empty()) out += " " + *status.action;
  return out;
}

// Default rules for an agent start that brings none of its own, used when
// prepare_airlock_for_agent has to replace a dead proxy.
policies::NetworkGuardProxyRules open_rules() { return {}; }

}  // namespace

// With internal set, the runtime creates a network without a route to the outside, so containers
// that are only on it need the proxy to get out. An "already exists" answer is success, as each
// start calls this again.
async::Task<Status> create_airlock_network(std::string bin, std::string name, bool internal) {
  std::vector<std::string> args{"network", "create"};
  if (internal) args.emplace_back("--internal");
  args.push_back(name);
  auto call = network_call(std::move(bin), std::move(args), "Failed to create Airlock network: ",
                           fmt::format("Failed to create Airlock network '{}': ", name), {"already exists"});
  co_return co_await std::move(call);
}

// A network that is already gone counts as removed, so a removal that stopped halfway can be run
// again. The phrases cover different wordings of the same answer.
async::Task<Status> remove_airlock_network(std::string bin, std::string name) {
  auto call = network_call(std::move(bin), {"network", "rm", name}, "Failed to remove Airlock network: ",
                           fmt::format("Failed to remove Airlock network '{}': ", name),
                           {"no such network", "network not found", "not found"});
  co_return co_await std::move(call);
}

async::Task<Status> attach_airlock_proxy_network(std::string bin, std::string network, std::string container) {
  auto call = network_call(std::move(bin), {"network", "connect", network, container},
                           "Failed to attach Airlock proxy network: ", "Airlock proxy network attach failed: ",
                           {"already exists", "already connected", "is already attached"});
  co_return co_await std::move(call);
}

// Being off the network, or the network not existing, is the wanted result and not an error.
async::Task<Status> detach_airlock_proxy_network(std::string bin, std::string network, std::string container) {
  auto call = network_call(std::move(bin), {"network", "disconnect", network, container},
                           "Failed to detach Airlock proxy network: ", "Airlock proxy network detach failed: ",
                           {"no such network", "not found", "is not connected", "not connected"});
  co_return co_await std::move(call);
}

// The image must stay last, since the runtime takes anything after it as the container's own
// command. The root file system is read-only, leaving /tmp and the log mount as the writable
// places. The process runs as 1000:1000, so the log folder on the host must be writable for that
// user.
std::vector<std::string> airlock_proxy_run_args(const std::string& name, const std::string& service_dir,
                                                const std::string& logs_dir, const std::string& image) {
  return {"run",
          "-d",
          "--name",
          name,
          "--network",
          std::string(kEgressNetwork),
          "--label",
          "veldra-orlix.managed=true",
          "--label",
          "veldra-orlix.service_id=airlock",
          "--label",
          "veldra-orlix.role=airlock-proxy",
          "--cap-drop",
          "ALL",
          "--security-opt",
          "no-new-privileges",
          "--pids-limit",
          "128",
          "--read-only",
          "--tmpfs",
          "/tmp:rw,noexec,nosuid,nodev",
          "--user",
          "1000:1000",
          "-v",
          service_dir + ":/etc/3proxy:ro",
          "-v",
          logs_dir + ":/airlock/logs:rw",
          image};
}

// Success only means that the detached container was launched. The proxy may still exit a moment
// later, so both callers ask whether it is running afterwards.
async::Task<Status> run_airlock_proxy(std::string bin, std::string name, stdfs::path service_dir, stdfs::path logs_dir,
                                      std::string image) {
  auto args = airlock_proxy_run_args(name, fs::path_to_string_lossy(service_dir), fs::path_to_string_lossy(logs_dir),
                                     image);
  auto run = run_tool(bin, std::move(args));
  auto out = co_await std::move(run);
  if (!out) co_return fail("Failed to start Airlock proxy: " + out.error());
  if (out->status.success()) co_return Status{};
  // clean-up after the outcome is decided; a leftover is removed on the next run
  (void)co_await remove_quietly(bin, name);
  co_return fail("Airlock proxy start failed: " + trimmed_stderr(*out));
}

async::Task<Result<containers::AirlockSpec>> ensure_airlock_service(std::string bin,
                                                                    policies::NetworkGuardProxyRules rules,
                                                                    AirlockPlace place,
                                                                    containers::StartupReporter reporter,
                                                                    bool allow_pull) {
  // The guard lives in this coroutine's frame and holds the lock across every await below, until
  // the work has finished or failed.
  auto guard = co_await start_lock().lock();
  auto work = ensure_locked(std::move(bin), std::move(rules), std::move(place), std::move(reporter), allow_pull);
  co_return co_await std::move(work);
}

// Handles an agent start by the proxy's state: no image or no container is an error with its own
// message, a dead container is replaced, and a running one only gets its networks checked. The
// rules are used only when a dead proxy is replaced; a running one keeps its present config.
async::Task<Result<containers::AirlockSpec>> prepare_airlock_for_agent(
    std::string bin, std::optional<policies::NetworkGuardProxyRules> rules, AirlockPlace place,
    containers::StartupReporter reporter) {
  auto has_image = containers::image_exists(bin, place.image);
  VF_CO_TRY(bool present, co_await std::move(has_image));
  if (!present) co_return fail(std::string(kNotSetUpForAgent));
  VF_CO_TRY(bool there, co_await exists(bin, kProxyContainer));
  VF_CO_TRY(bool runs, co_await running(bin, kProxyContainer));
  // A container that exists but does not run has died, because stop_airlock removes the container
  // altogether. It is started again without pulling an image.
  if (there && !runs) {
    auto ensure = ensure_airlock_service(bin, rules.value_or(open_rules()), place, std::move(reporter), false);
    co_return co_await std::move(ensure);
  }
  // No container means that Airlock was stopped or never started, and an agent start does not
  // override that.
  if (!there) co_return fail(std::string(kStoppedForAgent));
  VF_CO_TRY_VOID(co_await create_both_networks(bin));
  // Both networks are attached again in case one was removed or disconnected while the proxy ran;
  // existing connections pass as success.
  auto egress = attach_airlock_proxy_network(bin, std::string(kEgressNetwork), std::string(kProxyContainer));
  VF_CO_TRY_VOID(co_await std::move(egress));
  auto internal = attach_airlock_proxy_network(bin, std::string(kInternalNetwork), std::string(kProxyContainer));
  VF_CO_TRY_VOID(co_await std::move(internal));
  auto detach = detach_airlock_proxy_network(bin, "bridge", std::string(kProxyContainer));
  (void)co_await std::move(detach);  // the detach ends the proxy's networks; its failure leaves them to the next start
  VF_CO_TRY(auto service, airlock_service_dir(place.app_context));
  co_return airlock_spec(service);
}

AirlockPlace airlock_place(const containers::CliContainerRuntime& runtime) {
  return AirlockPlace{runtime.settings().airlock_proxy_image, runtime.has_app_context()};
}

// Has no error result: a failed query leaves its flag false or its text empty, so the status can
// be shown even without a runtime.
async::Task<AirlockStatus> airlock_status(std::shared_ptr<containers::CliContainerRuntime> runtime) {
  const auto place = airlock_place(*runtime);
  auto detect = runtime->detect_runtime();
  const auto status = co_await std::move(detect);
  AirlockStatus out;
  out.proxy_image = place.image;
  if (auto root = airlock_root(place.app_context)) out.airlock_dir = fs::path_to_string_lossy(*root);
  if (auto available = containers::available_runtime(status)) {
    const auto& bin = available->first;
    auto img = containers::image_exists(bin, place.image);
    auto has = co_await std::move(img);
    // A failed image query reads the same as a missing image.
    out.image_present = has && *has;
    auto up = co_await running(bin, kProxyContainer);
    out.proxy_running = up && *up;
  }
  // Either the provider or the issue text is filled in, and airlock_snapshot uses the pair to tell
  // whether a runtime is usable.
  if (status.available) {
    out.runtime_provider = status.provider;
  } else {
    out.runtime_issue = runtime_issue_text(status);
  }
  auto count = runtime->count_airlock_containers();
  // Counted before the metrics are read, since the same number is reported there as protected
  // bots.
  out.attached_containers = co_await std::move(count);
  out.metrics = airlock_metrics_for_status(place.app_context, out.attached_containers);
  co_return out;
}

async::Task<Result<AirlockStatus>> start_airlock(std::shared_ptr<containers::CliContainerRuntime> runtime,
                                                 policies::NetworkGuardProxyRules rules) {
  auto binary = runtime->runtime_binary("Starting Airlock");
  VF_CO_TRY(auto bin, co_await std::move(binary));
  // Pulling is off, so starting without the image fails with the "not set up" error;
  // update_airlock is the path that downloads it.
  auto ensure = ensure_airlock_service(bin, std::move(rules), airlock_place(*runtime), nullptr, false);
  VF_CO_TRY_VOID(co_await std::move(ensure));
  auto status_task = airlock_status(runtime);
  co_return co_await std::move(status_task);
}

// Removes the containers but keeps the networks, image and config files, so a later start needs no
// download. Only a failure to remove the main proxy is reported.
async::Task<Result<AirlockStatus>> stop_airlock(std::shared_ptr<containers::CliContainerRuntime> runtime) {
  auto binary = runtime->runtime_binary("Stopping Airlock");
  VF_CO_TRY(auto bin, co_await std::move(binary));
  // clean-up after the outcome is decided; a leftover is removed on the next run
  (void)co_await remove_quietly(bin, kNextContainer);
  VF_CO_TRY_VOID(co_await remove_quietly(bin, kProxyContainer));
  auto status_task = airlock_status(runtime);
  co_return co_await std::move(status_task);
}

// Writes the rules even when no proxy exists, then recreates the proxy if there was one, and
// answers the number of attached containers.
async::Task<Result<std::uint64_t>> apply_airlock_rules(std::shared_ptr<containers::CliContainerRuntime> runtime,
                                                       policies::NetworkGuardProxyRules rules) {
  const auto place = airlock_place(*runtime);
  auto current = runtime->current_runtime();
  auto bin = co_await std::move(current);
  // Without a runtime the Docker resolver line is left out. This does not last, because
  // ensure_locked writes the files again with the right form before a proxy starts.
  const auto dns = bin ? dns_form_for(*bin) : DnsForm::Podman;
  VF_CO_TRY_VOID(write_airlock_proxy_config(place.app_context, rules, dns));
  if (bin) {
    VF_CO_TRY(bool there, co_await exists(*bin, kProxyContainer));
    VF_CO_TRY(bool runs, co_await running(*bin, kProxyContainer));
    // Both states were read before this removal, so "there" stays true and the proxy is created
    // again below. A dead container is left for ensure_locked to remove, and a stopped Airlock,
    // having no container, stays stopped.
    if (runs) VF_CO_TRY_VOID(co_await remove_quietly(*bin, kProxyContainer));
    if (there) {
      auto ensure = ensure_airlock_service(*bin, rules, place, nullptr, false);
      VF_CO_TRY_VOID(co_await std::move(ensure));
    }
  }
  auto count = runtime->count_airlock_containers();
  co_return static_cast<std::uint64_t>(co_await std::move(count));
}

ManagedServiceSnapshot airlock_snapshot(const AirlockStatus& status) {
  auto s = managed_services::fixed_service_base(managed_services::kAirlockId);
  // An available runtime may come without a provider name, so a missing issue text also counts as
  // a working engine.
  const bool engine = status.runtime_provider.has_value() || !status.runtime_issue.has_value();
  s.provider_type = std::nullopt;
  s.version = std::nullopt;
  s.install_state = status.image_present ? managed_services::ManagedServiceInstallState::Installed
                                         : managed_services::ManagedServiceInstallState::NotInstalled;
  s.runtime_state = status.proxy_running ? managed_services::ManagedServiceRuntimeState::Running
                                         : managed_services::ManagedServiceRuntimeState::Stopped;
  s.desired_state = status.proxy_running ? managed_services::ManagedServiceDesiredState::Running
                                         : managed_services::ManagedServiceDesiredState::Stopped;
  // No engine is unhealthy, a running proxy is healthy, and a stopped proxy is unknown, since
  // being stopped may be intended.
  s.health_state = !engine                ? managed_services::ManagedServiceHealthState::Unhealthy
                   : status.proxy_running ? managed_services::ManagedServiceHealthState::Healthy
                                          : managed_services::ManagedServiceHealthState::Unknown;
  s.data_path = status.airlock_dir;
  if (engine) {
    // The values are matched by position, so their order must follow the struct. The fourth needs
    // the image and no attached containers: with the image present and two agents attached it is
    // false while the first stays true.
    s.capabilities = {status.image_present,
                      status.proxy_running,
                      status.image_present,
                      status.image_present && status.attached_containers == 0,
                      true,
                      true,
                      false};
  } else {
    s.capabilities = {false, false, false, false, false, false, false};
  }
  // The runtime key is written as null when no provider is known, so readers find the same keys
  // either way.
  s.config = json::Json{
      {"engine", "airlock"},
      {"proxy_image", status.proxy_image},
      {"runtime", status.runtime_provider ? json::Json(*status.runtime_provider) : json::Json(nullptr)}};
  s.metadata = json::Json{
      {"active_bots", status.attached_containers},
      {"metrics", json::to_json(status.metrics)},
      {"proxy_running", status.proxy_running},
      {"runtime_issue", status.runtime_issue ? json::Json(*status.runtime_issue) : json::Json(nullptr)}};
  s.last_error = engine ? std::nullopt : status.runtime_issue;
  return s;
}

namespace {

// Takes everything down in order of dependence: containers, networks, image, then files. The first
// failure ends it and leaves the later parts in place; because missing items are accepted, it can
// be run again.
async::Task<Result<AirlockStatus>> remove_airlock(std::shared_ptr<containers::CliContainerRuntime> runtime) {
  auto counting = runtime->count_airlock_containers();
  const auto n = co_await std::move(counting);
  // Checked before anything is changed, as agents attached to the internal network would lose
  // their way out.
  if (n != 0) {
    co_return fail(fmt::format("Airlock is attached to {} running agent{}. Turn Airlock off for those agents first.", n,
                               n == 1 ? "" : "s"));
  }
  // Without a runtime the proxy, networks and image cannot be removed, so nothing is claimed.
  auto binary = runtime->runtime_binary("Removing Airlock");
  VF_CO_TRY(auto found, co_await std::move(binary));
  std::optional<std::string> bin = std::move(found);
  const auto place = airlock_place(*runtime);
  if (bin) {
    // The proxy goes first because the runtime refuses to remove a network or an image that a
    // container is still using.
    auto stop = stop_airlock(runtime);
    VF_CO_TRY_VOID(co_await std::move(stop));
    auto internal = remove_airlock_network(*bin, std::string(kInternalNetwork));
    VF_CO_TRY_VOID(co_await std::move(internal));
    auto egress = remove_airlock_network(*bin, std::string(kEgressNetwork));
    VF_CO_TRY_VOID(co_await std::move(egress));
    auto rm = run_tool(*bin, {"image", "rm", place.image});
    auto out = co_await std::move(rm);
    if (!out) co_return fail("Failed to remove Airlock proxy image: " + out.error());
    if (!out->status.success() &&
        !tolerated(*out, std::vector<std::string>{"no such image", "image not known", "not found"})) {
      co_return fail("Failed to remove Airlock proxy image: " + trimmed_stderr(*out));
    }
  }
  // The files go last, so a failed runtime step leaves the config and logs where they were.
  VF_CO_TRY_VOID(remove_airlock_config(place.app_context));
  auto status_task = airlock_status(runtime);
  co_return co_await std::move(status_task);
}

// Starts the new proxy beside the running one and swaps them, so a new proxy that dies at once
// leaves the old one serving.
async::Task<Status> swap_in_new_proxy(std::string bin, policies::NetworkGuardProxyRules rules, AirlockPlace place) {
  // Takes the same lock as a normal start, so no other start can create or remove the proxy during
  // the swap.
  auto guard = co_await start_lock().lock();
  // The old and the new container mount the same service folder, so the new files must be written
  // before the new one starts and reads them.
  VF_CO_TRY(auto service, write_airlock_proxy_config(place.app_context, rules, dns_form_for(bin)));
  VF_CO_TRY(auto logs, airlock_logs_dir(place.app_context));
  VF_CO_TRY_VOID(co_await create_both_networks(bin));
  // clean-up after the outcome is decided; a leftover is removed on the next run
  (void)co_await remove_quietly(bin, kNextContainer);
  auto start = run_airlock_proxy(bin, std::string(kNextContainer), service, logs, place.image);
  VF_CO_TRY_VOID(co_await std::move(start));
  auto up = co_await running(bin, kNextContainer);
  if (!up || !*up) {
    // clean-up after the outcome is decided; a leftover is removed on the next run
    (void)co_await remove_quietly(bin, kNextContainer);
    co_return fail("Updated Airlock proxy exited before it was ready.");
  }
  // The old proxy is given up only once the new one is seen running, and it must be gone before
  // the rename because two containers cannot share a name.
  VF_CO_TRY_VOID(co_await remove_quietly(bin, kProxyContainer));
  auto rename = run_tool(bin, {"rename", std::string(kNextContainer), std::string(kProxyContainer)});
  auto renamed = co_await std::move(rename);
  if (!renamed) co_return fail("Failed to activate updated Airlock proxy: " + renamed.error());
  if (!renamed->status.success()) {
    // clean-up after the outcome is decided; a leftover is removed on the next run
    (void)co_await remove_quietly(bin, kNextContainer);
    co_return fail("Failed to activate updated Airlock proxy: " + trimmed_stderr(*renamed));
  }
  // The internal network is joined after the rename, so agents there meet the new proxy under its
  // final name, the one used in kProxyUrl.
  auto attach = attach_airlock_proxy_network(bin, std::string(kInternalNetwork), std::string(kProxyContainer));
  VF_CO_TRY_VOID(co_await std::move(attach));
  auto detach = detach_airlock_proxy_network(bin, "bridge", std::string(kProxyContainer));
  (void)co_await std::move(detach);  // the detach ends the proxy's networks; its failure leaves them to the next start
  co_return Status{};
}

async::Task<Result<AirlockStatus>> update_airlock(std::shared_ptr<containers::CliContainerRuntime> runtime,
                                                  policies::NetworkGuardProxyRules rules) {
  auto binary = runtime->runtime_binary("Updating Airlock");
  VF_CO_TRY(auto bin, co_await std::move(binary));
  const auto place = airlock_place(*runtime);
  // Read before the pull, because it decides between a plain start and a swap. A failed pull
  // returns before either, leaving a running proxy as it was.
  VF_CO_TRY(bool was_running, co_await running(bin, kProxyContainer));
  auto pull = containers::pull_image(bin, place.image);
  VF_CO_TRY_VOID(co_await std::move(pull));
  if (!was_running) {
    auto ensure = ensure_airlock_service(bin, std::move(rules), place, nullptr, true);
    VF_CO_TRY_VOID(co_await std::move(ensure));
  } else {
    auto swap = swap_in_new_proxy(bin, std::move(rules), place);
    VF_CO_TRY_VOID(co_await std::move(swap));
  }
  auto status_task = airlock_status(runtime);
  co_return co_await std::move(status_task);
}

}  // namespace

// Runs one action and builds its reply from the status it ends with. The rules are read once at
// the start, so the whole action works with the same set. An error from a step returns at once,
// without a snapshot.
async::Task<Result<ManagedServiceActionResult>> run_airlock_action(
    std::shared_ptr<containers::CliContainerRuntime> runtime, std::shared_ptr<policies::NetworkGuardState> guard,
    ManagedServiceAction action) {
  auto reading = guard->current_proxy_rules();
  auto rules = co_await std::move(reading);
  std::string message;
  AirlockStatus status;
  switch (action) {
    case ManagedServiceAction::Start: {
      auto start = start_airlock(runtime, rules);
      VF_CO_TRY(status, co_await std::move(start));
      message = "Airlock is running.";
      break;
    }
    case ManagedServiceAction::Stop: {
      auto stop = stop_airlock(runtime);
      VF_CO_TRY(status, co_await std::move(stop));
      message = "Airlock stopped. Attached agents will stay offline until it starts again.";
      break;
    }
    case ManagedServiceAction::Restart: {
      auto stop = stop_airlock(runtime);
      (void)co_await std::move(stop);  // stopping after the failure already reported
      // If the stop failed and the old proxy still runs, this start keeps it; if it was removed, a
      // new one is created.
      auto start = start_airlock(runtime, rules);
      VF_CO_TRY(status, co_await std::move(start));
      message = "Airlock restarted.";
      break;
    }
    case ManagedServiceAction::Remove: {
      auto remove = remove_airlock(runtime);
      VF_CO_TRY(status, co_await std::move(remove));
      message = "Airlock was removed.";
      break;
    }
    case ManagedServiceAction::Update: {
      auto update = update_airlock(runtime, rules);
      VF_CO_TRY(status, co_await std::move(update));
      message = "Airlock is set up and ready.";
      break;
    }
    case ManagedServiceAction::HealthCheck: {
      // The check also repairs: a proxy container that exists is recreated with the current rules
      // before its state is read. With no container nothing is started, and the message below says
      // that it is not running.
      auto apply = apply_airlock_rules(runtime, rules);
      VF_CO_TRY_VOID(co_await std::move(apply));
      auto status_task = airlock_status(runtime);
      status = co_await std::move(status_task);
      break;
    }
    case ManagedServiceAction::Cancel: co_return fail("Airlock has nothing to stop.");
  }
  auto snapshot = airlock_snapshot(status);
  // Set only here because the wording depends on the health found after the rules were applied.
  if (action == ManagedServiceAction::HealthCheck) {
    message = snapshot.health_state == managed_services::ManagedServiceHealthState::Healthy ? "Airlock is healthy."
                                                                                            : "Airlock is not running.";
  }
  ManagedServiceActionResult result{std::string(managed_services::kAirlockId), action, std::nullopt, std::move(message),
                                    std::move(snapshot)};
  co_return result;
}

void install_airlock(const std::shared_ptr<containers::CliContainerRuntime>& runtime,
                     const std::shared_ptr<policies::NetworkGuardState>& guard) {
  // The callback is stored in the runtime itself, so a shared pointer would form a cycle and the
  // runtime would never be freed. The weak pointer also keeps the guard's callback from extending
  // the runtime's life.
  std::weak_ptr<containers::CliContainerRuntime> weak_runtime = runtime;
  runtime->set_airlock_gate([weak_runtime](
                                std::string bin, std::optional<policies::NetworkGuardProxyRules> rules,
                                containers::StartupReporter reporter) -> async::Task<Result<containers::AirlockSpec>> {
    auto rt = weak_runtime.lock();
    if (!rt) co_return fail(std::string(kNotSetUpForAgent));
    auto gate = prepare_airlock_for_agent(std::move(bin), std::move(rules), airlock_place(*rt), std::move(reporter));
    co_return co_await std::move(gate);
  });
  // The guard may be null; rule changes are then not passed on, but the gate and the service
  // handler are still installed.
  if (guard) {
    guard->set_airlock_applier([weak_runtime](const policies::NetworkGuardProxyRules& rules) -> Status {
      auto rt = weak_runtime.lock();
      // Once the runtime is gone there is no proxy to update, so the rule change is accepted as it
      // is.
      if (!rt) return {};
      // This callback is synchronous, so the calling thread waits here until the files are written
      // and any proxy has been recreated.
      auto applied = async::block_on(apply_airlock_rules(rt, rules));
      if (!applied) return std::unexpected(applied.error());
      return {};
    });
  }
  managed_services::ManagedServiceHandler handler;
  // Both handlers look up their objects in the app on each call and capture nothing, so they do
  // not tie the registered handler to the life of the runtime or guard.
  handler.status = [](ipc::AppHandle app) -> async::Task<ManagedServiceSnapshot> {
    auto rt = app.state<containers::CliContainerRuntime>();
    if (!rt) co_return managed_services::unavailable_service_snapshot(managed_services::kAirlockId);
    auto status_task = airlock_status(rt);
    auto status = co_await std::move(status_task);
    co_return airlock_snapshot(status);
  };
  handler.action = [](ipc::AppHandle app,
                      ManagedServiceAction action) -> async::Task<Result<ManagedServiceActionResult>> {
    auto rt = app.state<containers::CliContainerRuntime>();
    auto ng = app.state<policies::NetworkGuardState>();
    if (!rt || !ng) co_return fail("Airlock is not available in this build.");
    auto run = run_airlock_action(rt, ng, action);
    co_return co_await std::move(run);
  };
  managed_services::set_managed_service_handler(managed_services::kAirlockId, std::move(handler));
}

}  // namespace vf::airlock
