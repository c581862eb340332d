// What the MCP agent, connect and setup tools leave in the application database, written as the
// window's own forms write it: the connection (so that the window keeps it and connects it again
// at start), a sender group a setup made, and the agent with its binding, which the agent's
// sessions refer to and from which the window registers it again at every start. Without these
// rows an agent made here answers no message, and one changed here comes back unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bots/records.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "ipc/call.hpp"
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
  std::optional<ChannelRecord> channel;              // connected and to be kept connected
  std::optional<policies::SenderGroupPolicy> group;  // made by this setup
  std::optional<bots::BotState> bot;                 // with its channel binding
  // For a new agent row: "custom" (a folder the caller named) or "managed"; a row already there
  // keeps its own.
  std::string workspace_mode = "custom";
};

// Writes the records in one transaction: the connection and the group replace rows of the same
// id; the agent's row takes the state's configuration (its name stays) and its binding replaces
// the stored one. Blocking.
Status store_setup_records(db::Connection& conn, const SetupRecords& records);
// The agent's row says it is stopped.
Status store_agent_stopped(db::Connection& conn, const std::string& bot_id);
// The agent's row and binding go; its sessions and conversations stay, naming no agent.
Status remove_agent_rows(db::Connection& conn, const std::string& bot_id);

// Runs `write` on the application database once it is ready and writes are admitted, each waited
// for at most `gate_wait`. Holds the gates weakly while it waits.
async::Task<Status> write_app_rows(std::weak_ptr<sync::SyncRuntimeState> gates, std::chrono::milliseconds gate_wait,
                                   std::function<Status(db::Connection&)> write);
// The same for a tool, with the application's gates and the server's gate wait; the tool lets go
// of the application first (`release_app`), as before any wait of its own.
async::Task<Status> write_app_rows(ipc::AppHandle& app, std::function<Status(db::Connection&)> write);

}  // namespace vf::mcp
