// The sync sign-in record, kept whole as JSON text in the credential store ("auth_state" in the sync
// area) behind a process-wide cache.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "secrets/secure_storage.hpp"

namespace vf::sync {

struct SyncAuthState {
  std::optional<std::string> session_token, user_id, user_email, user_name, device_id, device_name, device_public_key,
      device_private_key, remote_encryption_public_key, remote_encryption_private_key, root_key, recovery_key,
      root_key_fingerprint;
  bool operator==(const SyncAuthState&) const = default;
};
VF_JSON_RECORD(SyncAuthState, VF_OPTIONAL(session_token).key("sessionToken"), VF_OPTIONAL(user_id).key("userId"),
               VF_OPTIONAL(user_email).key("userEmail"), VF_OPTIONAL(user_name).key("userName"),
               VF_OPTIONAL(device_id).key("deviceId"), VF_OPTIONAL(device_name).key("deviceName"),
               VF_OPTIONAL(device_public_key).key("devicePublicKey"),
               VF_OPTIONAL(device_private_key).key("devicePrivateKey"),
               VF_OPTIONAL(remote_encryption_public_key).key("remoteEncryptionPublicKey"),
               VF_OPTIONAL(remote_encryption_private_key).key("remoteEncryptionPrivateKey"),
               VF_OPTIONAL(root_key).key("rootKey"), VF_OPTIONAL(recovery_key).key("recoveryKey"),
               VF_OPTIONAL(root_key_fingerprint).key("rootKeyFingerprint"));

inline constexpr std::string_view kSyncAuthAccount = "auth_state";

// Replaces a device name that still carries the predecessor's product name; true when it did.
bool migrate_sync_device_name(SyncAuthState& state);

// Load, save and clear of the record, one at a time, with the cache. Blocking.
class SyncAuthStore {
 public:
  explicit SyncAuthStore(secrets::SecretStore& store) : store_(store) {}

  Result<std::optional<SyncAuthState>> load();
  Status save(const SyncAuthState& state);
  Status clear();

 private:
  enum class Cached { NotLoaded, Absent, Present };
  void set_cache(std::optional<SyncAuthState> state);

  secrets::SecretStore& store_;
  std::mutex operation_;
  std::mutex cache_lock_;
  Cached cached_ = Cached::NotLoaded;
  std::optional<SyncAuthState> cache_;
};

// The process's record store, over the process's secret store.
SyncAuthStore& process_sync_auth_store();

}  // namespace vf::sync
