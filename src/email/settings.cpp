#include "email/settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/text.hpp"

namespace vf::email {

namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

bool has_control(std::string_view s) {
  return s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// A needed side is complete when its trimmed host is valid, its port is set and its user name usable.
bool side_complete(std::string_view host, std::uint16_t port, std::string_view user) {
  const auto h = text::trim(host);
  return !h.empty() && !mail_host_is_invalid(h) && port != 0 && !text::blank(user) && !has_control(user);
}

}  // namespace

EmailServerPreset email_server_preset(EmailProvider provider) {
  switch (provider) {
    case EmailProvider::google:
      return {env_or("VF_EMAIL_PRESET_GOOGLE_IMAP", "imap.gmail.com"),
              env_or("VF_EMAIL_PRESET_GOOGLE_SMTP", "smtp.gmail.com"), 465, EmailSecurity::tls};
    case EmailProvider::microsoft:
      return {env_or("VF_EMAIL_PRESET_MICROSOFT_IMAP", "outlook.office365.com"),
              env_or("VF_EMAIL_PRESET_MICROSOFT_SMTP", "smtp.office365.com"), 587, EmailSecurity::start_tls};
    case EmailProvider::fastmail:
      return {env_or("VF_EMAIL_PRESET_FASTMAIL_IMAP", "imap.fastmail.com"),
              env_or("VF_EMAIL_PRESET_FASTMAIL_SMTP", "smtp.fastmail.com"), 465, EmailSecurity::tls};
    case EmailProvider::other: break;
  }
  return {"", "", 465, EmailSecurity::tls};
}

bool has_capability(const std::vector<EmailCapability>& list, EmailCapability c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

bool contains_white_space(std::string_view s) {
  // Each character alone trims to nothing exactly when it is white space.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = std::max<std::size_t>(1, text::utf8_sequence_length(s, i));
    if (text::trim(s.substr(i, n)).empty()) return true;
    i += n;
  }
  return false;
}

bool is_plain_email_address(std::string_view a) {
  const auto at = a.find('@');
  return at != std::string_view::npos && at != 0 && a.find('@', at + 1) == std::string_view::npos &&
         a.substr(at + 1).find('.') != std::string_view::npos;
}

bool mail_host_is_invalid(std::string_view name) {
  return name.find_first_of("/:") != std::string_view::npos || contains_white_space(name);
}

Result<EmailProviderConfig> resolve_email_server_settings(const EmailServerInput& in,
                                                          const std::vector<EmailCapability>& caps) {
  const EmailServerPreset preset = email_server_preset(in.provider);
  EmailProviderConfig out;
  out.incomingHost = std::string(text::trim(in.incomingHost ? *in.incomingHost : preset.incoming_host));
  out.outgoingHost = std::string(text::trim(in.outgoingHost ? *in.outgoingHost : preset.outgoing_host));
  const bool read = has_capability(caps, EmailCapability::read);
  const bool send = has_capability(caps, EmailCapability::send);
  const bool in_blank = out.incomingHost.empty(), out_blank = out.outgoingHost.empty();
  constexpr auto kInvalidHosts = "Enter valid mail server names.";
  if (read && send) {
    if (in_blank && out_blank) return fail("Enter incoming and outgoing mail servers.");
    if (in_blank) return fail("Enter an incoming mail server.");
    if (out_blank) return fail("Enter an outgoing mail server.");
    if (mail_host_is_invalid(out.incomingHost) || mail_host_is_invalid(out.outgoingHost)) return fail(kInvalidHosts);
  } else if (read) {
    if (in_blank) return fail("Enter an incoming mail server.");
    if (mail_host_is_invalid(out.incomingHost)) return fail(kInvalidHosts);
  } else if (send) {
    if (out_blank) return fail("Enter an outgoing mail server.");
    if (mail_host_is_invalid(out.outgoingHost)) return fail(kInvalidHosts);
  }
  out.incomingPort = in.incomingPort.value_or(993);
  out.outgoingPort = in.outgoingPort.value_or(preset.outgoing_port);
  constexpr auto kPorts = "Mail server ports must be between 1 and 65535.";
  if (read && out.incomingPort == 0) return fail(kPorts);
  if (send && out.outgoingPort == 0) return fail(kPorts);
  if (!in_blank)
    out.incomingUsername = std::string(text::trim(in.incomingUsername ? *in.incomingUsername : in.address));
  if (!out_blank)
    out.outgoingUsername = std::string(text::trim(in.outgoingUsername ? *in.outgoingUsername : in.address));
  constexpr auto kUsers = "Enter valid incoming and outgoing usernames.";
  if (read && (out.incomingUsername.empty() || has_control(out.incomingUsername))) return fail(kUsers);
  if (send && (out.outgoingUsername.empty() || has_control(out.outgoingUsername))) return fail(kUsers);
  out.incomingSecurity = in.incomingSecurity.value_or(EmailSecurity::tls);
  out.outgoingSecurity = in.outgoingSecurity.value_or(preset.outgoing_security);
  return out;
}

Status check_email_settings_for_capabilities(const EmailProviderConfig& s, const std::vector<EmailCapability>& caps) {
  if (has_capability(caps, EmailCapability::read) && !side_complete(s.incomingHost, s.incomingPort, s.incomingUsername))
    return fail("Add incoming server settings before turning on Read email or Watch for new email.");
  if (has_capability(caps, EmailCapability::send) && !side_complete(s.outgoingHost, s.outgoingPort, s.outgoingUsername))
    return fail("Add outgoing server settings before turning on Send email.");
  return {};
}

}  // namespace vf::email
