// The managed Web Search service: one search-engine container on the host's container runtime,
// published on 127.0.0.1 only. Every call inspects the container afresh; nothing is remembered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "containers/detection.hpp"
#include "core/async/async.hpp"
#include "core/result.hpp"
#include "managed_services/records.hpp"
#include "web/internal/search.hpp"

namespace vf::web {

inline constexpr std::string_view kWebSearchContainer = "veldra-orlix-web-search";

struct WebSearchServiceConfig {
  std::string image = "ghcr.io/searxng/searxng:latest";
  std::uint16_t port = kWebSearchPort;
  std::chrono::milliseconds health_timeout{5000};
  // Each runtime command is killed when it passes this (pulls get `pull_limit`).
  std::chrono::milliseconds command_limit{120000};
  std::chrono::milliseconds pull_limit{1800000};
  std::function<async::Task<containers::ContainerRuntimeStatus>()> probe = [] { return containers::probe_runtime(); };
  // The folders mounted into the container; empty: web-search/config and web-search/data of the
  // application data folder.
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::chrono::milliseconds health_deadline{20000};
  std::chrono::milliseconds health_request_limit{15000};
  std::chrono::milliseconds health_pause{500};

  std::string health_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/healthz"; }
  std::string search_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/search"; }
};

// (runtime executable, provider)
using RuntimeHandle = std::pair<std::string, std::string>;

// The settings file of the search engine for a secret key: fifteen lines, each ending in "\n".
std::string searxng_settings_yaml(std::string_view secret_key);
// Rewrites the legacy instance-name line of an existing settings file (line endings kept); the
// file is replaced through a temporary file only when a line changed.
Status migrate_web_search_settings(const std::filesystem::path& path);

// What the managed-services list shows for the service.
nlohmann::ordered_json web_search_snapshot_from_state(const RuntimeHandle& rt, const WebSearchReady& flags,
                                                      const WebSearchServiceConfig& config);
nlohmann::ordered_json web_search_snapshot_unavailable(const containers::ContainerRuntimeStatus& status,
                                                       const WebSearchServiceConfig& config);

using managed_services::ManagedServiceAction;

class WebSearchRuntime {
 public:
  explicit WebSearchRuntime(WebSearchServiceConfig config = {}) : config_(std::move(config)) {}
  const WebSearchServiceConfig& config() const { return config_; }

  async::Task<Result<bool>> container_exists(const RuntimeHandle& rt) const;
  async::Task<Result<bool>> container_running(const RuntimeHandle& rt) const;
  async::Task<Result<bool>> image_present(const RuntimeHandle& rt) const;
  async::Task<Status> stop_container(const RuntimeHandle& rt) const;
  async::Task<Status> remove_container(const RuntimeHandle& rt, std::string name) const;
  async::Task<Status> rename_container(const RuntimeHandle& rt, std::string from, std::string to) const;
  async::Task<void> start_container(const RuntimeHandle& rt) const;
  async::Task<Status> pull_image(const RuntimeHandle& rt) const;
  async::Task<Status> remove_image(const RuntimeHandle& rt) const;
  async::Task<bool> probe_health() const;
  async::Task<WebSearchInspection> inspect() const;
  async::Task<WebSearchInspection> inspect_with(const RuntimeHandle& rt) const;
  // The runtime handle of the last inspection's status, for callers that act next.
  async::Task<std::pair<containers::ContainerRuntimeStatus, std::optional<RuntimeHandle>>> runtime() const;

  std::filesystem::path config_dir() const;
  std::filesystem::path data_dir() const;
  std::vector<std::string> run_args() const;
  async::Task<Status> prepare_layout() const;
  async::Task<Status> wait_for_health() const;
  // A fresh container from the current image; the old one waits under a backup name and is put
  // back (and started again when it ran) if anything fails.
  async::Task<Status> recreate_container(const RuntimeHandle& rt) const;

  async::Task<nlohmann::ordered_json> status_snapshot() const;
  // The action's record {service_id, action, provider_type, message, service}, or its error. A
  // second action while one runs is refused.
  async::Task<Result<nlohmann::ordered_json>> run_action(ManagedServiceAction action);
  async::Task<Result<std::string>> start();

 private:
  async::Task<Result<std::string>> run_action_body(ManagedServiceAction action);

  WebSearchServiceConfig config_;
  std::atomic<bool> busy_ = false;
};

}  // namespace vf::web
