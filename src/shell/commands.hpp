// The shell tool commands and the shell states.
#pragma once

#include "ipc/call.hpp"
#include "ipc/table.hpp"

namespace vf::shell {

// tool_shell, tool_shell_job_output, tool_shell_job_kill, cancel_shell_session.
void register_commands(ipc::CommandTable& table);

// Registers the session registry, the job registry and an empty context saver connection
// (the context saver area fills it in when it starts).
void install_shell_states(const ipc::AppHandle& app);

}  // namespace vf::shell
