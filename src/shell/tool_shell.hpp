// The agent's shell tool: resolve the working folder, refuse what the guards refuse, then run the
// command in a persistent host shell or start it as a background job. The answer is the tool
// result JSON; a refusal is a result with success false, never a command error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/async.hpp"
#include "core/result.hpp"
#include "policies/mount.hpp"
#include "policies/network_guard_state.hpp"
#include "records/workspace.hpp"
#include "shell/context_saver.hpp"
#include "shell/jobs.hpp"
#include "shell/registry.hpp"
#include "workspace/tool_result.hpp"

namespace vf::shell {

inline constexpr std::string_view kCwdMarker = "__VELDRAORLIX_CWD__=";
inline constexpr std::uint64_t kDefaultShellTimeoutMs = 300000;

struct ToolShellArgs {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> output_event_id;
  bool ephemeral_session = false;
  bool context_saver_enabled = false;
  std::string workspace_root;
  std::optional<std::vector<records::WorkspaceAccessRootPayload>> access_roots;
  bool track_file_changes = false;
  bool run_in_background = false;
};

struct ShellToolDeps {
  std::shared_ptr<policies::MountPolicyState> mount;
  std::shared_ptr<policies::NetworkGuardState> network_guard;
  std::shared_ptr<ShellSessionRegistry> sessions;
  std::shared_ptr<ShellJobRegistry> jobs;
  std::shared_ptr<ContextSaverStep> context_saver;  // may be null
  // Makes the callback that announces output chunks under an event id (tool-shell-output).
  std::function<OutputCallback(const std::string& event_id)> output_events;
};

// The metadata object: changed_files when non-empty, context_saver when optimized.
std::optional<nlohmann::json> shell_tool_result_json(const std::optional<std::vector<std::string>>& changed_files,
                                                     const std::optional<ContextSaverResult>& context_saver);

async::Task<workspace::AgentToolResult> run_tool_shell(ShellToolDeps deps, ToolShellArgs args);

}  // namespace vf::shell
