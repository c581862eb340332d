// The agent's command tool inside a bot's container: a background job, a persistent container
// shell session, or a one-shot exec; the command passes the network guard first, and the changed
// workspace files can be reported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "containers/runtime.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "policies/network_guard_state.hpp"
#include "shell/jobs.hpp"
#include "shell/registry.hpp"
#include "workspace/tool_result.hpp"

namespace vf::container_tools {

struct ContainerExecArgs {
  std::string bot_id;
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> output_event_id;
  bool ephemeral_session = false;
  bool track_file_changes = false;
  bool run_in_background = false;
};

struct ContainerExecDeps {
  std::shared_ptr<containers::ContainerRuntime> runtime;
  std::shared_ptr<shell::ShellSessionRegistry> sessions;
  std::shared_ptr<shell::ShellJobRegistry> jobs;
  std::shared_ptr<policies::NetworkGuardState> network_guard;
  // Makes the callback that announces a session command's output under an event id; may be null.
  std::function<shell::OutputCallback(const std::string& event_id)> output_events;
};

async::Task<Result<workspace::AgentToolResult>> run_container_exec(ContainerExecDeps deps, ContainerExecArgs args);

}  // namespace vf::container_tools
