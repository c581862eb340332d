/*
 * Loads, saves and clears the sync sign-in state in the secret store and keeps the last known
 * result in memory. operation_ is held for a whole load, save or clear, and cache_lock_ just for
 * the moments when the cache is touched, taken in that order. The cache changes only after the
 * store call has succeeded, so a failed write leaves the previous state in place.
 */
#include "sync/internal/auth_state.hpp"

#include <array>
#include <utility>

namespace vf::sync {

using secrets::SecureStorageKind;

// Returns true only when the name was changed, which tells load() to write the state back. The new
// names are not among the old ones, so a second run changes nothing.
bool migrate_sync_device_name(SyncAuthState& state) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNames = {{
      {"Veldra Orlix on macOS", "Veldra Fenn on macOS"},
      {"Veldra Orlix on Linux", "Veldra Fenn on Linux"},
      {"Veldra Orlix on Windows", "Veldra Fenn on Windows"},
      {"Veldra Orlix on Desktop", "Veldra Fenn on Desktop"},
  }};
  if (!state.device_name) return false;
  for (const auto& [old_name, new_name] : kNames) {
    if (*state.device_name == old_name) {
      state.device_name = std::string(new_name);
      return true;
    }
  }
  return false;
}

void SyncAuthStore::set_cache(std::optional<SyncAuthState> state) {
  std::lock_guard lock(cache_lock_);
  // Absence is remembered too, so later loads do not look up a missing secret again.
  cached_ = state ? Cached::Present : Cached::Absent;
  cache_ = std::move(state);
}

Result<std::optional<SyncAuthState>> SyncAuthStore::load() {
  std::lock_guard op(operation_);
  {
    // The inner block gives up cache_lock_ before set_cache takes it again below.
    std::lock_guard lock(cache_lock_);
    if (cached_ == Cached::Absent) return std::optional<SyncAuthState>();
    if (cached_ == Cached::Present) return cache_;
  }
  VF_TRY(auto text, store_.read_secret(SecureStorageKind::Sync, kSyncAuthAccount));
  if (!text) {
    set_cache(std::nullopt);
    return std::optional<SyncAuthState>();
  }
  auto state = json::from_text<SyncAuthState>(*text);
  if (!state) return failf("Failed to parse stored sync auth state: {}", state.error());
  // A failed rewrite fails the load with the cache still unset, so the next load tries again.
  if (migrate_sync_device_name(*state)) {
    const auto rewritten = json::to_text(*state);
    VF_TRY_VOID(store_.save_secret(SecureStorageKind::Sync, kSyncAuthAccount, rewritten));
  }
  set_cache(*state);
  return std::optional<SyncAuthState>(std::move(*state));
}

Status SyncAuthStore::save(const SyncAuthState& state) {
  std::lock_guard op(operation_);
  VF_TRY_VOID(store_.save_secret(SecureStorageKind::Sync, kSyncAuthAccount, json::to_text(state)));
  set_cache(state);
  return {};
}

Status SyncAuthStore::clear() {
  std::lock_guard op(operation_);
  VF_TRY_VOID(store_.delete_value(SecureStorageKind::Sync, kSyncAuthAccount));
  set_cache(std::nullopt);
  return {};
}

SyncAuthStore& process_sync_auth_store() {
  // Built on the first call and then shared, so that its callers use one cache and one pair of
  // locks.
  static SyncAuthStore store(secrets::default_secret_store());
  return store;
}

}  // namespace vf::sync
