// The agent's two commands on background jobs, as tool results: read a job's status and output,
// and stop a job.
#pragma once

#include <string>

#include "core/async/async.hpp"
#include "shell/jobs.hpp"
#include "workspace/tool_result.hpp"

namespace vf::shell {

// "Job {id} ({command}) — {label} after {elapsed}\n{output or (no output yet)}".
workspace::AgentToolResult shell_job_output(ShellJobRegistry& jobs, const std::string& job_id);
// "Job {id} stopped ({label} after {elapsed})."
async::Task<workspace::AgentToolResult> shell_job_kill(ShellJobRegistry& jobs, std::string job_id);

std::string background_job_started_text(const std::string& job_id);

}  // namespace vf::shell
