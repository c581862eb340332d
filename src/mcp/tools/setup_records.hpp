// What a channel set up through the MCP tools leaves in the application database, written as the
// window's own forms write it: the connection (so that the window keeps it and connects it again
// at start), a sender group the setup made, and the agent with its binding, which the agent's
// sessions and conversations refer to. Without these rows an agent made here answers no message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bots/records.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "policies/sender.hpp"
#include "sync/gates.hpp"

namespace vf::mcp {

struct ChannelRecord {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::string> token;
  std::optional<std::string> trigger_word;
};

struct SetupRecords {
  std::optional<ChannelRecord> channel;               // connected and to be kept connected
  std::optional<policies::SenderGroupPolicy> group;   // made by this setup
  std::optional<bots::BotState> bot;                  // with its channel binding
};

// Writes the records in one transaction: the connection and the group replace rows of the same
// id; the agent's row and binding are new. Blocking.
Status store_setup_records(db::Connection& conn, const SetupRecords& records);

// The same on the application database, once it is ready and writes are admitted, each waited
// for at most `gate_wait`. Holds the gates weakly while it waits.
async::Task<Status> save_setup_records(std::weak_ptr<sync::SyncRuntimeState> gates,
                                       std::chrono::milliseconds gate_wait, SetupRecords records);

}  // namespace vf::mcp
