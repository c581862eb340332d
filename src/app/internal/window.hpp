// The main window's events, bringing it back, the tray menu and the quit sequence.
#pragma once

#include <string_view>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"

namespace vf::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayOpen = "tray-open";
inline constexpr std::string_view kTrayQuit = "tray-quit";
// Sent to the page when the user quits; the page answers with kQuitReadyEvent once its work is
// flushed.
inline constexpr std::string_view kQuitRequestedEvent = ipc::events::kQuitRequested;
inline constexpr std::string_view kQuitReadyEvent = ipc::events::kQuitReady;

// A close request of window `label`: true when it goes ahead (another window, or the user chose
// quit); false when the host must hide the main window instead.
bool close_allowed(const ipc::AppHandle& app, std::string_view label);

// Shows, unminimizes and focuses the main window ("Main window is not available." without one).
Status focus_main_window(const ipc::AppHandle& app);

// The tray's menu items: "tray-open" brings the main window back, "tray-quit" starts the quit
// sequence; any other id does nothing.
void handle_tray_menu_event(const ipc::AppHandle& app, std::string_view id);

// Lets the page finish (at most AppQuitState::limit), disconnects what must be closed before the
// process ends, then asks the host to exit with status 0.
async::Task<void> run_quit_sequence(ipc::AppHandle app);

// An event the page emitted: kQuitReadyEvent ends the quit sequence's wait.
void handle_frontend_event(const ipc::AppHandle& app, std::string_view event);

}  // namespace vf::app
