/*
 * Holds the sender groups and decides whether a sender may talk to a bot. The page reads and
 * replaces the groups through the two commands, while the inbound router asks is_sender_allowed
 * for each bound bot. That check settles the open cases itself and takes the lock only when group
 * members must be compared.
 */
#include "channels/bridge/sender_policy.hpp"

#include <set>

#include "core/text.hpp"
#include "ipc/table.hpp"

namespace vf::channels {

async::Task<void> SenderPolicyState::replace(std::vector<policies::SenderGroupPolicy> groups) {
  std::map<std::string, policies::SenderGroupPolicy> next;
  // When two groups normalize to the same id, the later one wins.
  for (auto& g : policies::normalize_sender_groups(groups)) {
    auto id = g.id;
    next.insert_or_assign(std::move(id), std::move(g));
  }
  // The new map is built before the lock is taken, and the old one, now in `next`, is destroyed
  // after the guard, so readers wait only for the swap.
  auto guard = co_await lock_.write();
  groups_.swap(next);
}

async::Task<std::vector<policies::SenderGroupPolicy>> SenderPolicyState::current() {
  std::vector<policies::SenderGroupPolicy> out;
  {
    auto guard = co_await lock_.read();
    for (const auto& [id, g] : groups_) out.push_back(g);
  }
  bool has_anyone = false;
  for (const auto& g : out) has_anyone = has_anyone || g.id == policies::kAnyoneGroupId;
  // Added to the answer only, not stored; before the first replace the answer is this group alone.
  if (!has_anyone) out.push_back(policies::default_sender_group());
  policies::sort_sender_groups(out);
  co_return out;
}

async::Task<bool> SenderPolicyState::any_group_lists(std::vector<std::string> keys, std::string identity) {
  auto guard = co_await lock_.read();
  for (const auto& key : keys) {
    auto it = groups_.find(key);
    if (it == groups_.end()) continue;
    for (const auto& member : it->second.sender_identities)
      if (member == identity) co_return true;
  }
  co_return false;
}

std::optional<std::string> sender_identity_key(std::string_view platform, std::string_view channel_id,
                                               std::string_view sender_id) {
  const std::string p = text::ascii_lower(text::trim(platform));
  const auto c = text::trim(channel_id);
  const auto s = text::trim(sender_id);
  // A blank part gives no key, so identities with missing parts can never match each other. For
  // example \" Telegram \", \"c1\" and \" 42 \" give \"telegram:c1:42\"; only the platform changes
  // case.
  if (p.empty() || c.empty() || s.empty()) return std::nullopt;
  return p + ":" + std::string(c) + ":" + std::string(s);
}

async::Task<bool> is_sender_allowed(SenderPolicyState& policy, std::vector<std::string> sender_group_ids,
                                    std::string platform, std::string channel_id, std::string sender) {
  if (text::trim(sender).empty()) co_return false;
  std::set<std::string> keys;
  for (const auto& id : sender_group_ids) {
    auto key = policies::normalize_sender_identity(id);
    if (!key.empty()) keys.insert(std::move(key));
  }
  // A binding that names no group is unrestricted, but a blank sender has already been refused
  // above.
  if (keys.empty() || keys.contains(std::string(policies::kAnyoneGroupId))) co_return true;
  auto identity = sender_identity_key(platform, channel_id, sender);
  if (!identity) co_return false;
  std::vector<std::string> key_list(keys.begin(), keys.end());
  co_return co_await policy.any_group_lists(std::move(key_list), std::move(*identity));
}

void register_sender_policy_commands(ipc::CommandTable& table) {
  table.runtime("get_sender_group_policy", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto state, a.state<SenderPolicyState>("state"));
    auto groups = co_await state->current();
    co_return ipc::Answer::raw(json::to_text(groups));
  });
  table.runtime("set_sender_group_policy", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto groups, a.arg<std::vector<policies::SenderGroupPolicy>>("groups"));
    VF_CO_TRY(auto state, a.state<SenderPolicyState>("state"));
    co_await state->replace(std::move(groups));
    co_return ipc::Answer();
  });
}

}  // namespace vf::channels
