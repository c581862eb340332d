// Front-end commands of the container agent tools: container_exec, container_read_file,
// container_write_file, container_edit_file and container_grep.
#pragma once

#include "ipc/table.hpp"

namespace vf::container_tools {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::container_tools
