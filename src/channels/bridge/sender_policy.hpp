// The in-memory sender policy: named sender groups behind one task reader-writer lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/sync.hpp"
#include "policies/sender.hpp"

namespace vf::ipc {
class CommandTable;
}

namespace vf::channels {

class SenderPolicyState {
 public:
  // Every group normalized and keyed by id; the built-in group always present. Swapped whole.
  async::Task<void> replace(std::vector<policies::SenderGroupPolicy> groups);
  // The groups in listing order, the built-in group added when missing.
  async::Task<std::vector<policies::SenderGroupPolicy>> current();
  // True when one of the groups named by `keys` lists `identity`.
  async::Task<bool> any_group_lists(std::vector<std::string> keys, std::string identity);

 private:
  async::AsyncRwLock lock_;
  std::map<std::string, policies::SenderGroupPolicy> groups_;
};

// "platform:channel_id:sender_id" from trimmed parts (platform lower-cased), none when a part is blank.
std::optional<std::string> sender_identity_key(std::string_view platform, std::string_view channel_id,
                                               std::string_view sender_id);

// Whether a bot binding with these sender groups admits the sender.
async::Task<bool> is_sender_allowed(SenderPolicyState& policy, std::vector<std::string> sender_group_ids,
                                    std::string platform, std::string channel_id, std::string sender);

// get_sender_group_policy, set_sender_group_policy.
void register_sender_policy_commands(ipc::CommandTable& table);

}  // namespace vf::channels
