#include "container_tools/internal/exec_tool.hpp"

#include <fmt/format.h>

#include "container_tools/internal/file_tools.hpp"
#include "containers/operations.hpp"
#include "shell/framing.hpp"
#include "shell/snapshot.hpp"
#include "shell/tool_shell.hpp"
#include "workspace/command_network.hpp"
#include "workspace/path_guard.hpp"

namespace vf::container_tools {
namespace {

using workspace::AgentToolResult;

std::vector<records::WorkspaceAccessRootPayload> snapshot_roots(const containers::BotContainer& container) {
  std::vector<records::WorkspaceAccessRootPayload> roots{{container.workspace_host, true}};
  for (const auto& m : container.mounts) roots.push_back({m.host_path, !m.read_only});
  return roots;
}

}  // namespace

async::Task<Result<AgentToolResult>> run_container_exec(ContainerExecDeps deps, ContainerExecArgs args) {
  auto guard = workspace::check_command_network(*deps.network_guard, args.command);
  if (auto checked = co_await std::move(guard); !checked) co_return workspace::tool_failure(checked.error());

  auto found = deps.runtime->find_bot_container(args.bot_id);
  auto record = co_await std::move(found);
  if (!record) co_return failf("No container for agent '{}'", args.bot_id);
  const containers::BotContainer container = std::move(*record);
  const auto roots = snapshot_roots(container);

  std::optional<shell::WorkspaceSnapshot> before;
  if (args.track_file_changes && workspace::is_shell_write_command(args.command)) {
    if (auto taken = shell::snapshot_if_tracking(container.workspace_host, roots, args.command))
      before = std::move(*taken);
  }

  const std::string workdir = args.cwd ? containers::container_path_for(*args.cwd, container.workspace_host,
                                                                        container.mounts)
                                       : container.workspace_container;

  if (args.run_in_background) {
    auto started = deps.jobs->start_container_background_job({.command = args.command,
                                                              .cwd = workdir,
                                                              .bot_id = args.bot_id,
                                                              .runtime = container.runtime_bin,
                                                              .container = container.container_name,
                                                              .owner_session_id = args.session_id.value_or("adhoc")});
    if (!started) co_return workspace::tool_failure(started.error());
    co_return workspace::tool_success(fmt::format(
        "Started background job {}. Read its output with shell_job_output and stop it with shell_job_kill.", *started));
  }

  AgentToolResult result;
  if (!args.session_id) {
    auto again = deps.runtime->require_bot_container(args.bot_id);
    VF_CO_TRY(auto current, co_await std::move(again));
    auto run = run_shell_in_container(std::move(current), args.command, args.cwd, args.timeout_ms);
    VF_CO_TRY(auto ran, co_await std::move(run));
    result = {ran.success, std::move(ran.output), std::nullopt};
  } else {
    const auto limit = std::chrono::milliseconds(args.timeout_ms.value_or(kDefaultRunTimeLimitMs));
    shell::OutputCallback callback;
    if (args.output_event_id && deps.output_events) callback = deps.output_events(*args.output_event_id);
    const auto key = shell::container_session_key(args.bot_id, *args.session_id);
    auto run = deps.sessions->run_container_command(args.bot_id, *args.session_id, container.runtime_bin,
                                                    container.container_name, args.command, workdir, limit,
                                                    std::move(callback));
    auto ran = co_await std::move(run);
    // The registry has already closed the session of a failed command.
    if (args.ephemeral_session) co_await deps.sessions->close_shell_session(key);
    if (!ran) {
      // Once the command is known to have started, the model sees its failure as the tool's result.
      if (ran.error().kind == shell::ShellFailure::Kind::Other) co_return fail(std::move(ran.error().text));
      result = workspace::tool_failure(std::move(ran.error().text));
    } else {
      result = {ran->success, fmt::format("{}\n{}{}\n", ran->output, kContainerCwdMarker, ran->cwd), std::nullopt};
    }
  }

  if (before) {
    if (auto after = shell::snapshot_workspace_files(container.workspace_host, roots,
                                                     shell::snapshot_ignore_set(args.command))) {
      auto changed = shell::changed_files_between(*before, *after);
      if (!changed.empty()) result.metadata = shell::shell_tool_result_json(changed, std::nullopt);
    }
  }
  co_return result;
}

}  // namespace vf::container_tools
