#include "shell/commands.hpp"

#include "ipc/event_names.hpp"
#include "shell/context_saver.hpp"
#include "shell/internal/job_tools.hpp"
#include "shell/jobs.hpp"
#include "shell/registry.hpp"
#include "shell/tool_shell.hpp"

namespace vf::shell {
namespace {

Result<std::string> answer(workspace::AgentToolResult result) { return workspace::tool_result_json(std::move(result)); }

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.runtime("tool_shell", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    ToolShellArgs args;
    VF_CO_TRY(args.command, a.arg<std::string>("command"));
    VF_CO_TRY(args.cwd, a.opt<std::string>("cwd"));
    VF_CO_TRY(args.session_id, a.opt<std::string>("sessionId"));
    VF_CO_TRY(args.timeout_ms, a.opt<std::uint64_t>("timeoutMs"));
    VF_CO_TRY(args.output_event_id, a.opt<std::string>("outputEventId"));
    VF_CO_TRY(auto ephemeral, a.opt<bool>("ephemeralSession"));
    VF_CO_TRY(auto saver, a.opt<bool>("contextSaverEnabled"));
    VF_CO_TRY(args.workspace_root, a.arg<std::string>("workspaceRoot"));
    VF_CO_TRY(args.access_roots, a.opt<std::vector<records::WorkspaceAccessRootPayload>>("accessRoots"));
    VF_CO_TRY(auto track, a.opt<bool>("trackFileChanges"));
    VF_CO_TRY(auto background, a.opt<bool>("runInBackground"));
    args.ephemeral_session = ephemeral.value_or(false);
    args.context_saver_enabled = saver.value_or(false);
    args.track_file_changes = track.value_or(false);
    args.run_in_background = background.value_or(false);
    ShellToolDeps deps;
    VF_CO_TRY(deps.mount, a.state<policies::MountPolicyState>("mountPolicyState"));
    VF_CO_TRY(deps.network_guard, a.state<policies::NetworkGuardState>("networkGuardState"));
    VF_CO_TRY(deps.sessions, a.state<ShellSessionRegistry>("shellSessions"));
    VF_CO_TRY(deps.jobs, a.state<ShellJobRegistry>("shellJobs"));
    if (auto connection = a.app().state<ContextSaverConnection>()) deps.context_saver = connection->step;
    deps.output_events = [app = a.app()](const std::string& event_id) -> OutputCallback {
      return std::make_shared<std::function<void(const std::string&)>>([app, event_id](const std::string& chunk) {
        app.emit(ipc::events::kToolShellOutput, nlohmann::json{{"id", event_id}, {"output", chunk}});
      });
    };
    co_return answer(co_await run_tool_shell(std::move(deps), std::move(args)));
  });
  table.runtime("tool_shell_job_output", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto id, a.arg<std::string>("jobId"));
    VF_CO_TRY(auto jobs, a.state<ShellJobRegistry>("shellJobs"));
    co_return answer(shell_job_output(*jobs, id));
  });
  table.runtime("tool_shell_job_kill", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto id, a.arg<std::string>("jobId"));
    VF_CO_TRY(auto jobs, a.state<ShellJobRegistry>("shellJobs"));
    co_return answer(co_await shell_job_kill(*jobs, std::move(id)));
  });
  table.runtime("cancel_shell_session", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto session_id, a.arg<std::string>("sessionId"));
    VF_CO_TRY(auto bot_id, a.opt<std::string>("botId"));
    VF_CO_TRY(auto jobs, a.state<ShellJobRegistry>("shellJobs"));
    co_await jobs->stop_session_jobs(session_id);
    auto key = bot_id ? container_session_key(*bot_id, session_id) : host_session_key(session_id);
    co_await jobs->sessions()->close_shell_session(std::move(key));
    co_return Status{};
  });
}

void install_shell_states(const ipc::AppHandle& app) {
  auto sessions = std::make_shared<ShellSessionRegistry>();
  app.manage<ShellSessionRegistry>(sessions);
  app.manage<ShellJobRegistry>(std::make_shared<ShellJobRegistry>(sessions));
  app.manage<ContextSaverConnection>(std::make_shared<ContextSaverConnection>());
}

}  // namespace vf::shell
