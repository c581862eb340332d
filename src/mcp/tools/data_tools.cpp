#include "mcp/tools/internal/data_tools.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "core/text.hpp"
#include "db/app_db.hpp"
#include "db/connect.hpp"
#include "db/pool.hpp"
#include "mcp/server/internal/config.hpp"
#include "mcp/tools/internal/approvals.hpp"
#include "mcp/tools/internal/gates.hpp"
#include "mcp/tools/internal/support.hpp"
#include "paths/paths.hpp"
#include "providers/service.hpp"
#include "sync/gates.hpp"

namespace vf::mcp {

namespace {

std::optional<std::string> optional_text(const db::Statement& row, std::string_view column) {
  auto col = row.column_index(column);
  if (!col) return std::nullopt;
  const auto type = row.column_type(*col);
  if (type == db::ValueType::Null || type == db::ValueType::Blob) return std::nullopt;
  return row.column_string(*col);
}

Json text_member(const db::Statement& row, std::string_view column) { return optional_text(row, column).value_or(""); }

Json optional_member(const db::Statement& row, std::string_view column) {
  auto v = optional_text(row, column);
  return v ? Json(*v) : Json(nullptr);
}

Json integer_member(const db::Statement& row, std::string_view column) {
  auto col = row.column_index(column);
  if (!col || row.column_type(*col) != db::ValueType::Integer) return 0;
  return row.column_int64(*col);
}

// The application database for reading: a missing file is an error, and neither the file nor its
// folder is created.
std::filesystem::path app_database_file() { return paths::app_database_dir() / db::kAppDatabaseFileName; }

Status require_app_database() {
  const auto path = app_database_file();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return failf("The application database does not exist yet: {}", path.string());
  }
  return {};
}

// A pooled connection: the tools keep no connection of their own between calls.
Result<db::PooledConnection> open_database() {
  VF_TRY_VOID(require_app_database());
  return db::pooled_connection(app_database_file(), db::PoolOptions{.create_if_missing = false});
}

// Why rows could not be listed. Database failures carry the tool's prefix; a row's stored JSON
// that does not parse is answered as it is, so the kind is set where each arises.
struct RowsFailure {
  enum class Kind { Database, StoredJson };
  Kind kind = Kind::Database;
  std::string text;
};

// Runs one statement with an optional text parameter and turns every row with `convert`, whose
// failures are those of a row's stored JSON.
std::expected<std::vector<Json>, RowsFailure> select_rows(
    db::Connection& conn, std::string_view sql, const std::optional<std::string>& param,
    const std::function<Result<Json>(const db::Statement&)>& convert) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(RowsFailure{RowsFailure::Kind::Database, std::move(st.error())});
  if (param) st->bind(1, std::string_view(*param));
  std::vector<Json> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(RowsFailure{RowsFailure::Kind::Database, std::move(row.error())});
    if (!*row) break;
    auto value = convert(*st);
    if (!value) return std::unexpected(RowsFailure{RowsFailure::Kind::StoredJson, std::move(value.error())});
    out.push_back(std::move(*value));
  }
  return out;
}

// The tool's answer to a failed listing: `prefix` and the database's text, or the stored JSON's
// parse failure as it is.
Json rows_failure_result(std::string_view prefix, const RowsFailure& failure) {
  if (failure.kind == RowsFailure::Kind::StoredJson) return error_tool_result(failure.text);
  return error_tool_result(std::string(prefix) + failure.text);
}

// The database tools run at most as many at once as the pool keeps idle connections for, so that a
// burst of calls waits for a pooled connection instead of opening and closing extra ones.
async::Channel<int>& database_permits() {
  static auto* permits = [] {
    auto* c = new async::Channel<int>(db::kMaxIdleConnectionsPerFile);
    for (std::size_t i = 0; i < db::kMaxIdleConnectionsPerFile; ++i) c->try_send(0);
    return c;
  }();
  return *permits;
}

struct PermitReturn {
  // try_send throws only if locking the channel or posting a waker fails (std::system_error, std::bad_alloc), which a
  // destructor cannot mend.
  // NOLINTNEXTLINE(bugprone-exception-escape): only a failed lock or allocation can throw
  ~PermitReturn() { database_permits().try_send(0); }
};

template <class F>
async::Task<Json> blocking_tool(F fn) {
  (void)co_await database_permits().recv();  // a closed permit channel means shutdown; the call ends with it
  PermitReturn permit;
  auto result = co_await async::run_blocking(std::move(fn));
  co_return result;
}

void keep_last(std::vector<Json>& list, std::optional<std::uint64_t> limit) {
  if (limit && *limit < list.size()) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(*limit));
}

Json json_list(std::vector<Json> list) { return json_tool_result(Json(std::move(list))); }

}  // namespace

Json conversation_row_to_json(const db::Statement& row) {
  Json out = Json::object();
  for (auto column : {"id", "title", "created_at", "updated_at"}) out[column] = text_member(row, column);
  for (auto column : {"workspace_path", "provider_id", "model", "system_prompt", "bot_id", "session_id"}) {
    out[column] = optional_member(row, column);
  }
  return out;
}

Json shortcut_row_to_json(const db::Statement& row) {
  Json out = Json::object();
  for (auto column : {"id", "scope_type", "name", "description", "prompt_template", "created_at", "updated_at"}) {
    out[column] = text_member(row, column);
  }
  for (auto column : {"bot_id", "input_hint"}) out[column] = optional_member(row, column);
  return out;
}

Result<std::string> resolve_session_id(const Json& args) {
  if (auto session = trimmed_string_arg(args, "session_id")) return *session;
  const std::string conversation{text::trim(str_arg(args, "conversation_id"))};
  if (conversation.empty()) return fail("session_id or conversation_id is required");
  VF_TRY(auto conn, open_database());
  auto st = conn->prepare("SELECT session_id FROM conversations WHERE id = ?1 LIMIT 1");
  if (!st) return fail("Failed to load conversation session: " + st.error());
  st->bind(1, std::string_view(conversation));
  auto row = st->step();
  if (!row) return fail("Failed to load conversation session: " + row.error());
  if (*row) {
    auto session = optional_text(*st, "session_id");
    if (session && !text::trim(*session).empty()) return *session;
  }
  return failf("Conversation {} does not have a session", conversation);
}

async::Task<Json> list_conversations_tool(Json args, ipc::AppHandle) {
  auto fn = [args = std::move(args)]() -> Json {
    auto conn = open_database();
    if (!conn) return error_tool_result(conn.error());
    const std::string bot{text::trim(str_arg(args, "bot_id"))};
    const auto limit = limit_arg(args, 200);
    auto rows = bot.empty()
                    ? select_rows(conn->get(), "SELECT * FROM conversations ORDER BY updated_at DESC", std::nullopt,
                                  [](const db::Statement& r) -> Result<Json> { return conversation_row_to_json(r); })
                    : select_rows(conn->get(), "SELECT * FROM conversations WHERE bot_id = ?1 ORDER BY updated_at DESC",
                                  bot,
                                  [](const db::Statement& r) -> Result<Json> { return conversation_row_to_json(r); });
    if (!rows) return rows_failure_result("Failed to load conversations: ", rows.error());
    if (limit && *limit < rows->size()) rows->resize(*limit);
    return json_list(std::move(*rows));
  };
  co_return co_await blocking_tool(std::move(fn));
}

async::Task<Json> read_conversation_messages_tool(Json args, ipc::AppHandle) {
  const std::string conversation{text::trim(str_arg(args, "conversation_id"))};
  if (conversation.empty()) co_return error_tool_result("conversation_id is required");
  auto fn = [args = std::move(args), conversation]() -> Json {
    auto conn = open_database();
    if (!conn) return error_tool_result(conn.error());
    auto rows = select_rows(conn->get(), "SELECT * FROM messages WHERE conversation_id = ?1 ORDER BY sequence ASC",
                            conversation, [](const db::Statement& r) -> Result<Json> {
                              VF_TRY(auto tool_calls,
                                     parse_json_string_arg(optional_text(r, "tool_calls"), "tool_calls"));
                              VF_TRY(auto metadata, parse_json_string_arg(optional_text(r, "metadata"), "metadata"));
                              Json m = Json::object();
                              m["content"] = text_member(r, "content");
                              m["conversation_id"] = text_member(r, "conversation_id");
                              m["created_at"] = text_member(r, "created_at");
                              m["id"] = text_member(r, "id");
                              m["metadata"] = std::move(metadata);
                              m["role"] = text_member(r, "role");
                              m["sequence"] = integer_member(r, "sequence");
                              m["tool_calls"] = std::move(tool_calls);
                              return m;
                            });
    if (!rows) return rows_failure_result("Failed to load conversation messages: ", rows.error());
    keep_last(*rows, limit_arg(args, 500));
    return json_list(std::move(*rows));
  };
  co_return co_await blocking_tool(std::move(fn));
}

async::Task<Json> get_session_state_tool(Json args, ipc::AppHandle) {
  auto fn = [args = std::move(args)]() -> Json {
    auto session = resolve_session_id(args);
    if (!session) return error_tool_result(session.error());
    auto conn = open_database();
    if (!conn) return error_tool_result(conn.error());
    auto rows = select_rows(conn->get(), "SELECT * FROM sessions WHERE id = ?1 LIMIT 1", *session,
                            [](const db::Statement& r) -> Result<Json> {
                              VF_TRY(auto state, parse_json_string_arg(optional_text(r, "state_json"), "state_json"));
                              Json s = Json::object();
                              s["archived_at"] = optional_member(r, "archived_at");
                              s["bot_id"] = optional_member(r, "bot_id");
                              s["created_at"] = text_member(r, "created_at");
                              s["id"] = text_member(r, "id");
                              s["kind"] = text_member(r, "kind");
                              s["last_used_at"] = text_member(r, "last_used_at");
                              s["scope_key"] = optional_member(r, "scope_key");
                              s["state"] = std::move(state);
                              s["status"] = text_member(r, "status");
                              s["updated_at"] = text_member(r, "updated_at");
                              return s;
                            });
    if (!rows) return rows_failure_result("Failed to load session: ", rows.error());
    if (rows->empty()) return error_tool_result("Session " + *session + " not found");
    return json_tool_result((*rows)[0]);
  };
  co_return co_await blocking_tool(std::move(fn));
}

async::Task<Json> list_session_activity_tool(Json args, ipc::AppHandle) {
  auto fn = [args = std::move(args)]() -> Json {
    auto session = resolve_session_id(args);
    if (!session) return error_tool_result(session.error());
    auto conn = open_database();
    if (!conn) return error_tool_result(conn.error());
    auto rows = select_rows(conn->get(), "SELECT state_json FROM sessions WHERE id = ?1 LIMIT 1", *session,
                            [](const db::Statement& r) -> Result<Json> {
                              return parse_json_string_arg(optional_text(r, "state_json"), "state_json");
                            });
    if (!rows) return rows_failure_result("Failed to load session activity: ", rows.error());
    if (rows->empty()) return error_tool_result("Session " + *session + " not found");
    std::vector<Json> activity;
    const Json& state = (*rows)[0];
    if (state.is_object()) {
      auto it = state.find("activity");
      if (it != state.end() && it->is_array()) activity.assign(it->begin(), it->end());
    }
    keep_last(activity, limit_arg(args, 200));
    return json_list(std::move(activity));
  };
  co_return co_await blocking_tool(std::move(fn));
}

async::Task<Json> list_shortcuts_tool(Json args, ipc::AppHandle) {
  auto fn = [args = std::move(args)]() -> Json {
    auto conn = open_database();
    if (!conn) return error_tool_result(conn.error());
    const std::string bot{text::trim(str_arg(args, "bot_id"))};
    const std::string scope{text::trim(str_arg(args, "scope"))};
    std::string_view sql;
    std::optional<std::string> param;
    if (scope == "bot") {
      if (!bot.empty()) {
        sql = "SELECT * FROM shortcuts WHERE scope_type = 'bot' AND bot_id = ?1 ORDER BY lower(name) ASC";
        param = bot;
      } else {
        sql = "SELECT * FROM shortcuts WHERE scope_type = 'bot' ORDER BY lower(name) ASC";
      }
    } else if (scope == "global") {
      sql = "SELECT * FROM shortcuts WHERE scope_type = 'global' ORDER BY lower(name) ASC";
    } else if (!bot.empty()) {
      sql =
          "SELECT * FROM shortcuts WHERE scope_type = 'global' OR (scope_type = 'bot' AND bot_id = ?1) ORDER BY "
          "scope_type DESC, lower(name) ASC";
      param = bot;
    } else {
      sql = "SELECT * FROM shortcuts ORDER BY scope_type DESC, lower(name) ASC";
    }
    auto rows = select_rows(conn->get(), sql, param,
                            [](const db::Statement& r) -> Result<Json> { return shortcut_row_to_json(r); });
    if (!rows) return rows_failure_result("Failed to load shortcuts: ", rows.error());
    return json_list(std::move(*rows));
  };
  co_return co_await blocking_tool(std::move(fn));
}

async::Task<Json> list_pending_approvals_tool(Json args, ipc::AppHandle app) {
  auto state = app.state<McpPendingApprovalsState>();
  if (!state) co_return json_tool_result(Json::array());
  auto records = co_await state->list();
  co_return json_tool_result(pending_approval_matches_filter(std::move(records), args));
}

async::Task<Json> respond_pending_approval_tool(Json args, ipc::AppHandle app) {
  const std::string request_id{text::trim(first_string_arg(args, {"request_id", "id"}))};
  if (request_id.empty()) co_return error_tool_result("request_id is required");
  const std::string decision{text::trim(str_arg(args, "decision"))};
  if (decision != "allow" && decision != "allow_session" && decision != "always_allow" && decision != "deny") {
    co_return error_tool_result("decision must be one of: allow, allow_session, always_allow, deny");
  }
  auto state = app.state<McpPendingApprovalsState>();
  if (!state) co_return error_tool_result("Pending approval " + request_id + " not found");
  auto outcome = co_await resolve_pending_approval(*state, app, request_id, decision);
  co_return outcome.ok ? text_tool_result(std::move(outcome.text)) : error_tool_result(std::move(outcome.text));
}

async::Task<Json> list_providers_tool(Json, ipc::AppHandle) {
  auto fn = []() -> Result<std::vector<Json>> {
    VF_TRY_VOID(require_app_database());
    return providers::load_provider_snapshots(paths::app_database_dir(), std::nullopt);
  };
  auto list = co_await async::run_blocking(std::move(fn));
  if (!list) co_return error_tool_result(list.error());
  co_return json_list(std::move(*list));
}

async::Task<Json> configure_provider_tool(Json args, ipc::AppHandle app) {
  providers::ProviderContext ctx;
  ctx.db_dir = paths::app_database_dir();
  ctx.notify = [weak = ipc::WeakAppHandle(app)](std::string_view action, std::string_view id) -> Status {
    if (auto live = weak.lock())
      live->emit(providers::kProvidersChangedEvent, Json{{"action", action}, {"providerId", id}});
    return {};
  };
  std::weak_ptr<sync::SyncRuntimeState> gates = app.state<sync::SyncRuntimeState>();
  const bool gated = !gates.expired();
  const auto gate_wait = server_limits(app).gate_wait;
  release_app(app);
  // Same writer rule as the front-end's provider command.
  std::optional<sync::DatabaseWriteGuard> guard;
  if (gated) {
    auto acquired = co_await acquire_write_guard(std::move(gates), gate_wait);
    if (!acquired) co_return error_tool_result("Failed to configure provider: " + acquired.error());
    guard.emplace(std::move(*acquired));
  }
  auto fn = [&ctx, &args] { return providers::apply_provider_action(ctx, args); };
  auto result = co_await async::run_blocking(std::move(fn));
  guard.reset();
  if (!result) co_return error_tool_result(result.error());
  co_return json_tool_result(*result);
}

}  // namespace vf::mcp
