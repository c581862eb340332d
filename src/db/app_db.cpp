/*
 * Ties the application's data folder to the database helpers and exposes the result as commands.
 * The path, open and prepare functions resolve the folder first, then hand it to the folder-taking
 * versions or the file connector. The prepare command migrates on the blocking pool and leaves its
 * connection with the session manager, where a following sqlite_open can pick it up. The other
 * commands read their arguments, look up that same manager and pass the work on to it.
 */
#include "db/app_db.hpp"

#include "db/connect.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"

namespace vf::db {

namespace {

// Turns the path layer's exception into an error result, so callers can use VF_TRY. Other
// exception types pass through.
Result<std::filesystem::path> app_database_dir() {
  try {
    return paths::app_database_dir();
  } catch (const paths::FatalPathError& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<std::filesystem::path> app_database_path() {
  VF_TRY(auto dir, app_database_dir());
  return app_database_path_in(dir);
}

Result<Connection> open_app_database(const DatabaseOpenOptions& options) {
  VF_TRY(auto path, app_database_path());
  return connect_sqlite_file(path, options);
}

Result<PreparedAppDatabase> app_db_prepare(bool allow_newer) {
  VF_TRY(auto dir, app_database_dir());
  return app_db_prepare_in(dir, allow_newer);
}

// Hands over the function, not a folder: the folder is resolved when the manager calls it, and a
// failure surfaces there as a result rather than here.
std::shared_ptr<SqliteSessionManager> make_sqlite_session_manager() {
  return std::make_shared<SqliteSessionManager>(app_database_dir);
}

void register_commands(ipc::CommandTable& table) {
  using json::Json;

  // The page opens its session right after: the connection that migrated the database is kept for
  // it, so that a start reads the database's schema once, not twice.
  table.runtime("app_db_prepare", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto allow, a.opt<bool>("allowNewerMigrationVersion"));
    // Looked up before the migration starts, so a failed lookup ends the command with the database
    // untouched.
    VF_CO_TRY(auto sessions, a.state<SqliteSessionManager>("sessions"));
    // Captures by value because the job runs on another thread; an absent option counts as false.
    auto job = [allow] { return app_db_prepare(allow.value_or(false)); };
    auto prepared = co_await async::run_blocking(std::move(job));
    if (!prepared) co_return fail(prepared.error());
    // Path and connection are moved out here; the report is a separate member and is still intact
    // for the answer below.
    sessions->keep_spare(std::move(prepared->path), std::move(prepared->connection));
    co_return to_json(prepared->report);
  });

  // The session commands stay on the calling thread only to read their arguments: the work runs on
  // the blocking pool (statements on their session's serial worker), which answers the call.
  table.calling_thread_deferred("sqlite_open", [](ipc::Args& a, ipc::Resolver& resolver) -> Status {
    VF_TRY(auto path, a.arg<std::string>("path"));
    VF_TRY(auto key, a.opt<std::string>("staleSessionReplacementKey"));
    VF_TRY(auto sessions, a.state<SqliteSessionManager>("sessions"));
    // From here the callback owns the resolver and gives the answer. The early returns above
    // happen before the move and report their error through the Status instead.
    sessions->submit_open(std::move(path), std::move(key), [r = std::move(resolver)](Result<std::string> id) mutable {
      if (!id) return r.reject(std::move(id.error()));
      json::OrderedJson out;
      out["sessionId"] = std::move(*id);
      r.resolve(out);
    });
    // Success here means only that the work was submitted; opening can still fail and reject the
    // call later.
    return {};
  });

  table.calling_thread_deferred("sqlite_select", [](ipc::Args& a, ipc::Resolver& resolver) -> Status {
    VF_TRY(auto id, a.arg<std::string>("sessionId"));
    VF_TRY(auto sql, a.arg<std::string>("sql"));
    VF_TRY(auto values, a.opt<std::vector<Json>>("values"));
    VF_TRY(auto sessions, a.state<SqliteSessionManager>("sessions"));
    // Absent values become an empty array, so a statement without parameters needs no special
    // case.
    sessions->submit_select(id, std::move(sql), values ? Json(std::move(*values)) : Json::array(),
                            [r = std::move(resolver)](Result<std::string> rows) mutable {
                              if (!rows) return r.reject(std::move(rows.error()));
                              // The rows arrive as finished JSON text and are passed on as they
                              // are, without being parsed into a value first.
                              r.resolve(ipc::Answer::raw(std::move(*rows)));
                            });
    return {};
  });

  table.calling_thread_deferred("sqlite_execute", [](ipc::Args& a, ipc::Resolver& resolver) -> Status {
    VF_TRY(auto id, a.arg<std::string>("sessionId"));
    VF_TRY(auto sql, a.arg<std::string>("sql"));
    VF_TRY(auto values, a.opt<std::vector<Json>>("values"));
    VF_TRY(auto sessions, a.state<SqliteSessionManager>("sessions"));
    sessions->submit_execute(id, std::move(sql), values ? Json(std::move(*values)) : Json::array(),
                             [r = std::move(resolver)](Result<ExecuteResult> result) mutable {
                               if (!result) return r.reject(std::move(result.error()));
                               r.resolve(to_json(*result));
                             });
    return {};
  });

  table.inline_("sqlite_close", [](ipc::Args& a) -> Status {
    VF_TRY(auto id, a.arg<std::string>("sessionId"));
    VF_TRY(auto sessions, a.state<SqliteSessionManager>("sessions"));
    // Returns nothing, so the command succeeds without telling whether the id was known, and the
    // connection may still be finishing earlier work when the page gets its answer.
    sessions->close_now(id);
    return {};
  });
}

}  // namespace vf::db
