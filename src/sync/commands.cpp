/*
 * Binds the sync commands of the front end to the database exchange, the stored sign-in state and
 * the runtime gates. An exchange command decodes its arguments, wraps the work in a job that opens
 * its own connection, and awaits that job. The sign-in commands go through the secure storage task
 * instead, and the gate commands act directly on the shared SyncRuntimeState. Arguments are
 * decoded before the work starts, so bad input is reported without touching the database or the
 * state.
 */
#include "sync/commands.hpp"

#include <functional>

#include "db/app_db.hpp"
#include "ipc/args.hpp"
#include "secrets/mcp_env.hpp"
#include "sync/internal/auth_state.hpp"
#include "sync/internal/exchange.hpp"

namespace vf::sync {

void sync_set_database_ready(SyncRuntimeState& state, bool ready) { state.set_database_ready(ready); }

void sync_set_background_work_enabled(SyncRuntimeState& state, bool enabled) {
  state.set_background_work_enabled(enabled);
}

async::Task<void> sync_set_database_write_pause(SyncRuntimeState& state, bool active) {
  if (active) {
    co_await state.begin_write_pause();
  } else {
    state.release_write_pause();
  }
}

namespace {

// Each exchange command opens its own connection and runs on the blocking pool. The job is built
// here, outside the coroutine, and awaited as a named value.
using Job = std::function<Result<ipc::Answer>()>;
template <class F>
Job with_app_database(bool wal, F work) {
  // The work is moved into the closure, as the job outlives this call. std::function needs a
  // copyable callable, so whatever a job captures must be copyable. The connection is a local of
  // the job and lives just as long as one run.
  return [wal, work = std::move(work)]() -> Result<ipc::Answer> {
    VF_TRY(auto conn, db::open_app_database(db::default_open_options(5, wal)));
    return work(conn);
  };
}

// The job is taken by value, so the coroutine's frame owns it while the coroutine is suspended.
async::Task<Result<ipc::Answer>> run_job(Job job) { co_return co_await async::run_blocking(std::move(job)); }

async::Task<Result<ipc::Answer>> auth_task(std::function<Result<json::Json>()> work) {
  VF_CO_TRY(auto value, co_await secrets::run_secure_storage_task("sync auth state", std::move(work)));
  co_return ipc::Answer(value);
}

Result<json::Json> auth_json(const std::optional<SyncAuthState>& state) {
  // A missing state is answered as null, not as an error. Otherwise the state is written as text
  // and parsed back, which gives the same member names as the stored form.
  if (!state) return json::Json(nullptr);
  return json::Json::parse(json::to_text(*state));
}

void register_exchange_commands(ipc::CommandTable& table) {
  // The handlers are coroutine lambdas and capture nothing: captures would live in the lambda
  // object, not in the coroutine frame, and could be gone after a suspension. Values that a job
  // needs are copied or moved into the job itself.
  table.runtime("sync_get_queued_changes", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto limit, a.arg<std::int64_t>("limit"));
    Job job = with_app_database(false, [limit](db::Connection& conn) -> Result<ipc::Answer> {
      VF_TRY(auto changes, get_queued_changes(conn, limit));
      // raw is given text that is already JSON, while the plain Answer constructor is given a
      // value.
      return ipc::Answer::raw(encode_changes(changes));
    });
    co_return co_await run_job(std::move(job));
  });
  table.runtime("sync_collect_snapshot", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    Job job = with_app_database(false, [](db::Connection& conn) -> Result<ipc::Answer> {
      VF_TRY(auto text, collect_snapshot_text(conn));
      return ipc::Answer::raw(std::move(text));
    });
    co_return co_await run_job(std::move(job));
  });
  table.runtime("sync_has_queued_changes", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    Job job = with_app_database(false, [](db::Connection& conn) -> Result<ipc::Answer> {
      VF_TRY(auto present, has_queued_changes(conn));
      return ipc::Answer(present);
    });
    co_return co_await run_job(std::move(job));
  });
  table.runtime("sync_get_queued_change_status", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    Job job = with_app_database(false, [](db::Connection& conn) -> Result<ipc::Answer> {
      VF_TRY(auto status, queued_change_status(conn));
      return ipc::Answer::raw(json::to_text(status));
    });
    co_return co_await run_job(std::move(job));
  });
  table.runtime("sync_clear_queued_changes", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    // The caller names entries by key, version and time, so a change queued anew in the meantime
    // is not cleared.
    VF_CO_TRY(auto changes, a.arg<std::vector<QueuedChangeMatch>>("changes"));
    Job job = with_app_database(false, [changes = std::move(changes)](db::Connection& conn) -> Result<ipc::Answer> {
      VF_TRY_VOID(clear_queued_changes(conn, changes));
      return ipc::Answer{};
    });
    co_return co_await run_job(std::move(job));
  });
  table.runtime("sync_clear_all_queued_changes", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    Job job = with_app_database(false, [](db::Connection& conn) -> Result<ipc::Answer> {
      VF_TRY_VOID(clear_all_queued_changes(conn));
      return ipc::Answer{};
    });
    co_return co_await run_job(std::move(job));
  });
  table.runtime("sync_get_last_pulled_cursor", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    Job job = with_app_database(false, [](db::Connection& conn) -> Result<ipc::Answer> {
      VF_TRY(auto cursor, last_pulled_cursor(conn));
      return ipc::Answer(cursor);
    });
    co_return co_await run_job(std::move(job));
  });
  table.runtime("sync_set_last_pulled_cursor", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    // A negative cursor is accepted here and stored as 0 by store_last_pulled_cursor.
    VF_CO_TRY(auto cursor, a.arg<std::int64_t>("cursor"));
    Job job = with_app_database(false, [cursor](db::Connection& conn) -> Result<ipc::Answer> {
      VF_TRY_VOID(store_last_pulled_cursor(conn, cursor));
      return ipc::Answer{};
    });
    co_return co_await run_job(std::move(job));
  });
  table.runtime("sync_apply_manifest", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    // The payload is taken as plain JSON and decoded by decode_apply_payload, which accepts an
    // array or an object; a decoding error is then reported with the command and the argument
    // name.
    VF_CO_TRY(auto raw, a.arg<json::Json>("payload"));
    auto payload = decode_apply_payload(raw);
    if (!payload) co_return std::unexpected(ipc::invalid_args_text(a.command(), "payload", payload.error()));
    VF_CO_TRY(auto cursor, a.arg<std::int64_t>("cursor"));
    Job job = with_app_database(true,
                                [payload = std::move(*payload), cursor](db::Connection& conn) -> Result<ipc::Answer> {
                                  VF_TRY(auto result, apply_manifest_transaction(conn, payload, cursor));
                                  return ipc::Answer::raw(json::to_text(result));
                                });
    co_return co_await run_job(std::move(job));
  });
  table.runtime("sync_load_auth_state", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    // The store is reached inside the work function and not before it, so the first call, which
    // builds the store, also happens within the secure storage task.
    std::function<Result<json::Json>()> work = []() -> Result<json::Json> {
      VF_TRY(auto state, process_sync_auth_store().load());
      return auth_json(state);
    };
    co_return co_await auth_task(std::move(work));
  });
  table.runtime("sync_save_auth_state", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto state, a.arg<SyncAuthState>("state"));
    std::function<Result<json::Json>()> work = [state = std::move(state)]() -> Result<json::Json> {
      VF_TRY_VOID(process_sync_auth_store().save(state));
      return json::Json(nullptr);
    };
    co_return co_await auth_task(std::move(work));
  });
  table.runtime("sync_clear_auth_state", [](ipc::Args&) -> async::Task<Result<ipc::Answer>> {
    std::function<Result<json::Json>()> work = []() -> Result<json::Json> {
      // After a successful clear, a load answers null from the cache without asking the secret
      // store.
      VF_TRY_VOID(process_sync_auth_store().clear());
      return json::Json(nullptr);
    };
    co_return co_await auth_task(std::move(work));
  });
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  register_exchange_commands(table);
  table.runtime("sync_set_database_ready", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto ready, a.arg<bool>("ready"));
    // Both lookups come before the setter, so a missing argument leaves the gate as it was.
    VF_CO_TRY(auto state, a.state<SyncRuntimeState>("state"));
    sync_set_database_ready(*state, ready);
    co_return Status{};
  });
  table.runtime("sync_set_background_work_enabled", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto enabled, a.arg<bool>("enabled"));
    VF_CO_TRY(auto state, a.state<SyncRuntimeState>("state"));
    sync_set_background_work_enabled(*state, enabled);
    co_return Status{};
  });
  table.runtime("sync_set_database_write_pause", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto active, a.arg<bool>("active"));
    // The state is held in a local of this coroutine across the wait, since beginning a pause may
    // suspend it.
    VF_CO_TRY(auto state, a.state<SyncRuntimeState>("state"));
    co_await sync_set_database_write_pause(*state, active);
    co_return Status{};
  });
}

}  // namespace vf::sync
