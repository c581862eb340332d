/*
 * Saves, reads and deletes secrets through a CredentialBackend, and copies a value over from a
 * predecessor's service when the current one has none. An operation takes several backend calls,
 * so SecretStore holds the storage lock across all of them. A marker entry beside a deleted
 * account keeps a later read from bringing the predecessor's value back: deleting writes the
 * marker first, and saving clears it last. MCP credentials follow the same scheme through the
 * chunked functions in oauth, with one marker per server. The free functions at the end forward to
 * one shared store.
 */
#include "secrets/secure_storage.hpp"

#include "core/text.hpp"
#include "secrets/internal/mcp_oauth_store.hpp"

namespace vf::secrets {
namespace {

// The marker is an ordinary entry in the same service as the secret; account "me" gets its marker
// under "me:veldra-fenn-legacy-disabled-v1".
std::string marker_account(std::string_view account) {
  std::string out(account);
  out += kLegacyDisabledSuffix;
  return out;
}

// Gives a failed open one wording. Callers run it for the exact service and account they are about
// to touch, so a marker and a predecessor's entry each get an open of their own.
Status open_secure_storage(CredentialBackend& store, std::string_view service, std::string_view account) {
  auto opened = store.open(service, account);
  if (!opened) return failf("Failed to open secure storage: {}", opened.error());
  return {};
}

}  // namespace

// Owning the guard ties the lock to this object: the lock stays held until the caller's Scope is
// destroyed, so a caller must keep it for the whole operation.
struct SecretStore::Scope {
  StorageLock::Guard guard;
  StorageProfile profile;
  std::string service;
};

// These words become part of the service names, so changing one would leave secrets already stored
// under the old name out of reach.
std::string_view kind_word(SecureStorageKind kind) {
  switch (kind) {
    case SecureStorageKind::Sync: return "sync";
    case SecureStorageKind::Email: return "email";
    case SecureStorageKind::Extensions: return "extensions";
    case SecureStorageKind::Skills: return "skills";
    case SecureStorageKind::Mcp: return "mcp";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "mcp";
}

std::string service_name(SecureStorageKind kind, const StorageProfile& profile) {
  return profile.identifier + "." + std::string(kind_word(kind));
}

std::optional<std::string> legacy_keyring_service_name(SecureStorageKind kind, const StorageProfile& profile) {
  // The MCP service has a name of its own that does not follow the identifier-plus-word pattern,
  // so it is answered before legacy_identifier is looked at.
  if (kind == SecureStorageKind::Mcp) return profile.legacy_mcp_service;
  if (!profile.legacy_identifier) return std::nullopt;
  return *profile.legacy_identifier + "." + std::string(kind_word(kind));
}

StorageProfile storage_profile(paths::BrandProfile profile) {
  const std::string prefix(paths::kMakerPrefix);
  StorageProfile out{paths::application_identifier(profile), std::nullopt, std::nullopt};
  switch (profile) {
    case paths::BrandProfile::Release: out.legacy_identifier = prefix + ".orlix"; break;
    case paths::BrandProfile::Development: out.legacy_identifier = prefix + ".orlix.dev"; break;
    // These profiles return before the MCP name is set below, so they have no predecessor service
    // of any kind and reads never fall back.
    case paths::BrandProfile::LocalUpdate:
    case paths::BrandProfile::Enterprise: return out;
  }
  // The predecessor named its MCP service without a dot after the prefix.
  out.legacy_mcp_service = prefix + "orlix.mcp";
  return out;
}

std::optional<StorageProfile> current_storage_profile() {
  auto profile = paths::current_brand_profile();
  if (!profile) return std::nullopt;
  return storage_profile(*profile);
}

std::string secure_storage_move_error(std::string_view store_error) {
  return "Failed to move secure storage: " + std::string(store_error);
}

std::string secure_storage_verify_error(std::string_view store_error) {
  return "Failed to verify secure storage: " + std::string(store_error);
}

Result<bool> legacy_disabled_marker_exists(CredentialBackend& store, std::string_view service,
                                           std::string_view account) {
  const std::string marker = marker_account(account);
  VF_TRY_VOID(open_secure_storage(store, service, marker));
  // Presence alone counts, so the value is not examined. Reading bytes also avoids the text check
  // that a backend may apply in read_text.
  auto value = store.read_bytes(service, marker);
  if (!value) return failf("Failed to read secure storage: {}", value.error());
  return value->has_value();
}

Status write_legacy_disabled_marker(CredentialBackend& store, std::string_view service, std::string_view account) {
  const std::string marker = marker_account(account);
  VF_TRY_VOID(open_secure_storage(store, service, marker));
  if (auto written = store.write_text(service, marker, "1"); !written)
    return failf("Failed to update secure storage: {}", written.error());
  // The marker is read back because a delete relies on it: if it were lost after a reported
  // success, the next read would bring the predecessor's value back.
  auto back = store.read_text(service, marker);
  if (!back) return failf("Failed to verify secure storage update: {}", back.error());
  if (!back->has_value()) return failf("Failed to verify secure storage update: {}", "the entry was not found");
  if (**back != "1") return fail("Failed to verify secure storage update.");
  return {};
}

Status remove_legacy_disabled_marker(CredentialBackend& store, std::string_view service, std::string_view account) {
  const std::string marker = marker_account(account);
  VF_TRY_VOID(open_secure_storage(store, service, marker));
  // The answer "nothing was there" also counts as success, which lets a save call this without
  // first asking whether a marker exists.
  if (auto removed = store.remove(service, marker); !removed)
    return failf("Failed to update secure storage: {}", removed.error());
  return {};
}

SecretStore::SecretStore(std::shared_ptr<CredentialBackend> backend, ProfileSource profile, StorageLock& lock)
    : backend_(std::move(backend)), profile_(std::move(profile)), lock_(&lock) {}

Result<StorageProfile> SecretStore::require_profile() const {
  // Calling an empty std::function throws, so a store without a source is treated like one whose
  // source has no profile yet.
  std::optional<StorageProfile> profile = profile_ ? profile_() : std::nullopt;
  if (!profile) return fail(std::string(paths::kProfileUnconfirmed));
  return *profile;
}

Result<SecretStore::Scope> SecretStore::enter_kind(SecureStorageKind kind, std::string_view account) {
  // The lock comes first, so on a poisoned lock callers get the lock error even when the account
  // is blank too.
  VF_TRY(auto guard, lock_->lock());
  // Trimming serves this test alone. The entry is stored under the account exactly as given, so "
  // me" and "me" are two entries. The lossy conversion lets badly encoded bytes through to the
  // backend's own name check.
  if (text::trim(text::utf8_lossy(account)).empty()) return fail(std::string(kAccountRequired));
  VF_TRY(auto profile, require_profile());
  std::string service = service_name(kind, profile);
  // Moving the guard hands the held lock to the caller; it is not released and retaken in between.
  return Scope{std::move(guard), std::move(profile), std::move(service)};
}

Status SecretStore::save_secret(SecureStorageKind kind, std::string_view account, std::string_view value) {
  VF_TRY(auto scope, enter_kind(kind, account));
  VF_TRY_VOID(open_secure_storage(*backend_, scope.service, account));
  // The value is written before the marker is cleared. The other way round, a failed write would
  // leave a deleted account with neither value nor marker, and the next read would take the
  // predecessor's value. If clearing fails, the save reports an error although the new value is
  // already stored.
  if (auto written = backend_->write_text(scope.service, account, value); !written)
    return failf("Failed to save secure storage: {}", written.error());
  return remove_legacy_disabled_marker(*backend_, scope.service, account);
}

Status SecretStore::delete_value(SecureStorageKind kind, std::string_view account) {
  VF_TRY(auto scope, enter_kind(kind, account));
  // The marker goes in before the value goes out. If the removal then fails, the old value is
  // still readable and the delete can be repeated; in the opposite order, a failed marker write
  // would let the next read restore the predecessor's value.
  VF_TRY_VOID(write_legacy_disabled_marker(*backend_, scope.service, account));
  VF_TRY_VOID(open_secure_storage(*backend_, scope.service, account));
  if (auto removed = backend_->remove(scope.service, account); !removed)
    return failf("Failed to delete secure storage: {}", removed.error());
  return {};
}

Result<std::optional<std::string>> SecretStore::read_secret(SecureStorageKind kind, std::string_view account) {
  using Out = std::optional<std::string>;
  VF_TRY(auto scope, enter_kind(kind, account));
  CredentialBackend& store = *backend_;
  VF_TRY_VOID(open_secure_storage(store, scope.service, account));
  auto current = store.read_text(scope.service, account);
  if (!current) return failf("Failed to read secure storage: {}", current.error());
  // A value in the current service wins before the marker is consulted, so a marker left behind by
  // a save that could not clear it does not hide the value.
  if (current->has_value()) return std::move(*current);

  VF_TRY(const bool disabled, legacy_disabled_marker_exists(store, scope.service, account));
  // Deleted here earlier: the answer is "no value", even if the predecessor's service still holds
  // one.
  if (disabled) return Out();
  const auto legacy_service = legacy_keyring_service_name(kind, scope.profile);
  if (!legacy_service) return Out();

  VF_TRY_VOID(open_secure_storage(store, *legacy_service, account));
  auto legacy = store.read_text(*legacy_service, account);
  if (!legacy) return failf("Failed to read secure storage: {}", legacy.error());
  if (!legacy->has_value()) return Out();

  // This copies, and the predecessor's entry stays where it is. Later reads stop at the current
  // value above, and the entry that remains is the reason a delete needs its marker.
  if (auto moved = store.write_text(scope.service, account, **legacy); !moved)
    return fail(secure_storage_move_error(moved.error()));
  // The copy is reported as a success only after it reads back equal to the source; a missing or
  // differing value is an error, not an empty answer.
  auto back = store.read_text(scope.service, account);
  if (!back) return fail(secure_storage_verify_error(back.error()));
  if (!back->has_value()) return fail(secure_storage_verify_error("the entry was not found"));
  if (**back != **legacy) return fail("Failed to verify secure storage.");
  return std::move(*legacy);
}

Result<bool> SecretStore::legacy_fallback_disabled(SecureStorageKind kind, std::string_view account) {
  VF_TRY(auto scope, enter_kind(kind, account));
  return legacy_disabled_marker_exists(*backend_, scope.service, account);
}

}  // namespace vf::secrets

namespace vf::secrets {

Result<std::optional<std::string>> SecretStore::load_mcp_oauth(std::string_view server_id) {
  using Out = std::optional<std::string>;
  VF_TRY(auto guard, lock_->lock());
  VF_TRY(auto profile, require_profile());
  // The id returned by the check, not the raw argument, names every entry from here on.
  VF_TRY(const std::string id, oauth::checked_server_id(server_id));
  const std::string service = service_name(SecureStorageKind::Mcp, profile);
  CredentialBackend& store = *backend_;

  // Unlike read_secret, this asks for the marker before the current credentials. After a delete
  // that failed among the chunks, a load therefore answers "none" instead of trying to read what
  // is left of them.
  VF_TRY(const bool disabled, legacy_disabled_marker_exists(store, service, oauth::base_account(id)));
  if (disabled) return Out();
  VF_TRY(auto current, oauth::read_chunked_credentials(store, service, id));
  if (current) return current;

  const auto legacy_service = legacy_keyring_service_name(SecureStorageKind::Mcp, profile);
  if (!legacy_service) return Out();
  VF_TRY(auto legacy, oauth::read_chunked_credentials(store, *legacy_service, id));
  if (!legacy) return Out();

  VF_TRY_VOID(oauth::write_chunked_credentials(store, service, id, *legacy));
  // The whole payload is reassembled from its chunks and compared, so a chunk lost or changed on
  // the way makes the move fail. As with single secrets, the predecessor's chunks are left in
  // place.
  VF_TRY(auto back, oauth::read_chunked_credentials(store, service, id));
  if (!back || *back != *legacy) return fail("Failed to verify moved MCP sign-in credentials.");
  return legacy;
}

Status SecretStore::save_mcp_oauth(std::string_view server_id, std::string_view payload) {
  VF_TRY(auto guard, lock_->lock());
  VF_TRY(auto profile, require_profile());
  VF_TRY(const std::string id, oauth::checked_server_id(server_id));
  const std::string service = service_name(SecureStorageKind::Mcp, profile);
  VF_TRY_VOID(oauth::write_chunked_credentials(*backend_, service, id, payload));
  // One marker on the server's base account stands for the whole set of chunks. It is cleared
  // after the write for the same reason as in save_secret.
  return remove_legacy_disabled_marker(*backend_, service, oauth::base_account(id));
}

Status SecretStore::delete_mcp_oauth(std::string_view server_id) {
  VF_TRY(auto guard, lock_->lock());
  VF_TRY(auto profile, require_profile());
  VF_TRY(const std::string id, oauth::checked_server_id(server_id));
  const std::string service = service_name(SecureStorageKind::Mcp, profile);
  // The marker goes first, as in delete_value, so a deletion that stops partway cannot lead to the
  // predecessor's credentials being loaded again.
  VF_TRY_VOID(write_legacy_disabled_marker(*backend_, service, oauth::base_account(id)));
  return oauth::delete_chunked_credentials(*backend_, service, id);
}

}  // namespace vf::secrets

namespace vf::secrets {

SecretStore& default_secret_store() {
  // Built on the first call, which the language makes thread-safe. The profile is passed as a
  // function and asked again in each operation, so a profile set after the store was built still
  // takes effect.
  static SecretStore store(make_libsecret_backend(), current_storage_profile, process_storage_lock());
  return store;
}

Status save_secure_secret(SecureStorageKind kind, std::string_view account, std::string_view value) {
  return default_secret_store().save_secret(kind, account, value);
}
Result<std::optional<std::string>> read_secure_secret(SecureStorageKind kind, std::string_view account) {
  return default_secret_store().read_secret(kind, account);
}
Status delete_secure_value(SecureStorageKind kind, std::string_view account) {
  return default_secret_store().delete_value(kind, account);
}

}  // namespace vf::secrets
