#include "mcp/tools/internal/gates.hpp"

#include "mcp/server/internal/deadline.hpp"

namespace vf::mcp {

namespace {

// The waits hold the gates only weakly: a wait that outlives its caller (past the limit) must not
// keep them alive, and it ends once they are gone.
async::Task<bool> database_ready(std::weak_ptr<sync::SyncRuntimeState> gates) {
  co_return co_await sync::wait_for_database_ready(std::move(gates));
}

async::Task<std::optional<sync::DatabaseWriteGuard>> write_guard(std::weak_ptr<sync::SyncRuntimeState> gates) {
  co_return co_await sync::acquire_database_write_guard(std::move(gates));
}

}  // namespace

async::Task<Status> wait_database_ready(std::weak_ptr<sync::SyncRuntimeState> gates, std::chrono::milliseconds limit) {
  if (auto held = gates.lock(); held && held->database_ready()) co_return Status{};
  auto wait = database_ready(std::move(gates));
  auto ready = co_await within(limit, std::move(wait), "mcp-database-ready");
  if (!ready || !*ready) co_return fail("the database did not become ready within " + describe_limit(limit));
  co_return Status{};
}

async::Task<Result<sync::DatabaseWriteGuard>> acquire_write_guard(std::weak_ptr<sync::SyncRuntimeState> gates,
                                                                  std::chrono::milliseconds limit) {
  auto wait = write_guard(std::move(gates));
  auto guard = co_await within(limit, std::move(wait), "mcp-write-guard");
  if (!guard || !*guard) co_return fail("database writes stayed paused for " + describe_limit(limit));
  co_return std::move(**guard);
}

}  // namespace vf::mcp
