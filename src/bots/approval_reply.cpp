/*
 * Splits a message into one or two pieces and checks each against a fixed form, so that ordinary
 * chat yields no reply.
 */
#include "bots/approval_reply.hpp"

#include "core/text.hpp"

namespace vf::bots {
namespace {

// Explicit ASCII ranges keep the result independent of the locale and refuse bytes of non-ASCII
// characters.
bool is_code(std::string_view piece) {
  if (piece.size() != 4) return false;
  for (char ch : piece) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::optional<ApprovalReply> parse_approval_reply(std::string_view input) {
  const auto pieces = text::split_white(text::trim(input));
  if (pieces.empty() || pieces.size() > 2) return std::nullopt;
  const std::string first = text::ascii_lower(pieces[0]);
  if (first != "/approve" && first != "/approve-all" && first != "/deny") return std::nullopt;
  // Dropping the slash turns "/Approve ab12" into command "approve" with code "AB12".
  ApprovalReply reply{first.substr(1), std::nullopt};
  if (pieces.size() == 2) {
    if (!is_code(pieces[1])) return std::nullopt;
    reply.code = text::ascii_upper(pieces[1]);
  }
  return reply;
}

}  // namespace vf::bots
