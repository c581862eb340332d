// Front-end commands of the managed services list and control.
#pragma once

#include "ipc/table.hpp"

namespace vf::managed_services {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::managed_services
