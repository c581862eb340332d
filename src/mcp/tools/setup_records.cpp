#include "mcp/tools/setup_records.hpp"

#include "core/ids.hpp"
#include "db/pool.hpp"
#include "mcp/tools/gates.hpp"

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
  VF_TRY_VOID(conn.execute("INSERT INTO sender_groups (id, name, is_builtin) VALUES (?1, ?2, 0) "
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

Status store_bot(db::Connection& conn, const bots::BotState& b) {
  const std::string now(kNow);
  VF_TRY_VOID(conn.execute(
      "INSERT INTO bots (id, status, workspace_mode, workspace_path, directory_access_json, custom_instructions, "
      "provider_id, model, working_style, runtime_id, approval_mode, shell_access_enabled, container_network_mode, "
      "container_network_enabled, web_access_enabled, container_image, container_environment_json, "
      "container_cpu_limit, container_memory_limit_mb, data_protection_enabled, data_protection_tool_outputs_enabled, "
      "computer_use_enabled, search_lens_enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, " +
          now + ", " + now + ")",
      // The setup tools always name the work folder: it is the user's own, not a managed one.
      b.id, enum_text(b.status), "custom", b.workspace_path,
      json::to_text(b.directory_access), b.custom_instructions, b.provider_id, b.model, b.working_style, b.runtime_id,
      b.approval_mode, flag(b.shell_access_enabled), enum_text(b.container_network_mode),
      flag(b.container_network_enabled), flag(b.web_access_enabled), b.container_image,
      json::to_text(b.container_environment), b.container_cpu_limit,
      b.container_memory_limit_mb ? std::optional<std::int64_t>(static_cast<std::int64_t>(*b.container_memory_limit_mb))
                                  : std::nullopt,
      flag(b.data_protection_enabled), flag(b.data_protection_tool_outputs_enabled), flag(b.computer_use_enabled),
      flag(b.search_lens_enabled)));
  if (!b.channel_binding) return {};
  const auto& binding = *b.channel_binding;
  const std::string binding_id = ids::uuid_v4();
  VF_TRY_VOID(conn.execute(
      "INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id, trigger_word, is_primary, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, " +
          now + ", " + now + ")",
      binding_id, b.id, binding.channel_id, binding.platform, binding.chat_id, binding.trigger_word));
  for (const auto& group : binding.sender_group_ids) {
    if (group == policies::kAnyoneGroupId) {
      VF_TRY_VOID(conn.execute("INSERT OR IGNORE INTO sender_groups (id, name, is_builtin) VALUES (?1, 'Anyone', 1)",
                               group));
    }
    VF_TRY_VOID(conn.execute(
        "INSERT OR IGNORE INTO bot_binding_sender_groups (binding_id, sender_group_id) VALUES (?1, ?2)", binding_id,
        group));
  }
  return {};
}

}  // namespace

Status store_setup_records(db::Connection& conn, const SetupRecords& records) {
  VF_TRY(auto tx, db::Transaction::begin(conn));
  if (records.channel) VF_TRY_VOID(store_channel(conn, *records.channel));
  if (records.group) VF_TRY_VOID(store_group(conn, *records.group));
  if (records.bot) VF_TRY_VOID(store_bot(conn, *records.bot));
  return tx.commit();
}

async::Task<Status> save_setup_records(std::weak_ptr<sync::SyncRuntimeState> gates,
                                       std::chrono::milliseconds gate_wait, SetupRecords records) {
  // Without the gates (a program that has none) the rows are written at once.
  std::optional<sync::DatabaseWriteGuard> guard;
  if (!gates.expired()) {
    VF_CO_TRY_VOID(co_await wait_database_ready(gates, gate_wait));
    auto admitted = co_await acquire_write_guard(std::move(gates), gate_wait);
    if (!admitted) co_return fail(admitted.error());
    guard.emplace(std::move(*admitted));
  }
  auto fn = [records = std::move(records)]() -> Status {
    VF_TRY(auto conn, db::pooled_app_connection(db::PoolOptions{.create_if_missing = false}));
    return store_setup_records(conn.get(), records);
  };
  co_return co_await async::run_blocking(std::move(fn));
}

}  // namespace vf::mcp
