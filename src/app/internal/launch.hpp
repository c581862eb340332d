// Process start-up: the application context, the storage profile, logging, assembly of the
// application (states, commands, dispatcher), the setup hook and the event loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/internal/dispatcher.hpp"
#include "core/result.hpp"
#include "desktop/context.hpp"
#include "desktop/host.hpp"
#include "ipc/call.hpp"
#include "ipc/table.hpp"
#include "migration/failure.hpp"

namespace vf::app {

// The configuration the process starts from.
struct AppContext {
  std::string identifier;
  std::string version;
  // The window host's context (configuration, embedded front-end, access rules); null in tests
  // that assemble the application without a window.
  std::shared_ptr<const desktop::AppContext> desktop;
};

// Environment variable that replaces the build's application identifier (development and tests).
inline constexpr const char* kIdentifierOverrideVar = "VF_APP_IDENTIFIER";

// The build's context; the identifier may be replaced through kIdentifierOverrideVar.
AppContext build_app_context();

// What happens after the context: "go on", or a launch that must end (with the text to show).
struct MigrationOutcome {
  bool go_on = true;
  std::string error;  // non-empty: the launch is refused with this text
  migration::MigrationFailure::Kind kind = migration::MigrationFailure::Kind::Other;  // of the refusal
};

// Chooses the storage profile from the identifier; the data move of earlier packagings runs here
// once it exists.
MigrationOutcome prepare_data_migration(const std::string& identifier);

// Everything the front-end reaches, without a window.
struct Assembly {
  AppContext context;
  ipc::AppHandle app;
  ipc::CommandTable table;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Registers the early state objects and every area's commands, and binds the dispatcher.
std::unique_ptr<Assembly> assemble(AppContext context);

// Every area's commands.
void register_all_commands(ipc::CommandTable& table);

// The setup hook, once the event loop is ready: application log, main window decorations (removed
// on Windows only), state objects, managed workspaces folder, background workers, tray. `host` is
// null without a window. An error stops start-up.
Status setup_application(Assembly& assembly, desktop::Host* host = nullptr);

// The whole start-up; returns the process exit status.
int run(int argc, char** argv);

}  // namespace vf::app
