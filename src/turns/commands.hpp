// The turn-queue and turn-checkpoint commands and the state they use.
#pragma once

#include <filesystem>
#include <memory>

#include "core/async/sync.hpp"
#include "core/result.hpp"
#include "turns/internal/queue.hpp"

namespace vf::ipc {
class AppHandle;
class CommandTable;
}  // namespace vf::ipc

namespace vf::turns {

// The one turn-queue store of the process behind its lock. Every command holds the lock across its
// operation, the file write and the update event.
struct TurnQueueState {
  explicit TurnQueueState(TurnQueueStore s) : store(std::move(s)) {}
  async::AsyncMutex mutex;
  TurnQueueStore store;
};

// Where the turn checkpoints live: <data_dir>/turn-checkpoints.
struct TurnCheckpointsState {
  std::filesystem::path data_dir;
};

// Start-up: loads prompt_queues.json from the application data folder and registers
// TurnQueueState and TurnCheckpointsState with the application. The error text (folder or file
// unusable) ends start-up.
Status install_turn_state(const ipc::AppHandle& app);
// The same with one folder for both (tests pin it).
Status install_turn_state(const ipc::AppHandle& app, const std::filesystem::path& data_dir);

// turn_queue_* (12 commands), checkpoint_turn_files, restore_turn_checkpoint, turn_checkpoint_file_count.
void register_commands(ipc::CommandTable& table);

}  // namespace vf::turns
