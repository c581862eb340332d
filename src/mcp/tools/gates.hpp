// The sync gates as tools wait on them: never longer than a limit, with a clear error after it.
#pragma once

#include <chrono>
#include <memory>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "sync/gates.hpp"

namespace vf::mcp {

// At once when the database is ready; else waits up to `limit`.
// "the database did not become ready within {limit}".
async::Task<Status> wait_database_ready(std::shared_ptr<sync::SyncRuntimeState> gates, std::chrono::milliseconds limit);

// A write guard, waiting up to `limit` while writes are paused.
// "database writes stayed paused for {limit}".
async::Task<Result<sync::DatabaseWriteGuard>> acquire_write_guard(std::shared_ptr<sync::SyncRuntimeState> gates,
                                                                  std::chrono::milliseconds limit);

}  // namespace vf::mcp
