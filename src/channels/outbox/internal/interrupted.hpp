// Chat prompts cut off by a restart. Each prompt an agent accepts from a chat is noted in
// `channel_prompt_receipts` (channel, chat, sender) until its turn ends: the note goes with the
// reply the front-end queues (enqueue_outbox_row), or when the turn ends without one
// (clear_prompt_receipt). A process that ends in
// between (a kill, a crash) leaves the note; the next start answers each such prompt once in its
// chat with kRestartNotice, through the outbox, and does not run it again (a second run could
// repeat its tool calls). Approvals stay in memory only: a request that was waiting is gone with
// the process, and its sender is told the same way. An answered note stays (with `answered_at`)
// until the page has shown the notice in the agent's conversation for that chat and cleared it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bots/manager.hpp"
#include "core/async/async.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "sync/gates.hpp"

namespace vf::channels::outbox {

inline constexpr std::string_view kRestartNotice =
    "Veldra Fenn restarted before it could finish this request. Please send it again.";

// Creates the table of notes when it is missing.
Status ensure_prompt_receipts_table(db::Connection& conn);

// Deletes the notes with these ids on `conn` (inside the caller's transaction, if any).
Status delete_prompt_receipts(db::Connection& conn, const std::vector<std::string>& receipt_ids);

// Notes written by this process carry `boot_id`; the start-up pass answers those of any other.
bots::PromptReceipts database_prompt_receipts(const std::shared_ptr<sync::SyncRuntimeState>& sync_state,
                                              std::string boot_id);

// Deletes one note (its turn ended without a reply).
async::Task<Status> clear_prompt_receipt(std::shared_ptr<sync::SyncRuntimeState> sync_state, std::string receipt_id);

// Queues the notice for every unanswered note an earlier process left and marks those notes
// answered, in one transaction; the number of prompts answered.
async::Task<Result<std::size_t>> answer_interrupted_prompts(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                            std::string boot_id);

// An answered note: the prompt's agent and chat, and the notice its chat was sent.
struct AnsweredPrompt {
  std::string receipt_id;
  std::string bot_id;
  std::string channel_id;
  std::string chat_id;
  std::string notice;
};

// The answered notes, oldest prompt first, once the start-up pass has answered them (it runs here
// when it has not yet).
async::Task<Result<std::vector<AnsweredPrompt>>> answered_prompts(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                                  std::string boot_id);

// This process's boot id, which its notes carry; registered at start-up for the commands.
struct PromptNotesBoot {
  std::string boot_id;
};

}  // namespace vf::channels::outbox
