// The front-end's bot commands and the shared BotManager state.
#pragma once

#include <memory>

#include "bots/lifecycle.hpp"
#include "bots/manager.hpp"
#include "ipc/call.hpp"
#include "ipc/table.hpp"

namespace vf::bots {

// The registry for the application: events go to the application's sink, workspace folders
// under the application's data folder.
std::shared_ptr<BotManager> new_bot_manager(const ipc::AppHandle& app);

// The container services of the application's registered states. Without a registered container
// runtime every container operation fails with kNoContainerRuntime; host bots are unaffected.
BotRuntimeServices runtime_services(const ipc::AppHandle& app);

inline constexpr std::string_view kNoContainerRuntime = "No container runtime is available.";

void register_commands(ipc::CommandTable& table);

}  // namespace vf::bots
