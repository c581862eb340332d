#include "email/runner.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/json/codec.hpp"
#include "core/log.hpp"
#include "core/process/process.hpp"
#include "core/text.hpp"
#include "db/app_db.hpp"
#include "email/internal/helper_config.hpp"
#include "email/output.hpp"
#include "email/service_paths.hpp"
#include "email/status.hpp"

namespace vf::email {

namespace {
constexpr std::string_view kTarget = "email_service";
}  // namespace

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

Result<db::Connection> open_db() { return db::open_app_database(db::default_open_options(5, false)); }

struct PreparedRun {
  TempSettingsFile settings;
  process::Command command;
};

// Everything before the lock: password, settings file, command line with the password variable.
Result<PreparedRun> prepare_run(const EmailServiceSettings& s, const RunnerEmailAccount& account,
                                const ToolRunOptions& options) {
  VF_TRY(auto password, read_email_run_password(s, account.id));
  VF_TRY(auto script, email_credential_script_path());
  VF_TRY(auto settings, write_email_helper_config(account, script, options.include_incoming));
  VF_TRY(auto exe, email_helper_exe_path());
  const auto folder = settings.path().parent_path();
  const auto name = settings.path().filename().string();
  if (folder.empty() || name.empty() || !text::is_valid_utf8(name))
    return fail("Failed to resolve temporary Email settings.");
  process::Command cmd(exe.string());
  cmd.current_dir(folder).arg("--config").arg(name).arg_list(options.args);
  cmd.set_env(std::string(kPasswordVariable), std::move(password));
  cmd.creation_flags = 0x08000000;  // no console window on Windows
  cmd.kill_on_drop = true;
  return PreparedRun{std::move(settings), std::move(cmd)};
}

}  // namespace

async::Task<SendOutcome<ToolRunResult>> run_email_tool_to_deliver(const EmailServiceSettings& s,
                                                                  const RunnerEmailAccount& account,
                                                                  ToolRunOptions options) {
  auto prepare = [&s, &account, &options] { return prepare_run(s, account, options); };
  auto prepared = co_await async::run_blocking(std::move(prepare));
  if (!prepared) co_return final_send_failure(std::move(prepared.error()));
  process::RunOptions run;
  run.stdin_data = std::move(options.stdin_data);
  run.timeout = options.timeout.count() > 0 ? options.timeout : s.run_timeout;
  run.max_output = (std::size_t{4} << 20) + 1;  // more than any reader accepts
  Result<process::Output> out = fail("");
  {
    auto guard = co_await email_service_lock().read();
    out = co_await process::output(std::move(prepared->command), std::move(run));
  }
  // The settings file goes when `prepared` does, after the lock.
  if (!out) co_return transient_send_failure(options.start_error + out.error());
  ToolRunResult r;
  r.out = std::move(out->stdout_text);
  r.err = std::move(out->stderr_text);
  r.exit_code = out->status.code.value_or(-1);
  r.timed_out = out->timed_out;
  co_return r;
}

async::Task<Result<ToolRunResult>> run_email_tool(const EmailServiceSettings& s, const RunnerEmailAccount& account,
                                                  ToolRunOptions options) {
  auto run = run_email_tool_to_deliver(s, account, std::move(options));
  auto done = co_await std::move(run);
  if (!done) co_return fail(std::move(done.error().message));
  co_return std::move(*done);
}

async::Task<MailboxOutcome<json>> run_mailbox_json(const EmailServiceSettings& s, const RunnerEmailAccount& account,
                                                   std::vector<std::string> args) {
  ToolRunOptions options;
  options.args = {"--output", "json", "--quiet"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto task = run_email_tool(s, account, std::move(options));
  VF_CO_TRY(auto run, co_await std::move(task));
  co_return read_json_run(run);
}

async::Task<Result<json>> run_email_helper_json(const EmailServiceSettings& s, const RunnerEmailAccount& account,
                                                std::vector<std::string> args) {
  auto task = run_mailbox_json(s, account, std::move(args));
  auto answer = co_await std::move(task);
  if (!answer) co_return fail(std::move(answer.error().message));
  co_return std::move(*answer);
}

Result<RunnerEmailAccount> prepare_email_account_run(std::string_view account_id, EmailCapability capability) {
  VF_TRY(auto c, open_db());
  const auto id = text::trim(account_id);
  VF_TRY(auto account, load_email_account(c, id));
  VF_TRY_VOID(check_email_account_state(account));
  VF_TRY_VOID(require_email_capability(account.capabilities, capability));
  return load_runner_account(c, id);
}

Status mark_email_account_failed(const ipc::AppHandle& app, std::string_view account_id, EmailHelperIssue issue) {
  VF_TRY(auto c, open_db());
  VF_TRY_VOID(set_email_account_connection(c, account_id, issue));
  emit_email_service_changed(app);
  wake_email_watcher(app);
  return {};
}

async::Task<Result<EmailAccount>> check_email_account(ipc::AppHandle app, std::string account_id, bool wake_watcher) {
  const auto s = email_settings(app);
  VF_CO_TRY(auto exe, email_helper_exe_path());
  std::error_code ec;
  if (!stdfs::is_regular_file(exe, ec)) co_return fail("Enable Email before checking an account.");
  const std::string id(text::trim(account_id));
  if (id.empty()) co_return fail("Email account is required.");
  std::optional<EmailHelperIssue> outcome;  // none: the account answered
  auto load = [&id] { return open_db().and_then([&](db::Connection c) { return load_runner_account(c, id); }); };
  auto account = co_await async::run_blocking(std::move(load));
  if (!account) {
    outcome = EmailHelperIssue::other;
  } else {
    ToolRunOptions options;
    options.args = {"--quiet", "account", "doctor", std::string(records::kHimalayaAccountName)};
    options.timeout = s->check_timeout;
    options.start_error = "Failed to check Email account: ";
    auto run = co_await run_email_tool(*s, *account, std::move(options));
    if (!run) outcome = EmailHelperIssue::other;
    else if (run->timed_out) outcome = EmailHelperIssue::unreachable;
    else if (run->exit_code != 0) outcome = email_helper_issue(run->err);
  }
  auto record = [&id, &outcome]() -> Result<EmailAccount> {
    VF_TRY(auto c, open_db());
    VF_TRY_VOID(set_email_account_connection(c, id, outcome));
    return load_email_account(c, id);
  };
  VF_CO_TRY(auto refreshed, co_await async::run_blocking(std::move(record)));
  emit_email_service_changed(app);
  if (wake_watcher) wake_email_watcher(app);
  co_return refreshed;
}

async::Task<Status> check_email_accounts_health(ipc::AppHandle app, std::string state) {
  auto select = [&state]() -> Result<std::vector<std::string>> {
    VF_TRY(auto c, open_db());
    auto st = c.prepare("SELECT id FROM email_accounts WHERE connection_state = ?1 ORDER BY id");
    if (!st) return failf("Failed to read Email accounts: {}", st.error());
    st->bind(1, state);
    std::vector<std::string> ids;
    for (;;) {
      auto row = st->step();
      if (!row) return failf("Failed to read Email accounts: {}", row.error());
      if (!*row) break;
      ids.push_back(st->column_string(0));
    }
    return ids;
  };
  VF_CO_TRY(auto ids, co_await async::run_blocking(std::move(select)));
  for (const auto& id : ids) {
    auto r = co_await check_email_account(app, id, false);
    if (!r) VF_LOG_WARN(kTarget, "[email-health] failed to check account {}: {}", id, r.error());
  }
  co_return Status{};
}

async::Task<MailboxOutcome<json>> read_mailbox_message(const EmailServiceSettings& s, const RunnerEmailAccount& account,
                                                       std::string folder, std::string key) {
  if (!has_capability(account.capabilities, EmailCapability::read))
    co_return fail("Reading is not enabled for this Email account.");
  VF_CO_TRY_VOID(validate_email_message_key(key));
  std::vector<std::string> args{"message", "read", "--account", "veldra", "--folder", folder, "--preview", key};
  auto task = run_mailbox_json(s, account, std::move(args));
  VF_CO_TRY(auto answer, co_await std::move(task));
  co_return check_email_json_size(std::move(answer));
}

async::Task<Result<json>> read_email_message(const EmailServiceSettings& s, const RunnerEmailAccount& account,
                                             std::string folder, std::string key) {
  auto task = read_mailbox_message(s, account, std::move(folder), std::move(key));
  auto answer = co_await std::move(task);
  if (!answer) co_return fail(std::move(answer.error().message));
  co_return std::move(*answer);
}

async::Task<Result<std::string>> read_email_message_excerpt(const EmailServiceSettings& s,
                                                            const RunnerEmailAccount& account, std::string folder,
                                                            std::string key) {
  VF_CO_TRY(auto answer, co_await read_email_message(s, account, std::move(folder), std::move(key)));
  const auto text = extract_message_text(answer).value_or(vf::json::dump_compact(answer));
  co_return first_chars(text, 8192);
}

Result<json> collect_downloaded_attachments(const stdfs::path& folder) {
  constexpr auto kUnchecked = "Email attachments could not be checked.";
  constexpr auto kUnsafe = "Email returned an unsafe attachment.";
  std::error_code ec;
  const auto root = stdfs::canonical(folder, ec);
  if (ec) return fail(kUnchecked);
  stdfs::directory_iterator it(root, ec);
  if (ec) return fail(kUnchecked);
  json list = json::array();
  std::uint64_t total = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(kUnchecked);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return fail(kUnchecked);
    if (!S_ISREG(st.st_mode)) return fail(kUnsafe);
    const auto canon = stdfs::canonical(it->path(), ec);
    if (ec) return fail(kUnchecked);
    if (canon.parent_path() != root) return fail(kUnsafe);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > 26'214'400) return fail("An Email attachment is larger than 25 MB.");
    total += size;
    if (total > 52'428'800) return fail("Email attachments total more than 50 MB.");
    if (list.size() >= 50) return fail("This email has too many attachments to download.");
    const auto name = it->path().filename().string();
    if (name.empty() || !text::is_valid_utf8(name) || !text::is_valid_utf8(canon.string()))
      return fail("Email returned an attachment with an invalid name.");
    list.push_back({{"name", name}, {"path", canon.string()}, {"sizeBytes", size}});
  }
  if (ec) return fail(kUnchecked);
  return list;
}

}  // namespace vf::email
