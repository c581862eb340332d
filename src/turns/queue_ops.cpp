// Operations on the turn queue store.
#include <algorithm>

#include "core/assert.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "turns/internal/queue.hpp"

namespace vf::turns {
namespace {

// Returned by delete_item, update_item and promote_item when the id is not in the queued list.
// ack_item and cancel_steer treat a missing id as success instead.
constexpr const char* kNotFound = "Queued prompt was not found.";

// Finds the conversation's state or creates an empty one, so an operation on an id never seen
// before still works. The empty entry costs nothing on disk, because encode_prompt_queues writes
// no key for a conversation whose two lists are empty.
ConversationTurnQueue& conversation_queue_mut(ConversationMap& map, std::string_view id) {
  auto it = map.find(std::string(id));
  if (it == map.end()) it = map.emplace(std::string(id), ConversationTurnQueue{}).first;
  return it->second;
}

// Returns how many items went, so the caller decides what zero means: delete_item makes it an
// error, while ack_item and cancel_steer ignore it.
std::size_t remove_by_id(std::deque<TurnQueueItem>& items, std::string_view item_id) {
  return std::erase_if(items, [&](const TurnQueueItem& item) { return item.id == item_id; });
}

// The pointer leads into the deque itself, so it must be used before anything is added to or
// removed from the queue. Returns null when no queued item has the id; waiting steers are not
// searched.
TurnQueueItem* find_queued(ConversationTurnQueue& state, std::string_view item_id) {
  for (auto& item : state.queued)
    if (item.id == item_id) return &item;
  return nullptr;
}

// The states a conversation can be in: steers wait only while a turn runs (a turn's start clears
// them, its end moves them to the front of the queue).
[[maybe_unused]] bool in_reachable_states(const ConversationMap& map) {
  return std::ranges::all_of(map, [](const auto& entry) {
    return entry.second.pending_steers.empty() || entry.second.active_turn_id.has_value();
  });
}

// Copy, apply, write, swap. The save runs even when the operation changed nothing.
template <class Fn>
auto apply_and_persist(TurnQueueStore& store, Fn&& op) -> decltype(op(store.conversations)) {
  // The operation sees only this copy, so it may change the map and still fail: the live map and
  // the file both keep their old state.
  ConversationMap copy = store.conversations;
  auto result = op(copy);
  if (!result) return result;
  VF_ASSERT(in_reachable_states(copy), "steers wait only for a running turn");
  // The file is written before memory changes. If the write fails, the caller gets the error and
  // the live map still holds what it held before the call, so the operation can be repeated.
  if (auto saved = save_prompt_queues(store.path, copy); !saved) return std::unexpected(saved.error());
  store.conversations = std::move(copy);
  return result;
}

}  // namespace

// Returns the text without surrounding whitespace, so "  hi " is stored as "hi" and a prompt of
// blanks alone is an error. submit and update_item call it before apply_and_persist, so a rejected
// prompt causes no write.
Result<std::string> validate_prompt_text(std::string_view content) {
  const auto trimmed = text::trim(content);
  if (trimmed.empty()) return fail("Prompt cannot be empty.");
  return std::string(trimmed);
}

// Reads whichever map it is given. Inside an operation that must be the changed copy, since the
// live map is still the old one until the save succeeds. An unknown id yields a snapshot with just
// the id filled in and creates no entry.
TurnQueueSnapshot turn_queue_snapshot_of(const ConversationMap& conversations, std::string_view conversation_id) {
  TurnQueueSnapshot snap;
  snap.conversation_id = std::string(conversation_id);
  const auto it = conversations.find(snap.conversation_id);
  if (it == conversations.end()) return snap;
  const auto& state = it->second;
  snap.active_turn_id = state.active_turn_id;
  snap.is_running = state.active_turn_id.has_value();
  snap.queued.assign(state.queued.begin(), state.queued.end());
  snap.pending_steers.assign(state.pending_steers.begin(), state.pending_steers.end());
  snap.pending_steer_count = state.pending_steers.size();
  snap.interrupt_requested = state.pending_interrupt.has_value();
  return snap;
}

// The mode is a request and accepted_mode tells what happened: a steer sent while no turn runs is
// put at the end of the queue and reported as queue. An interrupt is accepted whether or not a
// turn is running.
Result<TurnSubmitResult> submit(TurnQueueStore& store, std::string_view conversation_id, std::string_view content,
                                TurnInputMode mode, std::optional<TurnQueueItemMetadata> metadata) {
  VF_TRY(auto text, validate_prompt_text(content));
  // One clock reading fills both time fields, so they are equal on a new item.
  const auto now = time::now_rfc3339_auto_offset();
  TurnQueueItem item{ids::uuid_v4(), std::move(text), now, now, std::move(metadata)};
  return apply_and_persist(store, [&](ConversationMap& map) -> Result<TurnSubmitResult> {
    auto& state = conversation_queue_mut(map, conversation_id);
    TurnSubmitResult result;
    if (mode == TurnInputMode::interrupt) {
      // The item is stored twice on purpose. The copy at the front of the queue is the prompt to
      // run next; the one in pending_interrupt only makes snapshots report interrupt_requested
      // until a turn begins or the running one finishes.
      state.queued.push_front(item);
      state.pending_interrupt = item;
      result.accepted_mode = TurnInputMode::interrupt;
      result.queued_item = item;
      result.should_abort = true;
    } else if (mode == TurnInputMode::steer && state.active_turn_id) {
      state.pending_steers.push_back(item);
      result.accepted_mode = TurnInputMode::steer;
    } else {
      state.queued.push_back(item);
      result.accepted_mode = TurnInputMode::queue;
      result.queued_item = item;
    }
    result.snapshot = turn_queue_snapshot_of(map, conversation_id);
    return result;
  });
}

// Marks the turn as running and fails if a different turn already is. The queue is left alone:
// peek_next shows the prompt to run and ack_item takes it out.
Result<TurnQueueSnapshot> begin_turn(TurnQueueStore& store, std::string_view conversation_id,
                                     std::string_view turn_id) {
  // Applied to the live map only; the file catches up with the next persisted operation.
  auto& state = conversation_queue_mut(store.conversations, conversation_id);
  // The same turn_id is let through, so a repeated call for the running turn succeeds, though it
  // drops steers not yet drained.
  if (state.active_turn_id && *state.active_turn_id != turn_id) return fail("This chat already has a running turn.");
  state.active_turn_id = std::string(turn_id);
  state.pending_steers.clear();
  state.pending_interrupt.reset();
  VF_ASSERT(in_reachable_states(store.conversations), "steers wait only for a running turn");
  return turn_queue_snapshot_of(store.conversations, conversation_id);
}

// Acts only when turn_id is the running turn, so a late finish for an old turn cannot end the one
// that replaced it. In that case the call still succeeds and returns the unchanged state.
Result<TurnQueueSnapshot> finish_turn(TurnQueueStore& store, std::string_view conversation_id,
                                      std::string_view turn_id) {
  return apply_and_persist(store, [&](ConversationMap& map) -> Result<TurnQueueSnapshot> {
    auto& state = conversation_queue_mut(map, conversation_id);
    if (state.active_turn_id && *state.active_turn_id == turn_id) {
      // Steers the turn never drained go ahead of everything, in their own order: queued [q1] with
      // steers [s1, s2] becomes [s1, s2, q1].
      state.queued.insert(state.queued.begin(), state.pending_steers.begin(), state.pending_steers.end());
      // The insert above copied the steers, so without this they would sit in both lists and break
      // the rule checked by in_reachable_states once the turn id is reset.
      state.pending_steers.clear();
      state.active_turn_id.reset();
      state.pending_interrupt.reset();
    }
    return turn_queue_snapshot_of(map, conversation_id);
  });
}

// Takes a prompt out of the queue once it has been picked up. Repeating the call, or naming an id
// already gone, succeeds, so it can be retried after a failed save.
Result<TurnQueueSnapshot> ack_item(TurnQueueStore& store, std::string_view conversation_id, std::string_view item_id) {
  return apply_and_persist(store, [&](ConversationMap& map) -> Result<TurnQueueSnapshot> {
    remove_by_id(conversation_queue_mut(map, conversation_id).queued, item_id);
    return turn_queue_snapshot_of(map, conversation_id);
  });
}

// Unlike ack_item, reports an unknown id as an error, and then nothing is saved.
Result<TurnQueueSnapshot> delete_item(TurnQueueStore& store, std::string_view conversation_id,
                                      std::string_view item_id) {
  return apply_and_persist(store, [&](ConversationMap& map) -> Result<TurnQueueSnapshot> {
    if (remove_by_id(conversation_queue_mut(map, conversation_id).queued, item_id) == 0) return fail(kNotFound);
    return turn_queue_snapshot_of(map, conversation_id);
  });
}

// Edits the text in place, so the prompt keeps its position and its id. A waiting steer cannot be
// edited this way, because find_queued looks at the queue alone.
Result<TurnQueueSnapshot> update_item(TurnQueueStore& store, std::string_view conversation_id, std::string_view item_id,
                                      std::string_view content) {
  VF_TRY(auto text, validate_prompt_text(content));
  return apply_and_persist(store, [&](ConversationMap& map) -> Result<TurnQueueSnapshot> {
    auto* item = find_queued(conversation_queue_mut(map, conversation_id), item_id);
    if (!item) return fail(kNotFound);
    item->content = text;
    item->updated_at = time::now_rfc3339_auto_offset();
    return turn_queue_snapshot_of(map, conversation_id);
  });
}

// An unknown id is no error, since the turn may already have drained the steer. A steer that
// finish_turn has moved to the queue is out of reach here and needs delete_item.
Result<TurnQueueSnapshot> cancel_steer(TurnQueueStore& store, std::string_view conversation_id,
                                       std::string_view item_id) {
  return apply_and_persist(store, [&](ConversationMap& map) -> Result<TurnQueueSnapshot> {
    remove_by_id(conversation_queue_mut(map, conversation_id).pending_steers, item_id);
    return turn_queue_snapshot_of(map, conversation_id);
  });
}

// Moves a queued prompt to the front as an interrupt, or out of the queue into the running turn's
// steers. All refusals come before the first change to the item.
Result<TurnSubmitResult> promote_item(TurnQueueStore& store, std::string_view conversation_id, std::string_view item_id,
                                      TurnInputMode mode) {
  return apply_and_persist(store, [&](ConversationMap& map) -> Result<TurnSubmitResult> {
    if (mode == TurnInputMode::queue) return fail("Queued prompts are already queued.");
    auto& state = conversation_queue_mut(map, conversation_id);
    const auto it = std::find_if(state.queued.begin(), state.queued.end(),
                                 [&](const TurnQueueItem& item) { return item.id == item_id; });
    if (it == state.queued.end()) return fail(kNotFound);
    if (mode == TurnInputMode::steer && !state.active_turn_id) return fail("Nothing is running to steer.");
    // Taken out before the erase, which destroys the element and invalidates the iterator.
    TurnQueueItem item = std::move(*it);
    state.queued.erase(it);
    item.updated_at = time::now_rfc3339_auto_offset();
    TurnSubmitResult result;
    result.accepted_mode = mode;
    if (mode == TurnInputMode::interrupt) {
      // This must copy and the next line may move; the other way round the queue would receive a
      // moved-from item.
      state.queued.push_front(item);
      state.pending_interrupt = std::move(item);
      result.should_abort = true;
    } else {
      state.pending_steers.push_back(std::move(item));
    }
    result.snapshot = turn_queue_snapshot_of(map, conversation_id);
    return result;
  });
}

// Hands the waiting steers to the running turn, once. With another turn's id the list comes back
// empty and the steers stay. The emptied list is saved before the items are returned, so after a
// failed save they are still waiting in the live map.
Result<DrainedSteers> drain_steers(TurnQueueStore& store, std::string_view conversation_id, std::string_view turn_id) {
  return apply_and_persist(store, [&](ConversationMap& map) -> Result<DrainedSteers> {
    auto& state = conversation_queue_mut(map, conversation_id);
    DrainedSteers out;
    if (state.active_turn_id && *state.active_turn_id == turn_id) {
      // Moving is fine here because these are the copy's items; the live map keeps its own until
      // the swap.
      out.items.assign(std::make_move_iterator(state.pending_steers.begin()),
                       std::make_move_iterator(state.pending_steers.end()));
      state.pending_steers.clear();
    }
    out.snapshot = turn_queue_snapshot_of(map, conversation_id);
    return out;
  });
}

// Returns a copy and leaves the prompt in the queue, so calling it twice gives the same item until
// ack_item removes it. It does not look at whether a turn is running.
std::optional<TurnQueueItem> peek_next(const TurnQueueStore& store, std::string_view conversation_id) {
  const auto it = store.conversations.find(std::string(conversation_id));
  if (it == store.conversations.end() || it->second.queued.empty()) return std::nullopt;
  return it->second.queued.front();
}

// Sorting the ids makes the result independent of the map's own order. Conversations with empty
// lists are included.
std::vector<TurnQueueSnapshot> all_snapshots(const TurnQueueStore& store) {
  std::vector<std::string> ids;
  ids.reserve(store.conversations.size());
  for (const auto& [id, _] : store.conversations) ids.push_back(id);
  std::sort(ids.begin(), ids.end());  // byte-wise: a prefix sorts first
  std::vector<TurnQueueSnapshot> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(turn_queue_snapshot_of(store.conversations, id));
  return out;
}

}  // namespace vf::turns
