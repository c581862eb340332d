/*
 * Turns rows of email_accounts into typed records, writes connection results back, builds the JSON
 * form and checks accounts and mailbox input before use. decode_email_account_row builds the full
 * record and load_runner_account a smaller one from its own query; both reject a row with an
 * unknown provider, capability or unreadable settings instead of falling back to a default. The
 * error code stored by set_email_account_connection becomes the `issue` of a later decode, and
 * check_email_account_state shows its message.
 */
#include "email/account.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace vf::email {

namespace {

using OJson = nlohmann::ordered_json;

// Looks the column up by name, so the order in the SELECT does not matter. NULL is an error here;
// use col_optional for columns that may be NULL.
Result<std::string> col_text(const db::Statement& r, std::string_view name) {
  auto i = r.column_index(name);
  if (!i) return fail(email_account_read_error(fmt::format("no column found for name: {}", name)));
  if (r.column_type(*i) != db::ValueType::Text)
    return fail(email_account_read_error(fmt::format("column `{}` is not text", name)));
  return r.column_string(*i);
}

// NULL gives an empty optional, but a missing column or a value of another type is still an error.
Result<std::optional<std::string>> col_optional(const db::Statement& r, std::string_view name) {
  auto i = r.column_index(name);
  if (!i) return fail(email_account_read_error(fmt::format("no column found for name: {}", name)));
  if (r.is_null(*i)) return std::optional<std::string>{};
  if (r.column_type(*i) != db::ValueType::Text)
    return fail(email_account_read_error(fmt::format("column `{}` is not text", name)));
  return std::optional<std::string>(r.column_string(*i));
}

std::optional<std::vector<EmailCapability>> parse_capabilities(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<EmailCapability> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    auto c = json::enum_from_text<EmailCapability>(e.get_ref<const std::string&>());
    // One unknown name rejects the whole list, so an account is not loaded with part of its
    // permissions. An empty array is valid and gives no capabilities.
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

}  // namespace

EmailAccountIssue email_account_issue(std::string_view code) {
  // A code not listed below keeps this general text, and the code itself is passed on unchanged.
  std::string message = "This email account needs attention.";
  if (code == "connection_failed") message = "Veldra Fenn could not reach this email account. Try again.";
  if (code == "authentication_failed") message = "Sign in again to keep using this account.";
  return {std::string(code), std::move(message)};
}

std::string email_account_read_error(std::string_view sql_error) {
  return fmt::format("Failed to read Email account: {}", sql_error);
}

Result<EmailAccount> decode_email_account_row(const db::Statement& r) {
  EmailAccount a;
  // Fields are checked one after another and the first bad one sets the error, so the order here
  // decides which message a row with several faults gives.
  VF_TRY(auto provider, col_text(r, "provider"));
  auto p = json::enum_from_text<EmailProvider>(provider);
  if (!p) return fail("Email account has an unsupported provider.");
  a.provider = *p;
  VF_TRY(auto auth, col_text(r, "auth_kind"));
  auto k = json::enum_from_text<EmailAuthKind>(auth);
  if (!k) return fail("Email account has an unsupported sign-in method.");
  a.auth_kind = *k;
  VF_TRY(auto state, col_text(r, "connection_state"));
  auto s = json::enum_from_text<EmailConnectionState>(state);
  if (!s) return fail("Email account has an unsupported connection state.");
  a.connection = *s;
  VF_TRY(auto caps_text, col_text(r, "capabilities_json"));
  auto caps = parse_capabilities(caps_text);
  if (!caps) return fail("Email account permissions could not be read.");
  a.capabilities = std::move(*caps);
  VF_TRY(auto code, col_optional(r, "last_error_code"));
  VF_TRY(auto settings_text, col_text(r, "provider_config_json"));
  auto settings = json::from_text<EmailProviderConfig>(settings_text);
  if (!settings) return fail("Email account settings could not be read.");
  a.settings = std::move(*settings);
  VF_TRY(a.id, col_text(r, "id"));
  VF_TRY(a.address, col_text(r, "address"));
  VF_TRY(a.display_name, col_optional(r, "display_name"));
  VF_TRY(a.last_checked_at, col_optional(r, "last_checked_at"));
  // `issue` depends only on the stored error code, not on the connection state.
  if (code) a.issue = email_account_issue(*code);
  return a;
}

Result<EmailAccount> load_email_account(db::Connection& c, std::string_view id) {
  auto st = c.prepare(fmt::format("SELECT {} FROM email_accounts WHERE id = ?1", kAccountColumns));
  if (!st) return fail(email_account_read_error(st.error()));
  st->bind(1, id);
  auto row = st->step();
  // Two failures are kept apart: `row` without a value means the step failed, while a false value
  // means that no account has this id.
  if (!row) return fail(email_account_read_error(row.error()));
  if (!*row)
    return fail(email_account_read_error("no rows returned by a query that expected to return at least one row"));
  return decode_email_account_row(*st);
}

Status set_email_account_connection(db::Connection& c, std::string_view id, std::optional<EmailHelperIssue> failure) {
  std::string_view state = "ready";
  // Stays empty after a successful check. The statement sets last_error_code either way, so the
  // code of an earlier failure does not survive.
  std::optional<std::string> code;
  if (failure) {
    state = "needs_attention";
    code = *failure == EmailHelperIssue::sign_in ? "authentication_failed" : "connection_failed";
  }
  auto st = c.prepare(
      "UPDATE email_accounts SET connection_state = ?2, last_checked_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "last_error_code = ?3, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1");
  if (!st) return failf("Failed to update Email account: {}", st.error());
  st->bind(1, id).bind(2, state).bind(3, code);
  if (auto r = st->run(); !r) return failf("Failed to update Email account: {}", r.error());
  // No changed row means the id is gone, for instance because the account was removed while the
  // check ran.
  if (c.changes() == 0) return fail(std::string(kNoLongerConnected));
  return {};
}

nlohmann::ordered_json email_provider_config_json(const EmailProviderConfig& s) { return json::to_ordered(s); }

// The ordered JSON type keeps the keys in the order they are set. Absent values are written as
// null instead of being left out, so the object has the same keys for every account.
nlohmann::ordered_json email_account_json(const EmailAccount& a) {
  OJson caps = OJson::array();
  for (auto c : a.capabilities) caps.push_back(std::string(json::enum_text(c)));
  OJson o;
  o["id"] = a.id;
  o["address"] = a.address;
  o["displayName"] = a.display_name ? OJson(*a.display_name) : OJson(nullptr);
  o["provider"] = std::string(json::enum_text(a.provider));
  o["authKind"] = std::string(json::enum_text(a.auth_kind));
  o["capabilities"] = std::move(caps);
  o["connection"] = std::string(json::enum_text(a.connection));
  o["lastCheckedAt"] = a.last_checked_at ? OJson(*a.last_checked_at) : OJson(nullptr);
  if (a.issue) {
    OJson issue;
    issue["code"] = a.issue->code;
    issue["message"] = a.issue->message;
    o["issue"] = std::move(issue);
  } else {
    o["issue"] = nullptr;
  }
  o["settings"] = email_provider_config_json(a.settings);
  return o;
}

Status check_email_account_state(const EmailAccount& a) {
  switch (a.connection) {
    case EmailConnectionState::ready: return {};
    case EmailConnectionState::checking: return fail("This Email account is still being checked. Try again shortly.");
    case EmailConnectionState::needs_attention:
      // Prefers the message of the stored issue; the general text serves an account that has no
      // error code.
      return fail(a.issue ? a.issue->message : std::string("Check this Email account before sending."));
    case EmailConnectionState::disabled: break;
  }
  return fail("Turn on this Email account before sending.");
}

// The phrase completes the sentence "not allowed to ..." in require_email_capability, so it must
// start with a plain verb.
std::string_view capability_verb(EmailCapability c) {
  switch (c) {
    case EmailCapability::send: return "send email";
    case EmailCapability::read: return "read email";
    case EmailCapability::watch: break;
  }
  return "watch for new email";
}

Status require_email_capability(const std::vector<EmailCapability>& caps, EmailCapability c) {
  if (has_capability(caps, c)) return {};
  return failf("This Email account is not allowed to {}.", capability_verb(c));
}

Status validate_email_folder(std::string_view folder) {
  // The size counts bytes, so a name with non-ASCII letters reaches 240 sooner. The explicit
  // length 3 is needed because the set starts with a NUL, where a plain literal would end and
  // leave nothing to search for.
  if (folder.size() > 240 || text::blank(folder) ||
      folder.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return fail("Email folder is invalid.");
  return {};
}

Status validate_email_message_key(std::string_view key) {
  const auto bad = [] { return fail("Email message reference is invalid."); };
  if (key.empty() || key.size() > 200 || key.front() == '-') return bad();
  // Bytes are read as unsigned and compared with ASCII ranges, so the result does not depend on
  // the locale and any byte of a non-ASCII character is refused.
  for (unsigned char ch : key) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '_' || ch == '.' || ch == ':';
    if (!ok) return bad();
  }
  return {};
}

Result<RunnerEmailAccount> load_runner_account(db::Connection& c, std::string_view id) {
  auto st = c.prepare(
      "SELECT id, address, display_name, provider, capabilities_json, provider_config_json FROM email_accounts "
      "WHERE id = ?1");
  if (!st) return failf("Failed to read Email account: {}", st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return failf("Failed to read Email account: {}", row.error());
  // Unlike load_email_account, a missing row gives the message that the account is no longer
  // connected, not a read error.
  if (!*row) return fail(std::string(kNoLongerConnected));
  RunnerEmailAccount a;
  // Columns are read by position here, so the numbers below must follow the SELECT: 0 is id, 3 is
  // provider and 5 is provider_config_json. The prefix tells which part of the account failed.
  const auto text_or = [&](int col, std::string_view prefix) -> Result<std::string> {
    if (st->column_type(col) != db::ValueType::Text) return failf("{}column {} is not text", prefix, col);
    return st->column_string(col);
  };
  VF_TRY(auto caps_text, text_or(4, "Failed to read Email permissions: "));
  VF_TRY(auto settings_text, text_or(5, "Failed to read Email settings: "));
  VF_TRY(auto provider, text_or(3, "Failed to read Email provider: "));
  auto p = json::enum_from_text<EmailProvider>(provider);
  if (!p) return fail("Email provider could not be read.");
  a.provider = *p;
  VF_TRY(a.id, text_or(0, "Failed to read Email account: "));
  VF_TRY(a.address, text_or(1, "Failed to read Email account: "));
  // The display name is the one column that may be NULL; it then stays empty.
  if (!st->is_null(2)) {
    VF_TRY(a.display_name, text_or(2, "Failed to read Email account: "));
  }
  auto caps = parse_capabilities(caps_text);
  if (!caps) return fail("Email permissions could not be read.");
  a.capabilities = std::move(*caps);
  auto settings = json::from_text<EmailProviderConfig>(settings_text);
  if (!settings) return fail("Email settings could not be read.");
  a.settings = std::move(*settings);
  return a;
}

// The event carries a null payload: it says that something changed but not which account.
void emit_email_service_changed(const ipc::AppHandle& app) { app.emit(kEmailServiceChangedEvent, nlohmann::json()); }

}  // namespace vf::email
