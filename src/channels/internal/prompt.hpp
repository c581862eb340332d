// Text rules of the bridge: approval replies, approval reply instructions and bot prompts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/internal/records.hpp"

namespace vf::channels {

// Whether the text is an approval reply (bots::parse_approval_reply reads it).
bool is_approval_command(std::string_view text);

// The one or two instruction lines that close an approval request.
std::vector<std::string> approval_reply_hint(const std::optional<std::string>& trigger_word,
                                             const std::optional<std::string>& platform, bool allow_bare_command,
                                             std::string_view code);

// Splits on Unicode white space and joins the pieces with one space.
std::string collapse_whitespace(std::string_view text);

// The prompt a bound bot receives for an inbound text, or none when the message is not for it.
std::optional<std::string> build_bot_prompt(std::string_view platform, std::string_view text,
                                            const std::optional<std::string>& trigger_word, bool mentioned,
                                            bool has_context);

// The plain-text approval prompt (Telegram, WhatsApp).
std::string approval_message_text(const ChannelApprovalRequest& request);

// Case-insensitive literal search with simple case folding: byte offsets of the leftmost match.
std::optional<std::pair<std::size_t, std::size_t>> find_folded(std::string_view haystack, std::string_view needle);

// Unicode lower-case mapping of a UTF-8 text, code point by code point.
std::string unicode_lower(std::string_view text);

}  // namespace vf::channels
