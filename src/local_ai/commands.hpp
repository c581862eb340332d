// The local AI area's front-end commands.
#pragma once

namespace vf::ipc {
class CommandTable;
}

namespace vf::local_ai {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::local_ai
