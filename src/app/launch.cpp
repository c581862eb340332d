#include "app/launch.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/info_commands.hpp"
#include "app/notice.hpp"
#include "app/states.hpp"
#include "app/window.hpp"
#include "applog/app_log.hpp"
#include "applog/commands.hpp"
#include "core/async/runtime.hpp"
#include "core/log.hpp"
#include "db/app_db.hpp"
#include "paths/paths.hpp"
#include "policies/commands.hpp"
#include "sync/commands.hpp"

namespace vf::app {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr std::string_view kTarget = "veldra_fenn::app";

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "fatal: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.identifier = paths::application_identifier(paths::BrandProfile::Release);
  context.version = VF_APP_VERSION;
  if (const char* id = std::getenv(kIdentifierOverrideVar)) context.identifier = id;
  return context;
}

MigrationOutcome prepare_data_migration(const std::string& identifier) {
  auto profile = paths::initialize_brand_profile(identifier);
  if (!profile) return {false, profile.error()};
  if (!*profile) return {false, std::string(paths::kProfileUnconfirmed)};
  try {
    (void)paths::roaming_root();
  } catch (const paths::FatalPathError&) {
    return {false, "Veldra Fenn could not find your app data folder."};
  }
  try {
    (void)paths::local_root();
  } catch (const paths::FatalPathError&) {
    return {false, "Veldra Fenn could not find your local app data folder."};
  }
  return {};
}

void register_all_commands(ipc::CommandTable& table) {
  register_info_commands(table);
  applog::register_commands(table);
  db::register_commands(table);
  policies::register_commands(table);
  sync::register_commands(table);
}

std::unique_ptr<Assembly> assemble(AppContext context) {
  auto assembly = std::make_unique<Assembly>();
  assembly->context = std::move(context);
  const auto& app = assembly->app;
  app.manage(std::make_shared<AppVisibilityState>());
  app.manage(std::make_shared<RemoteRelayActivityState>());
  app.manage(db::make_sqlite_session_manager());
  register_all_commands(assembly->table);
  assembly->dispatcher = std::make_unique<Dispatcher>(assembly->table);
  for (const auto& problem : assembly->dispatcher->problems()) VF_LOG_ERROR(kTarget, "{}", problem);
  return assembly;
}

Status setup_application(Assembly& assembly) {
  const ipc::AppHandle& app = assembly.app;
  VF_TRY(auto log_writer, applog::init_app_log());
  app.manage(log_writer);

  // Managed workspaces folder, then the mount policy over it and the network guard state.
  std::error_code ec;
  const auto workspaces = paths::managed_workspaces_dir();
  std::filesystem::create_directories(workspaces, ec);
  if (ec) return fail("Failed to create managed workspace root: " + ec.message());
  VF_TRY_VOID(policies::install_policy_states(app, paths::app_data_dir(), workspaces));

  // The sync gates start closed; background database writers wait on them.
  app.manage(sync::SyncRuntimeState::create());
  return {};
}

namespace {

// Until the window host runs the event loop: wait for SIGINT or SIGTERM, then end with status 0.
int run_headless(Assembly& assembly, const sigset_t& set) {
  if (auto s = setup_application(assembly); !s) fatal("error while running the application: " + s.error());
  VF_LOG_INFO(kTarget, "running without a window; {} commands registered", assembly.dispatcher->registered());
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
  // Blocked before any thread starts, so every thread inherits it; the loop below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::optional<AppContext> context;
  auto thread = async::spawn_large_stack(kContextStackBytes, [&context] {
    pthread_setname_np(pthread_self(), "app-context");
    context = build_app_context();
  });
  if (!thread) fatal("unable to create thread with 8MiB stack");
  if (auto joined = thread->join(); !joined || !context) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 joined ? "no context" : joined.error().c_str());
    std::fflush(stderr);
    std::exit(101);
  }

  const std::string identifier = context->identifier;
  const auto migration = prepare_data_migration(identifier);
  if (!migration.error.empty()) {
    std::fprintf(stderr, "Veldra Fenn could not start: %s\n", migration.error.c_str());
    std::fflush(stderr);
    show_start_failure_notice(migration.error);
    return 0;
  }
  if (!migration.go_on) return 0;

  log::install_from_env();
  auto assembly = assemble(std::move(*context));
  return run_headless(*assembly, set);
}

}  // namespace vf::app
