// Records shared by the channel clients and the bridge above them: a channel's status, one
// inbound chat message and an approval request to be posted into a chat. Optional fields are
// written as null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bots/approval_reply.hpp"
#include "core/json/codec.hpp"

namespace vf::channels {

struct ChannelStatus {
  std::string id;
  std::string name;
  std::string platform;
  bool connected = false;
  std::optional<std::string> bot_name;
  std::optional<std::string> error;
  bool operator==(const ChannelStatus&) const = default;
};
VF_JSON_RECORD(ChannelStatus, VF_FIELD(id), VF_FIELD(name), VF_FIELD(platform), VF_FIELD(connected),
               VF_OPTIONAL(bot_name), VF_OPTIONAL(error));

// A client's own view of its connection: connected once it knows its bot's name.
inline ChannelStatus client_status(std::string platform, std::optional<std::string> bot_name) {
  ChannelStatus s;
  s.platform = std::move(platform);
  s.connected = bot_name.has_value();
  s.bot_name = std::move(bot_name);
  return s;
}

struct InboundChannelMessage {
  std::string channel_id;
  std::string platform;
  std::string chat_id;
  std::string sender;
  std::string sender_name;
  std::string prompt;
  bool mentioned_bot = false;
  bool is_self_chat = false;
  // The router's reading of `prompt` as an approval reply, for the page; left out when it is none.
  std::optional<bots::ApprovalReply> approval_reply;
  bool operator==(const InboundChannelMessage&) const = default;
};
VF_JSON_RECORD(InboundChannelMessage, VF_FIELD(channel_id), VF_FIELD(platform), VF_FIELD(chat_id), VF_FIELD(sender),
               VF_FIELD(sender_name), VF_FIELD(prompt), VF_FIELD(mentioned_bot), VF_FIELD(is_self_chat),
               VF_OPTIONAL(approval_reply).skip_if_absent());

struct ChannelApprovalRequest {
  std::string title;
  std::string description;
  std::optional<std::string> detail;
  std::string requester_id;
  std::string code;
  bool allow_bare_command = false;
  std::optional<std::string> platform;
  std::optional<std::string> trigger_word;
  bool operator==(const ChannelApprovalRequest&) const = default;
};
VF_JSON_RECORD(ChannelApprovalRequest, VF_FIELD(title), VF_FIELD(description), VF_OPTIONAL(detail),
               VF_FIELD(requester_id), VF_FIELD(code), VF_FIELD(allow_bare_command), VF_OPTIONAL(platform),
               VF_OPTIONAL(trigger_word));

// The pretty form of a status list (two-space indent, "[]" when empty).
std::string channel_statuses_pretty(const std::vector<ChannelStatus>& statuses);

}  // namespace vf::channels
