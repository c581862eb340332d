// Host and application information commands: platform, home folder, revealing a path in the file
// manager, the application log, and the relay activity switch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "ipc/table.hpp"

namespace vf::app {

void register_info_commands(ipc::CommandTable& table);

// "linux" here; the platform's own name on other builds.
std::string_view host_platform();

// Shows `path` in the file manager: the file selected in its folder, or the folder itself. Tries the
// desktop's FileManager1 service on the session bus, then `xdg-open` on the folder (never on a file).
Status reveal_path(std::string_view path);

}  // namespace vf::app
