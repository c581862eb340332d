// Provider commands: create, update or delete one provider, and list them all.
#pragma once

#include "ipc/table.hpp"

namespace vf::providers {

// app_configure_provider (under the database write guard), app_list_providers.
void register_commands(ipc::CommandTable& table);

}  // namespace vf::providers
