// Front-end commands of the context scout.
#pragma once

#include "ipc/table.hpp"

namespace vf::context_scout {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::context_scout
