// The direct-connection commands and the managed state they use.
#pragma once

#include "ipc/call.hpp"
#include "ipc/table.hpp"

namespace vf::remote {

// Registers RemoteDirectState; its events go to the application's sink of the moment.
void install_remote_states(const ipc::AppHandle& app);
void register_commands(ipc::CommandTable& table);

}  // namespace vf::remote
