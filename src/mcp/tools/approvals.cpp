/*
 * Holds approval requests that still await a decision in a map keyed by id, and settles them. One
 * lock guards the map, and records leave it as copies or moved-out values, so no caller keeps a
 * reference into it. Resolving takes the record out first and then emits an event with the
 * decision. Filtering works on a list the caller already owns and needs no lock.
 */
#include "mcp/tools/internal/approvals.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "mcp/tools/internal/support.hpp"

namespace vf::mcp {

async::Task<void> McpPendingApprovalsState::upsert(McpPendingApprovalRecord record) {
  auto guard = co_await lock_.write();
  // The id is copied first because the next call moves the record away; an entry with the same id
  // is replaced.
  std::string key = record.id;
  records_.insert_or_assign(std::move(key), std::move(record));
}

async::Task<std::optional<McpPendingApprovalRecord>> McpPendingApprovalsState::remove(std::string id) {
  auto guard = co_await lock_.write();
  // Find and erase share one write lock, so of two callers racing for an id only one gets the
  // record.
  auto it = records_.find(id);
  if (it == records_.end()) co_return std::nullopt;
  auto out = std::move(it->second);
  records_.erase(it);
  co_return out;
}

async::Task<std::vector<McpPendingApprovalRecord>> McpPendingApprovalsState::list() {
  std::vector<McpPendingApprovalRecord> out;
  {
    auto guard = co_await lock_.read();
    out.reserve(records_.size());
    for (const auto& [_, r] : records_) out.push_back(r);
  }
  // Sorts the copy after the lock is released: larger createdAt first, ties in map order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
  co_return out;
}

async::Task<std::optional<McpPendingApprovalRecord>> McpPendingApprovalsState::get(std::string id) {
  auto guard = co_await lock_.read();
  auto it = records_.find(id);
  if (it == records_.end()) co_return std::nullopt;
  co_return it->second;
}

async::Task<ResolveOutcome> resolve_pending_approval(McpPendingApprovalsState& state, const ipc::AppHandle& app,
                                                     std::string request_id, std::string decision) {
  // Removing first means a repeated resolve gets the not-found result and emits nothing, unless
  // the id was upserted again.
  auto record = co_await state.remove(request_id);
  if (!record) co_return ResolveOutcome{false, "Pending approval " + request_id + " not found"};
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["decision"] = decision;
  payload["requestId"] = record->id;
  // The event layer takes every event (it reports no failure), so the record stays out.
  app.emit(kResolvePendingApprovalEvent, payload);
  co_return ResolveOutcome{true, "Resolved pending approval '" + record->title + "' with " + decision + "."};
}

std::vector<McpPendingApprovalRecord> pending_approval_matches_filter(std::vector<McpPendingApprovalRecord> records,
                                                                      const json::Json& args) {
  // A filter left blank after trimming is skipped; the remaining ones must all match.
  const std::string bot{text::trim(str_arg(args, "bot_id"))};
  const std::string session{text::trim(str_arg(args, "session_id"))};
  const std::string source{text::trim(str_arg(args, "source"))};
  std::erase_if(records, [&](const McpPendingApprovalRecord& r) {
    if (!bot.empty() && r.botId != bot) return true;
    if (!session.empty() && r.sessionId != session) return true;
    if (!source.empty() && r.source != source) return true;
    return false;
  });
  return records;
}

}  // namespace vf::mcp
