/*
 * Drives a SearXNG container through the command line of whichever container runtime the
 * configured probe reports. Each query or change is one child process started by run_runtime;
 * changes pass its outcome through checked(), which turns it into a Status and lets harmless
 * errors count as success. run_action admits one action at a time, run_action_body inspects the
 * current state and chooses the steps, and recreate_container swaps the old container for a new
 * one with a way back. The container has one fixed name, so an old container must be renamed or
 * removed before a new one can run. Snapshots for callers are built from the same inspection
 * flags.
 */
#include "web/internal/search_service.hpp"

#include <fmt/format.h>

#include <fstream>

#include "core/async/runtime.hpp"
#include "core/fs.hpp"
#include "core/http/client.hpp"
#include "core/ids.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "managed_services/records.hpp"
#include "paths/paths.hpp"

namespace vf::web {
namespace {

// started tells a process that never launched (os_error is set, the rest keeps its defaults) from
// one that ran. A process that ran but timed out or ended without an exit code has started true
// and code -1, so callers must test started first and code second.
struct RunOutcome {
  bool started = false;
  std::string os_error;
  int code = -1;
  std::string out, err;
};

// rt is held by reference across the suspension, so the caller has to keep the handle alive until
// the task finishes; every caller here awaits it at once. args is taken by value and so lives in
// the coroutine frame.
async::Task<RunOutcome> run_runtime(const RuntimeHandle& rt, std::vector<std::string> args,
                                    std::chrono::milliseconds limit) {
  auto command = process::host_command_in_dir(rt.first, std::nullopt);
  command.arg_list(args);
  // Named: an aggregate temporary inside the co_await would be destroyed twice (g++ 12).
  process::RunOptions options{.timeout = limit};
  auto out = co_await process::output(std::move(command), std::move(options));
  RunOutcome r;
  if (!out) {
    r.os_error = out.error();
    co_return r;
  }
  r.started = true;
  r.code = out->timed_out ? -1 : out->status.code.value_or(-1);
  r.out = text::utf8_lossy(out->stdout_text);
  // On a timeout the program's own error text is replaced by this message. The seconds are an
  // integer division, so a limit of 1500 ms reads "timed out after 1 s".
  r.err = out->timed_out ? fmt::format("timed out after {} s", limit.count() / 1000)
                         : text::utf8_lossy(out->stderr_text);
  co_return r;
}

// Only the error text is lowered, so the phrases must be written in lower case to match. An empty
// list tolerates nothing.
bool tolerated(const std::string& err, std::initializer_list<std::string_view> phrases) {
  const auto lower = text::ascii_lower(err);
  for (auto p : phrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

// Makes stop and remove repeatable: an exit code other than 0 still counts as success when stderr
// holds one of the phrases, such as "no such container" for a container that is already gone. A
// launch failure is never tolerated. With stdout_fallback, stdout supplies the detail when stderr
// is blank.
Status checked(const RunOutcome& r, std::string_view prefix, std::initializer_list<std::string_view> phrases,
               bool stdout_fallback = false) {
  if (!r.started) return fail(std::string(prefix) + r.os_error);
  if (r.code == 0 || tolerated(r.err, phrases)) return {};
  auto detail = std::string(text::trim(r.err));
  if (detail.empty() && stdout_fallback) detail = std::string(text::trim(r.out));
  return fail(std::string(prefix) + detail);
}

}  // namespace

// Lists stopped containers too, because of -a. Only a failed launch is an error; a non-zero exit,
// which includes a timeout, is answered as "does not exist".
async::Task<Result<bool>> WebSearchRuntime::container_exists(const RuntimeHandle& rt) const {
  std::vector<std::string> args{"ps",       "-a",        "--filter", fmt::format("name=^{}$", kWebSearchContainer),
                                "--format", "{{.Names}}"};
  auto r = co_await run_runtime(rt, std::move(args), config_.command_limit);
  if (!r.started) co_return fail("Failed to inspect Web Search container: " + r.os_error);
  if (r.code != 0) co_return false;
  // The filter narrows the list, but the answer rests on comparing each line in full, so a name
  // that merely contains the wanted one, such as a "-backup-" container, does not count. For a
  // last line without a newline, find gives npos, substr takes the whole rest, and the loop ends
  // after that comparison.
  std::string_view rest = r.out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (text::trim(line) == kWebSearchContainer) co_return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  co_return false;
}

// Inspecting a container that does not exist exits non-zero, which reads as not running, so this
// can be called without asking container_exists first.
async::Task<Result<bool>> WebSearchRuntime::container_running(const RuntimeHandle& rt) const {
  std::vector<std::string> args{"inspect", "-f", "{{.State.Running}}", std::string(kWebSearchContainer)};
  auto r = co_await run_runtime(rt, std::move(args), config_.command_limit);
  if (!r.started) co_return fail("Failed to inspect Web Search runtime state: " + r.os_error);
  co_return r.code == 0 && text::trim(r.out) == "true";
}

// Only the exit code matters: image inspect succeeds just when the image is stored locally, and
// its output is ignored.
async::Task<Result<bool>> WebSearchRuntime::image_present(const RuntimeHandle& rt) const {
  std::vector<std::string> args{"image", "inspect", config_.image};
  auto r = co_await run_runtime(rt, std::move(args), config_.command_limit);
  if (!r.started) co_return fail("Failed to inspect Web Search image: " + r.os_error);
  co_return r.code == 0;
}

// The runtime gives the container 5 seconds to end before killing it, so command_limit has to be
// longer than that. A container that is missing or already stopped counts as stopped.
async::Task<Status> WebSearchRuntime::stop_container(const RuntimeHandle& rt) const {
  std::vector<std::string> args{"stop", "-t", "5", std::string(kWebSearchContainer)};
  auto r = co_await run_runtime(rt, std::move(args), config_.command_limit);
  co_return checked(r, "Failed to stop Web Search container: ", {"no such container", "not running"});
}

// The name is a parameter because recreate_container removes either the new container under the
// fixed name or the old one under its backup name. The -f also removes a container that is still
// running.
async::Task<Status> WebSearchRuntime::remove_container(const RuntimeHandle& rt, std::string name) const {
  std::vector<std::string> args{"rm", "-f"};
  // Podman waits for the stop timeout on rm -f unless told otherwise.
  if (containers::is_podman_binary(rt.first)) args.insert(args.end(), {"--time", "0"});
  // The name goes last, after the options that Podman needs.
  args.push_back(std::move(name));
  auto r = co_await run_runtime(rt, std::move(args), config_.command_limit);
  co_return checked(r, "Failed to remove Web Search container: ", {"no such container"});
}

// No error is tolerated here: recreate_container must know that the fixed name is really free
// before it runs a new container.
async::Task<Status> WebSearchRuntime::rename_container(const RuntimeHandle& rt, std::string from,
                                                       std::string to) const {
  std::vector<std::string> args{"rename", std::move(from), std::move(to)};
  auto r = co_await run_runtime(rt, std::move(args), config_.command_limit);
  co_return checked(r, "Failed to rename Web Search container: ", {});
}

// Brings a stopped container back during a rollback. It returns nothing, so the caller cannot tell
// from it whether the container came up.
async::Task<void> WebSearchRuntime::start_container(const RuntimeHandle& rt) const {
  std::vector<std::string> args{"start", std::string(kWebSearchContainer)};
  // the pull only warms the cache; the run that follows reports a missing image
  (void)co_await run_runtime(rt, std::move(args), config_.command_limit);
}

// Uses its own pull_limit, as a download can take far longer than the other commands. This is the
// one caller of checked() that falls back to stdout for the error detail.
async::Task<Status> WebSearchRuntime::pull_image(const RuntimeHandle& rt) const {
  std::vector<std::string> args{"pull", config_.image};
  auto r = co_await run_runtime(rt, std::move(args), config_.pull_limit);
  co_return checked(r, "Failed to pull Web Search image: ", {}, true);
}

async::Task<Status> WebSearchRuntime::remove_image(const RuntimeHandle& rt) const {
  std::vector<std::string> args{"image", "rm", "-f", config_.image};
  auto r = co_await run_runtime(rt, std::move(args), config_.command_limit);
  co_return checked(r, "Failed to remove Web Search image: ", {"no such image"});
}

// A single attempt, unlike wait_for_health. The status stays 0 when no response head arrives, so
// an unreachable service falls outside 200 to 299 and reads as unhealthy.
async::Task<bool> WebSearchRuntime::probe_health() const {
  http::Request request;
  request.url = config_.health_url();
  request.limits = {config_.health_timeout, config_.health_timeout, std::chrono::milliseconds(0)};
  http::Sink sink;
  long status = 0;
  // The lambdas capture locals by reference; this holds because the coroutine frame stays
  // suspended, with its locals alive, until the blocking call returns.
  sink.on_head = [&](const http::Head& head) {
    status = head.status;
    return false;  // the body is not read
  };
  // a readiness probe: the health check after it decides
  (void)co_await async::run_blocking([&] { return http::stream(request, sink); });
  co_return status >= 200 && status <= 299;
}

async::Task<std::pair<containers::ContainerRuntimeStatus, std::optional<RuntimeHandle>>> WebSearchRuntime::runtime()
    const {
  auto status = co_await config_.probe();
  // The handle must be derived before the status is moved into the pair on the next line.
  auto handle = containers::available_runtime(status);
  co_return std::pair{std::move(status), std::move(handle)};
}

async::Task<WebSearchInspection> WebSearchRuntime::inspect() const {
  auto [status, handle] = co_await runtime();
  if (!handle) co_return WebSearchRuntimeUnavailable{std::move(status)};
  co_return co_await inspect_with(*handle);
}

// Each question is asked only if the one before makes it meaningful: running only for an existing
// container, health only for a running one. A ready result therefore never has healthy without
// running, or running without container_present. It yields only WebSearchFailed or WebSearchReady,
// on which the callers' std::get relies.
async::Task<WebSearchInspection> WebSearchRuntime::inspect_with(const RuntimeHandle& rt) const {
  const auto* handle = &rt;
  auto image = co_await image_present(*handle);
  if (!image) co_return WebSearchFailed{image.error()};
  auto exists = co_await container_exists(*handle);
  if (!exists) co_return WebSearchFailed{exists.error()};
  bool running = false;
  if (*exists) {
    auto r = co_await container_running(*handle);
    if (!r) co_return WebSearchFailed{r.error()};
    running = *r;
  }
  bool healthy = false;
  if (running) healthy = co_await probe_health();
  co_return WebSearchReady{*image, *exists, running, healthy};
}

namespace {

// Both constants are whole lines including the two-space indent, because the migration compares
// entire lines. The template uses the current one too, so a freshly written file never needs
// migrating.
constexpr std::string_view kInstanceLegacy = "  instance_name: \"Veldra Orlix Web Search\"";
constexpr std::string_view kInstanceCurrent = "  instance_name: \"Veldra Fenn Web Search\"";

}  // namespace

// The key is placed between double quotes without YAML escaping, so it must hold no quote or
// backslash; the UUID passed by prepare_layout meets this.
std::string searxng_settings_yaml(std::string_view secret_key) {
  return fmt::format(
      "use_default_settings: true\ngeneral:\n  debug: false\n{}\n  enable_metrics: false\nsearch:\n  formats:\n"
      "    - json\nserver:\n  secret_key: \"{}\"\n  limiter: false\n  image_proxy: false\n  public_instance: false\n"
      "  method: \"GET\"\n",
      kInstanceCurrent, secret_key);
}

// Replaces only lines equal to the legacy instance name and copies everything else byte for byte,
// so user edits, the secret key and the line endings survive. A file without such a line is not
// written at all, which makes repeated calls harmless.
Status migrate_web_search_settings(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return fail("Failed to read Web Search settings: " + text.error());
  std::string out;
  bool changed = false;
  std::size_t start = 0;
  while (start < text->size()) {
    auto nl = text->find('\n', start);
    auto end = nl == std::string::npos ? text->size() : nl;
    std::string_view line(text->data() + start, end - start);
    std::string_view ending;
    // Sets a carriage return aside so that a CRLF file matches as well, then puts it back after
    // the line.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      ending = "\r";
    }
    if (line == kInstanceLegacy) {
      out += kInstanceCurrent;
      changed = true;
    } else {
      out += line;
    }
    out += ending;
    if (nl != std::string::npos) out += '\n';
    // Steps past the newline. For a last line without one, end equals the size, so start becomes
    // size + 1 and the loop stops; no newline is added to the output.
    start = end + 1;
  }
  if (!changed) return {};
  const auto dir = path.parent_path();
  if (dir.empty()) return fail("Failed to resolve Web Search config directory.");
  // The temporary file sits in the same directory so that the rename stays within one filesystem
  // and readers see either the old or the new settings. The random part keeps two updates from
  // sharing a name.
  const auto temp = dir / (".tmp" + ids::random_hex(6));
  {
    // Binary mode keeps the preserved line endings from being translated. The enclosing block
    // closes the file before it is renamed.
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    if (!f) return fail("Failed to prepare Web Search settings update: " + fs::os_error_text(errno));
    f << out;
    // Buffered data may fail only when it reaches the system, so the stream is flushed before its
    // state is tested; otherwise a full disk could go unnoticed until after the check.
    f.flush();
    if (!f) {
      std::filesystem::remove(temp);
      return fail("Failed to save Web Search settings update: " + fs::os_error_text(errno));
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp);
    return fail("Failed to finish Web Search settings update: " + fs::os_error_text(ec));
  }
  return {};
}

namespace {

nlohmann::ordered_json snapshot_record(const WebSearchServiceConfig& config, const std::filesystem::path& config_dir,
                                       const std::filesystem::path& data_dir, bool installed, bool running,
                                       managed_services::ManagedServiceHealthState health, bool capable,
                                       const nlohmann::ordered_json& runtime, std::optional<std::string> last_error) {
  managed_services::ManagedServiceSnapshot r;
  r.id = "web-search";
  r.kind = "search_engine";
  r.name = "Web Search";
  r.install_state = installed ? managed_services::ManagedServiceInstallState::Installed
                              : managed_services::ManagedServiceInstallState::NotInstalled;
  r.runtime_state = running ? managed_services::ManagedServiceRuntimeState::Running
                            : managed_services::ManagedServiceRuntimeState::Stopped;
  // No separate wish is recorded here: the desired state simply mirrors the observed one.
  r.desired_state = running ? managed_services::ManagedServiceDesiredState::Running
                            : managed_services::ManagedServiceDesiredState::Stopped;
  r.health_state = health;
  r.runtime_mode = managed_services::ManagedServiceRuntimeMode::Container;
  r.consumer_scope = managed_services::ManagedServiceConsumerScope::Host;
  r.process_name = std::string(kWebSearchContainer);
  r.install_path = text::utf8_lossy(config_dir.string());
  r.data_path = text::utf8_lossy(data_dir.string());
  // One flag switches the first six capabilities together, while the last is off in every
  // snapshot.
  r.capabilities = {capable, capable, capable, capable, capable, capable, false};
  r.config = {{"engine", "searxng"}, {"result_format", "json"}};
  r.metadata = {{"source", "orlix_managed_container"},
                {"runtime", json::Json(runtime)},
                {"image", config.image},
                {"json_only", true}};
  r.last_error = std::move(last_error);
  return json::to_ordered(r);
}

// Joins the advice to the message with a space: "No runtime." and "Install one." give "No runtime.
// Install one.". A missing or blank action leaves the message alone.
std::string status_detail(const containers::ContainerRuntimeStatus& status) {
  if (status.action && !text::trim(*status.action).empty()) return status.message + " " + *status.action;
  return status.message;
}

}  // namespace

// A configured directory wins; an empty one means a folder below the application data directory.
// The snapshots, the mounts and prepare_layout all resolve the path here, so they agree.
std::filesystem::path WebSearchRuntime::config_dir() const {
  return config_.config_dir.empty() ? paths::app_data_dir_checked() / "web-search" / "config" : config_.config_dir;
}
std::filesystem::path WebSearchRuntime::data_dir() const {
  return config_.data_dir.empty() ? paths::app_data_dir_checked() / "web-search" / "data" : config_.data_dir;
}

nlohmann::ordered_json web_search_snapshot_from_state(const RuntimeHandle& rt, const WebSearchReady& flags,
                                                      const WebSearchServiceConfig& config) {
  WebSearchRuntime runtime(config);
  using managed_services::ManagedServiceHealthState;
  // A stopped service has unknown health rather than bad health, so only a running service that
  // fails its probe is shown as unhealthy and given a last_error.
  const auto health = !flags.running  ? ManagedServiceHealthState::Unknown
                      : flags.healthy ? ManagedServiceHealthState::Healthy
                                      : ManagedServiceHealthState::Unhealthy;
  std::optional<std::string> last_error;
  if (flags.running && !flags.healthy) last_error = "Web Search is running but did not pass its health check.";
  // Either the image or the container is enough to count as installed, the same test that start()
  // applies.
  return snapshot_record(config, runtime.config_dir(), runtime.data_dir(),
                         flags.image_present || flags.container_present, flags.running, health, true, rt.second,
                         last_error);
}

// Used when no runtime can be reached or the inspection failed: the service is shown as not
// installed, stopped and without capabilities, and the runtime's explanation becomes last_error.
// The runtime field is null when the status names no provider.
nlohmann::ordered_json web_search_snapshot_unavailable(const containers::ContainerRuntimeStatus& status,
                                                       const WebSearchServiceConfig& config) {
  WebSearchRuntime runtime(config);
  return snapshot_record(config, runtime.config_dir(), runtime.data_dir(), false, false,
                         managed_services::ManagedServiceHealthState::Unhealthy, false,
                         status.provider ? nlohmann::ordered_json(*status.provider) : nlohmann::ordered_json(nullptr),
                         status_detail(status));
}

std::vector<std::string> WebSearchRuntime::run_args() const {
  return {"run",        "-d",
          "--name",     std::string(kWebSearchContainer),
          "--label",    "veldra-orlix.managed=true",
          "--label",    "veldra-orlix.service=web-search",
          "-p",         fmt::format("127.0.0.1:{}:8080", config_.port),
          "-v",         text::utf8_lossy(config_dir().string()) + ":/etc/searxng",
          "-v",         text::utf8_lossy(data_dir().string()) + ":/var/cache/searxng",
          config_.image};
}

// Can be run again at any time: existing directories are accepted, and an existing settings file
// is migrated instead of rewritten, which keeps its secret key.
async::Task<Status> WebSearchRuntime::prepare_layout() const {
  const auto config = config_dir();
  const auto data = data_dir();
  std::error_code ec;
  std::filesystem::create_directories(config, ec);
  if (ec) co_return fail("Failed to create Web Search config directory: " + fs::os_error_text(ec));
  std::filesystem::create_directories(data, ec);
  if (ec) co_return fail("Failed to create Web Search data directory: " + fs::os_error_text(ec));
  const auto settings = config / "settings.yml";
  // symlink_status does not follow links, so a link whose target is missing still counts as an
  // existing file and is not replaced by fresh settings.
  if (!std::filesystem::exists(std::filesystem::symlink_status(settings, ec))) {
    // Readable by the engine's own user inside the container.
    if (auto written = fs::atomic_write(settings, searxng_settings_yaml(ids::uuid_v4()), fs::FileMode(0644)); !written)
      co_return fail("Failed to write Web Search settings: " + written.error());
    co_return Status{};
  }
  co_return migrate_web_search_settings(settings);
}

// Polls until a 2xx answer arrives. The deadline is tested only before each attempt, so the wait
// can run over by about one request plus one pause, and a deadline of zero fails without trying.
// The steady clock keeps changes of the system time from affecting it.
async::Task<Status> WebSearchRuntime::wait_for_health() const {
  const auto deadline = std::chrono::steady_clock::now() + config_.health_deadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("Web Search did not become healthy in time.");
    http::Request request;
    request.url = config_.health_url();
    request.limits = {config_.health_request_limit, config_.health_request_limit, std::chrono::milliseconds(0)};
    auto answer = co_await async::run_blocking([&] { return http::perform(request); });
    if (answer && answer->status >= 200 && answer->status <= 299) co_return Status{};
    co_await async::sleep_for(config_.health_pause);
  }
}

// Keeps the old container, stopped and renamed, until the new one has answered its health check,
// and only then deletes it. With no old container the stop, rename and restore steps fall away and
// this is a plain first run.
async::Task<Status> WebSearchRuntime::recreate_container(const RuntimeHandle& rt) const {
  auto present = co_await container_exists(rt);
  if (!present) co_return fail(present.error());
  bool running = false;
  if (*present) {
    auto r = co_await container_running(rt);
    if (!r) co_return fail(r.error());
    running = *r;
  }
  // The UUID keeps the name clear of any backup left from an earlier run.
  const auto backup = fmt::format("{}-backup-{}", kWebSearchContainer, ids::uuid_v4());
  if (*present) {
    if (running) {
      if (auto stopped = co_await stop_container(rt); !stopped) co_return stopped;
    }
    if (auto renamed = co_await rename_container(rt, std::string(kWebSearchContainer), backup); !renamed)
      co_return renamed;
  }
  const bool was_present = *present;
  // This lambda is itself a coroutine and reads its captures through the closure object, so it
  // must be a named local that outlives each await. It renames before starting because
  // start_container knows only the fixed name, and it starts only a container that was running
  // before.
  auto roll_back = [this, &rt, was_present, running, backup]() -> async::Task<void> {
    // clean-up after the outcome is decided; a leftover is removed on the next run
    if (was_present) (void)co_await rename_container(rt, backup, std::string(kWebSearchContainer));
    if (running) co_await start_container(rt);
  };
  if (auto layout = co_await prepare_layout(); !layout) {
    co_await roll_back();
    co_return layout;
  }
  auto r = co_await run_runtime(rt, run_args(), config_.command_limit);
  if (!r.started || r.code != 0) {
    // Picks the most telling text: the system error if the command never launched, else stderr,
    // else stdout.
    std::string detail = r.started ? std::string(text::trim(r.err)) : r.os_error;
    if (r.started && detail.empty()) detail = std::string(text::trim(r.out));
    co_await roll_back();
    co_return fail("Failed to start Web Search container: " + detail);
  }
  // A container that started but never became healthy must be removed before the rollback, as it
  // still holds the name the backup has to get back.
  if (auto healthy = co_await wait_for_health(); !healthy) {
    // clean-up after the outcome is decided; a leftover is removed on the next run
    (void)co_await remove_container(rt, std::string(kWebSearchContainer));
    co_await roll_back();
    co_return healthy;
  }
  // clean-up after the outcome is decided; a leftover is removed on the next run
  if (was_present) (void)co_await remove_container(rt, backup);
  co_return Status{};
}

// Has no error result: a failed inspection is shown as an unavailable service with the general
// not-found status, and its own message is dropped.
async::Task<nlohmann::ordered_json> WebSearchRuntime::status_snapshot() const {
  auto [status, handle] = co_await runtime();
  if (!handle) co_return web_search_snapshot_unavailable(status, config_);
  auto inspection = co_await inspect_with(*handle);
  if (auto* ready = std::get_if<WebSearchReady>(&inspection))
    co_return web_search_snapshot_from_state(*handle, *ready, config_);
  co_return web_search_snapshot_unavailable(containers::not_found_status(), config_);
}

namespace {

struct Opened {
  RuntimeHandle rt;
  WebSearchReady flags;
};

}  // namespace

// Does nothing for a container that is running and healthy. One that is stopped, or running but
// failing its probe, is recreated instead of merely started, so it picks up the current image and
// settings.
async::Task<Result<std::string>> WebSearchRuntime::start() {
  auto [status, handle] = co_await runtime();
  if (!handle) co_return fail(containers::runtime_unavailable_message(status, "Starting Web Search"));
  auto inspection = co_await inspect_with(*handle);
  if (auto* failed = std::get_if<WebSearchFailed>(&inspection)) co_return fail(failed->message);
  const auto flags = std::get<WebSearchReady>(inspection);
  if (!flags.image_present && !flags.container_present)
    co_return fail("Web Search is not installed yet. Install latest first.");
  if (flags.running && flags.healthy) co_return std::string("Web Search is already running.");
  if (auto made = co_await recreate_container(*handle); !made) co_return fail(made.error());
  co_return std::string("Web Search started.");
}

async::Task<Result<std::string>> WebSearchRuntime::run_action_body(ManagedServiceAction action) {
  using A = ManagedServiceAction;
  // Cancel and Start are settled before the shared inspection below; start() makes its own.
  if (action == A::Cancel) co_return fail("Web Search has nothing to stop.");
  if (action == A::Start) co_return co_await start();
  if (action == A::Restart) {
    auto started = co_await start();
    if (!started) co_return started;
    // start() tells its two successes apart only by this text, so the two literals must be changed
    // together. With any other message start() has just recreated the container, and a second
    // recreation would be redundant.
    if (*started == "Web Search is already running.") {
      auto [status, handle] = co_await runtime();
      if (!handle) co_return fail(containers::runtime_unavailable_message(status, "Restarting Web Search"));
      auto inspection = co_await inspect_with(*handle);
      if (auto* failed = std::get_if<WebSearchFailed>(&inspection)) co_return fail(failed->message);
      if (auto made = co_await recreate_container(*handle); !made) co_return fail(made.error());
    }
    co_return std::string("Web Search restarted.");
  }
  const char* label = action == A::Stop     ? "Stopping Web Search"
                      : action == A::Remove ? "Removing Web Search"
                      : action == A::Update ? "Setting up Web Search"
                                            : "Checking Web Search";
  auto [status, handle] = co_await runtime();
  if (!handle) co_return fail(containers::runtime_unavailable_message(status, label));
  auto inspection = co_await inspect_with(*handle);
  if (auto* failed = std::get_if<WebSearchFailed>(&inspection)) co_return fail(failed->message);
  const auto flags = std::get<WebSearchReady>(inspection);
  const auto& rt = *handle;
  // stop_container also succeeds for a container that is gone or already stopped, so the state is
  // read again to confirm that nothing is running.
  auto stop_cleanly = [&]() -> async::Task<Status> {
    if (auto stopped = co_await stop_container(rt); !stopped) co_return stopped;
    auto still = co_await container_running(rt);
    if (!still) co_return fail(still.error());
    if (*still) co_return fail("Web Search did not stop cleanly.");
    co_return Status{};
  };
  switch (action) {
    case A::Stop: {
      if (!flags.container_present || !flags.running) co_return std::string("Web Search is already stopped.");
      if (auto s = co_await stop_cleanly(); !s) co_return fail(s.error());
      co_return std::string("Web Search stopped.");
    }
    // The order is stop, container, image, so that no container still uses the image when it is
    // removed. Each part runs only if the inspection found it, so removing something absent
    // succeeds.
    case A::Remove: {
      if (flags.running) {
        if (auto s = co_await stop_cleanly(); !s) co_return fail(s.error());
      }
      if (flags.container_present) {
        if (auto s = co_await remove_container(rt, std::string(kWebSearchContainer)); !s) co_return fail(s.error());
      }
      if (flags.image_present) {
        if (auto s = co_await remove_image(rt); !s) co_return fail(s.error());
      }
      co_return std::string("Web Search removed.");
    }
    case A::Update: {
      // Layout and pull come before the container is touched, so a failed download leaves a
      // running service as it was.
      if (auto s = co_await prepare_layout(); !s) co_return fail(s.error());
      if (auto s = co_await pull_image(rt); !s) co_return fail(s.error());
      if (flags.running) {
        if (auto s = co_await recreate_container(rt); !s) co_return fail(s.error());
        co_return std::string("Web Search updated and restarted.");
      }
      // A stopped container is tied to the image it was created from, so it is dropped; the next
      // start() builds one from the pulled image.
      if (flags.container_present) {
        if (auto s = co_await remove_container(rt, std::string(kWebSearchContainer)); !s) co_return fail(s.error());
      }
      // The flags date from before the pull, which is how a first installation is told from an
      // update.
      co_return std::string(flags.image_present ? "Web Search updated." : "Web Search installed.");
    }
    // The remaining actions are treated as a health check. It probes again rather than reuse the
    // flag from the inspection, so the answer is fresh.
    default: {
      if (!flags.image_present && !flags.container_present) co_return fail("Web Search is not installed yet.");
      if (!flags.running) co_return fail("Web Search is not running.");
      const bool healthy = co_await probe_health();
      if (healthy) co_return std::string("Web Search is healthy.");
      co_return fail("Health check could not reach the service.");
    }
  }
}

async::Task<Result<nlohmann::ordered_json>> WebSearchRuntime::run_action(ManagedServiceAction action) {
  // exchange sets the flag and returns its former value in one step, so of two simultaneous calls
  // exactly one goes on; the other is refused at once rather than queued.
  if (busy_.exchange(true)) co_return fail("Another Web Search action is already running.");
  auto outcome = co_await run_action_body(action);
  // The flag is released before the snapshot is taken, so the returned state may already reflect a
  // following action. A failed action returns its error without a snapshot.
  busy_ = false;
  if (!outcome) co_return fail(outcome.error());
  auto service = co_await status_snapshot();
  co_return nlohmann::ordered_json{{"service_id", "web-search"},
                                   {"action", managed_services::action_text(action)},
                                   {"provider_type", nullptr},
                                   {"message", *outcome},
                                   {"service", std::move(service)}};
}

}  // namespace vf::web
