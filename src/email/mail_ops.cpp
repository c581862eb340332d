/*
 * Runs mailbox commands, sends and replies through the e-mail tool, and passes sign-in and reach
 * failures on so the account can be marked. Mailbox commands trim the account id, pass the read
 * gate, run the tool and hand the result to note_email_run_failure. Sends and replies wrap their
 * tool run in a DeliveryRun closure for deliver_once, which claims the idempotency key in the
 * database before the closure runs and records the outcome after it. That order lets a repeated
 * request be answered as a duplicate without a second run. The fingerprints hash a fixed JSON
 * spelling of the request for that claim.
 */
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

// The closure owns copies of its arguments, since it runs on the blocking pool and not in this
// coroutine. An error from the preparation ends the calling operation before the tool is started.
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
  // The checks sit in an inner coroutine so that a refused capability, key or folder also ends up
  // in note_email_run_failure; returning from the outer coroutine would skip that call. Capturing
  // by reference works because run is awaited in this same frame.
  auto run = [&]() -> async::Task<MailboxOutcome<json>> {
    VF_CO_TRY_VOID(require_read(account));
    // Commands that name no message pass no key, and then this check is skipped.
    if (key) VF_CO_TRY_VOID(validate_email_message_key(*key));
    for (const auto& f : folders) VF_CO_TRY_VOID(validate_email_folder(f));
    co_return co_await run_mailbox_json(*s, account, std::move(args));
  };
  auto result = co_await run();
  co_return note_email_run_failure(app, id, std::move(result));
}

// Compact JSON with the minimal escaping the fingerprints are defined with.
void put_string(std::string& out, std::string_view s) {
  // The quotes are part of the output, so an empty string still leaves two characters and cannot
  // be confused with null.
  out += '"';
  // Reading bytes as unsigned keeps UTF-8 text out of the control range: byte 0xC3 is 195 here,
  // but would be -61 as a signed char and fall below 0x20. Such bytes are copied unescaped.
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

// Joins the lists in the order to, cc, bcc and keeps duplicates; send_email reports the result as
// the accepted recipients.
std::vector<std::string> accepted(const EmailSendRequest& r) {
  std::vector<std::string> out = r.to;
  out.insert(out.end(), r.cc.begin(), r.cc.end());
  out.insert(out.end(), r.bcc.begin(), r.bcc.end());
  return out;
}

// The first broken rule decides the message. Sizes are in bytes and the limits are inclusive: 30
// to, 15 cc and 5 bcc make 50 and pass, one more fails. At least one address must be in the to
// list; cc or bcc alone is not enough.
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

// Hashes a hand-built JSON text with fixed field order and no spaces. Changing the order, the
// spelling or the escaping changes the hash of an unchanged request, so a retry would bring a
// different fingerprint to claim_email_delivery. Values go in exactly as given: swapping two
// recipients or adding a space gives another hash.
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
    // A missing name is written as null and an empty one as two quotes, so the two requests hash
    // differently.
    if (r.attachments[i].name) put_string(out, *r.attachments[i].name);
    else out += "null";
    out += '}';
  }
  out += "],\"idempotencyKey\":";
  put_string(out, r.idempotencyKey);
  out += '}';
  return crypto::sha256_hex(out);
}

// Follows the same fixed spelling as send_request_fingerprint. A missing folder is hashed as null,
// although the reply itself then uses INBOX, so leaving the folder out and naming INBOX give
// different fingerprints.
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
  // The --account value is the same for each account; the chosen one reaches the runner
  // separately, as the RunnerEmailAccount.
  std::vector<std::string> args{"folder", "list", "--account", "veldra"};
  co_return co_await mailbox_run(app, id, std::move(account), std::move(args), {}, std::nullopt);
}

async::Task<Result<json>> search_email(ipc::AppHandle app, EmailSearchRequest r) {
  const std::string query = r.query.value_or("");
  // Measured in bytes on the untrimmed query and before the gate, so an overlong search costs no
  // account lookup.
  if (query.size() > 1000) co_return fail("Email search is too long.");
  const std::string id(text::trim(r.accountId));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  const std::string folder = r.folder.value_or("INBOX");
  // A missing limit gives 25, 0 is raised to 1 and 500 is lowered to 100.
  const auto size = std::clamp<std::uint64_t>(r.limit.value_or(25), 1, 100);
  std::string q(text::trim(query));
  // A blank query becomes a plain listing with the newest mail first.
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
  auto result = co_await read_mailbox_message(*s, account, folder.value_or("INBOX"), std::move(key));
  // This operation goes through read_mailbox_message and not mailbox_run, so it has to make the
  // failure-marking call itself.
  co_return note_email_run_failure(app, id, std::move(result));
}

async::Task<Result<json>> mark_email_read(ipc::AppHandle app, std::string account_id, std::string key,
                                          std::optional<std::string> folder) {
  const std::string id(text::trim(account_id));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  const std::string f = folder.value_or("INBOX");
  std::vector<std::string> args{"flag", "add", "--account", "veldra", "--folder", f, key, "Seen"};
  // The folder is already in the arguments; it is listed again so that mailbox_run validates it
  // before the tool starts.
  std::vector<std::string> folders{f};
  co_return co_await mailbox_run(app, id, std::move(account), std::move(args), std::move(folders), key);
}

async::Task<Result<json>> move_email(ipc::AppHandle app, std::string account_id, std::string key,
                                     std::optional<std::string> source, std::string target) {
  const std::string id(text::trim(account_id));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  const std::string from = source.value_or("INBOX");
  // After "--" the order counts: the target folder comes first, then the message key.
  std::vector<std::string> args{"message", "move", "--account", "veldra", "--folder", from, "--", target, key};
  // Both ends of the move are validated, the source first, so a bad target is refused before the
  // tool runs.
  std::vector<std::string> folders{from, target};
  co_return co_await mailbox_run(app, id, std::move(account), std::move(args), std::move(folders), key);
}

async::Task<Result<json>> download_email_attachments(ipc::AppHandle app, std::string account_id, std::string key,
                                                     std::optional<std::string> folder) {
  const std::string id(text::trim(account_id));
  VF_CO_TRY(auto account, co_await gate(id, EmailCapability::read));
  const auto s = email_settings(app);
  const std::string f = folder.value_or("INBOX");
  // Has its own run body because it must own the download folder: create it before the tool
  // starts, remove it when a later step fails, and list it at the end. The checks are the same as
  // in mailbox_run.
  auto run = [&]() -> async::Task<MailboxOutcome<json>> {
    VF_CO_TRY_VOID(require_read(account));
    VF_CO_TRY_VOID(validate_email_message_key(key));
    VF_CO_TRY_VOID(validate_email_folder(f));
    VF_CO_TRY(auto base, email_service_dir());
    // A new UUID for each download keeps two downloads of one message apart, and lets drop remove
    // the whole folder without touching files of another download.
    const auto dir = base / "downloads" / account.id / ids::uuid_v4();
    if (auto r = fs::create_dirs(dir); !r) co_return failf("Failed to prepare Email attachments: {}", r.error());
    const std::string dir_text = dir.string();
    // The path goes into the JSON answer as well as the tool's arguments, and JSON strings must be
    // UTF-8.
    if (!text::is_valid_utf8(dir_text)) co_return fail("Failed to resolve Email attachment folder.");
    const auto drop = [&dir] {
      std::error_code ec;
      stdfs::remove_all(dir, ec);  // a failed removal leaves an empty or partial folder, nothing more
    };
    std::vector<std::string> args{"attachment",      "download", "--account", "veldra", "--folder", f,
                                  "--downloads-dir", dir_text,   key};
    auto out = co_await run_mailbox_json(*s, account, std::move(args));
    if (!out) {
      drop();
      co_return std::unexpected(out.error());
    }
    // What the tool printed is not used on success; the attachment list comes from the files found
    // in the folder.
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

// The result of a delivery that did not fail. For a duplicate the message id is the one stored
// with the earlier claim and may be absent; for a new delivery it is the id given to deliver_once.
struct Delivered {
  bool duplicate = false;
  std::optional<std::string> message_id;
};

using DeliveryRun = std::function<async::Task<SendOutcome<std::string>>(const RunnerEmailAccount&)>;

// An account that cannot send now: transient while it is being checked or after its server was
// not reached (the next check may find it), final otherwise.
SendFailure::Kind unready_account_kind(const EmailAccount& a) {
  if (a.connection == EmailConnectionState::checking) return SendFailure::Kind::Transient;
  if (a.connection == EmailConnectionState::needs_attention && a.issue && a.issue->code == "connection_failed")
    return SendFailure::Kind::Transient;
  return SendFailure::Kind::Final;
}

// A run of the tool that ended with an error: the reach failure is transient; a sign-in or reach
// failure marks the account.
SendFailure tool_failure(std::string_view stderr_bytes) {
  // The issue decides the kind: "network down" is unreachable and Transient, "login failed" is
  // sign_in and Final. The false says that the outcome is known, in contrast to
  // unfinished_failure.
  const auto issue = email_helper_issue(stderr_bytes);
  return SendFailure{issue == EmailHelperIssue::unreachable ? SendFailure::Kind::Transient : SendFailure::Kind::Final,
                     classify_email_helper_error(stderr_bytes), false, issue};
}

// A tool that outlived its limit may have handed the message over: its outcome is unknown.
std::unexpected<SendFailure> unfinished_failure(std::string message) {
  // Final although a time-out looks temporary: trying again could deliver the message twice.
  return std::unexpected(SendFailure{SendFailure::Kind::Final, std::move(message), true});
}

// The common road of a send and a reply: the account check and gates, the claim of the delivery
// key, the run, the outcome record, and the failure marking after a sign-in or reach failure.
async::Task<SendOutcome<Delivered>> deliver_once(ipc::AppHandle app, std::string account_id, std::string key,
                                                 std::string fingerprint, std::string message_id, DeliveryTexts texts,
                                                 DeliveryRun run) {
  const std::string id(text::trim(account_id));
  auto checked = co_await check_email_account(app, id, true);
  if (!checked) co_return final_send_failure(std::move(checked.error()));
  if (auto state = check_email_account_state(*checked); !state)
    co_return std::unexpected(SendFailure{unready_account_kind(*checked), std::move(state.error())});
  if (auto allowed = require_email_capability(checked->capabilities, EmailCapability::send); !allowed)
    co_return final_send_failure(std::move(allowed.error()));
  // Carries the open connection out of the blocking job, so that the outcome is later recorded
  // through the connection that made the claim.
  struct Claimed {
    RunnerEmailAccount account;
    db::Connection c;
    DeliveryClaim claim;
  };
  // Opening, loading and claiming form one blocking job. The account is loaded before the claim,
  // so an account that cannot be loaded leaves no claim behind.
  auto claim_fn = [&]() -> SendOutcome<Claimed> {
    auto c = open_db();
    if (!c) return final_send_failure(std::move(c.error()));
    auto account = load_runner_account(*c, id);
    if (!account) return final_send_failure(std::move(account.error()));
    auto claim = claim_email_delivery(*c, key, account_id, fingerprint, message_id, texts);
    if (!claim) return std::unexpected(std::move(claim.error()));
    return Claimed{std::move(*account), std::move(*c), std::move(*claim)};
  };
  auto claimed = co_await async::run_blocking(std::move(claim_fn));
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // An earlier delivery under this key succeeded, so the stored id is returned and the tool is not
  // run.
  if (claimed->claim.already_sent) co_return Delivered{true, claimed->claim.stored_message_id};
  // The capability is tested again because the account was reloaded after the first check. By now
  // the key is claimed, so the refusal must be recorded as the outcome and not just returned. This
  // branch counts on record_email_delivery returning an error for a failed outcome; otherwise
  // control would go on to the run.
  if (!has_capability(claimed->account.capabilities, EmailCapability::send)) {
    auto refused = [&] {
      return record_email_delivery(claimed->c, key,
                                   final_send_failure("Sending is not enabled for this Email account."), texts);
    };
    if (auto r = co_await async::run_blocking(std::move(refused)); !r)
      co_return final_send_failure(std::move(r.error()));
  }
  // A failed outcome is not returned at once: it has to reach the delivery record first.
  auto outcome = co_await run(claimed->account);
  auto record = [&] { return record_email_delivery(claimed->c, key, outcome, texts); };
  auto recorded = co_await async::run_blocking(std::move(record));
  // This covers a failed delivery as well as a failed write of the record. The delivery's own
  // error takes precedence; if the run succeeded, the record's error is returned as final.
  if (!recorded) {
    // The issue "other" says nothing about the account, so the account is left unmarked.
    if (!outcome && outcome.error().account_issue != EmailHelperIssue::other) {
      auto mark = [&] { return mark_email_account_failed(app, claimed->account.id, outcome.error().account_issue); };
      (void)co_await async::run_blocking(std::move(mark));  // the delivery's own failure is what counts
    }
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return final_send_failure(std::move(recorded.error()));
  }
  co_return Delivered{false, message_id};
}

// An error in finding the tool's path is returned with its own text; the caller's text is used
// when the path is not a regular file. With the error_code overload a failed file query counts as
// missing and does not throw.
Status require_tool(std::string_view missing) {
  VF_TRY(auto exe, email_helper_exe_path());
  std::error_code ec;
  if (!stdfs::is_regular_file(exe, ec)) return fail(std::string(missing));
  return {};
}

}  // namespace

async::Task<Result<nlohmann::ordered_json>> send_email(ipc::AppHandle app, EmailSendRequest request) {
  // Both checks come before deliver_once, so a request refused here never claims its delivery key.
  VF_CO_TRY_VOID(validate_send_request(request));
  VF_CO_TRY_VOID(require_tool("Enable Email before sending a message."));
  const auto s = email_settings(app);
  // The same id goes into the composed message and into the delivery claim, which ties the record
  // to the mail.
  const std::string message_id = email_message_id(request.idempotencyKey);
  // The request is captured by reference, which holds because it lives in this coroutine's frame
  // and the delivery is awaited before the frame ends. Composing inside the closure means that a
  // duplicate never builds the message.
  DeliveryRun run = [s, &request,
                     message_id](const RunnerEmailAccount& account) -> async::Task<SendOutcome<std::string>> {
    auto compose = [&] { return build_email_message(email_attachment_roots(), account, request, message_id); };
    auto message = co_await async::run_blocking(std::move(compose));
    if (!message) co_return final_send_failure(std::move(message.error()));
    ToolRunOptions options;
    options.args = {"--quiet", "message", "send", "--account", "veldra"};
    options.stdin_data = std::move(*message);
    options.start_error = "Failed to start Email delivery: ";
    auto started = run_email_tool_to_deliver(*s, account, std::move(options));
    auto r = co_await std::move(started);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Tested before the exit code: a run that was cut off can carry a non-zero code too, and would
    // then be reported as an ordinary tool failure, without the unknown-outcome flag.
    if (r->timed_out)
      co_return unfinished_failure("Failed to finish Email delivery: the Email helper did not finish in time");
    if (r->exit_code != 0) co_return std::unexpected(tool_failure(r->err));
    co_return message_id;
  };
  auto delivery = deliver_once(app, request.accountId, request.idempotencyKey, send_request_fingerprint(request),
                               message_id, kSendTexts, run);
  auto done = co_await std::move(delivery);
  // Only the text goes on to this caller; the failure kind is dropped.
  if (!done) co_return fail(std::move(done.error().message));
  co_return email_send_result(done->duplicate ? "duplicate" : "sent", done->message_id, accepted(request));
}

async::Task<std::expected<nlohmann::ordered_json, SendFailure>> send_email_reply_or_failure(ipc::AppHandle app,
                                                                                            EmailReplyRequest request) {
  if (text::blank(request.accountId) || text::blank(request.messageKey) || text::blank(request.idempotencyKey))
    co_return final_send_failure("Email reply is missing required details.");
  if (auto tool = require_tool("Enable Email before replying."); !tool)
    co_return final_send_failure(std::move(tool.error()));
  const auto s = email_settings(app);
  const std::string message_id = email_message_id(request.idempotencyKey);
  // Key format, folder, size and incoming settings are checked inside the closure, after the
  // claim, so these refusals are recorded as delivery outcomes. The reply then takes two tool
  // runs: the first builds a template from the original message, the second sends it.
  DeliveryRun run = [s, &request, message_id](const RunnerEmailAccount& a) -> async::Task<SendOutcome<std::string>> {
    if (auto key = validate_email_message_key(request.messageKey); !key)
      co_return final_send_failure(std::move(key.error()));
    const std::string folder = request.folder.value_or("INBOX");
    if (auto valid = validate_email_folder(folder); !valid) co_return final_send_failure(std::move(valid.error()));
    if (request.text.size() > 1'048'576) co_return final_send_failure("Email reply is too large.");
    if (text::blank(a.settings.incomingHost) || text::blank(a.settings.incomingUsername))
      co_return final_send_failure("Add incoming server settings before replying from this Email account.");
    ToolRunOptions first;
    first.args = {"--quiet",   "template", "reply",
                  "--account", "veldra",   "--folder",
                  folder,      "--header", "Message-ID:" + message_id};
    if (request.replyAll) first.args.push_back("--all");
    // The option --all must be added before this, because after "--" everything is positional.
    // That also keeps a reply text starting with a dash from being read as an option.
    first.args.insert(first.args.end(), {"--", request.messageKey, request.text});
    first.include_incoming = true;
    first.start_error = "Failed to prepare Email reply: ";
    auto prepared = run_email_tool_to_deliver(*s, a, std::move(first));
    auto tpl = co_await std::move(prepared);
    if (!tpl) co_return std::unexpected(std::move(tpl.error()));
    // Nothing was handed over yet: a template that timed out is a server not reached.
    if (tpl->timed_out) co_return transient_send_failure(std::string(kConnectionTimedOut));
    if (tpl->exit_code != 0) co_return std::unexpected(tool_failure(tpl->err));
    // This second limit counts the whole template, including what the tool added around the reply
    // text.
    if (tpl->out.size() > 2'097'152) co_return final_send_failure("Email reply is too large.");
    ToolRunOptions second;
    second.args = {"--quiet", "template", "send", "--account", "veldra"};
    second.stdin_data = std::move(tpl->out);
    second.include_incoming = true;
    second.start_error = "Failed to start Email reply: ";
    auto started = run_email_tool_to_deliver(*s, a, std::move(second));
    auto sent = co_await std::move(started);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // From this run on the message may have left, so a time-out is an unknown outcome here, not a
    // transient failure as in the template step.
    if (sent->timed_out)
      co_return unfinished_failure("Failed to finish Email reply: the Email helper did not finish in time");
    if (sent->exit_code != 0) co_return std::unexpected(tool_failure(sent->err));
    co_return message_id;
  };
  auto delivery = deliver_once(app, request.accountId, request.idempotencyKey, reply_request_fingerprint(request),
                               message_id, kReplyTexts, run);
  auto done = co_await std::move(delivery);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The recipient list is empty because the request names none; the tool works them out from the
  // original message.
  co_return email_send_result(done->duplicate ? "duplicate" : "sent", done->message_id, {});
}

async::Task<Result<nlohmann::ordered_json>> send_email_reply(ipc::AppHandle app, EmailReplyRequest request) {
  auto reply = send_email_reply_or_failure(std::move(app), std::move(request));
  auto sent = co_await std::move(reply);
  if (!sent) co_return fail(std::move(sent.error().message));
  co_return std::move(*sent);
}

}  // namespace vf::email
