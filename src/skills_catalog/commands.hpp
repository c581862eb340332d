// The skills catalog's commands: provider keys, catalog search and the source list.
#pragma once

namespace vf::ipc {
class CommandTable;
}

namespace vf::skills_catalog {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::skills_catalog
