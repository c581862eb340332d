// Main-window and tray behaviour: closing hides the window, the tray's items open it or quit.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "core/result.hpp"

namespace vf::desktop {

class Host;

struct AppVisibilityState {
  std::atomic<bool> quitting{false};
};

// Close request of the main window: true lets it close (only while quitting).
bool main_window_close_allowed(const AppVisibilityState& state);

// "tray-open" focuses the main window; "tray-quit" marks quitting and starts the quit sequence.
// Other ids, including ones differing only in case or a trailing blank, do nothing.
void handle_tray_menu_event(Host& host, AppVisibilityState& state, std::string_view id,
                            const std::function<void()>& start_quit_sequence);

}  // namespace vf::desktop
