// The e-mail service's front-end commands and its start-up state.
#pragma once

#include "ipc/call.hpp"
#include "ipc/table.hpp"

namespace vf::email {

void register_commands(ipc::CommandTable& table);
// Registers the service settings (from the environment) and the watcher's state.
void install_email_states(const ipc::AppHandle& app);

}  // namespace vf::email
