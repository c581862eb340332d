// Front-end commands of chat history search.
#pragma once

#include "ipc/table.hpp"

namespace vf::chat_history {

void register_commands(ipc::CommandTable& table);

}  // namespace vf::chat_history
