// Front-end commands of the application log: `app_get_log_path` and `app_log_event`.
#pragma once

#include "ipc/table.hpp"

namespace vf::applog {

// Both take the AppLogWriter registered as application state.
void register_commands(ipc::CommandTable& table);

}  // namespace vf::applog
