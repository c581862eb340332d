#include "email/mail_ops.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "db/app_db.hpp"
#include "email/internal/delivery.hpp"
#include "email/output.hpp"
#include "email/runner.hpp"
#include "email/service_paths.hpp"

namespace vf::email {

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

Result<db::Connection> open_db() { return db::open_app_database(db::default_open_options(5, false)); }

async::Task<Result<RunnerEmailAccount>> gate(std::string account_id, EmailCapability capability) {
  auto fn = [account_id, capability] { return prepare_email_account_run(account_id, capability); };
  co_return co_await async::run_blocking(std::move(fn));
}

Status require_read(const RunnerEmailAccount& a) {
  if (!has_capability(a.capabilities, EmailCapability::read))
    return fail("Reading is not enabled for this Email account.");
  return {};
}

// Checks, runs and marks the account on a sign-in or reach failure.
async::Task<Result<json>> mailbox_run(ipc::AppHandle app, std::string id, RunnerEmailAccount account,
                                      std::vector<std::string> args, std::vector<std::string> folders,
                                      std::optional<std::string> key) {
  const auto s = email_settings(app);
  auto run = [&]() -> async::Task<Result<json>> {
    VF_CO_TRY_VOID(require_read(account));
    if (key) VF_CO_TRY_VOID(validate_email_message_key(*key));
    for (const auto& f : folders) VF_CO_TRY_VOID(validate_email_folder(f));
    co_return co_await run_email_helper_json(*s, account, std::move(args));
  };
  auto result = co_await run();
  co_return note_email_run_failure(app, id, std::move(result));
}

// Compact JSON with the minimal escaping the fingerprints are defined with.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u00{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

void put_list(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    put_string(out, v[i]);
  }
  out += ']';
}

std::vector<std::string> accepted(const EmailSendRequest& r) {
  std::vector<std::string> out = r.to;
  out.insert(out.end(), r.cc.begin(), r.cc.end());
  out.insert(out.end(), r.bcc.begin(), r.bcc.end());
  return out;
}

Status validate_send_request(const EmailSendRequest& r) {
  if (text::blank(r.accountId)) return fail("Choose an Email account.");
  if (text::blank(r.idempotencyKey) || r.idempotencyKey.size() > 240) return fail("Email delivery key is invalid.");
  if (r.to.empty()) return fail("Add at least one email recipient.");
  if (r.to.size() + r.cc.size() + r.bcc.size() > 50) return fail("Email supports up to 50 recipients.");
  if (r.subject.size() > 998) return fail("Email subject is too long.");
  if (r.text.size() > 1'048'576) return fail("Email message is too large.");
  return {};
}

}  // namespace

std::string send_request_fingerprint(const EmailSendRequest& r) {
  std::string out = "{\"accountId\":";
  put_string(out, r.accountId);
  out += ",\"to\":";
  put_list(out, r.to);
  out += ",\"cc\":";
  put_list(out, r.cc);
  out += ",\"bcc\":";
  put_list(out, r.bcc);
  out += ",\"subject\":";
  put_string(out, r.subject);
  out += ",\"text\":";
  put_string(out, r.text);
  out += ",\"attachments\":[";
  for (std::size_t i = 0; i < r.attachments.size(); ++i) {
    out += i ? ",{\"path\":" : "{\"path\":";
    put_string(out, r.attachments[i].path);
    out += ",\"name\":";
    if (r.attachments[i].name) put_string(out, *r.attachments[i].name);
    else out += "null";
    out += '}';
  }
  out += "],\"idempotencyKey\":";
  put_string(out, r.idempotencyKey);
  out += '}';
  return crypto::sha256_hex(out);
}

std::string reply_request_fingerprint(const EmailReplyRequest& r) {
  std::string out = "{\"accountId\":";
  put_string(out, r.accountId);
  out += ",\"messageKey\":";
  put_string(out, r.messageKey);
  out += ",\"folder\":";
  if (r.folder) put_string(out, *r.folder);
  else out += "null";
  out += ",\"text\":";
  put_string(out, r.text);
  out += r.replyAll ? ",\"replyAll\":true" : ",\"replyAll\":false";
  out += ",\"idempotencyKey\":";
  put_string(out, r.idempotencyKey);
  out += '}';
  return crypto::sha256_hex(out);
}

async::Task<Result<json>> list_email_folders(ipc::AppHandle app, std::string account_id) {
  const std::string id(text::trim(account_id));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  std::vector<std::string> args{"folder", "list", "--account", "veldra"};
  co_return co_await mailbox_run(app, id, std::move(account), std::move(args), {}, std::nullopt);
}

async::Task<Result<json>> search_email(ipc::AppHandle app, EmailSearchRequest r) {
  const std::string query = r.query.value_or("");
  if (query.size() > 1000) co_return fail("Email search is too long.");
  const std::string id(text::trim(r.accountId));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  const std::string folder = r.folder.value_or("INBOX");
  const auto size = std::clamp<std::uint64_t>(r.limit.value_or(25), 1, 100);
  std::string q(text::trim(query));
  if (q.empty()) q = "order by date desc";
  // Search and read apply no folder-name rule: the folder is passed on as given.
  std::vector<std::string> args{"envelope", "list",        "--account",          "veldra", "--folder",
                                folder,     "--page-size", std::to_string(size), "--",     q};
  co_return co_await mailbox_run(app, id, std::move(account), std::move(args), {}, std::nullopt);
}

async::Task<Result<json>> read_email(ipc::AppHandle app, std::string account_id, std::string key,
                                     std::optional<std::string> folder) {
  const std::string id(text::trim(account_id));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  const auto s = email_settings(app);
  auto result = co_await read_email_message(*s, account, folder.value_or("INBOX"), std::move(key));
  co_return note_email_run_failure(app, id, std::move(result));
}

async::Task<Result<json>> mark_email_read(ipc::AppHandle app, std::string account_id, std::string key,
                                          std::optional<std::string> folder) {
  const std::string id(text::trim(account_id));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  const std::string f = folder.value_or("INBOX");
  std::vector<std::string> args{"flag", "add", "--account", "veldra", "--folder", f, key, "Seen"};
  std::vector<std::string> folders{f};
  co_return co_await mailbox_run(app, id, std::move(account), std::move(args), std::move(folders), key);
}

async::Task<Result<json>> move_email(ipc::AppHandle app, std::string account_id, std::string key,
                                     std::optional<std::string> source, std::string target) {
  const std::string id(text::trim(account_id));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  const std::string from = source.value_or("INBOX");
  std::vector<std::string> args{"message", "move", "--account", "veldra", "--folder", from, "--", target, key};
  std::vector<std::string> folders{from, target};
  co_return co_await mailbox_run(app, id, std::move(account), std::move(args), std::move(folders), key);
}

async::Task<Result<json>> download_email_attachments(ipc::AppHandle app, std::string account_id, std::string key,
                                                     std::optional<std::string> folder) {
  const std::string id(text::trim(account_id));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  const auto s = email_settings(app);
  const std::string f = folder.value_or("INBOX");
  auto run = [&]() -> async::Task<Result<json>> {
    VF_CO_TRY_VOID(require_read(account));
    VF_CO_TRY_VOID(validate_email_message_key(key));
    VF_CO_TRY_VOID(validate_email_folder(f));
    VF_CO_TRY(auto base, email_service_dir());
    const auto dir = base / "downloads" / account.id / ids::uuid_v4();
    if (auto r = fs::create_dirs(dir); !r) co_return failf("Failed to prepare Email attachments: {}", r.error());
    const std::string dir_text = dir.string();
    if (!text::is_valid_utf8(dir_text)) co_return fail("Failed to resolve Email attachment folder.");
    const auto drop = [&dir] {
      std::error_code ec;
      stdfs::remove_all(dir, ec);  // a failed removal leaves an empty or partial folder, nothing more
    };
    std::vector<std::string> args{"attachment",      "download", "--account", "veldra", "--folder", f,
                                  "--downloads-dir", dir_text,   key};
    auto out = co_await run_email_helper_json(*s, account, std::move(args));
    if (!out) {
      drop();
      co_return std::unexpected(out.error());
    }
    auto listed = collect_downloaded_attachments(dir);
    if (!listed) {
      drop();
      co_return std::unexpected(listed.error());
    }
    co_return json{{"directory", dir_text}, {"attachments", std::move(*listed)}};
  };
  auto result = co_await run();
  co_return note_email_run_failure(app, id, std::move(result));
}

namespace {

struct Delivered {
  bool duplicate = false;
  std::optional<std::string> message_id;
};

using DeliveryRun = std::function<async::Task<Result<std::string>>(const RunnerEmailAccount&)>;

// The common road of a send and a reply: the account check and gates, the claim of the delivery
// key, the run, the outcome record, and the failure marking after a sign-in or reach failure.
async::Task<Result<Delivered>> deliver_once(ipc::AppHandle app, std::string account_id, std::string key,
                                            std::string fingerprint, std::string message_id, DeliveryTexts texts,
                                            DeliveryRun run) {
  const std::string id(text::trim(account_id));
  VF_CO_TRY(auto checked, co_await check_email_account(app, id, true));
  VF_CO_TRY_VOID(check_email_account_state(checked));
  VF_CO_TRY_VOID(require_email_capability(checked.capabilities, EmailCapability::send));
  struct Claimed {
    RunnerEmailAccount account;
    db::Connection c;
    DeliveryClaim claim;
  };
  auto claim_fn = [&]() -> Result<Claimed> {
    VF_TRY(auto c, open_db());
    VF_TRY(auto account, load_runner_account(c, id));
    VF_TRY(auto claim, claim_email_delivery(c, key, account_id, fingerprint, message_id, texts));
    return Claimed{std::move(account), std::move(c), std::move(claim)};
  };
  VF_CO_TRY(auto claimed, co_await async::run_blocking(std::move(claim_fn)));
  if (claimed.claim.already_sent) co_return Delivered{true, claimed.claim.stored_message_id};
  if (!has_capability(claimed.account.capabilities, EmailCapability::send)) {
    auto refused = [&] {
      return record_email_delivery(claimed.c, key, fail("Sending is not enabled for this Email account."), texts);
    };
    VF_CO_TRY_VOID(co_await async::run_blocking(std::move(refused)));
  }
  auto outcome = co_await run(claimed.account);
  auto record = [&] { return record_email_delivery(claimed.c, key, outcome, texts); };
  auto recorded = co_await async::run_blocking(std::move(record));
  if (!recorded) {
    if (!outcome &&
        (outcome.error().starts_with("Sign in again") || outcome.error().starts_with("Veldra Fenn could not reach"))) {
      auto mark = [&] { return mark_email_account_failed(app, claimed.account.id, outcome.error()); };
      (void)co_await async::run_blocking(std::move(mark));  // the delivery's own failure is what counts
    }
    co_return std::unexpected(recorded.error());
  }
  co_return Delivered{false, message_id};
}

Status require_tool(std::string_view missing) {
  VF_TRY(auto exe, email_helper_exe_path());
  std::error_code ec;
  if (!stdfs::is_regular_file(exe, ec)) return fail(std::string(missing));
  return {};
}

}  // namespace

async::Task<Result<nlohmann::ordered_json>> send_email(ipc::AppHandle app, EmailSendRequest request) {
  VF_CO_TRY_VOID(validate_send_request(request));
  VF_CO_TRY_VOID(require_tool("Enable Email before sending a message."));
  const auto s = email_settings(app);
  const std::string message_id = email_message_id(request.idempotencyKey);
  DeliveryRun run = [s, &request, message_id](const RunnerEmailAccount& account) -> async::Task<Result<std::string>> {
    auto compose = [&] { return build_email_message(email_attachment_roots(), account, request, message_id); };
    VF_CO_TRY(auto message, co_await async::run_blocking(std::move(compose)));
    ToolRunOptions options;
    options.args = {"--quiet", "message", "send", "--account", "veldra"};
    options.stdin_data = std::move(message);
    options.start_error = "Failed to start Email delivery: ";
    VF_CO_TRY(auto r, co_await run_email_tool(*s, account, std::move(options)));
    // A tool that outlived its limit may have handed the message over: its outcome is unknown.
    if (r.timed_out) co_return fail("Failed to finish Email delivery: the Email helper did not finish in time");
    if (r.exit_code != 0) co_return fail(classify_email_helper_error(r.err));
    co_return message_id;
  };
  VF_CO_TRY(auto done, co_await deliver_once(app, request.accountId, request.idempotencyKey,
                                             send_request_fingerprint(request), message_id, kSendTexts, run));
  co_return email_send_result(done.duplicate ? "duplicate" : "sent", done.message_id, accepted(request));
}

async::Task<Result<nlohmann::ordered_json>> send_email_reply(ipc::AppHandle app, EmailReplyRequest request) {
  if (text::blank(request.accountId) || text::blank(request.messageKey) || text::blank(request.idempotencyKey))
    co_return fail("Email reply is missing required details.");
  VF_CO_TRY_VOID(require_tool("Enable Email before replying."));
  const auto s = email_settings(app);
  const std::string message_id = email_message_id(request.idempotencyKey);
  DeliveryRun run = [s, &request, message_id](const RunnerEmailAccount& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY_VOID(validate_email_message_key(request.messageKey));
    const std::string folder = request.folder.value_or("INBOX");
    VF_CO_TRY_VOID(validate_email_folder(folder));
    if (request.text.size() > 1'048'576) co_return fail("Email reply is too large.");
    if (text::blank(a.settings.incomingHost) || text::blank(a.settings.incomingUsername))
      co_return fail("Add incoming server settings before replying from this Email account.");
    ToolRunOptions first;
    first.args = {"--quiet",   "template", "reply",
                  "--account", "veldra",   "--folder",
                  folder,      "--header", "Message-ID:" + message_id};
    if (request.replyAll) first.args.push_back("--all");
    first.args.insert(first.args.end(), {"--", request.messageKey, request.text});
    first.include_incoming = true;
    first.start_error = "Failed to prepare Email reply: ";
    VF_CO_TRY(auto tpl, co_await run_email_tool(*s, a, std::move(first)));
    if (tpl.timed_out) co_return fail(std::string(kConnectionTimedOut));
    if (tpl.exit_code != 0) co_return fail(classify_email_helper_error(tpl.err));
    if (tpl.out.size() > 2'097'152) co_return fail("Email reply is too large.");
    ToolRunOptions second;
    second.args = {"--quiet", "template", "send", "--account", "veldra"};
    second.stdin_data = std::move(tpl.out);
    second.include_incoming = true;
    second.start_error = "Failed to start Email reply: ";
    VF_CO_TRY(auto sent, co_await run_email_tool(*s, a, std::move(second)));
    if (sent.timed_out) co_return fail("Failed to finish Email reply: the Email helper did not finish in time");
    if (sent.exit_code != 0) co_return fail(classify_email_helper_error(sent.err));
    co_return message_id;
  };
  VF_CO_TRY(auto done, co_await deliver_once(app, request.accountId, request.idempotencyKey,
                                             reply_request_fingerprint(request), message_id, kReplyTexts, run));
  co_return email_send_result(done.duplicate ? "duplicate" : "sent", done.message_id, {});
}

namespace {

// The texts of this area's failures that a later attempt can get past: the server or the account
// check not reachable now, or an earlier attempt of the same message still unfinished (its end
// makes the retry a duplicate).
SendFailure::Kind reply_failure_kind(std::string_view e) {
  for (std::string_view p : {"Veldra Fenn could not reach", "Connection timed out", "This reply may already be sending",
                             "This Email account is still being checked", "Failed to run Email request",
                             "Failed to start Email reply", "Failed to prepare Email reply"})
    if (e.starts_with(p)) return SendFailure::Kind::Transient;
  return SendFailure::Kind::Final;
}

}  // namespace

async::Task<std::expected<nlohmann::ordered_json, SendFailure>> send_email_reply_or_failure(ipc::AppHandle app,
                                                                                            EmailReplyRequest request) {
  auto sent = co_await send_email_reply(std::move(app), std::move(request));
  if (sent) co_return std::move(*sent);
  const auto kind = reply_failure_kind(sent.error());
  co_return std::unexpected(SendFailure{kind, std::move(sent.error())});
}

}  // namespace vf::email
