#include "app/internal/window.hpp"

#include "app/internal/states.hpp"
#include "computer_use/commands.hpp"

namespace vf::app {

bool close_allowed(const ipc::AppHandle& app, std::string_view label) {
  if (label != kMainWindow) return true;
  auto visibility = app.state<AppVisibilityState>();
  return visibility && visibility->quitting.load();
}

Status focus_main_window(const ipc::AppHandle& app) {
  auto control = app.control();
  if (!control || !control->has_main_window()) return fail("Main window is not available.");
  return control->focus_main_window();
}

void handle_tray_menu_event(const ipc::AppHandle& app, std::string_view id) {
  if (id == kTrayOpen) {
    (void)focus_main_window(app);  // nobody to report to from the tray; the window stays as it was
  } else if (id == kTrayQuit) {
    if (auto visibility = app.state<AppVisibilityState>()) visibility->quitting.exchange(true);
    async::spawn_detached(run_quit_sequence(app), "quit");
  }
}

async::Task<void> run_quit_sequence(ipc::AppHandle app) {
  auto quit = app.state<AppQuitState>();
  auto control = app.control();
  // Only a page can answer: without a main window there is nothing to wait for.
  if (quit && control && control->has_main_window()) {
    (void)quit->frontend_done.try_take();  // an answer left over from an earlier request
    app.emit(kQuitRequestedEvent, nlohmann::json{{"deadlineMs", quit->limit.count()}});
    (void)co_await quit->frontend_done.wait_for(quit->limit);  // late or absent: quit anyway
  }
  // A running computer-use daemon is stopped; a failed stop does not hold the exit up.
  co_await computer_use::stop_helper_on_quit();
  if (control) control->exit(0);
}

void handle_frontend_event(const ipc::AppHandle& app, std::string_view event) {
  if (event != kQuitReadyEvent) return;
  if (auto quit = app.state<AppQuitState>()) quit->frontend_done.notify();
}

}  // namespace vf::app
