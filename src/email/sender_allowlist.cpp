#include "email/internal/sender_allowlist.hpp"

#include "core/text.hpp"

namespace vf::email {
namespace {

std::string prepare(std::string_view s) {
  return text::ascii_lower(text::is_valid_utf8(s) ? text::trim(s) : text::trim_ascii(s));
}

}  // namespace

bool email_sender_allowed(std::string_view sender, const std::vector<std::string>& allowed) {
  const std::string who = prepare(sender);
  for (const auto& raw : allowed) {
    const std::string entry = prepare(raw);
    if (entry == who) return true;
    if (!entry.empty() && entry.front() == '@' && who.ends_with(entry)) return true;
  }
  return false;
}

}  // namespace vf::email
