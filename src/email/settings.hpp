// Mail server settings of an account: the record stored in provider_config_json, the provider
// presets, the rules that turn a save request into settings, and the check used when only the
// permissions change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "records/email.hpp"

namespace vf::email {

using records::EmailCapability;
using records::EmailProvider;

enum class EmailSecurity { tls, start_tls };
VF_JSON_ENUM(EmailSecurity, {EmailSecurity::tls, "tls"}, {EmailSecurity::start_tls, "start_tls"});

// Field names are the JSON keys; the JSON form keeps this order.
struct EmailProviderConfig {
  std::string incomingHost;
  std::uint16_t incomingPort = 0;
  EmailSecurity incomingSecurity = EmailSecurity::tls;
  std::string incomingUsername;
  std::string outgoingHost;
  std::uint16_t outgoingPort = 0;
  EmailSecurity outgoingSecurity = EmailSecurity::tls;
  std::string outgoingUsername;
  bool operator==(const EmailProviderConfig&) const = default;
};
VF_JSON_RECORD(EmailProviderConfig, VF_FIELD(incomingHost), VF_FIELD(incomingPort), VF_FIELD(incomingSecurity),
               VF_FIELD(incomingUsername), VF_FIELD(outgoingHost), VF_FIELD(outgoingPort), VF_FIELD(outgoingSecurity),
               VF_FIELD(outgoingUsername));

// The server settings of a provider before the user's input; the host names are the providers'
// published ones and may be replaced at run time by VF_EMAIL_PRESET_<PROVIDER>_{IMAP,SMTP}.
struct EmailServerPreset {
  std::string incoming_host;
  std::string outgoing_host;
  std::uint16_t outgoing_port = 465;
  EmailSecurity outgoing_security = EmailSecurity::tls;
};
EmailServerPreset email_server_preset(EmailProvider provider);

// The parts of an account save request that choose its servers.
struct EmailServerInput {
  std::string address;
  EmailProvider provider = EmailProvider::other;
  std::optional<std::string> incomingHost;
  std::optional<std::uint16_t> incomingPort;
  std::optional<EmailSecurity> incomingSecurity;
  std::optional<std::string> incomingUsername;
  std::optional<std::string> outgoingHost;
  std::optional<std::uint16_t> outgoingPort;
  std::optional<EmailSecurity> outgoingSecurity;
  std::optional<std::string> outgoingUsername;
};

bool has_capability(const std::vector<EmailCapability>& list, EmailCapability c);

// True when the text holds a Unicode white-space character anywhere.
bool contains_white_space(std::string_view text);
// One at sign, something before it and a full stop after it.
bool is_plain_email_address(std::string_view address);

// True when the name holds '/', ':' or white space anywhere.
bool mail_host_is_invalid(std::string_view name);

// The validated settings for a save, or the first refusal text.
Result<EmailProviderConfig> resolve_email_server_settings(const EmailServerInput& input,
                                                          const std::vector<EmailCapability>& capabilities);

// Whether stored settings allow a permission list.
Status check_email_settings_for_capabilities(const EmailProviderConfig& settings,
                                             const std::vector<EmailCapability>& capabilities);

}  // namespace vf::email
