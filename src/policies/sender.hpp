// Sender groups (who may talk to a bot through a chat channel) and the channel binding test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::policies {

inline constexpr std::string_view kAnyoneGroupId = "anyone";

struct SenderGroupPolicy {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> sender_identities;
  bool builtin = false;
  bool operator==(const SenderGroupPolicy&) const = default;
};
VF_JSON_RECORD(SenderGroupPolicy, VF_FIELD(id), VF_OPTIONAL(name), VF_DEFAULT(sender_identities), VF_DEFAULT(builtin));
// Reads `sender_ids` in place of `sender_identities` (both at once is a duplicate field).
Result<SenderGroupPolicy> vf_json_decode(std::type_identity<SenderGroupPolicy>, const json::View& v);

// The built-in group that admits every sender.
SenderGroupPolicy default_sender_group();

// Trimmed and lower-cased in ASCII.
std::string normalize_sender_identity(std::string_view identity);

// None when the id is blank; the built-in group when flagged built-in or named "anyone";
// otherwise members trimmed with blanks and repeats dropped (first order kept) and a blank
// name cleared.
std::optional<SenderGroupPolicy> normalize_sender_group(const SenderGroupPolicy& group);

// The groups a sender policy stores for a replacement list: each normalized, keyed by id
// (a later group replaces an earlier one of the same id), the built-in group added when
// missing. The result is in listing order.
std::vector<SenderGroupPolicy> normalize_sender_groups(const std::vector<SenderGroupPolicy>& groups);

// Listing order: built-in groups first, then by name (or id without a name) byte-wise.
void sort_sender_groups(std::vector<SenderGroupPolicy>& groups);

// Where a bot listens: its binding's channel (empty = any channel), platform and chat.
struct BindingTarget {
  std::string_view channel_id;
  std::string_view platform;
  std::string_view chat_id;
};

// Where an inbound message came from; `self_chat` is true for the paired account's own chat.
struct MessageOrigin {
  std::string_view channel_id;
  std::string_view platform;
  std::string_view chat_id;
  bool self_chat = false;
};

// True when the message belongs to the binding. Byte-exact, nothing trimmed or folded.
bool channel_binding_matches(const BindingTarget& binding, const MessageOrigin& message);

}  // namespace vf::policies
