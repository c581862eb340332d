/*
 * Creates, updates, deletes and lists providers with their custom models in SQLite. An action goes
 * through apply_provider_action, which parses the model list, borrows a connection and hands both
 * to the function for that action. Create and update check all their input before opening a
 * transaction, write the provider and its models in it, commit, notify and then answer with a
 * snapshot read back through load_provider_snapshots. That read borrows its own connection, so the
 * commit has to come first for it to see the change. Snapshots carry a masked preview, never the
 * stored key.
 */
#include "providers/service.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "db/connect.hpp"
#include "db/pool.hpp"
#include "providers/internal/types.hpp"

namespace vf::providers {
namespace {

using json::Json;

constexpr std::string_view kTypeError = "type must be one of: anthropic, openai, openrouter, ollama, mlx";

// Input that is not an object has no keys, so callers need no check of their own before asking.
bool has_key(const Json& input, std::string_view key) { return input.is_object() && input.contains(std::string(key)); }

// A string member, trimmed; anything else (missing, null, another kind) is the empty text.
std::string text_arg(const Json& input, std::string_view key) {
  if (!has_key(input, key)) return {};
  const auto& v = input.at(std::string(key));
  if (!v.is_string()) return {};
  return std::string(text::trim(v.get_ref<const std::string&>()));
}

std::string base_url_arg(const Json& input) {
  return has_key(input, "base_url") ? text_arg(input, "base_url") : text_arg(input, "url");
}

// Turns empty text into nullopt so that the column is written as NULL rather than as an empty
// string.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

Result<db::PooledConnection> open_db(const std::filesystem::path& dir) {
  VF_TRY(auto path, db::app_database_path_in(dir));
  return db::pooled_connection(path);
}

// A column read as text, or nothing when it is NULL or not text.
std::optional<std::string> text_col(const db::Statement& st, int col) {
  if (st.column_type(col) != db::ValueType::Text) return std::nullopt;
  return st.column_string(col);
}

// Lookup by name keeps the SELECT * readers independent of column order. A column the result lacks
// gives nullopt, which named_text reports just like NULL.
std::optional<int> col_index(const db::Statement& st, std::string_view name) {
  for (int i = 0; i < st.column_count(); ++i)
    if (st.column_name(i) == name) return i;
  return std::nullopt;
}

std::optional<std::string> named_text(const db::Statement& st, std::string_view name) {
  auto i = col_index(st, name);
  return i ? text_col(st, *i) : std::nullopt;
}

// NULL, blank and non-text columns all become JSON null. Text that does not parse is an error and
// not a null, and it makes the whole snapshot load fail.
Result<Json> parse_json_column(const db::Statement& st, std::string_view name) {
  auto text = named_text(st, name);
  if (!text || text::trim(*text).empty()) return Json(nullptr);
  auto parsed = json::from_text<Json>(*text);
  if (!parsed) return failf("Failed to parse {} JSON: {}", name, parsed.error());
  return std::move(*parsed);
}

struct StoredProvider {
  std::string id, name, type;
  // Optional, so that update can tell a NULL column from stored text when it picks a fallback.
  std::optional<std::string> api_key, base_url;
};

// The stored row, nothing when there is none.
Result<std::optional<StoredProvider>> load_stored(db::Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT id, name, type, api_key, base_url FROM providers WHERE id = ?1 LIMIT 1");
  if (!st) return failf("Failed to load provider: {}", st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return failf("Failed to load provider: {}", row.error());
  if (!*row) return std::optional<StoredProvider>();
  StoredProvider p;
  p.id = text_col(*st, 0).value_or("");
  p.name = text_col(*st, 1).value_or("");
  p.type = text_col(*st, 2).value_or("");
  p.api_key = text_col(*st, 3);
  p.base_url = text_col(*st, 4);
  return std::optional<StoredProvider>(std::move(p));
}

// Filtering by id makes the last row the wanted one. JSON null is the answer if the row has gone
// by the time it is read back.
Result<Json> snapshot_of(const ProviderContext& ctx, const std::string& id) {
  VF_TRY(auto list, load_provider_snapshots(ctx.db_dir, id));
  if (list.empty()) return Json(nullptr);
  return list.back();
}

// A context without a callback is valid and counts as notified.
Status notify(const ProviderContext& ctx, std::string_view action, std::string_view id) {
  if (!ctx.notify) return {};
  auto r = ctx.notify(action, id);
  if (!r) return failf("Failed to notify provider changes: {}", r.error());
  return {};
}

Result<Json> create_provider(const ProviderContext& ctx, db::Connection& conn, const Json& input,
                             const std::optional<std::vector<ProviderCustomModelInput>>& models) {
  const auto type = text_arg(input, "type");
  // This lookup doubles as the type check, since only the supported types have a display name.
  const auto default_name = default_provider_display_name(type);
  if (!default_name) return fail(std::string(kTypeError));
  auto id = text_arg(input, "provider_id");
  // The generated id is the prefix plus the first 12 characters of a UUID. An id given by the
  // caller is used as it is after trimming.
  if (id.empty()) id = "provider-" + ids::uuid_v4_simple().substr(0, 12);
  {
    // Gives a readable message for a taken id instead of a constraint error from the insert. The
    // inner block destroys the statement before the transaction begins.
    auto st = conn.prepare("SELECT 1 FROM providers WHERE id = ?1 LIMIT 1");
    if (!st) return failf("Failed to check existing providers: {}", st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return failf("Failed to check existing providers: {}", row.error());
    if (*row) return failf("Provider {} already exists", id);
  }
  auto name = text_arg(input, "name");
  const auto key = text_arg(input, "api_key");
  auto raw_url = base_url_arg(input);
  // Covers a missing, blank or non-string URL alike, because text_arg returns empty text for all
  // three.
  if (raw_url.empty()) raw_url = std::string(default_provider_base_url(type).value_or(""));
  const auto base_url = normalize_provider_base_url(type, raw_url);
  // Tested after normalizing, since trimming and dropping trailing slashes can leave nothing of a
  // non-empty input.
  if (base_url.empty()) return fail("base_url is required");
  if (provider_requires_api_key(type) && key.empty()) return fail("api_key is required for this provider type");

  // Everything that can be refused from the input alone has been refused by now, so the
  // transaction spans only the writes.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failf("Failed to start provider transaction: {}", tx.error());
  auto inserted = conn.execute(
      "INSERT INTO providers (id, name, type, api_key, base_url, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
      id, name.empty() ? std::string(*default_name) : name, type, non_empty(key), base_url);
  if (!inserted) return failf("Failed to create provider: {}", inserted.error());
  // The provider row goes in first because the model rows carry its id. An error here returns
  // before the commit.
  if (models) VF_TRY_VOID(save_provider_custom_models(conn, id, *models));
  if (auto done = tx->commit(); !done) return failf("Failed to commit provider creation: {}", done.error());
  // Comes after the commit, so a listener that reloads on the event finds the new row. A failed
  // notification is reported but does not undo the write.
  VF_TRY_VOID(notify(ctx, "create", id));
  return snapshot_of(ctx, id);
}

// Works as a partial update: blank or missing type, name and URL fall back to the stored row, and
// the merged result is then checked as a whole.
Result<Json> update_provider(const ProviderContext& ctx, db::Connection& conn, const Json& input,
                             const std::optional<std::vector<ProviderCustomModelInput>>& models) {
  const auto id = text_arg(input, "provider_id");
  if (id.empty()) return fail("provider_id is required for update");
  VF_TRY(auto stored_row, load_stored(conn, id));
  if (!stored_row) return failf("Provider {} not found", id);
  const auto& stored = *stored_row;
  auto type = text_arg(input, "type");
  if (type.empty()) type = stored.type;
  if (!default_provider_display_name(type)) return fail(std::string(kTypeError));
  auto name = text_arg(input, "name");
  if (name.empty()) name = stored.name;
  auto raw_url = base_url_arg(input);
  // The stored URL comes before the type's default, which is used only when the column is NULL.
  if (raw_url.empty())
    raw_url = stored.base_url ? *stored.base_url : std::string(default_provider_base_url(type).value_or(""));
  const auto base_url = normalize_provider_base_url(type, raw_url);
  if (base_url.empty()) return fail("base_url is required");
  // Unlike the other fields, presence counts here. Leaving api_key out keeps the stored key, while
  // "" or null clears it: for ollama that writes NULL, for openai the next check refuses it.
  const auto key = has_key(input, "api_key") ? text_arg(input, "api_key") : stored.api_key.value_or("");
  // Trimmed again because a key from the database has not passed through text_arg.
  if (provider_requires_api_key(type) && text::trim(key).empty())
    return fail("api_key is required for this provider type");

  auto tx = db::Transaction::begin(conn);
  if (!tx) return failf("Failed to start provider transaction: {}", tx.error());
  auto updated = conn.execute("UPDATE providers SET name = ?2, type = ?3, api_key = ?4, base_url = ?5 WHERE id = ?1",
                              id, name, type, non_empty(key), base_url);
  if (!updated) return failf("Failed to update provider: {}", updated.error());
  // No custom_models argument leaves the models alone, an empty array removes them all, and a
  // filled one replaces the set. Delete and inserts share the transaction, so other connections
  // never see the provider between the two steps.
  if (models) {
    auto removed = conn.execute("DELETE FROM provider_custom_models WHERE provider_id = ?1", id);
    if (!removed) return failf("Failed to replace provider custom models: {}", removed.error());
    VF_TRY_VOID(save_provider_custom_models(conn, id, *models));
  }
  if (auto done = tx->commit(); !done) return failf("Failed to commit provider update: {}", done.error());
  VF_TRY_VOID(notify(ctx, "update", id));
  return snapshot_of(ctx, id);
}

Result<Json> delete_provider(const ProviderContext& ctx, db::Connection& conn, const Json& input) {
  const auto id = text_arg(input, "provider_id");
  if (id.empty()) return fail("provider_id is required for delete");
  // Loaded before deleting for two reasons: an unknown id gets a clear error, and the answer still
  // needs the name once the row is gone.
  VF_TRY(auto stored, load_stored(conn, id));
  if (!stored) return failf("Provider {} not found", id);
  auto deleted = conn.execute("DELETE FROM providers WHERE id = ?1", id);
  if (!deleted) return failf("Failed to delete provider: {}", deleted.error());
  VF_TRY_VOID(notify(ctx, "delete", id));
  return Json{{"deleted", true}, {"id", id}, {"name", stored->name}};
}

}  // namespace

// Distinguishes nullopt (argument absent) from an empty list, a difference update_provider relies
// on. Entries are rebuilt field by field in trimmed form, and one bad entry rejects the whole
// argument.
Result<std::optional<std::vector<ProviderCustomModelInput>>> read_custom_models_argument(const Json& input) {
  using Out = std::optional<std::vector<ProviderCustomModelInput>>;
  if (!has_key(input, "custom_models")) return Out();
  auto entries = json::from_value<std::vector<ProviderCustomModelInput>>(input.at("custom_models"));
  if (!entries) return failf("custom_models must be an array of objects: {}", entries.error());
  std::vector<ProviderCustomModelInput> out;
  std::unordered_set<std::string> taken;
  for (auto& e : *entries) {
    std::string model_id(text::trim(e.model_id));
    if (model_id.empty()) return fail("custom_models entries require a non-empty model_id");
    // The first entry for a model id wins. With "m1" followed by " m1 " the second is skipped,
    // before its metadata is even looked at.
    if (!taken.insert(model_id).second) continue;
    ProviderCustomModelInput m;
    m.model_id = std::move(model_id);
    if (e.capabilities) {
      std::vector<std::string> caps;
      std::unordered_set<std::string> seen;
      for (const auto& c : *e.capabilities) {
        std::string t(text::trim(c));
        if (!t.empty() && seen.insert(t).second) caps.push_back(std::move(t));
      }
      m.capabilities = std::move(caps);
    } else {
      // Absent capabilities become an empty list, so both cases are stored alike.
      m.capabilities = std::vector<std::string>{};
    }
    // A JSON null is treated as absent; an array, string or number is refused.
    if (e.metadata && !e.metadata->is_null()) {
      if (!e.metadata->is_object()) return fail("custom_models metadata must be a JSON object when provided");
      m.metadata = std::move(*e.metadata);
    }
    // A blank id is cleared here, so that saving generates a new one.
    if (e.id) m.id = non_empty(std::string(text::trim(*e.id)));
    if (e.display_name) m.display_name = non_empty(std::string(text::trim(*e.display_name)));
    out.push_back(std::move(m));
  }
  return Out(std::move(out));
}

// Opens no transaction and stops at the first failure, leaving earlier rows inserted, so callers
// must run it inside a transaction of their own.
Status save_provider_custom_models(db::Connection& conn, std::string_view provider_id,
                                   const std::vector<ProviderCustomModelInput>& models) {
  for (const auto& m : models) {
    // A model keeps its row id across an update only when the caller sends that id back; otherwise
    // the replacement gets a new one.
    const std::string id = m.id ? *m.id : "provider-model-" + ids::uuid_v4_simple().substr(0, 12);
    std::optional<std::string> caps;
    // An empty list is stored as NULL and therefore reads back as JSON null, not as [].
    if (m.capabilities && !m.capabilities->empty()) caps = Json(*m.capabilities).dump();
    std::optional<std::string> meta;
    // An empty object is kept as the text "{}", unlike empty capabilities.
    if (m.metadata) meta = m.metadata->dump();
    auto r = conn.execute(
        "INSERT INTO provider_custom_models (id, provider_id, model_id, display_name, capabilities_json, "
        "metadata_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
        id, provider_id, m.model_id, m.display_name, caps, meta);
    if (!r) return failf("Failed to save custom provider model: {}", r.error());
  }
  return {};
}

Result<Json> apply_provider_action(const ProviderContext& ctx, const Json& input) {
  const auto action = text_arg(input, "action");
  if (action.empty()) return fail("action is required");
  // Parsed for every action and before the database is opened, so a malformed list fails a delete
  // too, and is reported ahead of an unknown action.
  VF_TRY(auto models, read_custom_models_argument(input));
  VF_TRY(auto pooled, open_db(ctx.db_dir));
  auto& conn = *pooled;
  if (action == "create") return create_provider(ctx, conn, input, models);
  if (action == "update") return update_provider(ctx, conn, input, models);
  if (action == "delete") return delete_provider(ctx, conn, input);
  return fail("action must be one of: create, update, delete");
}

// Reads providers and models in two queries and joins them in memory by provider id. Without a
// provider id it loads everything; an unknown id gives an empty list, not an error.
Result<std::vector<Json>> load_provider_snapshots(const std::filesystem::path& db_dir,
                                                  const std::optional<std::string>& provider_id) {
  VF_TRY(auto pooled, open_db(db_dir));
  auto& conn = *pooled;
  // Only std::bad_alloc can escape its implicit members (a JSON value's destructor flattens nested values into a
  // vector), which ends the process anyway.
  // NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc can escape
  struct Row {
    Json snapshot;
    // Kept beside the snapshot as the plain key for the join below.
    std::string id;
  };
  std::vector<Row> rows;
  {
    // The counts are subqueries, so a provider without conversations or bots still yields one row,
    // with 0.
    std::string sql =
        "SELECT p.*, (SELECT COUNT(*) FROM conversations WHERE provider_id = p.id) AS conversation_count, "
        "(SELECT COUNT(*) FROM bots WHERE provider_id = p.id) AS bot_count FROM providers p";
    if (provider_id) sql += " WHERE p.id = ?1";
    // Timestamps written here are fixed-width UTC text, year first, so text order is also time
    // order.
    sql += " ORDER BY p.created_at ASC";
    auto st = conn.prepare(sql);
    if (!st) return failf("Failed to load providers: {}", st.error());
    if (provider_id) st->bind(1, *provider_id);
    for (;;) {
      auto more = st->step();
      if (!more) return failf("Failed to load providers: {}", more.error());
      if (!*more) break;
      // A missing or non-integer column counts as 0.
      auto count = [&](std::string_view name) -> std::int64_t {
        auto i = col_index(*st, name);
        return i && st->column_type(*i) == db::ValueType::Integer ? st->column_int64(*i) : 0;
      };
      const auto key = named_text(*st, "api_key");
      // has_api_key follows the preview, so a key of blanks only is reported as no key.
      const auto preview = key ? mask_api_key_preview(*key) : std::nullopt;
      const auto base_url = named_text(*st, "base_url");
      Row r;
      r.id = named_text(*st, "id").value_or("");
      r.snapshot = Json{{"id", r.id},
                        {"name", named_text(*st, "name").value_or("")},
                        {"type", named_text(*st, "type").value_or("")},
                        {"base_url", base_url ? Json(*base_url) : Json(nullptr)},
                        {"has_api_key", preview.has_value()},
                        {"api_key_preview", preview ? Json(*preview) : Json(nullptr)},
                        {"custom_models", Json::array()},
                        {"conversation_count", count("conversation_count")},
                        {"bot_count", count("bot_count")},
                        {"created_at", named_text(*st, "created_at").value_or("")}};
      rows.push_back(std::move(r));
    }
  }
  // Model arrays by provider id, each in creation order because the query sorts before the
  // grouping.
  std::unordered_map<std::string, Json> models;
  {
    auto st = conn.prepare(provider_id
                               ? "SELECT * FROM provider_custom_models WHERE provider_id = ?1 ORDER BY created_at ASC"
                               : "SELECT * FROM provider_custom_models ORDER BY created_at ASC");
    if (!st) return failf("Failed to load provider custom models: {}", st.error());
    if (provider_id) st->bind(1, *provider_id);
    for (;;) {
      auto more = st->step();
      if (!more) return failf("Failed to load provider custom models: {}", more.error());
      if (!*more) break;
      VF_TRY(auto caps, parse_json_column(*st, "capabilities_json"));
      VF_TRY(auto meta, parse_json_column(*st, "metadata_json"));
      const auto display = named_text(*st, "display_name");
      // Indexing creates a null value on a provider's first model, which the next line turns into
      // an array before appending.
      auto& list = models[named_text(*st, "provider_id").value_or("")];
      if (list.is_null()) list = Json::array();
      list.push_back(Json{{"id", named_text(*st, "id").value_or("")},
                          {"provider_id", named_text(*st, "provider_id").value_or("")},
                          {"model_id", named_text(*st, "model_id").value_or("")},
                          {"display_name", display ? Json(*display) : Json(nullptr)},
                          {"capabilities", std::move(caps)},
                          {"metadata", std::move(meta)},
                          {"created_at", named_text(*st, "created_at").value_or("")},
                          {"updated_at", named_text(*st, "updated_at").value_or("")}});
    }
  }
  std::vector<Json> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // Providers without models keep the empty array set above, and models whose provider was not
    // loaded are left out. Walking rows rather than the map preserves the creation order.
    if (auto it = models.find(r.id); it != models.end()) r.snapshot["custom_models"] = std::move(it->second);
    out.push_back(std::move(r.snapshot));
  }
  return out;
}

}  // namespace vf::providers
