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
//
// A long-lived task must not keep the gates alive while it waits (the waiting task and the
// gates would hold each other): it keeps a weak reference and waits through the free functions
// below, which end with false (or no guard) once the last owner has let the gates go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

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
  // Wakes the tasks that wait through a weak reference; they find the gates gone.
  ~SyncRuntimeState();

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
  friend async::Task<bool> wait_for_database_ready(std::weak_ptr<SyncRuntimeState> gates);
  friend async::Task<bool> wait_for_background_work_enabled(std::weak_ptr<SyncRuntimeState> gates);
  friend async::Task<std::optional<DatabaseWriteGuard>> acquire_database_write_guard(
      std::weak_ptr<SyncRuntimeState> gates);

  enum class Gate { DatabaseReady, BackgroundWork, WriteAdmission };

  SyncRuntimeState() = default;
  bool try_admit();
  void leave_writer();
  // Under a strong reference: whether the gate is open (write admission counts the caller in).
  bool pass(Gate gate);
  const std::shared_ptr<async::Notify>& notify_of(Gate gate) const;
  // Register-then-retest wait holding the gates only while testing; answers the gates as they
  // were when the gate opened, or null once they are gone.
  static async::Task<std::shared_ptr<SyncRuntimeState>> wait_gate(std::weak_ptr<SyncRuntimeState> weak, Gate gate);

  std::atomic<bool> background_work_enabled_{false};
  std::atomic<bool> database_ready_{false};
  std::atomic<std::uint64_t> write_pause_depth_{0};
  std::atomic<std::uint64_t> active_writers_{0};
  // Shared so that a waiter holding only a weak reference to the gates keeps what it waits on.
  std::shared_ptr<async::Notify> background_work_notify_ = std::make_shared<async::Notify>();
  std::shared_ptr<async::Notify> database_ready_notify_ = std::make_shared<async::Notify>();
  std::shared_ptr<async::Notify> write_pause_notify_ = std::make_shared<async::Notify>();
  async::Notify writers_idle_notify_;
};

async::Task<bool> wait_for_database_ready(std::weak_ptr<SyncRuntimeState> gates);
async::Task<bool> wait_for_background_work_enabled(std::weak_ptr<SyncRuntimeState> gates);
async::Task<std::optional<DatabaseWriteGuard>> acquire_database_write_guard(std::weak_ptr<SyncRuntimeState> gates);

}  // namespace vf::sync
