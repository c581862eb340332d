// Front-end commands of extensions: package trust verification and the extension secret maps.
#pragma once

#include "ipc/table.hpp"
#include "secrets/secure_storage.hpp"

namespace vf::extensions {

// The store the secret commands use; null: the process's store (tests set their own).
void set_extension_secret_store(secrets::SecretStore* store);

void register_commands(ipc::CommandTable& table);

}  // namespace vf::extensions
