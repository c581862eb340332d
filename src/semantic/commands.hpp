// Front-end commands of semantic search.
#pragma once

#include "ipc/table.hpp"

namespace vf::semantic {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::semantic
