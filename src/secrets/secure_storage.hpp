// The secret store: secrets of five kinds kept in the operating system's credential store, taken over
// once from the predecessor application's services, and the chunked store of MCP sign-in credentials.
//
//   SecretStore store(make_libsecret_backend(), profile_source);
//   store.save_secret(SecureStorageKind::Email, "me@example.com", app_password);
//   auto value = store.read_secret(SecureStorageKind::Email, "me@example.com");  // optional text
//
// Every operation is synchronous, blocks on the credential store, and holds the storage lock for its
// whole run; async callers run it on the blocking pool. Error texts never contain a secret.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "paths/paths.hpp"
#include "secrets/backend.hpp"
#include "secrets/storage_lock.hpp"

namespace vf::secrets {

enum class SecureStorageKind { Sync, Email, Extensions, Skills, Mcp };

// "sync", "email", "extensions", "skills", "mcp".
std::string_view kind_word(SecureStorageKind kind);

// What the store needs to know of the storage profile in force.
struct StorageProfile {
  std::string identifier;                         // the profile's application identifier
  std::optional<std::string> legacy_identifier;   // the predecessor's identifier for this profile
  std::optional<std::string> legacy_mcp_service;  // the predecessor's MCP service for this profile
};

// Answers the profile in force, or nullopt while none is set.
using ProfileSource = std::function<std::optional<StorageProfile>()>;

// The identifier followed by "." and the kind word.
std::string service_name(SecureStorageKind kind, const StorageProfile& profile);
// The predecessor's service for the kind, or nullopt when the profile has none.
std::optional<std::string> legacy_keyring_service_name(SecureStorageKind kind, const StorageProfile& profile);

// The services of a storage profile: its own identifier, and the predecessor's for the release and
// development profiles (which share one predecessor MCP service).
StorageProfile storage_profile(paths::BrandProfile profile);
// The profile in force in this process (paths::current_brand_profile), or nullopt while none is set.
std::optional<StorageProfile> current_storage_profile();

inline constexpr std::string_view kLegacyDisabledSuffix = ":veldra-fenn-legacy-disabled-v1";
inline constexpr std::string_view kAccountRequired = "Secure storage account is required.";

// Legacy-disabled marker of an account, in the given (current) service. The caller holds the lock.
Result<bool> legacy_disabled_marker_exists(CredentialBackend& store, std::string_view service,
                                           std::string_view account);
Status write_legacy_disabled_marker(CredentialBackend& store, std::string_view service, std::string_view account);
Status remove_legacy_disabled_marker(CredentialBackend& store, std::string_view service, std::string_view account);

std::string secure_storage_move_error(std::string_view store_error);
std::string secure_storage_verify_error(std::string_view store_error);

class SecretStore {
 public:
  SecretStore(std::shared_ptr<CredentialBackend> backend, ProfileSource profile,
              StorageLock& lock = process_storage_lock());

  // Stores the value (replacing any), then removes the account's legacy-disabled marker.
  Status save_secret(SecureStorageKind kind, std::string_view account, std::string_view value);
  // The stored value; on a miss, the predecessor's value taken over unless the account was deleted here.
  Result<std::optional<std::string>> read_secret(SecureStorageKind kind, std::string_view account);
  // Writes the legacy-disabled marker, then removes the value; a missing value is success.
  Status delete_value(SecureStorageKind kind, std::string_view account);

  // Whether the legacy-disabled marker of an account of a kind is written.
  Result<bool> legacy_fallback_disabled(SecureStorageKind kind, std::string_view account);

  // MCP sign-in credentials of one server: a payload of up to 524,288 bytes kept in chunks.
  Result<std::optional<std::string>> load_mcp_oauth(std::string_view server_id);
  Status save_mcp_oauth(std::string_view server_id, std::string_view payload);
  Status delete_mcp_oauth(std::string_view server_id);

  CredentialBackend& backend() { return *backend_; }

 private:
  struct Scope;
  Result<Scope> enter_kind(SecureStorageKind kind, std::string_view account);
  Result<StorageProfile> require_profile() const;

  std::shared_ptr<CredentialBackend> backend_;
  ProfileSource profile_;
  StorageLock* lock_;
};

// The process's store: the operating system's credential store, the profile in force, the process lock.
SecretStore& default_secret_store();

// The operations on the process's store, under the names the other areas use.
Status save_secure_secret(SecureStorageKind kind, std::string_view account, std::string_view value);
Result<std::optional<std::string>> read_secure_secret(SecureStorageKind kind, std::string_view account);
Status delete_secure_value(SecureStorageKind kind, std::string_view account);

}  // namespace vf::secrets
