#include "sync/gates.hpp"

namespace vf::sync {

namespace {
// Register-then-retest wait on a flag.
async::Task<void> wait_flag(const std::atomic<bool>& flag, async::Notify& notify) {
  for (;;) {
    if (flag.load()) co_return;
    const auto ticket = notify.prepare();
    if (flag.load()) co_return;
    co_await notify.wait(ticket);
  }
}
}  // namespace

DatabaseWriteGuard& DatabaseWriteGuard::operator=(DatabaseWriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void DatabaseWriteGuard::release() {
  if (auto state = std::move(state_)) state->leave_writer();
}

std::shared_ptr<SyncRuntimeState> SyncRuntimeState::create() {
  return std::shared_ptr<SyncRuntimeState>(new SyncRuntimeState());
}

void SyncRuntimeState::set_database_ready(bool ready) {
  database_ready_.store(ready);
  if (ready) database_ready_notify_.notify_all();
}

void SyncRuntimeState::set_background_work_enabled(bool enabled) {
  background_work_enabled_.store(enabled);
  if (enabled) background_work_notify_.notify_all();
}

async::Task<void> SyncRuntimeState::wait_for_database_ready() {
  co_await wait_flag(database_ready_, database_ready_notify_);
}

async::Task<void> SyncRuntimeState::wait_for_background_work_enabled() {
  co_await wait_flag(background_work_enabled_, background_work_notify_);
}

// The writer counts itself in before re-reading the depth; the pauser raises the depth before
// reading the writer count. Both sequentially consistent, so they cannot both go on.
bool SyncRuntimeState::try_admit() {
  if (write_pause_depth_.load() != 0) return false;
  active_writers_.fetch_add(1);
  if (write_pause_depth_.load() == 0) return true;
  leave_writer();
  return false;
}

void SyncRuntimeState::leave_writer() {
  if (active_writers_.fetch_sub(1) == 1) writers_idle_notify_.notify_all();
}

async::Task<DatabaseWriteGuard> SyncRuntimeState::acquire_database_write_guard() {
  auto self = shared_from_this();
  for (;;) {
    if (try_admit()) co_return DatabaseWriteGuard(std::move(self));
    const auto ticket = write_pause_notify_.prepare();
    if (try_admit()) co_return DatabaseWriteGuard(std::move(self));
    co_await write_pause_notify_.wait(ticket);
  }
}

async::Task<void> SyncRuntimeState::wait_for_writers_idle() {
  for (;;) {
    if (active_writers_.load() == 0) co_return;
    const auto ticket = writers_idle_notify_.prepare();
    if (active_writers_.load() == 0) co_return;
    co_await writers_idle_notify_.wait(ticket);
  }
}

async::Task<void> SyncRuntimeState::begin_write_pause() {
  if (write_pause_depth_.fetch_add(1) > 0) co_return;
  co_await wait_for_writers_idle();
}

void SyncRuntimeState::release_write_pause() {
  std::uint64_t depth = write_pause_depth_.load();
  while (depth > 0 && !write_pause_depth_.compare_exchange_weak(depth, depth - 1)) {
  }
  if (depth <= 1) write_pause_notify_.notify_all();
}

}  // namespace vf::sync
