// Runs of the e-mail tool: each writes its settings file, reads the password into the child's
// environment only, holds the read side of the service lock while the tool runs, and never waits
// past its time limit (the tool's process group is killed then).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "email/account.hpp"
#include "email/output.hpp"
#include "email/send_failure.hpp"
#include "email/service_settings.hpp"
#include "ipc/call.hpp"

namespace vf::email {

struct ToolRunOptions {
  std::vector<std::string> args;          // after --config FILE
  std::optional<std::string> stdin_data;  // none: standard input is the null device
  bool include_incoming = false;
  std::chrono::milliseconds timeout{0};  // 0: the settings' run_timeout
  std::string start_error = "Failed to run Email request: ";
};

// One run: password, settings file, read lock, tool, in that order. The password read gives
// "This Email account needs its app password again." for a missing entry.
async::Task<Result<ToolRunResult>> run_email_tool(const EmailServiceSettings& s, const RunnerEmailAccount& account,
                                                  ToolRunOptions options);

// run_email_tool for a delivery, whose caller tries again: a tool that did not start is a
// transient failure, one refused before the start (password, settings file) a final one.
async::Task<SendOutcome<ToolRunResult>> run_email_tool_to_deliver(const EmailServiceSettings& s,
                                                                  const RunnerEmailAccount& account,
                                                                  ToolRunOptions options);

// --output json --quiet ARGS: the parsed answer (non-JSON UTF-8 output becomes a JSON string).
async::Task<Result<nlohmann::json>> run_email_helper_json(const EmailServiceSettings& s,
                                                          const RunnerEmailAccount& account,
                                                          std::vector<std::string> args);
// run_email_helper_json for a mailbox command, whose failure says what it found about the account.
async::Task<MailboxOutcome<nlohmann::json>> run_mailbox_json(const EmailServiceSettings& s,
                                                             const RunnerEmailAccount& account,
                                                             std::vector<std::string> args);

// The account check: account doctor within the check time limit, recorded as the connection state.
async::Task<Result<EmailAccount>> check_email_account(ipc::AppHandle app, std::string account_id, bool wake_watcher);
// Checks every account in one state, one after another; failures are logged, not returned.
async::Task<Status> check_email_accounts_health(ipc::AppHandle app, std::string state);

// The run gate: the account loaded, its state and permission checked, loaded again for the run.
Result<RunnerEmailAccount> prepare_email_account_run(std::string_view account_id, EmailCapability capability);
// Marks the account needs_attention for what a failed run said about it (authentication_failed
// after a sign-in failure, connection_failed otherwise), emits the change event and wakes the watcher.
Status mark_email_account_failed(const ipc::AppHandle& app, std::string_view account_id, EmailHelperIssue issue);
// For mailbox commands: marks the account after a sign-in, reach or time-out failure; returns the
// result with its user-facing text.
template <class T>
Result<T> note_email_run_failure(const ipc::AppHandle& app, std::string_view account_id, MailboxOutcome<T> result) {
  if (result) return std::move(*result);
  if (result.error().account_issue != EmailHelperIssue::other)
    (void)mark_email_account_failed(app, account_id, result.error().account_issue);  // the run's own error counts
  return fail(std::move(result.error().message));
}

// `message read --preview`, capped at 256 KiB of compact JSON.
async::Task<Result<nlohmann::json>> read_email_message(const EmailServiceSettings& s, const RunnerEmailAccount& account,
                                                       std::string folder, std::string key);
// read_email_message for the read command, whose failure says what it found about the account.
async::Task<MailboxOutcome<nlohmann::json>> read_mailbox_message(const EmailServiceSettings& s,
                                                                 const RunnerEmailAccount& account, std::string folder,
                                                                 std::string key);
// The message text cut to 8192 characters.
async::Task<Result<std::string>> read_email_message_excerpt(const EmailServiceSettings& s,
                                                            const RunnerEmailAccount& account, std::string folder,
                                                            std::string key);

// Lists the files the tool saved into one download folder (plain files only, inside the folder).
Result<nlohmann::json> collect_downloaded_attachments(const std::filesystem::path& folder);

}  // namespace vf::email
