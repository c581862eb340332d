#include "app/window.hpp"

#include "app/states.hpp"

namespace vf::app {

bool handle_close_request(const ipc::AppHandle& app, std::string_view label) {
  if (label != kMainWindow) return false;
  auto visibility = app.state<AppVisibilityState>();
  if (visibility && visibility->quitting.load()) return false;
  if (auto control = app.control()) (void)control->hide_window(kMainWindow);  // a failed hide leaves it open
  return true;
}

Status focus_main_window(const ipc::AppHandle& app) {
  auto control = app.control();
  if (!control || !control->has_window(kMainWindow)) return fail("Main window is not available.");
  if (auto s = control->show_window(kMainWindow); !s) return fail("Failed to show main window: " + s.error());
  if (auto s = control->unminimize_window(kMainWindow); !s) {
    return fail("Failed to unminimize main window: " + s.error());
  }
  if (auto s = control->focus_window(kMainWindow); !s) return fail("Failed to focus main window: " + s.error());
  return {};
}

void handle_tray_menu_event(const ipc::AppHandle& app, std::string_view id) {
  if (id == kTrayOpen) {
    (void)focus_main_window(app);
  } else if (id == kTrayQuit) {
    if (auto visibility = app.state<AppVisibilityState>()) visibility->quitting.exchange(true);
    async::spawn_detached(run_quit_sequence(app), "quit");
  }
}

async::Task<void> run_quit_sequence(ipc::AppHandle app) {
  // The MCP client and the computer-use driver are closed here once those areas exist.
  if (auto control = app.control()) control->exit(0);
  co_return;
}

}  // namespace vf::app
