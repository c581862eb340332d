// The secret map of one extension in the credential store (kind "extensions", account = the trimmed
// extension id), stored as compact JSON text; saving an empty map deletes the entry.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "secrets/mcp_env.hpp"
#include "secrets/secure_storage.hpp"

namespace vf::extensions {

// Blocking. "Extension id is required." for a blank id, before any store access.
Result<secrets::SecretMap> load_extension_secrets(std::string_view extension_id, secrets::SecretStore& store);
Status save_extension_secrets(std::string_view extension_id, const secrets::SecretMap& map,
                              secrets::SecretStore& store);
Status delete_extension_secrets(std::string_view extension_id, secrets::SecretStore& store);

}  // namespace vf::extensions
