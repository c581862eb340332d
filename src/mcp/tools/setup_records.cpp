#include "mcp/tools/internal/setup_records.hpp"

#include "core/ids.hpp"
#include "db/pool.hpp"
#include "mcp/server/internal/config.hpp"
#include "mcp/tools/internal/gates.hpp"

namespace vf::mcp {

namespace {

constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

template <class E>
std::string enum_text(E value) {
  return json::to_ordered(value).template get<std::string>();
}

std::int64_t flag(bool on) { return on ? 1 : 0; }

Status store_channel(db::Connection& conn, const ChannelRecord& c) {
  return conn.execute(
      "INSERT INTO channels (id, name, platform, token, trigger_word, auto_connect_enabled) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 1) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
      "platform = excluded.platform, token = excluded.token, trigger_word = excluded.trigger_word, "
      "auto_connect_enabled = 1",
      c.id, c.name, c.platform, c.token, c.trigger_word);
}

Status store_group(db::Connection& conn, const policies::SenderGroupPolicy& g) {
  VF_TRY_VOID(
      conn.execute("INSERT INTO sender_groups (id, name, is_builtin) VALUES (?1, ?2, 0) "
                   "ON CONFLICT(id) DO UPDATE SET name = excluded.name, updated_at = " +
                       std::string(kNow),
                   g.id, g.name));
  VF_TRY_VOID(conn.execute("DELETE FROM sender_group_members WHERE group_id = ?1", g.id));
  for (const auto& identity : g.sender_identities) {
    VF_TRY_VOID(conn.execute("INSERT OR REPLACE INTO sender_group_members (group_id, sender_identity) VALUES (?1, ?2)",
                             g.id, identity));
  }
  return {};
}

Status store_bot(db::Connection& conn, const bots::BotState& b, const std::string& workspace_mode) {
  const std::string now(kNow);
  // The configuration columns, as ?1..?23 bind them; the name and the folder mode are the window's.
  VF_TRY_VOID(conn.execute(
      "INSERT INTO bots (id, status, workspace_mode, workspace_path, directory_access_json, custom_instructions, "
      "provider_id, model, working_style, runtime_id, approval_mode, shell_access_enabled, container_network_mode, "
      "container_network_enabled, web_access_enabled, container_image, container_environment_json, "
      "container_cpu_limit, container_memory_limit_mb, data_protection_enabled, data_protection_tool_outputs_enabled, "
      "computer_use_enabled, search_lens_enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, " +
          now + ", " + now +
          ") ON CONFLICT(id) DO UPDATE SET status = excluded.status, workspace_path = excluded.workspace_path, "
          "directory_access_json = excluded.directory_access_json, custom_instructions = excluded.custom_instructions, "
          "provider_id = excluded.provider_id, model = excluded.model, working_style = excluded.working_style, "
          "runtime_id = excluded.runtime_id, approval_mode = excluded.approval_mode, "
          "shell_access_enabled = excluded.shell_access_enabled, container_network_mode = excluded.container_network_mode, "
          "container_network_enabled = excluded.container_network_enabled, web_access_enabled = excluded.web_access_enabled, "
          "container_image = excluded.container_image, container_environment_json = excluded.container_environment_json, "
          "container_cpu_limit = excluded.container_cpu_limit, container_memory_limit_mb = excluded.container_memory_limit_mb, "
          "data_protection_enabled = excluded.data_protection_enabled, "
          "data_protection_tool_outputs_enabled = excluded.data_protection_tool_outputs_enabled, "
          "computer_use_enabled = excluded.computer_use_enabled, search_lens_enabled = excluded.search_lens_enabled, "
          "updated_at = " +
          now,
      b.id, enum_text(b.status), workspace_mode, b.workspace_path, json::to_text(b.directory_access),
      b.custom_instructions, b.provider_id, b.model, b.working_style, b.runtime_id, b.approval_mode,
      flag(b.shell_access_enabled), enum_text(b.container_network_mode), flag(b.container_network_enabled),
      flag(b.web_access_enabled), b.container_image, json::to_text(b.container_environment), b.container_cpu_limit,
      b.container_memory_limit_mb ? std::optional<std::int64_t>(static_cast<std::int64_t>(*b.container_memory_limit_mb))
                                  : std::nullopt,
      flag(b.data_protection_enabled), flag(b.data_protection_tool_outputs_enabled), flag(b.computer_use_enabled),
      flag(b.search_lens_enabled)));

  // The binding replaces the stored one; a remote route it was made from stays named while the
  // channel and chat are the same.
  std::optional<std::string> preset;
  if (b.channel_binding) {
    VF_TRY(auto st, conn.prepare("SELECT channel_preset_id FROM bot_bindings WHERE bot_id = ?1 AND channel_id = ?2 "
                                 "AND external_chat_id = ?3 AND channel_preset_id IS NOT NULL LIMIT 1"));
    st.bind(1, std::string_view(b.id)).bind(2, std::string_view(b.channel_binding->channel_id));
    st.bind(3, std::string_view(b.channel_binding->chat_id));
    VF_TRY(bool row, st.step());
    if (row) preset = st.column_optional_string(0);
  }
  VF_TRY_VOID(conn.execute("DELETE FROM bot_bindings WHERE bot_id = ?1", b.id));
  if (!b.channel_binding) return {};
  const auto& binding = *b.channel_binding;
  const std::string binding_id = ids::uuid_v4();
  VF_TRY_VOID(conn.execute(
      "INSERT INTO bot_bindings (id, bot_id, channel_id, channel_preset_id, platform, external_chat_id, trigger_word, "
      "is_primary, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, " +
          now + ", " + now + ")",
      binding_id, b.id, binding.channel_id, preset, binding.platform, binding.chat_id, binding.trigger_word));
  for (const auto& group : binding.sender_group_ids) {
    if (group == policies::kAnyoneGroupId) {
      VF_TRY_VOID(
          conn.execute("INSERT OR IGNORE INTO sender_groups (id, name, is_builtin) VALUES (?1, 'Anyone', 1)", group));
    }
    VF_TRY_VOID(
        conn.execute("INSERT OR IGNORE INTO bot_binding_sender_groups (binding_id, sender_group_id) VALUES (?1, ?2)",
                     binding_id, group));
  }
  return {};
}

}  // namespace

Status store_setup_records(db::Connection& conn, const SetupRecords& records) {
  VF_TRY(auto tx, db::Transaction::begin(conn));
  if (records.channel) VF_TRY_VOID(store_channel(conn, *records.channel));
  if (records.group) VF_TRY_VOID(store_group(conn, *records.group));
  if (records.bot) VF_TRY_VOID(store_bot(conn, *records.bot, records.workspace_mode));
  return tx.commit();
}

Status store_agent_stopped(db::Connection& conn, const std::string& bot_id) {
  return conn.execute("UPDATE bots SET status = 'stopped', updated_at = " + std::string(kNow) + " WHERE id = ?1",
                      bot_id);
}

Status remove_agent_rows(db::Connection& conn, const std::string& bot_id) {
  VF_TRY(auto tx, db::Transaction::begin(conn));
  VF_TRY_VOID(conn.execute("UPDATE conversations SET bot_id = NULL WHERE bot_id = ?1", bot_id));
  VF_TRY_VOID(conn.execute("UPDATE sessions SET bot_id = NULL WHERE bot_id = ?1", bot_id));
  VF_TRY_VOID(conn.execute("DELETE FROM bot_bindings WHERE bot_id = ?1", bot_id));
  VF_TRY_VOID(conn.execute("DELETE FROM bots WHERE id = ?1", bot_id));
  return tx.commit();
}

async::Task<Status> write_app_rows(std::weak_ptr<sync::SyncRuntimeState> gates, std::chrono::milliseconds gate_wait,
                                   std::function<Status(db::Connection&)> write) {
  // Without the gates (a program that has none) the rows are written at once.
  std::optional<sync::DatabaseWriteGuard> guard;
  if (!gates.expired()) {
    VF_CO_TRY_VOID(co_await wait_database_ready(gates, gate_wait));
    auto admitted = co_await acquire_write_guard(std::move(gates), gate_wait);
    if (!admitted) co_return fail(admitted.error());
    guard.emplace(std::move(*admitted));
  }
  auto fn = [write = std::move(write)]() -> Status {
    VF_TRY(auto conn, db::pooled_app_connection(db::PoolOptions{.create_if_missing = false}));
    return write(conn.get());
  };
  co_return co_await async::run_blocking(std::move(fn));
}

async::Task<Status> write_app_rows(ipc::AppHandle& app, std::function<Status(db::Connection&)> write) {
  std::weak_ptr<sync::SyncRuntimeState> gates = app.state<sync::SyncRuntimeState>();
  const auto gate_wait = server_limits(app).gate_wait;
  release_app(app);
  co_return co_await write_app_rows(std::move(gates), gate_wait, std::move(write));
}

}  // namespace vf::mcp
