// The e-mail account as the service sees it: the record read from email_accounts, its JSON form,
// the connection-state update, the run gate's checks, the failure marking and the input checks
// shared by the mailbox operations. Every function that touches the database blocks: call it on the
// blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "email/send_failure.hpp"
#include "email/settings.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"

namespace vf::email {

enum class EmailAuthKind { app_password, oauth };
VF_JSON_ENUM(EmailAuthKind, {EmailAuthKind::app_password, "app_password"}, {EmailAuthKind::oauth, "oauth"});

enum class EmailConnectionState { ready, checking, needs_attention, disabled };
VF_JSON_ENUM(EmailConnectionState, {EmailConnectionState::ready, "ready"}, {EmailConnectionState::checking, "checking"},
             {EmailConnectionState::needs_attention, "needs_attention"}, {EmailConnectionState::disabled, "disabled"});

struct EmailAccountIssue {
  std::string code;
  std::string message;
};

struct EmailAccount {
  std::string id;
  std::string address;
  std::optional<std::string> display_name;
  EmailProvider provider = EmailProvider::other;
  EmailAuthKind auth_kind = EmailAuthKind::app_password;
  std::vector<EmailCapability> capabilities;
  EmailConnectionState connection = EmailConnectionState::disabled;
  std::optional<std::string> last_checked_at;
  std::optional<EmailAccountIssue> issue;
  EmailProviderConfig settings;
};

// The account as loaded for one run of the e-mail tool (the connection state is not read).
struct RunnerEmailAccount {
  std::string id;
  std::string address;
  std::optional<std::string> display_name;
  EmailProvider provider = EmailProvider::other;
  std::vector<EmailCapability> capabilities;
  EmailProviderConfig settings;
};

inline constexpr std::string_view kEmailServiceChangedEvent = ipc::events::kEmailServiceChanged;
inline constexpr std::string_view kAccountColumns =
    "id, address, display_name, provider, auth_kind, capabilities_json, connection_state, last_checked_at, "
    "last_error_code, provider_config_json";
inline constexpr std::string_view kNoLongerConnected = "The selected Email account is no longer connected.";

EmailAccountIssue email_account_issue(std::string_view code);
std::string email_account_read_error(std::string_view sql_error);

// Decodes one row selected with kAccountColumns (columns read by name).
Result<EmailAccount> decode_email_account_row(const db::Statement& row);
Result<EmailAccount> load_email_account(db::Connection& c, std::string_view id);
// ready when the check found no failure, else needs_attention with authentication_failed after a
// sign-in failure and connection_failed after any other.
Status set_email_account_connection(db::Connection& c, std::string_view id, std::optional<EmailHelperIssue> failure);

nlohmann::ordered_json email_account_json(const EmailAccount& a);
nlohmann::ordered_json email_provider_config_json(const EmailProviderConfig& s);

Status check_email_account_state(const EmailAccount& a);
Status require_email_capability(const std::vector<EmailCapability>& caps, EmailCapability c);
std::string_view capability_verb(EmailCapability c);

Status validate_email_folder(std::string_view folder);
// 1 to 200 bytes of [A-Za-z0-9._:-], not starting with "-" (the tool would read it as an option).
Status validate_email_message_key(std::string_view key);

// The account for a run: "SELECT id, address, display_name, provider, capabilities_json,
// provider_config_json FROM email_accounts WHERE id = ?1".
Result<RunnerEmailAccount> load_runner_account(db::Connection& c, std::string_view id);

void emit_email_service_changed(const ipc::AppHandle& app);

}  // namespace vf::email
