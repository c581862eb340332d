// Front-end commands of computer use: status, start and stop of the daemon, uninstall, install or
// update. Each answers the ComputerUseStatus.
#pragma once

#include "core/async/runtime.hpp"
#include "ipc/table.hpp"

namespace vf::computer_use {

void register_commands(ipc::CommandTable& table);

// The quit sequence's stop of a running daemon; failures are ignored.
async::Task<void> stop_helper_on_quit();

}  // namespace vf::computer_use
