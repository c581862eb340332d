/*
 * Reports on the host and the runtimes: hardware from /proc, /sys and sysconf, one full record for
 * a managed runtime, and a scan of the known local endpoints. The record combines three findings,
 * whether the runtime is installed, whether its address answers and whether the managed process
 * runs, and derives its states from them. The scan lists any server that answers a model listing,
 * managed or not. Failed probes leave fields empty or entries out and don't fail the whole report.
 */
#include "local_ai/status.hpp"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/process/process.hpp"
#include "core/text.hpp"
#include "local_ai/internal/http_calls.hpp"
#include "local_ai/internal/install_staging.hpp"
#include "local_ai/internal/llamacpp_server.hpp"
#include "local_ai/internal/ollama_server.hpp"
#include "local_ai/internal/runtime_config.hpp"
#include "local_ai/internal/runtime_settings.hpp"
#include "local_ai/process_control.hpp"
#include "local_ai/progress.hpp"

namespace vf::local_ai {
namespace {

namespace stdfs = std::filesystem;

bool runtime_installed(LocalAIProviderType kind) {
  switch (kind) {
    case LocalAIProviderType::Ollama: return managed_ollama_installed();
    case LocalAIProviderType::LlamaCpp: return paths::local_ai_llamacpp_installed();
    // MLX never counts as installed, so its status record is built without contacting a server.
    case LocalAIProviderType::Mlx: return false;
  }
  return false;
}

// Reads to the end of the stream without relying on a file size, which /proc files report as zero.
// A file that can't be opened gives an empty string, so callers treat missing and empty alike.
std::string read_text_file(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the first usable value in file order, so on a machine with many cores only the first
// core's entry matters. The order of the keys doesn't rank them across lines.
std::optional<std::string> cpu_name() {
  std::istringstream in(read_text_file("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    // x86 names it "model name"; other architectures use other keys.
    for (const char* key : {"model name", "Model", "cpu model", "Hardware"}) {
      if (!line.starts_with(key)) continue;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // The prefix test alone would also accept longer keys. A line "Model revision : 3" starts
      // with "Model", but the text before its colon is not equal to it, so it is passed over.
      if (text::trim(std::string_view(line).substr(0, colon)) != key) continue;
      if (auto value = text::trimmed_or_none(std::string_view(line).substr(colon + 1))) return value;
    }
  }
  return std::nullopt;
}

// /proc/meminfo gives kibibytes: "MemTotal: 16384 kB" becomes 16384 * 1024 = 16777216 bytes. The
// product of page count and page size is the fallback when that line isn't found.
std::optional<double> memory_bytes() {
  std::istringstream in(read_text_file("/proc/meminfo"));
  std::string key, unit;
  double value = 0;
  while (in >> key >> value) {
    // Takes the rest of the line, which holds the unit or nothing, so that the next read starts at
    // a new key. Without it the "kB" would be read as a key and the loop would stop.
    std::getline(in, unit);
    if (key == "MemTotal:") return value * (text::trim(unit) == "kB" ? 1024.0 : 1.0);
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) return static_cast<double>(pages) * static_cast<double>(page_size);
  return std::nullopt;
}

// The video devices in /sys/class/drm (card0, card1, ...), named by the PCI ids database when
// present, else by driver and vendor:device ids.
std::vector<std::string> gpu_names() {
  std::vector<std::string> names;
  std::error_code ec;
  std::vector<stdfs::path> cards;
  // The error-code forms keep a missing /sys/class/drm from throwing; the loop is then skipped and
  // the list stays empty.
  for (stdfs::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Connectors such as card0-HDMI-A-1 sit beside the cards in this folder. The hyphen tells them
    // apart, so one card isn't listed once for each output.
    if (name.starts_with("card") && name.find('-') == std::string::npos) cards.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the list stable between calls. The order is
  // by text: card10 comes before card2.
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    const auto device = card / "device";
    auto label = text::trimmed_or_none(read_text_file(device / "label"));
    if (!label) {
      const auto vendor = text::trim(read_text_file(device / "vendor"));
      const auto id = text::trim(read_text_file(device / "device"));
      std::string driver = stdfs::read_symlink(device / "driver", ec).filename().string();
      if (vendor.empty() && id.empty() && driver.empty()) continue;
      label = fmt::format("{}{}{}:{}", driver, driver.empty() ? "" : " ", vendor, id);
    }
    names.push_back(*label);
  }
  return names;
}

}  // namespace

// Divides by 2^30 and rounds to one decimal. 16777216000 bytes are 15.625 units; times ten is
// 156.25, rounded to 156, which gives 15.6.
double memory_gb_from_bytes(double bytes) { return std::round(bytes / 1073741824.0 * 10.0) / 10.0; }

LocalAIHardware detect_host_hardware() {
  LocalAIHardware hw;
  hw.os = "linux";
#if defined(__x86_64__)
  hw.arch = "x86_64";
#elif defined(__aarch64__)
  hw.arch = "aarch64";
#else
  hw.arch = "unknown";
#endif
  hw.cpu_name = cpu_name();
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 on failure, so the count is stored only when positive and otherwise stays
  // unset.
  if (cores > 0) hw.cpu_cores = static_cast<std::uint64_t>(cores);
  if (auto bytes = memory_bytes()) hw.memory_gb = memory_gb_from_bytes(*bytes);
  hw.gpu_names = gpu_names();
  return hw;
}

// Takes the first word of the first line that isn't blank, after an optional "version:". "version:
// 4589 (abc)" gives "b4589", and "v1.2 linux" gives "v1.2". Later lines are ignored even when the
// first one holds no version.
std::optional<std::string> parse_version_output(std::string_view output) {
  std::optional<std::string_view> first;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    // With no newline left, the remaining text was the last line and the output becomes empty,
    // which ends the loop.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      first = line;
      break;
    }
  }
  if (!first) return std::nullopt;
  auto line = *first;
  if (line.starts_with("version:")) line = text::trim(line.substr(8));
  // The first word: up to the first white space character.
  std::size_t end = 0;
  while (end < line.size()) {
    char32_t cp = 0;
    const auto len = text::decode_utf8(line, end, cp);
    if (text::is_white_space(cp)) break;
    // Moves on by at least one byte, so a sequence that can't be decoded doesn't hold the loop in
    // place.
    end += len == 0 ? 1 : len;
  }
  const auto word = line.substr(0, end);
  // Must come before the digit test: all_of is true for an empty range, so an empty word would
  // turn into a bare "b".
  if (word.empty()) return std::nullopt;
  if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "b" + std::string(word);
  }
  return std::string(word);
}

// Runs the installed executable to learn its version, so the answer doesn't need a running server.
// A missing file, a timeout and a failing exit status all give no version.
async::Task<std::optional<std::string>> llamacpp_version() {
  const auto exe = paths::local_ai_llamacpp_exe_path();
  std::error_code ec;
  if (!stdfs::exists(exe, ec)) co_return std::nullopt;
  process::Command command(exe.string());
  command.arg("--version");
  // Named: an aggregate temporary inside the co_await would be destroyed twice (g++ 12).
  process::RunOptions options{.timeout = runtime_config().version_timeout};
  auto out = co_await process::output(std::move(command), std::move(options));
  if (!out || out->timed_out || !out->status.success()) co_return std::nullopt;
  // Standard output is preferred; standard error is read only when the first gives no version.
  if (auto v = parse_version_output(text::utf8_lossy(out->stdout_text))) co_return v;
  co_return parse_version_output(text::utf8_lossy(out->stderr_text));
}

// Reduces each entry to three members that are always present, null when the source lacks them.
// {"name":"a","size_vram":5} keeps both values and gets a null context_length. An entry that isn't
// an object still yields an item of nulls, so the item count matches the input.
Json summarize_running_models(const Json& entries) {
  Json out = Json::array();
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    Json item{{"name", nullptr}, {"context_length", nullptr}, {"size_vram", nullptr}};
    if (entry.is_object()) {
      if (entry.contains("name")) item["name"] = entry["name"];
      else if (entry.contains("model")) item["name"] = entry["model"];
      if (entry.contains("context_length")) item["context_length"] = entry["context_length"];
      if (entry.contains("size_vram")) item["size_vram"] = entry["size_vram"];
    }
    out.push_back(std::move(item));
  }
  return out;
}

async::Task<bool> managed_runtime_reachable(LocalAIProviderType kind) {
  switch (kind) {
    case LocalAIProviderType::Ollama: co_return co_await ollama_reachable();
    case LocalAIProviderType::LlamaCpp: co_return co_await llamacpp_reachable();
    case LocalAIProviderType::Mlx: co_return false;
  }
  co_return false;
}

async::Task<bool> managed_process_running_by_kind(LocalAIProviderType kind) {
  co_return managed_runtime_process_running(kind, paths::local_ai_runtime_exe_path(kind));
}

async::Task<bool> managed_runtime_running(LocalAIProviderType kind) {
  co_return co_await managed_process_running_by_kind(kind);
}

// Gathers the facts first and fills the record afterwards. The later steps depend on the earlier
// ones: the process is checked only when the address answers, and models are listed only when the
// process is the managed one.
async::Task<ManagedServiceRecord> collect_local_ai_status(LocalAIProviderType kind) {
  const auto descriptor = managed_local_ai_descriptors(kind);
  const bool installed = runtime_installed(kind);
  bool reachable = false;
  bool running = false;
  bool conflict = false;
  std::vector<std::string> models;
  // For a runtime that isn't installed nothing is probed, so a foreign server at the same address
  // is not reported as a conflict.
  if (installed) {
    reachable = co_await managed_runtime_reachable(kind);
    if (reachable) {
      running = managed_runtime_process_running(kind, paths::local_ai_runtime_exe_path(kind));
      // Something answers at the runtime's address but the managed process isn't running, so the
      // answer comes from another program. A managed process that doesn't answer yet is neither
      // running nor a conflict here and shows as stopped.
      conflict = !running;
      if (running) {
        const auto config = runtime_config();
        // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
        Result<std::vector<std::string>> listed;
        if (kind == LocalAIProviderType::Ollama) {
          listed = co_await fetch_ollama_models(ollama_base_url(), config.ollama_list_timeout);
        } else {
          listed = co_await fetch_openai_compatible_models(llamacpp_base_url(), "Local AI", config.openai_list_timeout);
        }
        // A failed listing only leaves the models empty; the runtime still counts as running.
        if (listed) models = std::move(*listed);
      }
    }
  }

  std::optional<std::string> version;
  Json loaded = Json::array();
  const auto config = runtime_config();
  // Ollama's version and loaded models come from its server and so need it running. The llama.cpp
  // version comes from the executable, so it is known for a stopped runtime too.
  if (kind == LocalAIProviderType::Ollama && running) {
    auto v = co_await get_ollama_json("/api/version", ollama_base_url(), config.ollama_probe_timeout);
    if (v && v->is_object() && v->contains("version") && (*v)["version"].is_string()) {
      version = (*v)["version"].get<std::string>();
    }
    auto ps = co_await get_ollama_json("/api/ps", ollama_base_url(), config.ollama_probe_timeout);
    if (ps && ps->is_object() && ps->contains("models")) loaded = summarize_running_models((*ps)["models"]);
  } else if (kind == LocalAIProviderType::LlamaCpp && installed) {
    version = co_await llamacpp_version();
  }

  Json settings = nullptr;
  if (kind == LocalAIProviderType::Ollama) settings = serialize_ollama_runtime_settings(load_ollama_runtime_settings());
  std::optional<std::uint32_t> pid;
  // Read only while the managed process runs, so a pid file left from an earlier run isn't
  // reported.
  if (running) pid = read_pid_file(paths::local_ai_pid_file_path(kind));

  ManagedServiceRecord r;
  r.id = descriptor.id;
  r.kind = descriptor.kind;
  r.name = descriptor.name;
  r.provider_type = std::string(provider_type_text(kind));
  r.install_state = installed ? ManagedServiceInstallState::Installed : ManagedServiceInstallState::NotInstalled;
  // An installed runtime whose address is held by another program gets Error here and Unhealthy
  // below. Installed but silent gives Stopped and Unknown, and a running one gives Running and
  // Healthy.
  r.runtime_state = running    ? ManagedServiceRuntimeState::Running
                    : conflict ? ManagedServiceRuntimeState::Error
                               : ManagedServiceRuntimeState::Stopped;
  r.health_state = running                  ? ManagedServiceHealthState::Healthy
                   : installed && reachable ? ManagedServiceHealthState::Unhealthy
                                            : ManagedServiceHealthState::Unknown;
  // Derived from the descriptor and the install state, not from the saved row that start-up reads.
  // The descriptor's autostart is true for every kind, so this follows the install state.
  r.desired_state = descriptor.autostart && installed ? ManagedServiceDesiredState::Running
                                                      : ManagedServiceDesiredState::Stopped;
  r.autostart = descriptor.autostart;
  r.managed = true;
  r.runtime_mode = ManagedServiceRuntimeMode::Host;
  r.consumer_scope = ManagedServiceConsumerScope::Both;
  r.base_url = descriptor.base_url;
  r.health_url = descriptor.health_url;
  r.process_name = descriptor.process_name;
  r.install_path = descriptor.install_path;
  r.data_path = descriptor.data_path;
  r.version = version ? version : descriptor.version;
  if (conflict) {
    // The values are positional, so reordering the members of ManagedServiceCapabilities would
    // silently change what this line grants. Without a conflict the record keeps its default
    // capabilities.
    r.capabilities = ManagedServiceCapabilities{false, false, false, true, true, false, true};
    // The same sentence is built by external_runtime_conflict_message; a change of wording has to
    // be made in both places.
    r.last_error = fmt::format(
        "{} is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.",
        provider_display_name(kind));
  }
  r.config = Json{{"provider_type", provider_type_text(kind)},
                  {"engine", provider_type_text(kind)},
                  {"host", "127.0.0.1"},
                  {"base_url", descriptor.base_url},
                  {"models_path", descriptor.data_path},
                  {"runtime_settings", settings}};
  r.metadata = Json{{"source", "orlix_managed_runtime"},
                    {"models", models},
                    {"loaded_models", loaded},
                    {"pid", pid ? Json(*pid) : Json(nullptr)},
                    {"supported", kind != LocalAIProviderType::Mlx},
                    {"external_endpoint_conflict", conflict}};
  co_return r;
}

// The endpoints are asked one after another, so the services keep a fixed order and the waiting
// times add up when several don't answer. An endpoint that fails its listing is left out.
async::Task<LocalAIStatus> detect_local_ai_services() {
  log_local_ai_info("detecting local AI services");
  const auto config = runtime_config();
  LocalAIStatus status;
  const auto ollama = ollama_base_url();
  auto ollama_names = co_await fetch_ollama_models(ollama, config.ollama_list_timeout);
  if (ollama_names) {
    status.services.push_back(
        new_detected_service("Ollama", DetectedProviderType::Ollama, ollama, std::move(*ollama_names)));
  }
  const auto companion = companion_base_url();
  auto companion_names = co_await fetch_ollama_models(companion, config.ollama_list_timeout);
  if (companion_names) {
    status.services.push_back(
        new_detected_service("Veldra", DetectedProviderType::Ollama, companion, std::move(*companion_names)));
  } else {
    // Tried only when the Ollama-style listing fails, so this endpoint appears at most once, with
    // the provider type of the listing that worked.
    auto ids = co_await fetch_openai_compatible_models(companion, "Veldra", config.openai_list_timeout);
    if (ids) {
      log_local_ai_info(fmt::format("detected Veldra service at {} via OpenAI-compatible model listing", companion));
      status.services.push_back(
          new_detected_service("Veldra", DetectedProviderType::OpenAI, companion, std::move(*ids)));
    }
  }
  const auto llamacpp = llamacpp_base_url();
  auto local_ids = co_await fetch_openai_compatible_models(llamacpp, "Local AI", config.openai_list_timeout);
  if (local_ids) {
    status.services.push_back(
        new_detected_service("Local AI", DetectedProviderType::OpenAI, llamacpp, std::move(*local_ids)));
  }
  // Tells whether the managed llama.cpp runtime is installed, whatever the probes above have
  // found; a server started by other means doesn't set it.
  status.has_binary = paths::local_ai_llamacpp_installed();
  // Hardware detection reads files synchronously, so it is handed to run_blocking and the
  // coroutine waits for the result.
  auto hardware = [] { return detect_host_hardware(); };
  status.hardware = co_await async::run_blocking(std::move(hardware));
  log_local_ai_info(fmt::format(
      "local AI detection finished: {} service(s), managed binary present={}, default_provider={}",
      status.services.size(), status.has_binary ? "true" : "false", provider_log_name(kDefaultRuntimeKind)));
  status.default_provider_type = kDefaultRuntimeKind;
  status.managed_service = managed_local_ai_descriptors(kDefaultRuntimeKind);
  co_return status;
}

}  // namespace vf::local_ai
