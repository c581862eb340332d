// Account and route changes that need no run of the e-mail tool: saving an app-password account,
// changing permissions, direct routes, removing an account and deleting all e-mail data. Blocking:
// call them on the blocking pool. The callers hold the service lock where the operation needs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "email/account.hpp"
#include "email/service_settings.hpp"
#include "ipc/call.hpp"

namespace vf::email {

struct SaveEmailAppPasswordAccountInput {
  std::optional<std::string> accountId;
  std::string address;
  std::optional<std::string> displayName;
  EmailProvider provider = EmailProvider::other;
  std::string password;
  std::vector<EmailCapability> capabilities;
  std::optional<std::string> incomingHost;
  std::optional<std::uint16_t> incomingPort;
  std::optional<EmailSecurity> incomingSecurity;
  std::optional<std::string> incomingUsername;
  std::optional<std::string> outgoingHost;
  std::optional<std::uint16_t> outgoingPort;
  std::optional<EmailSecurity> outgoingSecurity;
  std::optional<std::string> outgoingUsername;
};
VF_JSON_RECORD(SaveEmailAppPasswordAccountInput, VF_OPTIONAL(accountId), VF_FIELD(address), VF_OPTIONAL(displayName),
               VF_FIELD(provider), VF_FIELD(password), VF_FIELD(capabilities), VF_OPTIONAL(incomingHost),
               VF_OPTIONAL(incomingPort), VF_OPTIONAL(incomingSecurity), VF_OPTIONAL(incomingUsername),
               VF_OPTIONAL(outgoingHost), VF_OPTIONAL(outgoingPort), VF_OPTIONAL(outgoingSecurity),
               VF_OPTIONAL(outgoingUsername));

struct EmailDirectRouteInput {
  std::string accountId;
  std::string botId;
  std::vector<std::string> allowedSenders;
  bool enabled = true;
};
VF_JSON_RECORD(EmailDirectRouteInput, VF_FIELD(accountId), VF_FIELD(botId), VF_FIELD(allowedSenders),
               VF_DEFAULT(enabled));

// The built-in e-mail extension's identifier: the maker's prefix and ".email".
std::string email_extension_id();

// Repeats dropped (first occurrence kept); watch needs read; at least one.
Result<std::vector<EmailCapability>> validate_email_capabilities(const std::vector<EmailCapability>& list);
std::string normalize_app_password(EmailProvider provider, std::string_view password);

Result<EmailAccount> save_app_password_account(const EmailServiceSettings& s,
                                               const SaveEmailAppPasswordAccountInput& in);
Result<EmailAccount> update_email_capabilities(std::string_view account_id, const std::vector<EmailCapability>& caps);

Result<std::vector<std::string>> normalize_allowed_senders(const std::vector<std::string>& input);
Result<nlohmann::ordered_json> get_direct_route(std::string_view account_id);  // null without a route
Result<nlohmann::ordered_json> save_direct_route(const EmailDirectRouteInput& in);
Status remove_direct_route(std::string_view account_id);

// The caller holds the service lock's write side.
Status remove_email_account(const EmailServiceSettings& s, std::string_view account_id);
Status delete_all_email_data(const EmailServiceSettings& s);
// Removes <app data>/email-service with everything in it (nothing to do when it is missing).
Status remove_email_tool_folder();

}  // namespace vf::email
