/*
 * Lets the main window close only once an atomic flag is set, and maps the tray's menu ids to
 * showing the window or quitting.
 */
#include "desktop/window_events.hpp"

#include "desktop/host.hpp"

namespace vf::desktop {

bool main_window_close_allowed(const AppVisibilityState& state) { return state.quitting.load(); }

void handle_tray_menu_event(Host& host, AppVisibilityState& state, std::string_view id,
                            const std::function<void()>& start_quit_sequence) {
  if (id == "tray-open") {
    (void)host.focus_main_window();
  } else if (id == "tray-quit") {
    // Set before the sequence starts, so a close request made during it is already allowed.
    state.quitting.exchange(true);
    start_quit_sequence();
  }
}

}  // namespace vf::desktop
