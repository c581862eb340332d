#include "db/app_db.hpp"

#include "db/connect.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"

namespace vf::db {

namespace {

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

Result<MigrationReport> app_db_prepare(bool allow_newer) {
  VF_TRY(auto dir, app_database_dir());
  return app_db_prepare_in(dir, allow_newer);
}

std::shared_ptr<SqliteSessionManager> make_sqlite_session_manager() {
  return std::make_shared<SqliteSessionManager>(app_database_dir);
}

void register_commands(ipc::CommandTable& table) {
  using json::Json;

  table.runtime("app_db_prepare", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto allow, a.opt<bool>("allowNewerMigrationVersion"));
    auto report = co_await async::run_blocking([allow] { return app_db_prepare(allow.value_or(false)); });
    if (!report) co_return fail(report.error());
    co_return to_json(*report);
  });

  table.calling_thread("sqlite_open", [](ipc::Args& a) -> Result<json::OrderedJson> {
    VF_TRY(auto path, a.arg<std::string>("path"));
    VF_TRY(auto key, a.opt<std::string>("staleSessionReplacementKey"));
    VF_TRY(auto sessions, a.state<SqliteSessionManager>("sessions"));
    VF_TRY(auto id, async::block_on(sessions->open(std::move(path), std::move(key))));
    json::OrderedJson out;
    out["sessionId"] = id;
    return out;
  });

  table.calling_thread("sqlite_select", [](ipc::Args& a) -> Result<ipc::Answer> {
    VF_TRY(auto id, a.arg<std::string>("sessionId"));
    VF_TRY(auto sql, a.arg<std::string>("sql"));
    VF_TRY(auto values, a.opt<std::vector<Json>>("values"));
    VF_TRY(auto sessions, a.state<SqliteSessionManager>("sessions"));
    VF_TRY(auto rows, async::block_on(sessions->select(std::move(id), std::move(sql),
                                                        values ? Json(std::move(*values)) : Json::array())));
    return ipc::Answer::raw(std::move(rows));
  });

  table.calling_thread("sqlite_execute", [](ipc::Args& a) -> Result<json::OrderedJson> {
    VF_TRY(auto id, a.arg<std::string>("sessionId"));
    VF_TRY(auto sql, a.arg<std::string>("sql"));
    VF_TRY(auto values, a.opt<std::vector<Json>>("values"));
    VF_TRY(auto sessions, a.state<SqliteSessionManager>("sessions"));
    VF_TRY(auto result, async::block_on(sessions->execute(std::move(id), std::move(sql),
                                                           values ? Json(std::move(*values)) : Json::array())));
    return to_json(result);
  });

  table.inline_("sqlite_close", [](ipc::Args& a) -> Status {
    VF_TRY(auto id, a.arg<std::string>("sessionId"));
    VF_TRY(auto sessions, a.state<SqliteSessionManager>("sessions"));
    async::block_on(sessions->close(std::move(id)));
    return {};
  });
}

}  // namespace vf::db
