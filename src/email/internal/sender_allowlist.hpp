// Whether a mailbox sender may reach an account: exact addresses or whole "@domain" entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vf::email {

// Sender and entries are trimmed and ASCII-lower-cased; an entry equal to the sender matches, and a
// non-empty entry starting with "@" matches every sender that ends with it.
bool email_sender_allowed(std::string_view sender, const std::vector<std::string>& allowed);

}  // namespace vf::email
