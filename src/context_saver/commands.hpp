// The context saver's front-end commands and its start-up state.
#pragma once

#include "ipc/call.hpp"
#include "ipc/table.hpp"

namespace vf::context_saver {

void register_commands(ipc::CommandTable& table);

// Registers the ContextSaverState and connects the shell tool's context saver step to it.
void install_context_saver_states(const ipc::AppHandle& app);

}  // namespace vf::context_saver
