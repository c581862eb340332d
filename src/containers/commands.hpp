// Front-end commands of the container runtime.
#pragma once

#include "ipc/table.hpp"

namespace vf::containers {

// detect_container_runtime_status (the status record) and detect_container_runtime (the provider
// key of an available runtime, or null).
void register_commands(ipc::CommandTable& table);

}  // namespace vf::containers
