// API keys of skills providers in the credential store (kind "skills", account = the trimmed
// provider id). Answers say only whether a key is present; the key never leaves the back-end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::secrets {
class SecretStore;
}

namespace vf::skills_catalog {

inline constexpr std::string_view kCatalogApiProvider = "quillory_api";
inline constexpr std::string_view kCatalogPublicProvider = "quillory_public";

struct SkillsProviderAuth {
  std::string provider;
  bool has_api_key = false;
  std::string auth_status = "missing";
};
VF_JSON_RECORD(SkillsProviderAuth, VF_FIELD(provider), VF_FIELD(has_api_key).key("hasApiKey"),
               VF_FIELD(auth_status).key("authStatus"));

struct SaveSkillsProviderApiKeyInput {
  std::string provider;
  std::string api_key;
};
VF_JSON_RECORD(SaveSkillsProviderApiKeyInput, VF_FIELD(provider), VF_FIELD(api_key).key("apiKey"));

Result<std::optional<std::string>> read_skills_provider_api_key(secrets::SecretStore& store, std::string_view provider);
// A blank key deletes the stored one.
Status store_skills_provider_api_key(secrets::SecretStore& store, std::string_view provider, std::string_view key);
Result<SkillsProviderAuth> skills_provider_auth_status(secrets::SecretStore& store, std::string_view provider);
Status remove_skills_provider_api_key(secrets::SecretStore& store, std::string_view provider);

}  // namespace vf::skills_catalog
