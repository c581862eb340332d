#include "shell/tool_shell.hpp"

#include "core/async/runtime.hpp"
#include "core/ids.hpp"
#include "shell/internal/job_tools.hpp"
#include "shell/snapshot.hpp"
#include "workspace/command_network.hpp"
#include "workspace/path_guard.hpp"
#include "workspace/path_resolution.hpp"

namespace vf::shell {

std::optional<nlohmann::json> shell_tool_result_json(const std::optional<std::vector<std::string>>& changed_files,
                                                     const std::optional<ContextSaverResult>& context_saver) {
  nlohmann::json meta = nlohmann::json::object();
  if (changed_files && !changed_files->empty()) meta["changed_files"] = *changed_files;
  if (context_saver && context_saver->optimized) {
    meta["context_saver"] = {
        {"optimized", true},
        {"optimized_commands", context_saver->optimized_commands},
        {"estimated_input_tokens", context_saver->estimated_input_tokens},
        {"estimated_output_tokens", context_saver->estimated_output_tokens},
        {"estimated_saved_tokens", context_saver->estimated_saved_tokens},
        {"avg_savings_pct", context_saver->avg_savings_pct},
    };
  }
  if (meta.empty()) return std::nullopt;
  return meta;
}

async::Task<workspace::AgentToolResult> run_tool_shell(ShellToolDeps deps, ToolShellArgs args) {
  using workspace::tool_failure;
  const auto timeout = std::chrono::milliseconds(args.timeout_ms.value_or(kDefaultShellTimeoutMs));
  const auto policy = co_await deps.mount->read();
  auto root = workspace::resolve_workspace_tool_path(".", args.workspace_root, policy, true,
                                                     workspace::ExpectedPathKind::Directory);
  if (!root) co_return tool_failure(std::move(root.error()));
  std::string cwd = *root;
  if (args.cwd) {
    auto resolved = workspace::resolve_shell_working_folder(*args.cwd, *root, policy);
    if (!resolved) co_return tool_failure(std::move(resolved.error()));
    cwd = std::move(*resolved);
  }
  const auto roots = args.access_roots.value_or(std::vector<records::WorkspaceAccessRootPayload>{{*root, true}});
  const auto matched = workspace::matching_access_root(cwd, roots);
  if (!matched) co_return tool_failure("Shell working directory is outside the configured directories");
  const bool writes = workspace::is_shell_write_command(args.command);
  if (!matched->read_write && writes) co_return tool_failure("Shell command may write in a read-only directory");
  if (auto network = co_await workspace::check_command_network(*deps.network_guard, args.command); !network)
    co_return tool_failure(std::move(network.error()));
  if (auto denied = workspace::check_shell_command_paths(args.command, cwd, policy.blocked_patterns, roots))
    co_return tool_failure(std::move(*denied));

  if (args.run_in_background) {
    auto id = deps.jobs->start_host_background_job({args.command, cwd, {}, args.session_id.value_or("adhoc")});
    if (!id) co_return tool_failure(std::move(id.error()));
    co_return workspace::tool_success(background_job_started_text(*id));
  }

  std::optional<WorkspaceSnapshot> before;
  if (args.track_file_changes && writes) {
    auto take = [&] { return snapshot_if_tracking(*root, roots, args.command); };
    if (auto snap = co_await async::run_blocking(std::move(take))) before = std::move(*snap);
  }

  std::string to_run = args.command;
  EnvEntries env;
  std::optional<std::any> saver_record;
  if (args.context_saver_enabled && deps.context_saver) {
    std::optional<std::string> scope = args.ephemeral_session ? std::nullopt : args.session_id;
    if (auto rewrite = co_await deps.context_saver->rewrite(args.command, std::move(scope))) {
      to_run = std::move(rewrite->command);
      env = std::move(rewrite->env);
      saver_record = std::move(rewrite->record);
    }
  }

  const auto session_id = args.session_id.value_or("adhoc-" + ids::uuid_v4_simple());
  const bool ephemeral = !args.session_id || args.ephemeral_session;
  OutputCallback callback;
  if (args.output_event_id && deps.output_events) callback = deps.output_events(*args.output_event_id);
  auto run = co_await deps.sessions->run_host_command(session_id, std::move(to_run), cwd, std::move(env), timeout,
                                                      std::move(callback));
  if (ephemeral) co_await deps.sessions->close_host_session(session_id);

  workspace::AgentToolResult result;
  if (run) {
    result.success = run->success;
    result.output = run->output + "\n" + std::string(kCwdMarker) + run->cwd + "\n";
  } else {
    result.output = std::move(run.error().text);
  }
  std::optional<ContextSaverResult> saved;
  if (saver_record) saved = co_await deps.context_saver->after_run(std::move(*saver_record));
  std::optional<std::vector<std::string>> changed;
  if (before) {
    auto take = [&] { return snapshot_workspace_files(*root, roots, snapshot_ignore_set(args.command)); };
    if (auto after = co_await async::run_blocking(std::move(take))) changed = changed_files_between(*before, *after);
  }
  result.metadata = shell_tool_result_json(changed, saved);
  co_return result;
}

}  // namespace vf::shell
