/*
 * Connects the turn queue and the file checkpoints to the command table. A queue command reads its
 * arguments, locks the one store, runs its operation and, if that changes the queue, sends an
 * update event before unlocking. A checkpoint command takes a lock for its turn folder instead and
 * does the file work on the blocking pool, so it doesn't hold up queue commands through the store
 * lock. Handlers look their state up by type, so install_turn_state has to register it before they
 * can work.
 */
#include "turns/commands.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/table.hpp"
#include "paths/paths.hpp"
#include "turns/internal/checkpoints.hpp"

namespace vf::turns {
namespace {

using ipc::Answer;
using ipc::Args;

Answer answer(const auto& record) { return Answer(json::to_ordered(record)); }

// Catches everything because the operation has already taken effect by now, and an error would
// tell the caller that it had not.
void emit_update(const ipc::AppHandle& app, const TurnQueueSnapshot& snapshot) {
  try {
    app.emit(kTurnQueueUpdateEvent, json::to_ordered(snapshot));
  } catch (...) {
    // A failed emit never fails the command.
  }
}

// Announce a change with the operation's snapshot; the answer is the operation's result.
Answer announce(const TurnQueueSnapshot& snap, const ipc::AppHandle& app) {
  emit_update(app, snap);
  return answer(snap);
}
// The result type of the operation picks the overload. The event carries only the inner snapshot,
// so listeners get one shape whichever command made the change.
Answer announce(const TurnSubmitResult& result, const ipc::AppHandle& app) {
  emit_update(app, result.snapshot);
  return answer(result);
}
Answer announce(const DrainedSteers& drained, const ipc::AppHandle& app) {
  emit_update(app, drained.snapshot);  // the answer is the bare list
  return answer(drained.items);
}

// Runs a changing operation on the locked store and announces its result before the lock is released.
template <class Op>
async::Task<Result<Answer>> locked(Args& a, Op op) {
  // op may hold references to the handler's locals: the handler stays suspended, with its locals
  // alive, until this task ends.
  VF_CO_TRY(auto state, a.state<TurnQueueState>("state"));
  auto guard = co_await state->mutex.lock();
  auto result = op(state->store);
  // A failed operation sends no event.
  if (!result) co_return std::unexpected(result.error());
  // The guard is released only after announce returns, so events leave in the order the changes
  // were made.
  co_return announce(*result, a.app());
}

// Commands whose operation returns a snapshot and announces it.
void snapshot_command(ipc::CommandTable& table, std::string_view name, const char* second_key,
                      Result<TurnQueueSnapshot> (*op)(TurnQueueStore&, std::string_view, std::string_view)) {
  // The coroutine reads second_key and op through the closure, not from copies of its own, so the
  // closure must outlive each running call. second_key is kept as a bare pointer, so pass a string
  // literal.
  table.runtime(name, [second_key, op](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto second, a.arg<std::string>(second_key));
    co_return co_await locked(a, [&](TurnQueueStore& store) { return op(store, conversation_id, second); });
  });
}

// One lock per turn folder, alive while some call holds or waits for it, so two calls for one
// turn never interleave their index reads, copies and index writes.
class TurnLocks {
 public:
  // The map holds only weak references, so the caller must keep the returned pointer for as long
  // as it waits for or holds the lock. If a second call for the same folder arrives meanwhile, it
  // finds the live entry and queues on the same mutex. mu_ covers just the lookup and is never
  // held while waiting for a turn.
  std::shared_ptr<async::AsyncMutex> get(const std::filesystem::path& turn_dir) {
    std::lock_guard lock(mu_);
    // Sweeping on each lookup stops the map from growing by one entry per turn ever used.
    std::erase_if(locks_, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = locks_[turn_dir.native()];
    // Null for a new slot, and also when the last owner let go after the sweep, as owners do that
    // without holding mu_.
    auto mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<async::AsyncMutex>();
      slot = mutex;
    }
    return mutex;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<async::AsyncMutex>> locks_;
};

TurnLocks& turn_locks() {
  static TurnLocks locks;
  return locks;
}

// Runs a checkpoint operation for one turn on the blocking pool, under that turn's lock.
template <class F, class R = std::invoke_result_t<F&, const std::filesystem::path&>>
async::Task<R> checkpoint_call(Args& a, std::string_view conversation_id, std::string_view turn_id, F fn) {
  auto state = a.state<TurnCheckpointsState>("state");
  if (!state) co_return std::unexpected(state.error());
  const auto data_dir = (*state)->data_dir;
  // The lock is keyed by the folder, not the raw ids, so ids that reduce to the same key, such as
  // "t 1" and "t1", share one lock.
  auto dir = checkpoint_dir(data_dir, conversation_id, turn_id);
  if (!dir) co_return std::unexpected(dir.error());
  auto mutex = turn_locks().get(*dir);
  // Declared after mutex so that it is destroyed first: the unlock must happen while the mutex
  // still exists.
  auto guard = co_await mutex->lock();
  // The lambda borrows fn and data_dir from this frame, which stays alive because the result is
  // awaited here.
  co_return co_await async::run_blocking([&] { return fn(data_dir); });
}

}  // namespace

namespace {

Status install(const ipc::AppHandle& app, const std::filesystem::path& queue_dir,
               const std::filesystem::path& checkpoint_dir) {
  // Loading comes first, so if it fails neither state is registered.
  VF_TRY(auto store, load_prompt_queues(queue_dir));
  app.manage(std::make_shared<TurnQueueState>(std::move(store)));
  app.manage(std::make_shared<TurnCheckpointsState>(TurnCheckpointsState{checkpoint_dir}));
  return {};
}

}  // namespace

Status install_turn_state(const ipc::AppHandle& app) {
  // The queue file and the checkpoints get separate base folders here.
  return install(app, paths::app_data_dir(), paths::app_database_dir());
}

Status install_turn_state(const ipc::AppHandle& app, const std::filesystem::path& data_dir) {
  return install(app, data_dir, data_dir);
}

void register_commands(ipc::CommandTable& table) {
  // The three read-only commands take the lock as well, so they never see a half-applied change,
  // but they send no event.
  table.runtime("turn_queue_snapshot", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto state, a.state<TurnQueueState>("state"));
    auto guard = co_await state->mutex.lock();
    co_return answer(turn_queue_snapshot_of(state->store.conversations, conversation_id));
  });

  table.runtime("turn_queue_snapshots", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto state, a.state<TurnQueueState>("state"));
    auto guard = co_await state->mutex.lock();
    co_return answer(all_snapshots(state->store));
  });

  table.runtime("turn_queue_peek", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto state, a.state<TurnQueueState>("state"));
    auto guard = co_await state->mutex.lock();
    co_return answer(peek_next(state->store, conversation_id));
  });

  snapshot_command(table, "turn_queue_begin", "turnId", &begin_turn);
  snapshot_command(table, "turn_queue_finish", "turnId", &finish_turn);
  snapshot_command(table, "turn_queue_delete", "itemId", &delete_item);
  snapshot_command(table, "turn_queue_ack", "itemId", &ack_item);
  snapshot_command(table, "turn_queue_cancel_steer", "itemId", &cancel_steer);

  table.runtime("turn_queue_submit", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto content, a.arg<std::string>("content"));
    VF_CO_TRY(auto mode, a.arg<TurnInputMode>("mode"));
    VF_CO_TRY(auto metadata, a.opt<TurnQueueItemMetadata>("metadata"));
    // Moving metadata out is fine because locked calls the operation exactly once.
    co_return co_await locked(
        a, [&](TurnQueueStore& store) { return submit(store, conversation_id, content, mode, std::move(metadata)); });
  });

  table.runtime("turn_queue_update", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto item_id, a.arg<std::string>("itemId"));
    VF_CO_TRY(auto content, a.arg<std::string>("content"));
    // Three arguments, so this can't go through snapshot_command, though it announces the same
    // kind of result.
    co_return co_await locked(
        a, [&](TurnQueueStore& store) { return update_item(store, conversation_id, item_id, content); });
  });

  table.runtime("turn_queue_promote", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto item_id, a.arg<std::string>("itemId"));
    VF_CO_TRY(auto mode, a.arg<TurnInputMode>("mode"));
    co_return co_await locked(
        a, [&](TurnQueueStore& store) { return promote_item(store, conversation_id, item_id, mode); });
  });

  table.runtime("turn_queue_drain_steers", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto turn_id, a.arg<std::string>("turnId"));
    co_return co_await locked(a, [&](TurnQueueStore& store) { return drain_steers(store, conversation_id, turn_id); });
  });

  table.runtime("checkpoint_turn_files", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto turn_id, a.arg<std::string>("turnId"));
    VF_CO_TRY(auto paths, a.arg<std::vector<std::string>>("paths"));
    // The count covers newly recorded paths only; repeating a call with the same paths gives 0.
    VF_CO_TRY(auto count, co_await checkpoint_call(a, conversation_id, turn_id, [&](const std::filesystem::path& dir) {
                return record_turn_files(dir, conversation_id, turn_id, paths);
              }));
    co_return Answer(static_cast<std::uint64_t>(count));
  });

  table.runtime("restore_turn_checkpoint", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto turn_id, a.arg<std::string>("turnId"));
    VF_CO_TRY(auto result, co_await checkpoint_call(a, conversation_id, turn_id, [&](const std::filesystem::path& dir) {
                return restore_turn_files(dir, conversation_id, turn_id);
              }));
    co_return answer(result);
  });

  table.runtime("turn_checkpoint_file_count", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto conversation_id, a.arg<std::string>("conversationId"));
    VF_CO_TRY(auto turn_id, a.arg<std::string>("turnId"));
    // Counting takes the turn's lock too, so it waits for a running record or restore of that turn
    // to end.
    VF_CO_TRY(auto count, co_await checkpoint_call(a, conversation_id, turn_id, [&](const std::filesystem::path& dir) {
                return turn_file_count(dir, conversation_id, turn_id);
              }));
    co_return Answer(static_cast<std::uint64_t>(count));
  });
}

}  // namespace vf::turns
