// Pending approvals the front-end waits on, decided by MCP clients.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/sync.hpp"
#include "core/json/codec.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"

namespace vf::mcp {

// Member names are the record's JSON keys.
struct McpPendingApprovalRecord {
  std::string id;
  std::string source;
  std::optional<std::string> sessionId;
  std::optional<std::string> botId;
  std::optional<std::string> senderId;
  std::optional<std::string> senderName;
  std::optional<std::string> channelId;
  std::optional<std::string> chatId;
  std::optional<std::string> code;
  std::string toolName;
  std::string title;
  std::string description;
  std::optional<std::string> detail;
  std::string allowLabel;
  std::string rememberLabel;
  std::string denyLabel;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> expiresAt;
  bool operator==(const McpPendingApprovalRecord&) const = default;
};
VF_JSON_RECORD(McpPendingApprovalRecord, VF_FIELD(id), VF_FIELD(source), VF_OPTIONAL(sessionId), VF_OPTIONAL(botId),
               VF_OPTIONAL(senderId), VF_OPTIONAL(senderName), VF_OPTIONAL(channelId), VF_OPTIONAL(chatId),
               VF_OPTIONAL(code), VF_FIELD(toolName), VF_FIELD(title), VF_FIELD(description), VF_OPTIONAL(detail),
               VF_FIELD(allowLabel), VF_FIELD(rememberLabel), VF_FIELD(denyLabel), VF_FIELD(createdAt),
               VF_OPTIONAL(expiresAt));

inline constexpr std::string_view kResolvePendingApprovalEvent = ipc::events::kResolvePendingApproval;

class McpPendingApprovalsState {
 public:
  async::Task<void> upsert(McpPendingApprovalRecord record);
  async::Task<std::optional<McpPendingApprovalRecord>> remove(std::string id);
  // Newest first by createdAt.
  async::Task<std::vector<McpPendingApprovalRecord>> list();
  async::Task<std::optional<McpPendingApprovalRecord>> get(std::string id);

 private:
  async::AsyncRwLock lock_;
  std::map<std::string, McpPendingApprovalRecord, std::less<>> records_;
};

struct ResolveOutcome {
  bool ok = false;
  std::string text;
};

// Decides one approval once: the record is taken out before the event goes to the front-end,
// so a second decision of the same request finds nothing.
async::Task<ResolveOutcome> resolve_pending_approval(McpPendingApprovalsState& state, const ipc::AppHandle& app,
                                                     std::string request_id, std::string decision);

// The records that pass the bot_id / session_id / source filters of the tool arguments.
std::vector<McpPendingApprovalRecord> pending_approval_matches_filter(std::vector<McpPendingApprovalRecord> records,
                                                                      const json::Json& args);

}  // namespace vf::mcp
