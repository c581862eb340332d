#include "shell/internal/job_tools.hpp"

#include "core/text.hpp"

namespace vf::shell {

std::string background_job_started_text(const std::string& job_id) {
  return "Started background job " + job_id +
         ". Read its output with shell_job_output and stop it with shell_job_kill.";
}

workspace::AgentToolResult shell_job_output(ShellJobRegistry& jobs, const std::string& job_id) {
  const auto snap = jobs.read_background_job(job_id);
  if (!snap) {
    return workspace::tool_failure("No background job with id " + job_id +
                                   ". It may have finished more than 30 minutes ago.");
  }
  const auto body = text::blank(snap->output) ? std::string("(no output yet)") : snap->output;
  return workspace::tool_success("Job " + job_id + " (" + snap->command + ") \xE2\x80\x94 " +
                                 job_status_label(snap->status) + " after " + format_elapsed(snap->elapsed) + "\n" +
                                 body);
}

async::Task<workspace::AgentToolResult> shell_job_kill(ShellJobRegistry& jobs, std::string job_id) {
  auto snap = co_await jobs.stop_background_job(job_id);
  if (!snap) co_return workspace::tool_failure(std::move(snap.error()));
  co_return workspace::tool_success("Job " + job_id + " stopped (" + job_status_label(snap->status) + " after " +
                                    format_elapsed(snap->elapsed) + ").");
}

}  // namespace vf::shell
