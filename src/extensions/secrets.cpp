/*
 * Loads, saves and deletes pass the extension id through one shared helper before they touch the
 * store, so " a.b " and "a.b" reach the same entry. The map is written and read whole, so a save
 * replaces what was stored before.
 */
#include "extensions/internal/secrets.hpp"

#include "core/json/codec.hpp"
#include "core/text.hpp"

namespace vf::extensions {

namespace {

Result<std::string> account_of(std::string_view extension_id) {
  auto id = text::trim(extension_id);
  if (id.empty()) return fail("Extension id is required.");
  return std::string(id);
}

}  // namespace

Result<secrets::SecretMap> load_extension_secrets(std::string_view extension_id, secrets::SecretStore& store) {
  VF_TRY(auto account, account_of(extension_id));
  VF_TRY(auto stored, store.read_secret(secrets::SecureStorageKind::Extensions, account));
  // A missing entry is no error: the caller gets an empty map.
  if (!stored) return secrets::SecretMap{};
  auto map = json::from_text<secrets::SecretMap>(*stored);
  // Unreadable text is reported, not treated as an empty map, and the entry stays as it is.
  if (!map) return fail("Failed to parse stored extension secrets: " + map.error());
  return std::move(*map);
}

Status save_extension_secrets(std::string_view extension_id, const secrets::SecretMap& map,
                              secrets::SecretStore& store) {
  // The delete checks the id itself, so a blank id fails on this path too.
  if (map.empty()) return delete_extension_secrets(extension_id, store);
  std::string text = json::to_text(map);
  VF_TRY(auto account, account_of(extension_id));
  return store.save_secret(secrets::SecureStorageKind::Extensions, account, text);
}

Status delete_extension_secrets(std::string_view extension_id, secrets::SecretStore& store) {
  VF_TRY(auto account, account_of(extension_id));
  return store.delete_value(secrets::SecureStorageKind::Extensions, account);
}

}  // namespace vf::extensions
