// The sync gates as tools wait on them: never longer than a limit, with a clear error after it.
#pragma once

#include <chrono>
#include <memory>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "sync/gates.hpp"

namespace vf::mcp {

// A tool's waits may outlast its call, which the server abandons at its deadline; a tool lets go
// of the application before such a wait, so that an abandoned call never keeps it alive.
inline void release_app(ipc::AppHandle& app) { [[maybe_unused]] auto released = std::move(app); }

// At once when the database is ready; else waits up to `limit`, and no longer than the gates exist.
// "the database did not become ready within {limit}".
async::Task<Status> wait_database_ready(std::weak_ptr<sync::SyncRuntimeState> gates, std::chrono::milliseconds limit);

// A write guard, waiting up to `limit` while writes are paused (and no longer than the gates exist).
// "database writes stayed paused for {limit}".
async::Task<Result<sync::DatabaseWriteGuard>> acquire_write_guard(std::weak_ptr<sync::SyncRuntimeState> gates,
                                                                  std::chrono::milliseconds limit);

}  // namespace vf::mcp
