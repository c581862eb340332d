#include "container_tools/commands.hpp"

#include "container_tools/internal/exec_tool.hpp"
#include "container_tools/internal/file_tools.hpp"
#include "container_tools/internal/lifecycle.hpp"
#include "ipc/event_names.hpp"

namespace vf::container_tools {
namespace {

async::Task<Result<std::string>> answer(async::Task<Result<workspace::AgentToolResult>> task) {
  VF_CO_TRY(auto result, co_await std::move(task));
  co_return workspace::tool_result_json(std::move(result));
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.runtime("container_exec", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    ContainerExecArgs args;
    VF_CO_TRY(args.bot_id, a.arg<std::string>("botId"));
    VF_CO_TRY(args.command, a.arg<std::string>("command"));
    VF_CO_TRY(args.cwd, a.opt<std::string>("cwd"));
    VF_CO_TRY(args.session_id, a.opt<std::string>("sessionId"));
    VF_CO_TRY(args.timeout_ms, a.opt<std::uint64_t>("timeoutMs"));
    VF_CO_TRY(args.output_event_id, a.opt<std::string>("outputEventId"));
    VF_CO_TRY(auto ephemeral, a.opt<bool>("ephemeralSession"));
    VF_CO_TRY(auto track, a.opt<bool>("trackFileChanges"));
    VF_CO_TRY(auto background, a.opt<bool>("runInBackground"));
    args.ephemeral_session = ephemeral.value_or(false);
    args.track_file_changes = track.value_or(false);
    args.run_in_background = background.value_or(false);
    ContainerExecDeps deps;
    VF_CO_TRY(deps.runtime, a.state<containers::ContainerRuntime>("state"));
    VF_CO_TRY(deps.sessions, a.state<shell::ShellSessionRegistry>("shellSessions"));
    VF_CO_TRY(deps.jobs, a.state<shell::ShellJobRegistry>("shellJobs"));
    VF_CO_TRY(deps.network_guard, a.state<policies::NetworkGuardState>("networkGuardState"));
    deps.output_events = [app = a.app()](const std::string& event_id) -> shell::OutputCallback {
      return std::make_shared<std::function<void(const std::string&)>>([app, event_id](const std::string& text) {
        app.emit(ipc::events::kToolShellOutput, nlohmann::json{{"id", event_id}, {"output", text}});
      });
    };
    co_return co_await answer(run_container_exec(std::move(deps), std::move(args)));
  });
  table.runtime("start_container", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    StartContainerArgs args;
    VF_CO_TRY(args.bot_id, a.arg<std::string>("botId"));
    VF_CO_TRY(args.workspace_path, a.arg<std::string>("workspacePath"));
    VF_CO_TRY(args.image, a.opt<std::string>("image"));
    VF_CO_TRY(auto network, a.opt<bool>("networkEnabled"));
    args.network_enabled = network.value_or(false);
    VF_CO_TRY(auto runtime, a.state<containers::ContainerRuntime>("state"));
    VF_CO_TRY(auto mounts, a.state<policies::MountPolicyState>("mountPolicyState"));
    auto start = start_container(*runtime, *mounts, std::move(args));
    VF_CO_TRY(auto info, co_await std::move(start));
    co_return json::to_ordered(info);
  });
  table.runtime("stop_container", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto bot_id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto runtime, a.state<containers::ContainerRuntime>("state"));
    VF_CO_TRY(auto sessions, a.state<shell::ShellSessionRegistry>("shellSessions"));
    auto stop = stop_container(*runtime, *sessions, std::move(bot_id));
    co_return co_await std::move(stop);
  });
  table.runtime("container_read_file", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    ReadFileArgs args;
    VF_CO_TRY(args.bot_id, a.arg<std::string>("botId"));
    VF_CO_TRY(args.path, a.arg<std::string>("path"));
    VF_CO_TRY(args.start_line, a.opt<std::uint64_t>("startLine"));
    VF_CO_TRY(args.end_line, a.opt<std::uint64_t>("endLine"));
    VF_CO_TRY(auto runtime, a.state<containers::ContainerRuntime>("state"));
    VF_CO_TRY(auto mounts, a.state<policies::MountPolicyState>("mountPolicyState"));
    co_return co_await answer(container_read_file(*runtime, *mounts, std::move(args)));
  });
  table.runtime("container_write_file", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    WriteFileArgs args;
    VF_CO_TRY(args.bot_id, a.arg<std::string>("botId"));
    VF_CO_TRY(args.path, a.arg<std::string>("path"));
    VF_CO_TRY(args.content, a.arg<std::string>("content"));
    VF_CO_TRY(auto runtime, a.state<containers::ContainerRuntime>("state"));
    VF_CO_TRY(auto mounts, a.state<policies::MountPolicyState>("mountPolicyState"));
    co_return co_await answer(container_write_file(*runtime, *mounts, std::move(args)));
  });
  table.runtime("container_edit_file", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    EditFileArgs args;
    VF_CO_TRY(args.bot_id, a.arg<std::string>("botId"));
    VF_CO_TRY(args.path, a.arg<std::string>("path"));
    VF_CO_TRY(args.old_text, a.opt<std::string>("oldText"));
    VF_CO_TRY(args.new_text, a.opt<std::string>("newText"));
    VF_CO_TRY(args.replace_all, a.opt<bool>("replaceAll"));
    VF_CO_TRY(args.edits, a.opt<std::vector<records::TextEdit>>("edits"));
    VF_CO_TRY(auto runtime, a.state<containers::ContainerRuntime>("state"));
    VF_CO_TRY(auto mounts, a.state<policies::MountPolicyState>("mountPolicyState"));
    co_return co_await answer(container_edit_file(*runtime, *mounts, std::move(args)));
  });
  table.runtime("container_grep", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    GrepArgs args;
    VF_CO_TRY(args.bot_id, a.arg<std::string>("botId"));
    VF_CO_TRY(args.pattern, a.arg<std::string>("pattern"));
    VF_CO_TRY(args.path, a.arg<std::string>("path"));
    VF_CO_TRY(args.include_glob, a.opt<std::string>("includeGlob"));
    VF_CO_TRY(auto insensitive, a.opt<bool>("caseInsensitive"));
    VF_CO_TRY(args.timeout_ms, a.opt<std::uint64_t>("timeoutMs"));
    args.case_insensitive = insensitive.value_or(false);
    VF_CO_TRY(auto runtime, a.state<containers::ContainerRuntime>("state"));
    VF_CO_TRY(auto mounts, a.state<policies::MountPolicyState>("mountPolicyState"));
    co_return co_await answer(container_grep(*runtime, *mounts, std::move(args)));
  });
}

}  // namespace vf::container_tools
