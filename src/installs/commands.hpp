// Front-end commands of the GitHub installers.
#pragma once

#include "ipc/table.hpp"

namespace vf::installs {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::installs
