/*
 * Holds tasks until a flag is set or writing is admitted, and counts writers so that a pause can
 * wait for them to finish. Waits on the gates run through wait_gate, which tests the gate, takes a
 * ticket, tests again and then suspends. For write admission the passing test already counts the
 * caller in, and the guard built from the answer counts it out. Raising the pause depth closes
 * admission, and the last writer out wakes the task waiting for idle writers.
 */
#include "sync/gates.hpp"

namespace vf::sync {

DatabaseWriteGuard& DatabaseWriteGuard::operator=(DatabaseWriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void DatabaseWriteGuard::release() {
  // Moving the pointer out makes a second call do nothing, and the local owner keeps the state
  // alive until leave_writer() has returned.
  if (auto state = std::move(state_)) state->leave_writer();
}

std::shared_ptr<SyncRuntimeState> SyncRuntimeState::create() {
  // std::make_shared cannot reach the private constructor. A shared_ptr must own the state, since
  // the member waits rely on weak_from_this().
  return std::shared_ptr<SyncRuntimeState>(new SyncRuntimeState());
}

SyncRuntimeState::~SyncRuntimeState() {
  for (const auto gate : {Gate::DatabaseReady, Gate::BackgroundWork, Gate::WriteAdmission})
    notify_of(gate)->notify_all();
}

void SyncRuntimeState::set_database_ready(bool ready) {
  // The store comes before the wake because woken tasks test the flag again.
  database_ready_.store(ready);
  if (ready) database_ready_notify_->notify_all();
}

void SyncRuntimeState::set_background_work_enabled(bool enabled) {
  background_work_enabled_.store(enabled);
  if (enabled) background_work_notify_->notify_all();
}

bool SyncRuntimeState::pass(Gate gate) {
  switch (gate) {
    case Gate::DatabaseReady: return database_ready_.load();
    case Gate::BackgroundWork: return background_work_enabled_.load();
    case Gate::WriteAdmission: return try_admit();
  }
  return false;
}

const std::shared_ptr<async::Notify>& SyncRuntimeState::notify_of(Gate gate) const {
  switch (gate) {
    case Gate::DatabaseReady: return database_ready_notify_;
    case Gate::BackgroundWork: return background_work_notify_;
    case Gate::WriteAdmission: break;
  }
  return write_pause_notify_;
}

async::Task<std::shared_ptr<SyncRuntimeState>> SyncRuntimeState::wait_gate(std::weak_ptr<SyncRuntimeState> weak,
                                                                           Gate gate) {
  for (;;) {
    std::shared_ptr<async::Notify> notify;
    async::Notify::Ticket ticket{};
    {
      auto state = weak.lock();
      if (!state) co_return nullptr;
      if (state->pass(gate)) co_return state;
      notify = state->notify_of(gate);
      // The ticket is taken before the second test, so a gate that opens after the first test is
      // noticed either by that test or through the ticket.
      ticket = notify->prepare();
      if (state->pass(gate)) co_return state;
    }
    // Only the notifier is held here; the destructor of the gates wakes it.
    co_await notify->wait(ticket);
  }
}

async::Task<void> SyncRuntimeState::wait_for_database_ready() {
  auto self = weak_from_this();
  co_await wait_gate(std::move(self), Gate::DatabaseReady);
}

async::Task<void> SyncRuntimeState::wait_for_background_work_enabled() {
  auto self = weak_from_this();
  co_await wait_gate(std::move(self), Gate::BackgroundWork);
}

async::Task<bool> wait_for_database_ready(std::weak_ptr<SyncRuntimeState> gates) {
  co_return co_await SyncRuntimeState::wait_gate(std::move(gates), SyncRuntimeState::Gate::DatabaseReady) != nullptr;
}

async::Task<bool> wait_for_background_work_enabled(std::weak_ptr<SyncRuntimeState> gates) {
  co_return co_await SyncRuntimeState::wait_gate(std::move(gates), SyncRuntimeState::Gate::BackgroundWork) != nullptr;
}

async::Task<std::optional<DatabaseWriteGuard>> acquire_database_write_guard(std::weak_ptr<SyncRuntimeState> gates) {
  auto state = co_await SyncRuntimeState::wait_gate(std::move(gates), SyncRuntimeState::Gate::WriteAdmission);
  if (!state) co_return std::nullopt;
  co_return DatabaseWriteGuard(std::move(state));
}

// The writer counts itself in before re-reading the depth; the pauser raises the depth before
// reading the writer count. Both sequentially consistent, so they cannot both go on.
bool SyncRuntimeState::try_admit() {
  if (write_pause_depth_.load() != 0) return false;
  active_writers_.fetch_add(1);
  if (write_pause_depth_.load() == 0) return true;
  // A pause began between the two reads, so the count is taken back. This also wakes a pauser that
  // saw the brief increment.
  leave_writer();
  return false;
}

void SyncRuntimeState::leave_writer() {
  if (active_writers_.fetch_sub(1) == 1) writers_idle_notify_.notify_all();
}

async::Task<DatabaseWriteGuard> SyncRuntimeState::acquire_database_write_guard() {
  auto self = weak_from_this();
  auto admitted = co_await wait_gate(std::move(self), Gate::WriteAdmission);
  // If the gates are gone the answer is null, and the guard's active() is false.
  co_return DatabaseWriteGuard(std::move(admitted));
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
  // A failed exchange reloads depth. From 2 the loop stores 1 and depth stays 2, so nobody is
  // woken; from 1 it stores 0 and wakes the writers; at 0 it stores nothing.
  while (depth > 0 && !write_pause_depth_.compare_exchange_weak(depth, depth - 1)) {
  }
  if (depth <= 1) write_pause_notify_->notify_all();
}

}  // namespace vf::sync
