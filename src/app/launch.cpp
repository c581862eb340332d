#include "app/internal/launch.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "airlock/service.hpp"
#include "app/internal/info_commands.hpp"
#include "app/internal/notice.hpp"
#include "app/internal/states.hpp"
#include "app/internal/window.hpp"
#include "applog/app_log.hpp"
#include "applog/commands.hpp"
#include "attachments/commands.hpp"
#include "attachments/limits.hpp"
#include "bots/commands.hpp"
#include "channels/commands.hpp"
#include "chat_history/commands.hpp"
#include "chat_history/substrings.hpp"
#include "computer_use/commands.hpp"
#include "computer_use/driver.hpp"
#include "container_tools/commands.hpp"
#include "containers/cli_runtime.hpp"
#include "containers/commands.hpp"
#include "context_saver/commands.hpp"
#include "context_scout/commands.hpp"
#include "core/async/runtime.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "data_protection/engine.hpp"
#include "db/app_db.hpp"
#include "desktop/modules.hpp"
#include "desktop/rendering.hpp"
#include "email/commands.hpp"
#include "email_watch/trigger_check.hpp"
#include "email_watch/watcher.hpp"
#include "extensions/commands.hpp"
#include "folder_triggers/watcher.hpp"
#include "installs/commands.hpp"
#include "jobs/commands.hpp"
#include "jobs/scheduler.hpp"
#include "local_ai/commands.hpp"
#include "local_ai/startup.hpp"
#include "managed_services/commands.hpp"
#include "mcp/commands.hpp"
#include "mcp_client/commands.hpp"
#include "mcp_client/settings.hpp"
#include "migration/driver.hpp"
#include "paths/paths.hpp"
#include "policies/commands.hpp"
#include "providers/commands.hpp"
#include "remote/commands.hpp"
#include "semantic/commands.hpp"
#include "shell/commands.hpp"
#include "skills_catalog/commands.hpp"
#include "sync/commands.hpp"
#include "turns/commands.hpp"
#include "web/commands.hpp"
#include "workspace/commands.hpp"

namespace vf::app {

namespace {

constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;
constexpr auto kExitGrace = std::chrono::seconds(2);
constexpr std::string_view kTarget = "veldra_fenn::app";
#ifdef _WIN32
constexpr std::string_view kDecorationsFailed = "Failed to disable Windows window decorations: ";
#endif

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "fatal: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  auto desktop_context = std::make_shared<desktop::AppContext>(desktop::build_app_context(desktop::embedded_assets()));
  context.identifier = desktop_context->config.identifier;
  context.version = desktop_context->config.version;
  context.desktop = std::move(desktop_context);
  if (const char* id = std::getenv(kIdentifierOverrideVar)) context.identifier = id;
  return context;
}

MigrationOutcome prepare_data_migration(const std::string& identifier) {
  auto moved = migration::prepare_data_migration(identifier);
  if (!moved) return {false, std::move(moved.error().text), moved.error().kind};
  return {};
}

void register_all_commands(ipc::CommandTable& table) {
  register_info_commands(table);
  applog::register_commands(table);
  db::register_commands(table);
  policies::register_commands(table);
  sync::register_commands(table);
  jobs::register_commands(table);
  email_watch::register_trigger_commands(table);
  providers::register_commands(table);
  turns::register_commands(table);
  bots::register_commands(table);
  containers::register_commands(table);
  container_tools::register_commands(table);
  channels::register_commands(table);
  email::register_commands(table);
  mcp::register_commands(table);
  mcp_client::register_commands(table);
  shell::register_commands(table);
  context_saver::register_commands(table);
  attachments::register_commands(table);
  remote::register_commands(table);
  local_ai::register_commands(table);
  semantic::register_commands(table);
  chat_history::register_commands(table);
  context_scout::register_commands(table);
  data_protection::register_commands(table);
  workspace::register_commands(table);
  web::register_commands(table);
  managed_services::register_commands(table);
  skills_catalog::register_commands(table);
  computer_use::register_commands(table);
  installs::register_commands(table);
  extensions::register_commands(table);
}

std::unique_ptr<Assembly> assemble(AppContext context) {
  auto assembly = std::make_unique<Assembly>();
  assembly->context = std::move(context);
  const auto& app = assembly->app;
  app.manage(std::make_shared<AppVisibilityState>());
  app.manage(std::make_shared<AppQuitState>());
  app.manage(std::make_shared<RemoteRelayActivityState>());
  remote::install_remote_states(app);
  app.manage(db::make_sqlite_session_manager());
  app.manage(bots::new_bot_manager(app));
  register_all_commands(assembly->table);
  assembly->dispatcher = std::make_unique<Dispatcher>(assembly->table);
  for (const auto& problem : assembly->dispatcher->problems()) VF_LOG_ERROR(kTarget, "{}", problem);
  return assembly;
}

Status setup_application(Assembly& assembly, desktop::Host* host) {
  const ipc::AppHandle& app = assembly.app;
  VF_TRY(auto log_writer, applog::init_app_log());
  app.manage(log_writer);

#ifdef _WIN32
  // Windows: the page draws its own title bar with drag regions; elsewhere the native frame stays.
  if (host && host->has_main_window()) {
    if (auto s = host->set_main_window_decorations(false); !s) {
      return fail(std::string(kDecorationsFailed) + s.error());
    }
  }
#endif

  // The turn queues from prompt_queues.json; a folder or file that cannot be used stops start-up.
  VF_TRY_VOID(turns::install_turn_state(app));

  // The chat history substring index is attached to every connection to the application database.
  if (auto app_db = db::app_database_path()) chat_history::install_substring_index(*app_db);

  // Managed workspaces folder, then the mount policy over it and the network guard state.
  const auto workspaces = paths::managed_workspaces_dir();
  if (auto made = fs::create_dirs(workspaces); !made)
    return fail("Failed to create managed workspace root: " + made.error());
  VF_TRY_VOID(policies::install_policy_states(app, paths::app_data_dir(), workspaces));
  // The container runtime over the Docker or Podman tool; bots provision their sandboxes through it.
  // It is also registered under its own type for the Airlock service and the container tools.
  auto container_runtime = std::make_shared<containers::CliContainerRuntime>(ipc::WeakAppHandle(app));
  app.manage<containers::ContainerRuntime>(container_runtime);
  app.manage<containers::CliContainerRuntime>(container_runtime);
  // The Airlock: the gate of "proxy_enforced" bot starts, the Network Guard's rule applier and
  // its managed-service entry.
  airlock::install_airlock(container_runtime, app.state<policies::NetworkGuardState>());
  // Shell sessions, background jobs and the (empty) context saver connection of the shell tool.
  shell::install_shell_states(app);
  // The current workspace of the front-end (memory only, empty at start).
  workspace::install_workspace_states(app);
  // The managed Web Search service as the search tools reach it.
  web::install_web_states(app);
  // The context saver's state, connected to the shell tool's context saver step.
  context_saver::install_context_saver_states(app);

  // The sync gates start closed; background database writers wait on them.
  auto gates = sync::SyncRuntimeState::create();
  app.manage(gates);
  // Wake-up states of the job scheduler and the folder watcher, then the two workers, which wait
  // on the gates before their first pass.
  jobs::install_job_states(app);
  jobs::start_scheduled_job_scheduler(app, app.state<jobs::ScheduledJobSchedulerState>(), gates);
  folder_triggers::start_task_folder_watcher(app, app.state<jobs::TaskFolderWatcherState>(), gates);
  // The e-mail service's settings and the e-mail watcher's wake-up state (read by the status and
  // posted by every change the watcher serves).
  email::install_email_states(app);
  email_watch::start_email_watcher(app, app.state<email::EmailWatcherState>(), gates);
  // The sender policy, the channel bridge with its inbound router, and the channel outbox.
  channels::install_channel_bridge(app, channels::bot_hooks(app.state<bots::BotManager>()));

  // The local MCP server's settings (a new token per start); it starts on first request.
  mcp::install_mcp_states(app);
  mcp_client::install_mcp_client_states(app);

  if (host) {
    // MCP sign-in pages open as the page's own links do, through the shell module's opener.
    mcp_client::client_settings().open_browser = desktop::open_with_desktop;
    // The managed llama.cpp server, when its saved state allows it; runs on its own, never waited for.
    local_ai::spawn_local_ai_startup();
    desktop::TrayConfig tray;
    tray.id = std::string(kTrayId);
    tray.tooltip = "Veldra Fenn";
    tray.items = {{std::string(kTrayOpen), "Open Veldra Fenn"}, {std::string(kTrayQuit), "Quit Veldra Fenn"}};
    tray.icon_png = std::string(desktop::embedded_tray_icon());
    VF_TRY_VOID(
        host->create_tray(tray, [app](desktop::Host&, std::string_view id) { handle_tray_menu_event(app, id); }));
  }
  VF_LOG_INFO(kTarget, "start-up finished; {} commands registered", assembly.dispatcher->registered());
  return {};
}

int run(int argc, char** argv) {
  desktop::choose_page_painting();  // before any thread: it may set the engine's environment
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
    show_start_failure_notice(migration::data_migration_failure_display_text({migration.error, migration.kind}));
    return 0;
  }
  if (!migration.go_on) return 0;

  log::install_from_env();
  auto assembly = assemble(std::move(*context));

  desktop::HostOptions options;
  options.context = assembly->context.desktop.get();
  options.data_dir = paths::local_app_data_dir() / "webview";
  options.clipboard_image = {attachments::kMaxImageSide, std::string(attachments::kImageTooLarge)};
  desktop::Host host(options);
  const ipc::AppHandle app = assembly->app;
  const Dispatcher& dispatcher = *assembly->dispatcher;
  host.attach(app, [&dispatcher](ipc::CommandCall call) { return dispatcher.invoke(std::move(call)); });
  host.set_close_hook([app](std::string_view label) { return close_allowed(app, label); });
  host.set_frontend_event_hook(
      [app](const std::string& event, const nlohmann::json&) { handle_frontend_event(app, event); });
  host.set_second_launch_hook(
      // a second launch that cannot focus the window has nothing to report to
      [app](desktop::Host&, const std::vector<std::string>&, const std::string&) { (void)focus_main_window(app); });
  host.set_setup_hook([&assembly](desktop::Host& h) { return setup_application(*assembly, &h); });
  const int status = host.run(argc, argv);
  // The event loop's final exit stops a computer-use daemon still running (its stop is ignored).
  if (auto computer_use_settings = computer_use::ComputerUseSettings::for_app())
    (void)computer_use::stop_daemon(*computer_use_settings);  // stopping on quit; nobody is left to tell
  // Stop the runtime first (blocking jobs such as a database write get a moment to finish, its
  // threads are joined), then end here rather than destroy calls, states and the host that
  // pending tasks still hold.
  // Outside MCP servers started as children end with the application.
  mcp_client::kill_all_stdio_children();
  async::Runtime::shutdown_process_runtime(kExitGrace);
  log::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vf::app
