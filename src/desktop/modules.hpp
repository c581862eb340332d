// Pure parts of the framework modules in host_modules.cpp, kept apart so tests reach them
// without a window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/context.hpp"
#include "ipc/event_names.hpp"

namespace vf::desktop {

// The URL schemes the application registers for deep links (lower case), from its plugin settings.
std::vector<std::string> deep_link_schemes(const AppContext& ctx);

// The launch arguments that are links of those schemes, in order.
std::vector<std::string> filter_deep_links(const std::vector<std::string>& schemes,
                                           const std::vector<std::string>& args);

// The shell module's open scope: mail and phone addresses and web addresses only.
bool shell_open_allowed(std::string_view target);

// Opens an address of that scope in the program the desktop chooses, as the shell module's open
// does, from any thread (the launch itself runs on the main loop); false with the error text when
// it cannot. Needs the main loop of a running window.
bool open_with_desktop(const std::string& target, std::string* error);

// The event a click on a notification raises in the page: {actionTypeId, notification{id, title,
// body, extra}}.
inline constexpr std::string_view kNotificationActionEvent = ipc::events::kNotificationAction;

}  // namespace vf::desktop
