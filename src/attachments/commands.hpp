// The attachment commands of the front-end.
#pragma once

#include "ipc/table.hpp"

namespace vf::attachments {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::attachments
