// Per-conversation queue of user turns and steering messages, kept in prompt_queues.json.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "ipc/event_names.hpp"

namespace vf::turns {

enum class TurnInputMode { queue, steer, interrupt };
VF_JSON_ENUM(TurnInputMode, {TurnInputMode::queue, "queue"}, {TurnInputMode::steer, "steer"},
             {TurnInputMode::interrupt, "interrupt"});

// Attached by the front-end; stored and returned unchanged.
struct TurnQueueItemMetadata {
  std::string kind;
  std::optional<std::string> session_id;       // "sessionId"
  std::optional<std::string> goal_created_at;  // "goalCreatedAt"
  std::optional<std::string> goal;
  bool operator==(const TurnQueueItemMetadata&) const = default;
};
VF_JSON_RECORD(TurnQueueItemMetadata, VF_FIELD(kind), VF_OPTIONAL(session_id).key("sessionId"),
               VF_OPTIONAL(goal_created_at).key("goalCreatedAt"), VF_OPTIONAL(goal));

struct TurnQueueItem {
  std::string id;
  std::string content;
  std::string created_at;
  std::string updated_at;
  std::optional<TurnQueueItemMetadata> metadata;  // the key is left out when absent
  bool operator==(const TurnQueueItem&) const = default;
};
VF_JSON_RECORD(TurnQueueItem, VF_FIELD(id), VF_FIELD(content), VF_FIELD(created_at), VF_FIELD(updated_at),
               VF_OPTIONAL(metadata).skip_if_absent());

struct ConversationTurnQueue {
  std::deque<TurnQueueItem> queued;          // front runs next
  std::deque<TurnQueueItem> pending_steers;  // oldest first
  std::optional<std::string> active_turn_id;
  std::optional<TurnQueueItem> pending_interrupt;
};

using ConversationMap = std::unordered_map<std::string, ConversationTurnQueue>;

struct TurnQueueStore {
  std::filesystem::path path;  // full path of prompt_queues.json
  ConversationMap conversations;
};

struct TurnQueueSnapshot {
  std::string conversation_id;
  std::optional<std::string> active_turn_id;
  bool is_running = false;
  std::vector<TurnQueueItem> queued;
  std::vector<TurnQueueItem> pending_steers;
  std::uint64_t pending_steer_count = 0;
  bool interrupt_requested = false;
};
VF_JSON_RECORD(TurnQueueSnapshot, VF_FIELD(conversation_id), VF_OPTIONAL(active_turn_id), VF_FIELD(is_running),
               VF_FIELD(queued), VF_FIELD(pending_steers), VF_FIELD(pending_steer_count),
               VF_FIELD(interrupt_requested));

struct TurnSubmitResult {
  TurnInputMode accepted_mode = TurnInputMode::queue;
  std::optional<TurnQueueItem> queued_item;
  bool should_abort = false;
  TurnQueueSnapshot snapshot;
};
VF_JSON_RECORD(TurnSubmitResult, VF_FIELD(accepted_mode), VF_OPTIONAL(queued_item), VF_FIELD(should_abort),
               VF_FIELD(snapshot));

// The content of prompt_queues.json: only waiting work is kept.
struct PersistedTurnQueues {
  std::uint32_t version = 1;
  std::map<std::string, std::vector<TurnQueueItem>> queues;
  std::map<std::string, std::vector<TurnQueueItem>> pending_steers;  // missing reads as empty
};
VF_JSON_RECORD(PersistedTurnQueues, VF_FIELD(version), VF_FIELD(queues), VF_DEFAULT(pending_steers));

struct DrainedSteers {
  std::vector<TurnQueueItem> items;
  TurnQueueSnapshot snapshot;
};

inline constexpr std::string_view kPromptQueuesFile = "prompt_queues.json";
inline constexpr std::string_view kTurnQueueUpdateEvent = ipc::events::kTurnQueueUpdate;

// Creates `data_dir`, then reads prompt_queues.json from it. A missing file gives an empty store;
// a file that cannot be parsed (or is not UTF-8) is copied aside byte for byte to
// prompt_queues.<UTC time>.<uuid>.corrupt.json and the store starts empty.
Result<TurnQueueStore> load_prompt_queues(const std::filesystem::path& data_dir);

// Writes the waiting work of `conversations` to `path` (temporary file, flush, rename).
Status save_prompt_queues(const std::filesystem::path& path, const ConversationMap& conversations);

// The text save_prompt_queues writes: indented JSON, version 1, queues and pending_steers.
Result<std::string> encode_prompt_queues(const ConversationMap& conversations);

TurnQueueSnapshot turn_queue_snapshot_of(const ConversationMap& conversations, std::string_view conversation_id);

// Operations. Those that change waiting work run copy, apply, save, swap: on any error the live
// map and the file stay as they were.
Result<TurnSubmitResult> submit(TurnQueueStore& store, std::string_view conversation_id, std::string_view content,
                                TurnInputMode mode, std::optional<TurnQueueItemMetadata> metadata);
Result<TurnQueueSnapshot> begin_turn(TurnQueueStore& store, std::string_view conversation_id, std::string_view turn_id);
Result<TurnQueueSnapshot> finish_turn(TurnQueueStore& store, std::string_view conversation_id,
                                      std::string_view turn_id);
Result<TurnQueueSnapshot> ack_item(TurnQueueStore& store, std::string_view conversation_id, std::string_view item_id);
Result<TurnQueueSnapshot> delete_item(TurnQueueStore& store, std::string_view conversation_id,
                                      std::string_view item_id);
Result<TurnQueueSnapshot> update_item(TurnQueueStore& store, std::string_view conversation_id, std::string_view item_id,
                                      std::string_view content);
Result<TurnQueueSnapshot> cancel_steer(TurnQueueStore& store, std::string_view conversation_id,
                                       std::string_view item_id);
Result<TurnSubmitResult> promote_item(TurnQueueStore& store, std::string_view conversation_id, std::string_view item_id,
                                      TurnInputMode mode);
Result<DrainedSteers> drain_steers(TurnQueueStore& store, std::string_view conversation_id, std::string_view turn_id);
std::optional<TurnQueueItem> peek_next(const TurnQueueStore& store, std::string_view conversation_id);
std::vector<TurnQueueSnapshot> all_snapshots(const TurnQueueStore& store);

// Trims Unicode white space; "Prompt cannot be empty." when nothing is left.
Result<std::string> validate_prompt_text(std::string_view content);

}  // namespace vf::turns
