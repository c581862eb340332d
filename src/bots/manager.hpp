// The in-memory registry of bots: one record and one prompt queue per bot behind one task lock.
// Every change is announced with "orlix:bot-update" after the lock is released.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bots/records.hpp"
#include "core/async/sync.hpp"
#include "core/result.hpp"

namespace vf::bots {

// Sends one event with its compact JSON payload to every listener of the front-end.
using EventEmitter = std::function<Status(std::string_view event, const std::string& payload)>;

// Creates and answers a bot's workspace folder: the requested folder when it is not blank, else
// the managed workspaces folder joined with the bot id.
using WorkspaceResolver =
    std::function<Result<std::string>(std::string_view bot_id, std::optional<std::string_view> requested)>;

// The application's workspace folders (`vf::paths::ensure_workspace_dir`).
WorkspaceResolver app_workspace_resolver();

// Current time in the record's timestamp form.
std::string bot_timestamp_now();

// The first 72 code points of a prompt, followed by "…" when the text is longer.
std::string queued_prompt_preview(std::string_view prompt);

// Where chat prompts are noted from their acceptance until their turn ends, so that after a
// restart their senders can be told (start-up connects the database's; without it nothing is noted).
struct PromptReceipts {
  // Notes a chat prompt about to be queued; its receipt id, or none when it could not be noted.
  std::function<async::Task<std::optional<std::string>>(std::string bot_id, QueuedBotPrompt prompt)> note;
  // Drops the notes of prompts that will not run (their agent was stopped or removed).
  std::function<async::Task<void>(std::vector<std::string> receipt_ids)> drop;
};

class BotManager {
 public:
  BotManager(EventEmitter emit, WorkspaceResolver workspaces);
  BotManager(const BotManager&) = delete;
  BotManager& operator=(const BotManager&) = delete;

  const WorkspaceResolver& workspaces() const { return workspaces_; }
  // Set once at start-up, before the first prompt.
  void set_prompt_receipts(PromptReceipts receipts) { receipts_ = std::move(receipts); }

  // ---- registry ----
  async::Task<BotState> register_bot(BotState bot);
  async::Task<Status> remove_bot_state(std::string bot_id);
  async::Task<std::vector<BotState>> list_bot_states();
  async::Task<std::optional<BotState>> get_bot_state(std::string bot_id);
  async::Task<Result<BotState>> set_bot_status(std::string bot_id, BotStatus status);
  async::Task<Status> set_bot_channel_binding(std::string bot_id, std::optional<ChannelBinding> binding);
  void emit_bot_update(const BotState& bot);

  // Replaces the configuration of a registered bot under the configuration rules.
  async::Task<Result<BotState>> apply_bot_config(std::string bot_id, CreateBotParams params);

  // ---- prompt queue ----
  // Queues the prompt as given; its queued_at is set to now.
  async::Task<Result<EnqueueBotPromptResult>> push_bot_prompt(std::string bot_id, QueuedBotPrompt prompt);
  async::Task<Result<std::uint64_t>> purge_goal_prompts(std::string bot_id, std::optional<std::string> conversation_id,
                                                        std::optional<std::string> session_id);
  async::Task<Result<bool>> has_pending_user_prompt(std::string bot_id);
  async::Task<std::optional<QueuedBotPrompt>> take_next_bot_prompt(std::string bot_id);
  async::Task<void> finish_bot_processing(std::string bot_id);
  async::Task<void> set_bot_last_error(std::string bot_id, std::string error);
  async::Task<Status> mark_bot_stopped(std::string bot_id);

  // The wake-up signal of a bot's queue (one stored permit), or null when not registered.
  async::Task<std::shared_ptr<async::Signal>> prompt_signal(std::string bot_id);

 private:
  struct Entry {
    BotState record;
    std::deque<QueuedBotPrompt> queue;
    std::shared_ptr<async::Signal> wake = std::make_shared<async::Signal>();
  };
  static void refresh_previews(Entry& e);
  async::Task<void> drop_receipts(const std::deque<QueuedBotPrompt>& prompts);

  EventEmitter emit_;
  WorkspaceResolver workspaces_;
  PromptReceipts receipts_;
  async::AsyncMutex lock_;
  std::unordered_map<std::string, Entry> bots_;
};

}  // namespace vf::bots
