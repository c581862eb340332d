/*
 * Keeps the compiled policy as a shared pointer to const and changes it only by swapping in a
 * whole new object under the write lock, so a policy handed out earlier stays intact for its
 * holder. Queries run under the read lock against whichever policy is in force. Both set_config
 * and refresh compile first and swap only on success, then leave the state lock and push the
 * resulting rules to the proxy through apply_airlock. Three async locks split the work: one for
 * the policy pointer, one for refreshes and one for the order of proxy updates.
 */
#include "policies/network_guard_state.hpp"

#include "core/log.hpp"

namespace vf::policies {

namespace {
constexpr std::string_view kTarget = "vf::policies::network_guard";
}  // namespace

NetworkGuardState::NetworkGuardState(std::filesystem::path cache_path, NetworkGuardPolicy policy)
    : cache_path_(std::move(cache_path)), policy_(std::make_shared<const NetworkGuardPolicy>(std::move(policy))) {}

async::Task<std::shared_ptr<const NetworkGuardPolicy>> NetworkGuardState::policy() {
  auto guard = co_await lock_.read();
  co_return policy_;
}

async::Task<NetworkGuardConfig> NetworkGuardState::config() {
  auto guard = co_await lock_.read();
  co_return policy_->config;
}

async::Task<NetworkGuardProxyRules> NetworkGuardState::current_proxy_rules() {
  auto guard = co_await lock_.read();
  co_return build_proxy_rules(*policy_);
}

async::Task<std::optional<NetworkGuardMatch>> NetworkGuardState::check_host_allowed(std::string host) {
  auto guard = co_await lock_.read();
  co_return check_host(*policy_, host);
}

async::Task<std::optional<NetworkGuardMatch>> NetworkGuardState::check_host_blocked(std::string host) {
  auto guard = co_await lock_.read();
  co_return check_host_against_blocks(*policy_, host);
}

void NetworkGuardState::set_airlock_applier(AirlockApplier applier) {
  std::lock_guard lk(applier_mu_);
  applier_ = std::move(applier);
}

// Takes the read lock through current_proxy_rules, so callers must have left their write-lock
// scope before awaiting it.
async::Task<Status> NetworkGuardState::apply_airlock() {
  auto order = co_await airlock_lock_.lock();
  AirlockApplier applier;
  {
    // The copy lets the plain mutex go before the next co_await, and a concurrent
    // set_airlock_applier then affects only later updates.
    std::lock_guard lk(applier_mu_);
    applier = applier_;
  }
  // Read after taking the order lock, so the last update to run carries the newest rules.
  auto rules = co_await current_proxy_rules();
  // Having no applier counts as success, so set_config works before a container runtime exists.
  if (!applier) {
    VF_LOG_INFO(kTarget, "[network-guard] egress rules updated; no container runtime yet, so no proxy to restart");
    co_return Status{};
  }
  Status applied = co_await async::run_blocking([&applier, &rules]() -> Status { return applier(rules); });
  co_return applied;
}

async::Task<Result<NetworkGuardConfig>> NetworkGuardState::set_config(NetworkGuardConfig config) {
  NetworkGuardConfig answer;
  {
    // Held through the compile, so no refresh can replace the bundle between reading it here and
    // storing the result. Readers wait for that time.
    auto guard = co_await lock_.write();
    // A copy, because the policy in force must stay whole if the compile fails.
    auto bundle = policy_->bundle;
    auto compiled = co_await async::run_blocking([&] { return compile_network_guard(config, std::move(bundle)); });
    if (!compiled) co_return std::unexpected(compiled.error());
    answer = compiled->config;
    policy_ = std::make_shared<const NetworkGuardPolicy>(std::move(*compiled));
  }
  Status applied = co_await apply_airlock();
  if (!applied) co_return std::unexpected(applied.error());
  co_return answer;
}

async::Task<Result<NetworkGuardRefreshResult>> NetworkGuardState::refresh() {
  // Taken before the download and separate from lock_, so host checks go on while the network is
  // slow.
  auto serial = co_await refresh_lock_.lock();
  const auto url = network_guard_bundle_url();
  const auto timeout = download_timeout_;
  auto accepted = co_await async::run_blocking([&]() -> Result<NetworkGuardBundle> {
    VF_TRY(auto body, download_network_guard_bundle(url, timeout));
    auto parsed = parse_network_guard_bundle(body);
    if (!parsed) return failf("Downloaded Network Guard bundle is invalid JSON: {}", parsed.error());
    VF_TRY(auto valid, validate_network_guard_bundle(std::move(*parsed)));
    // Reached only after parsing and validation succeed, so a bad download leaves the cache as it
    // was.
    VF_TRY_VOID(write_network_guard_bundle_cache(cache_path_, valid));
    return valid;
  });
  if (!accepted) co_return std::unexpected(accepted.error());
  NetworkGuardRefreshResult answer;
  {
    auto guard = co_await lock_.write();
    // Read after the download, so a set_config that finished meanwhile is not lost.
    auto config = policy_->config;
    auto compiled = co_await async::run_blocking([&] { return compile_network_guard(config, std::move(*accepted)); });
    if (!compiled) co_return std::unexpected(compiled.error());
    answer.metadata = compiled->bundle.metadata;
    answer.config = compiled->config;
    policy_ = std::make_shared<const NetworkGuardPolicy>(std::move(*compiled));
  }
  // Lets the next refresh start while the proxy is updated; airlock_lock_ orders that part.
  serial.unlock();
  Status applied = co_await apply_airlock();
  if (!applied) co_return std::unexpected(applied.error());
  co_return answer;
}

Result<std::shared_ptr<NetworkGuardState>> load_network_guard_state(const std::filesystem::path& app_data_dir) {
  VF_TRY(auto builtin, compiled_in_network_guard_bundle());
  auto cache = network_guard_cache_path(app_data_dir);
  auto bundle = load_cached_network_guard_bundle(builtin, cache);
  VF_TRY(auto policy, compile_network_guard(NetworkGuardConfig{}, std::move(bundle)));
  return std::make_shared<NetworkGuardState>(std::move(cache), std::move(policy));
}

}  // namespace vf::policies
