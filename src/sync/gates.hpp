// The sync gates that hold background database work back until the front-end allows it:
// database ready, background work enabled, and a nestable write pause that waits for the
// writers inside a write to leave.
//
//   co_await gates->wait_for_background_work_enabled();
//   co_await gates->wait_for_database_ready();
//   auto guard = co_await gates->acquire_database_write_guard();
//   ... write ...
//
// Waits suspend the task and never time out. The state starts closed at every start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"

namespace vf::sync {

class SyncRuntimeState;

// Write permission: counted in the active writers while it exists. Movable; released on
// destruction or release(), on any thread.
class DatabaseWriteGuard {
 public:
  DatabaseWriteGuard() = default;
  explicit DatabaseWriteGuard(std::shared_ptr<SyncRuntimeState> state) : state_(std::move(state)) {}
  DatabaseWriteGuard(DatabaseWriteGuard&&) noexcept = default;
  DatabaseWriteGuard& operator=(DatabaseWriteGuard&& other) noexcept;
  ~DatabaseWriteGuard() { release(); }
  void release();
  bool active() const { return state_ != nullptr; }

 private:
  std::shared_ptr<SyncRuntimeState> state_;
};

class SyncRuntimeState : public std::enable_shared_from_this<SyncRuntimeState> {
 public:
  static std::shared_ptr<SyncRuntimeState> create();

  bool database_ready() const { return database_ready_.load(); }
  bool background_work_enabled() const { return background_work_enabled_.load(); }
  std::uint64_t write_pause_depth() const { return write_pause_depth_.load(); }
  std::uint64_t active_writers() const { return active_writers_.load(); }

  // Storing true wakes every waiter of the flag; storing false wakes nobody.
  void set_database_ready(bool ready);
  void set_background_work_enabled(bool enabled);

  async::Task<void> wait_for_database_ready();
  async::Task<void> wait_for_background_work_enabled();
  // Waits while a pause is in force, then counts the caller in as an active writer.
  async::Task<DatabaseWriteGuard> acquire_database_write_guard();
  async::Task<void> wait_for_writers_idle();

  // Adds one pause; the first pause returns once no writer is inside a write, nested ones at once.
  async::Task<void> begin_write_pause();
  // Removes one pause (never below zero) and, when none is left, wakes the waiting writers.
  void release_write_pause();

 private:
  friend class DatabaseWriteGuard;
  SyncRuntimeState() = default;
  bool try_admit();
  void leave_writer();

  std::atomic<bool> background_work_enabled_{false};
  std::atomic<bool> database_ready_{false};
  std::atomic<std::uint64_t> write_pause_depth_{0};
  std::atomic<std::uint64_t> active_writers_{0};
  async::Notify background_work_notify_;
  async::Notify database_ready_notify_;
  async::Notify writers_idle_notify_;
  async::Notify write_pause_notify_;
};

}  // namespace vf::sync
