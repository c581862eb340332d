#include "email/internal/account_ops.hpp"

#include <algorithm>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "db/app_db.hpp"
#include "email/service_paths.hpp"
#include "paths/paths.hpp"

namespace vf::email {

namespace {

Result<db::Connection> open_db() { return db::open_app_database(db::default_open_options(5, false)); }

std::string capabilities_json(const std::vector<EmailCapability>& caps) {
  nlohmann::json a = nlohmann::json::array();
  for (auto c : caps) a.push_back(std::string(json::enum_text(c)));
  return a.dump();
}

}  // namespace

std::string email_extension_id() { return std::string(paths::kMakerPrefix) + ".email"; }

Result<std::vector<EmailCapability>> validate_email_capabilities(const std::vector<EmailCapability>& list) {
  std::vector<EmailCapability> out;
  for (auto c : list)
    if (!has_capability(out, c)) out.push_back(c);
  if (has_capability(out, EmailCapability::watch) && !has_capability(out, EmailCapability::read))
    return fail("Watching for new email also needs permission to read email.");
  if (out.empty()) return fail("Choose at least one Email permission.");
  return out;
}

std::string normalize_app_password(EmailProvider provider, std::string_view password) {
  const auto trimmed = text::trim(password);
  if (provider != EmailProvider::google) return std::string(trimmed);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t n = std::max<std::size_t>(1, text::utf8_sequence_length(trimmed, i));
    const auto ch = trimmed.substr(i, n);
    if (!text::trim(ch).empty()) out += ch;
    i += n;
  }
  return out;
}

Result<EmailAccount> save_app_password_account(const EmailServiceSettings& s,
                                               const SaveEmailAppPasswordAccountInput& in) {
  const std::string address(text::trim(in.address));
  if (!is_plain_email_address(address)) return fail("Enter a valid email address.");
  const std::string given_id = in.accountId ? std::string(text::trim(*in.accountId)) : std::string();
  const bool password_blank = text::blank(in.password);
  if ((!in.accountId && password_blank) || (in.accountId && given_id.empty() && password_blank))
    return fail("Enter the app password for this account.");
  if (in.password.size() > 4096) return fail("The app password is too long.");
  if (in.password.find('\0') != std::string::npos) return fail("The app password contains an invalid character.");
  VF_TRY(auto c, open_db());
  std::string id;
  if (!given_id.empty()) {
    auto st = c.prepare("SELECT COUNT(*) FROM email_accounts WHERE id = ?1");
    if (!st) return failf("Failed to check Email account: {}", st.error());
    st->bind(1, given_id);
    auto row = st->step();
    if (!row) return failf("Failed to check Email account: {}", row.error());
    if (st->column_int64(0) == 0) return fail("This Email account is no longer connected.");
    id = given_id;
  } else {
    auto st = c.prepare("SELECT id FROM email_accounts WHERE lower(address) = lower(?1)");
    if (!st) return failf("Failed to check Email account: {}", st.error());
    st->bind(1, address);
    auto row = st->step();
    if (!row) return failf("Failed to check Email account: {}", row.error());
    id = *row ? st->column_string(0) : ids::uuid_v4();
  }
  VF_TRY(auto caps, validate_email_capabilities(in.capabilities));
  EmailServerInput server{in.address,          in.provider,         in.incomingHost, in.incomingPort,
                          in.incomingSecurity, in.incomingUsername, in.outgoingHost, in.outgoingPort,
                          in.outgoingSecurity, in.outgoingUsername};
  VF_TRY(auto settings, resolve_email_server_settings(server, caps));
  const std::string password = normalize_app_password(in.provider, in.password);
  bool new_password = false;
  std::optional<std::string> previous;
  if (password.empty()) {
    VF_TRY(auto stored, load_email_account(c, id));
    const bool unchanged = text::iequals_ascii(stored.address, address) && stored.provider == in.provider &&
                           stored.settings == settings;
    if (!unchanged) return fail("Enter the app password to change sign-in settings.");
  } else {
    VF_TRY(previous, read_email_account_password(s, id));
    if (auto r = save_email_account_password(s, id, password); !r)
      return failf("Failed to save Email password: {}", r.error());
    new_password = true;
  }
  const auto display = in.displayName ? text::trimmed_or_none(*in.displayName) : std::nullopt;
  auto write = c.execute(
      "INSERT INTO email_accounts (id, address, display_name, provider, auth_kind, capabilities_json, "
      "connection_state, provider_config_json, last_error_code, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 'app_password', ?5, 'checking', ?6, NULL, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
      "ON CONFLICT(id) DO UPDATE SET address = excluded.address, display_name = excluded.display_name, "
      "provider = excluded.provider, auth_kind = excluded.auth_kind, capabilities_json = excluded.capabilities_json, "
      "provider_config_json = excluded.provider_config_json, updated_at = excluded.updated_at, "
      "connection_state = CASE WHEN ?7 = 1 THEN 'checking' ELSE email_accounts.connection_state END, "
      "last_error_code = CASE WHEN ?7 = 1 THEN NULL ELSE email_accounts.last_error_code END",
      id, text::ascii_lower(address), display, std::string(json::enum_text(in.provider)), capabilities_json(caps),
      json::to_text(settings), new_password ? 1 : 0);
  if (!write) {
    // The id's conflict is an update, so a uniqueness failure is the address index's.
    const bool address_taken = sqlite3_extended_errcode(c.handle()) == SQLITE_CONSTRAINT_UNIQUE;
    if (new_password) {
      // Undo the password change; the row write's own error is what the user sees.
      if (previous) (void)save_email_account_password(s, id, *previous);
      else (void)delete_email_account_password(s, id);  // restoring the old state after the failure already reported
    }
    if (address_taken) return fail("That email account is already connected.");
    return failf("Failed to save Email account: {}", write.error());
  }
  return load_email_account(c, id);
}

Result<EmailAccount> update_email_capabilities(std::string_view account_id, const std::vector<EmailCapability>& list) {
  VF_TRY(auto caps, validate_email_capabilities(list));
  VF_TRY(auto c, open_db());
  const auto id = text::trim(account_id);
  VF_TRY(auto account, load_email_account(c, id));
  VF_TRY_VOID(check_email_settings_for_capabilities(account.settings, caps));
  auto r = c.execute(
      "UPDATE email_accounts SET capabilities_json = ?2, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1",
      id, capabilities_json(caps));
  if (!r) return failf("Failed to update Email permissions: {}", r.error());
  if (c.changes() == 0) return fail(std::string(kNoLongerConnected));
  return load_email_account(c, id);
}

Result<std::vector<std::string>> normalize_allowed_senders(const std::vector<std::string>& input) {
  std::vector<std::string> out;
  for (const auto& s : input) {
    std::size_t start = 0;
    while (start <= s.size()) {
      const auto end = std::min(s.find_first_of(",\n", start), s.size());
      const auto piece = text::trim(std::string_view(s).substr(start, end - start));
      start = end + 1;
      if (piece.empty()) continue;
      const std::string entry = text::ascii_lower(piece);
      if (std::find(out.begin(), out.end(), entry) != out.end()) continue;
      const std::string_view rest = entry.front() == '@' ? std::string_view(entry).substr(1) : std::string_view(entry);
      if (rest.find('.') == std::string_view::npos || contains_white_space(rest) ||
          (entry.front() != '@' && entry.find('@') == std::string::npos))
        return failf("Enter a valid allowed sender: {}", entry);
      out.push_back(entry);
    }
  }
  if (out.size() > 100) return fail("Direct Email requests support up to 100 allowed senders.");
  return out;
}

namespace {

constexpr std::string_view kRouteQuery =
    "SELECT id, account_id, bot_id, allowed_senders_json, enabled FROM email_direct_routes WHERE account_id = ?1";

Result<nlohmann::ordered_json> read_direct_route_row(const db::Statement& st) {
  for (int col : {3, 0, 1, 2})
    if (st.column_type(col) != db::ValueType::Text)
      return fail(email_account_read_error(fmt::format("column {} is not text", st.column_name(col))));
  auto senders = nlohmann::json::parse(st.column_text(3), nullptr, false);
  if (senders.is_discarded() || !senders.is_array() ||
      !std::all_of(senders.begin(), senders.end(), [](const auto& v) { return v.is_string(); }))
    return fail("Allowed Email senders could not be read.");
  if (st.column_type(4) != db::ValueType::Integer)
    return fail(email_account_read_error("column enabled is not an integer"));
  nlohmann::ordered_json o;
  o["id"] = st.column_string(0);
  o["accountId"] = st.column_string(1);
  o["botId"] = st.column_string(2);
  o["allowedSenders"] = senders;
  o["enabled"] = st.column_int64(4) != 0;
  return o;
}

}  // namespace

Result<nlohmann::ordered_json> get_direct_route(std::string_view account_id) {
  VF_TRY(auto c, open_db());
  auto st = c.prepare(kRouteQuery);
  if (!st) return failf("Failed to read direct Email requests: {}", st.error());
  st->bind(1, text::trim(account_id));
  auto row = st->step();
  if (!row) return failf("Failed to read direct Email requests: {}", row.error());
  if (!*row) return nlohmann::ordered_json(nullptr);
  return read_direct_route_row(*st);
}

Result<nlohmann::ordered_json> save_direct_route(const EmailDirectRouteInput& in) {
  const std::string account(text::trim(in.accountId)), bot(text::trim(in.botId));
  if (account.empty() || bot.empty()) return fail("Choose an Email account and agent.");
  VF_TRY(auto senders, normalize_allowed_senders(in.allowedSenders));
  if (senders.empty()) return fail("Add at least one allowed sender.");
  VF_TRY(auto c, open_db());
  {
    auto st = c.prepare("SELECT capabilities_json FROM email_accounts WHERE id = ?1 AND connection_state = 'ready'");
    if (!st) return failf("Failed to check Email account: {}", st.error());
    st->bind(1, account);
    auto row = st->step();
    if (!row) return failf("Failed to check Email account: {}", row.error());
    std::optional<std::vector<EmailCapability>> caps;
    if (*row && st->column_type(0) == db::ValueType::Text) {
      auto j = nlohmann::json::parse(st->column_text(0), nullptr, false);
      if (!j.is_discarded() && j.is_array()) {
        caps.emplace();
        for (const auto& e : j) {
          auto cap = e.is_string() ? json::enum_from_text<EmailCapability>(e.get<std::string>()) : std::nullopt;
          if (!cap) {
            caps.reset();
            break;
          }
          caps->push_back(*cap);
        }
      }
    }
    if (!caps) return fail("Connect and check this Email account first.");
    for (auto need : {EmailCapability::send, EmailCapability::read, EmailCapability::watch})
      if (!has_capability(*caps, need)) return fail("Direct requests need Send, Read, and Watch turned on.");
  }
  {
    auto st = c.prepare("SELECT EXISTS(SELECT 1 FROM bots WHERE id = ?1)");
    if (!st) return failf("Failed to check Email agent: {}", st.error());
    st->bind(1, bot);
    auto row = st->step();
    if (!row) return failf("Failed to check Email agent: {}", row.error());
    if (st->column_int64(0) == 0) return fail("The selected agent is no longer available.");
  }
  auto write = c.execute(
      "INSERT INTO email_direct_routes (id, account_id, bot_id, allowed_senders_json, enabled) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(account_id) DO UPDATE SET bot_id = excluded.bot_id, allowed_senders_json = "
      "excluded.allowed_senders_json, enabled = excluded.enabled, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
      ids::uuid_v4(), account, bot, nlohmann::json(senders).dump(), in.enabled ? 1 : 0);
  if (!write) return failf("Failed to save direct Email requests: {}", write.error());
  auto st = c.prepare(kRouteQuery);
  if (!st) return failf("Failed to read direct Email requests: {}", st.error());
  st->bind(1, account);
  auto row = st->step();
  if (!row) return failf("Failed to read direct Email requests: {}", row.error());
  if (!*row) return fail("Failed to read direct Email requests: no rows returned");
  return read_direct_route_row(*st);
}

Status remove_direct_route(std::string_view account_id) {
  VF_TRY(auto c, open_db());
  auto r = c.execute("DELETE FROM email_direct_routes WHERE account_id = ?1", text::trim(account_id));
  if (!r) return failf("Failed to turn off direct Email requests: {}", r.error());
  return {};
}

Status remove_email_account(const EmailServiceSettings& s, std::string_view account_id) {
  const std::string id(text::trim(account_id));
  if (id.empty()) return fail("Email account is required.");
  VF_TRY(auto c, open_db());
  VF_TRY(auto password, read_email_account_password(s, id));
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return failf("Failed to prepare Email account removal: {}", r.error());
  const auto rollback = [&] { (void)c.exec("ROLLBACK"); };  // a failed rollback leaves nothing to do
  const std::string ext = email_extension_id();
  const auto sub_match =
      "extension_id = ?2 AND provider_id = 'email' AND json_valid(config_json) = 1 AND "
      "json_extract(config_json, '$.accountId') = ?1";
  for (const std::string& sql : {
           fmt::format("UPDATE scheduled_jobs SET enabled = 0, next_run_at = NULL, last_error = 'This task is paused "
                       "because its Email account was removed.', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                       "WHERE id IN (SELECT task_id FROM extension_trigger_subscriptions WHERE {}) AND ?2 = ?2",
                       sub_match),
           fmt::format("UPDATE extension_trigger_subscriptions SET enabled = 0, health_json = "
                       "'{{\"status\":\"needs_setup\",\"message\":\"Choose an Email account for this task.\"}}', "
                       "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE {}",
                       sub_match),
           std::string("UPDATE scheduled_job_destinations SET enabled = 0, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
                       "'now') WHERE kind = 'email' AND json_valid(config_json) = 1 AND "
                       "json_extract(config_json, '$.accountId') = ?1 AND ?2 = ?2"),
       }) {
    if (auto r = c.execute(sql, id, ext); !r) {
      rollback();
      return failf("Failed to pause Email tasks: {}", r.error());
    }
  }
  if (auto r = c.execute("DELETE FROM email_accounts WHERE id = ?1", id); !r) {
    rollback();
    return failf("Failed to remove Email account: {}", r.error());
  }
  if (auto r = delete_email_account_password(s, id); !r) {
    rollback();
    return failf("Failed to remove Email password: {}", r.error());
  }
  if (auto r = c.exec("COMMIT"); !r) {
    rollback();
    if (password) (void)save_email_account_password(s, id, *password);  // best effort: the commit error is reported
    return failf("Failed to finish Email account removal: {}", r.error());
  }
  return {};
}

Status remove_email_tool_folder() {
  VF_TRY(auto dir, email_service_dir());
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return {};
  std::filesystem::remove_all(dir, ec);
  if (ec) return failf("Failed to remove Email support: {}", ec.message());
  return {};
}

Status delete_all_email_data(const EmailServiceSettings& s) {
  VF_TRY(auto c, open_db());
  std::vector<std::string> ids;
  {
    auto st = c.prepare("SELECT id FROM email_accounts");
    if (!st) return failf("Failed to read Email accounts: {}", st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return failf("Failed to read Email accounts: {}", row.error());
      if (!*row) break;
      ids.push_back(st->column_string(0));
    }
  }
  // Every password is copied first; a read that fails (not a missing entry) stops the deletion
  // before anything is removed, so no password can be lost.
  std::vector<std::pair<std::string, std::string>> copy;
  for (const auto& id : ids) {
    auto pw = read_email_account_password(s, id);
    if (!pw) return failf("Failed to read an Email password: {}", pw.error());
    if (*pw) copy.emplace_back(id, **pw);
  }
  const auto restore = [&] {
    for (const auto& [id, pw] : copy) (void)save_email_account_password(s, id, pw);  // best effort
  };
  for (const auto& id : ids) {
    if (auto r = delete_email_account_password(s, id); !r) {
      restore();
      return failf("Failed to remove an Email password: {}", r.error());
    }
  }
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) {
    restore();
    return failf("Failed to prepare Email deletion: {}", r.error());
  }
  const std::string ext = email_extension_id();
  const std::string subs = fmt::format("extension_id = '{}' AND provider_id = 'email'", ext);
  for (const std::string& sql :
       {fmt::format("UPDATE scheduled_jobs SET enabled = 0, next_run_at = NULL, last_error = 'This task is paused "
                    "because its Email trigger is unavailable.', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                    "WHERE id IN (SELECT task_id FROM extension_trigger_subscriptions WHERE {})",
                    subs),
        std::string("DELETE FROM scheduled_job_destinations WHERE kind = 'email'"),
        fmt::format("DELETE FROM extension_trigger_subscriptions WHERE {}", subs),
        std::string("DELETE FROM email_direct_threads"), std::string("DELETE FROM email_direct_routes"),
        std::string("DELETE FROM email_watcher_cursors"), std::string("DELETE FROM email_message_dedupe"),
        std::string("DELETE FROM email_send_idempotency"), std::string("DELETE FROM email_accounts"),
        std::string("COMMIT")}) {
    if (auto r = c.exec(sql); !r) {
      (void)c.exec("ROLLBACK");  // nothing more to undo in the database
      restore();
      return failf("Failed to delete Email: {}", r.error());
    }
  }
  return remove_email_tool_folder();
}

}  // namespace vf::email
