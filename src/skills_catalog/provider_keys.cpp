/*
 * Keeps one API key per skills provider in the secret store, under the Skills storage kind. Each
 * entry point turns the provider id into an account name through the same helper, so a key saved
 * for " x " is found, reported and removed under "x". The status call goes through the read call
 * and passes on only whether a key exists, not the key itself.
 */
#include "skills_catalog/internal/provider_keys.hpp"

#include "core/text.hpp"
#include "secrets/secure_storage.hpp"

namespace vf::skills_catalog {
namespace {

Result<std::string> provider_account(std::string_view provider) {
  const auto id = text::trim(provider);
  if (id.empty()) return fail("Provider id is required.");
  return std::string(id);
}

}  // namespace

Result<std::optional<std::string>> read_skills_provider_api_key(secrets::SecretStore& store,
                                                                std::string_view provider) {
  VF_TRY(auto account, provider_account(provider));
  VF_TRY(auto stored, store.read_secret(secrets::SecureStorageKind::Skills, account));
  // A stored value of nothing but whitespace counts as no key, just like a missing entry, and
  // neither is an error.
  if (!stored || text::blank(*stored)) return std::optional<std::string>{};
  return stored;
}

Status store_skills_provider_api_key(secrets::SecretStore& store, std::string_view provider, std::string_view key) {
  VF_TRY(auto account, provider_account(provider));
  const auto trimmed = text::trim(key);
  // Saving a blank key deletes the stored one rather than writing an empty secret.
  if (trimmed.empty()) return store.delete_value(secrets::SecureStorageKind::Skills, account);
  return store.save_secret(secrets::SecureStorageKind::Skills, account, trimmed);
}

Result<SkillsProviderAuth> skills_provider_auth_status(secrets::SecretStore& store, std::string_view provider) {
  VF_TRY(auto key, read_skills_provider_api_key(store, provider));
  SkillsProviderAuth out;
  out.provider = std::string(text::trim(provider));
  out.has_api_key = key.has_value();
  out.auth_status = out.has_api_key ? "configured" : "missing";
  return out;
}

Status remove_skills_provider_api_key(secrets::SecretStore& store, std::string_view provider) {
  VF_TRY(auto account, provider_account(provider));
  return store.delete_value(secrets::SecureStorageKind::Skills, account);
}

}  // namespace vf::skills_catalog
