// The chat reply that answers an agent's waiting approval: "/approve", "/approve-all" or "/deny",
// alone or followed by one approval code. This is the one reader of that grammar: the channel
// router asks it whether a chat message is a reply, and the page receives its reading with the
// message and with the queued prompt, so the page never parses the text itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace vf::bots {

struct ApprovalReply {
  std::string command;              // "approve", "approve-all" or "deny"
  std::optional<std::string> code;  // four ASCII letters or digits, upper-cased
  bool operator==(const ApprovalReply&) const = default;
};
VF_JSON_RECORD(ApprovalReply, VF_FIELD(command), VF_OPTIONAL(code));

// The text, trimmed and split at Unicode white space, is the command word (ASCII case ignored)
// and at most one more piece of exactly four ASCII letters or digits; none otherwise.
std::optional<ApprovalReply> parse_approval_reply(std::string_view text);

}  // namespace vf::bots
