// The managed network guard state: the compiled policy behind a reader-writer lock, the bundle
// cache path, and the three changes the front-end makes (read, set, refresh).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/sync.hpp"
#include "core/result.hpp"
#include "policies/internal/bundle_store.hpp"
#include "policies/network_guard.hpp"

namespace vf::policies {

struct NetworkGuardRefreshResult {
  NetworkGuardBundleMetadata metadata;
  NetworkGuardConfig config;
};
VF_JSON_RECORD(NetworkGuardRefreshResult, VF_FIELD(metadata), VF_FIELD(config));

// Hands new proxy rules to the egress proxy; installed by start-up once a container runtime
// exists. Runs on the blocking pool.
using AirlockApplier = std::function<Status(const NetworkGuardProxyRules&)>;

class NetworkGuardState {
 public:
  NetworkGuardState(std::filesystem::path cache_path, NetworkGuardPolicy policy);

  const std::filesystem::path& cache_path() const { return cache_path_; }

  // The policy in force, taken under the read lock (it is immutable once compiled).
  async::Task<std::shared_ptr<const NetworkGuardPolicy>> policy();
  async::Task<NetworkGuardConfig> config();
  async::Task<NetworkGuardProxyRules> current_proxy_rules();
  // Whether a host as found in a URL or a command may be reached; nullopt when allowed.
  async::Task<std::optional<NetworkGuardMatch>> check_host_allowed(std::string host);
  // Whether a block rule stops the host (check_host_against_blocks); nullopt when none does.
  async::Task<std::optional<NetworkGuardMatch>> check_host_blocked(std::string host);

  // Compiles the configuration against the bundle in force and puts it in place, then hands
  // the proxy rules to the egress proxy. The state keeps the new policy even when that fails.
  async::Task<Result<NetworkGuardConfig>> set_config(NetworkGuardConfig config);
  // Downloads, validates and caches a new bundle, then compiles the configuration in force
  // against it. Refreshes run one at a time.
  async::Task<Result<NetworkGuardRefreshResult>> refresh();

  void set_airlock_applier(AirlockApplier applier);
  void set_download_timeout(std::chrono::milliseconds timeout) { download_timeout_ = timeout; }

 private:
  async::Task<Status> apply_airlock();

  std::filesystem::path cache_path_;
  async::AsyncRwLock lock_;
  std::shared_ptr<const NetworkGuardPolicy> policy_;
  async::AsyncMutex refresh_lock_;  // one refresh (download, bundle.tmp, rename) at a time
  async::AsyncMutex airlock_lock_;  // proxy updates in order, each with the newest rules
  std::mutex applier_mu_;
  AirlockApplier applier_;
  std::chrono::milliseconds download_timeout_ = kBundleDownloadTimeout;
};

// Start-up: the cached bundle (or the built-in one) compiled with the default configuration.
Result<std::shared_ptr<NetworkGuardState>> load_network_guard_state(const std::filesystem::path& app_data_dir);

}  // namespace vf::policies
