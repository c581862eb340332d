/*
 * Converts change records between JSON and structs, strips or restores the machine-local parts of
 * rows, and binds JSON values to SQL parameters. Both input forms of a record are reduced to seven
 * pointers that decode_fields checks, and append_change writes the object form back with the same
 * keys. portable_row_json takes local members out of a row, while keep_local_json_members puts the
 * stored ones back into an incoming row; the two must cover the same tables, columns and members.
 * Column text that does not parse as a JSON object is left untouched by both.
 */
#include "sync/internal/row_form.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "db/sync_capture.hpp"

namespace vf::sync {

namespace {

// The order is the layout of the array form and also fixes the indexes used in decode_fields, so
// the two must change together.
constexpr std::array<std::string_view, 7> kKeys = {"recordKey", "table", "pk", "op", "rowVersion", "changedAt", "row"};

// Names a value for error messages. Scalars show their content, so 5 gives "integer `5`", while
// arrays and objects give only their kind.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::unexpected<std::string> wrong_type(const Json& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

Result<std::string> text_field(const Json& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  return v.get<std::string>();
}

// Reads the seven values (a null pointer for an absent row) under the field rules.
Result<SyncRecordChangePayload> decode_fields(const std::array<const Json*, 7>& f) {
  // The first six fields are required and only `row` may be missing. A JSON null is present here
  // and fails later on its type.
  for (std::size_t i = 0; i < 6; ++i)
    if (!f[i]) return failf("missing field `{}`", kKeys[i]);
  SyncRecordChangePayload out;
  VF_TRY(out.record_key, text_field(*f[0]));
  VF_TRY(out.table, text_field(*f[1]));
  if (!f[2]->is_object()) return wrong_type(*f[2], "a map");
  out.pk = *f[2];
  if (!f[3]->is_string()) return wrong_type(*f[3], "a string");
  const auto& op = f[3]->get_ref<const std::string&>();
  if (op == "upsert") {
    out.op = SyncChangeOperation::upsert;
  } else if (op == "delete") {
    out.op = SyncChangeOperation::remove;
  } else {
    return failf("unknown variant `{}`, expected `upsert` or `delete`", op);
  }
  // is_number_integer() is true for unsigned values too, hence the second test. -3 takes this
  // branch, 7 held as unsigned takes the next after a range check, and 9223372036854775808 is
  // refused because it exceeds the int64 maximum. A float such as 1.0 is refused as well.
  if (f[4]->is_number_integer() && !f[4]->is_number_unsigned()) {
    out.row_version = f[4]->get<std::int64_t>();
  } else if (f[4]->is_number_unsigned() &&
             f[4]->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out.row_version = static_cast<std::int64_t>(f[4]->get<std::uint64_t>());
  } else {
    return wrong_type(*f[4], "i64");
  }
  VF_TRY(out.changed_at, text_field(*f[5]));
  // A missing row and an explicit null both leave out.row empty.
  if (f[6] && !f[6]->is_null()) {
    if (!f[6]->is_object()) return wrong_type(*f[6], "a map");
    out.row = *f[6];
  }
  return out;
}

}  // namespace

Result<SyncRecordChangePayload> decode_change(const Json& value) {
  // These point into `value` and start as null, so an object key that is not found stays null and
  // is reported by decode_fields.
  std::array<const Json*, 7> fields{};
  if (value.is_array()) {
    if (value.size() != 7) return failf("invalid length {}, expected 7 elements in sequence", value.size());
    for (std::size_t i = 0; i < 7; ++i) fields[i] = &value[i];
    return decode_fields(fields);
  }
  if (!value.is_object()) return wrong_type(value, "struct SyncRecordChangePayload");
  for (std::size_t i = 0; i < 7; ++i) {
    const auto it = value.find(kKeys[i]);
    if (it != value.end()) fields[i] = &*it;
  }
  return decode_fields(fields);
}

Result<std::vector<SyncRecordChangePayload>> decode_changes(const Json& value) {
  if (!value.is_array()) return wrong_type(value, "a sequence");
  std::vector<SyncRecordChangePayload> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    VF_TRY(auto change, decode_change(v));
    out.push_back(std::move(change));
  }
  return out;
}

void append_change(std::string& out, const SyncRecordChangePayload& c) {
  out += "{\"recordKey\":";
  json::append_quoted(out, c.record_key);
  out += ",\"table\":";
  json::append_quoted(out, c.table);
  out += ",\"pk\":";
  out += json::dump_compact(c.pk);
  // The removal is spelled "delete" on the wire, the word decode_fields accepts.
  out += c.op == SyncChangeOperation::upsert ? ",\"op\":\"upsert\"" : ",\"op\":\"delete\"";
  out += ",\"rowVersion\":";
  out += std::to_string(c.row_version);
  out += ",\"changedAt\":";
  json::append_quoted(out, c.changed_at);
  out += ",\"row\":";
  out += c.row ? json::dump_compact(*c.row) : std::string("null");
  out += '}';
}

std::string encode_changes(const std::vector<SyncRecordChangePayload>& changes) {
  std::string out = "[";
  out.reserve(changes.size() * 256);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i) out += ',';
    append_change(out, changes[i]);
  }
  return out + "]";
}

std::string row_json_expression(const std::vector<std::string>& columns) {
  std::string out = "json_object(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    // Each column appears twice, first as the key literal and then as the identifier to read: id
    // and name give json_object('id', "id", 'name', "name").
    out += db::quote_literal(columns[i]);
    out += ", ";
    out += db::quote_identifier(columns[i]);
  }
  return out + ")";
}

namespace {

// Shared by the removal, the quick text search and the restoring step, so a name added here takes
// effect in all of them.
constexpr std::array<std::string_view, 3> kServiceLocalMembers = {"base_url", "host", "models_path"};

// Parses a JSON column's text; nullopt when it is not the text of an object.
std::optional<Json> parse_object_column(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  // With exceptions turned off, bad text comes back as a discarded value instead of throwing.
  auto doc = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace

Json portable_row_json(std::string_view table, const Json& row) { return portable_row_json(table, Json(row)); }

Json portable_row_json(std::string_view table, Json&& row) {
  Json out = std::move(row);
  // Anything but an object is returned unchanged.
  if (!out.is_object()) return out;
  const auto& map = db::nonportable_sync_columns();
  if (const auto it = map.find(table); it != map.end())
    for (const auto& column : it->second) out.erase(column);
  if (table == "managed_services") {
    const auto member = out.find("config_json");
    if (member != out.end()) {
      if (auto config = parse_object_column(*member)) {
        for (auto name : kServiceLocalMembers) config->erase(std::string(name));
        *member = json::dump_compact(*config);
      }
    }
  } else if (table == "messages") {
    const auto member = out.find("metadata");
    if (member != out.end()) {
      if (auto metadata = parse_object_column(*member)) {
        const auto dp = metadata->find("dataProtection");
        // Every object part loses its originalValue, and originalsPersisted becomes false even
        // where it was absent, so the flag never claims originals that were just removed. Without
        // a dataProtection object the text stays exactly as it was.
        if (dp != metadata->end() && dp->is_object()) {
          (*dp)["originalsPersisted"] = false;
          const auto parts = dp->find("displayParts");
          if (parts != dp->end() && parts->is_array())
            for (auto& part : *parts)
              if (part.is_object()) part.erase("originalValue");
          *member = json::dump_compact(*metadata);
        }
      }
    }
  }
  return out;
}

std::string_view local_json_column(std::string_view table) {
  if (table == "managed_services") return "config_json";
  if (table == "messages") return "metadata";
  return {};
}

bool may_hold_local_json_members(std::string_view table, std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return true;
  // One name is enough, because everything rewritten in a message lies below dataProtection.
  if (table == "messages") return text.find("dataProtection") != std::string_view::npos;
  if (table == "managed_services")
    return std::any_of(kServiceLocalMembers.begin(), kServiceLocalMembers.end(),
                       [text](std::string_view name) { return text.find(name) != std::string_view::npos; });
  return false;
}

// Tests only that the column is there, not what its text holds.
bool has_local_json_members(std::string_view table, const Json& incoming) {
  if (table == "managed_services") return incoming.contains("config_json");
  if (table == "messages") return incoming.contains("metadata");
  return false;
}

void keep_local_json_members(std::string_view table, Json& incoming, const Json& local) {
  if (table == "managed_services") {
    const auto member = incoming.find("config_json");
    const auto stored = local.find("config_json");
    if (member == incoming.end() || stored == local.end()) return;
    auto config = parse_object_column(*member);
    const auto old = parse_object_column(*stored);
    if (!config || !old) return;
    bool changed = false;
    for (auto name : kServiceLocalMembers) {
      const std::string key(name);
      // A member the incoming text already has wins over the stored one. Incoming {"a":1} with
      // stored {"a":2,"host":"h"} ends with a as 1 and host as "h".
      if (const auto v = old->find(key); v != old->end() && !config->contains(key)) {
        (*config)[key] = *v;
        changed = true;
      }
    }
    if (changed) *member = json::dump_compact(*config);
  } else if (table == "messages") {
    const auto member = incoming.find("metadata");
    const auto stored = local.find("metadata");
    if (member == incoming.end() || stored == local.end()) return;
    auto metadata = parse_object_column(*member);
    const auto old = parse_object_column(*stored);
    if (!metadata || !old) return;
    const auto dp = metadata->find("dataProtection");
    const auto old_dp = old->find("dataProtection");
    if (dp == metadata->end() || !dp->is_object() || old_dp == old->end() || !old_dp->is_object()) return;
    bool changed = false;
    // Redaction originals are kept only on the machine that made them; a part keeps its local
    // original where the part at the same place has none.
    const auto parts = dp->find("displayParts");
    const auto old_parts = old_dp->find("displayParts");
    bool kept_original = false;
    if (parts != dp->end() && parts->is_array() && old_parts != old_dp->end() && old_parts->is_array()) {
      // Parts are paired by position up to the shorter list, so with three incoming and two stored
      // parts the third is left alone.
      for (std::size_t i = 0; i < parts->size() && i < old_parts->size(); ++i) {
        auto& part = (*parts)[i];
        const auto& old_part = (*old_parts)[i];
        if (!part.is_object() || !old_part.is_object() || part.contains("originalValue")) continue;
        if (const auto v = old_part.find("originalValue"); v != old_part.end()) {
          part["originalValue"] = *v;
          changed = kept_original = true;
        }
      }
    }
    // The flag turns true only if the local row had it true and at least one original was really
    // put back; otherwise the incoming value stands.
    if (const auto persisted = old_dp->find("originalsPersisted");
        persisted != old_dp->end() && persisted->is_boolean() && persisted->get<bool>() && kept_original) {
      (*dp)["originalsPersisted"] = true;
      changed = true;
    }
    // The text is written again only after a change, so an unaffected column keeps its exact
    // bytes.
    if (changed) *member = json::dump_compact(*metadata);
  }
}

Result<Json> parse_json_object_text(std::string_view text, std::string_view label) {
  // Parser exceptions end here and become a failed result carrying the label.
  try {
    auto doc = Json::parse(text);
    if (!doc.is_object()) return failf("Failed to parse {}: invalid type: {}, expected a map", label, kind_of(doc));
    return doc;
  } catch (const Json::exception& e) {
    return failf("Failed to parse {}: {}", label, e.what());
  }
}

void bind_json_value(db::Statement& st, int index, const Json* v) {
  if (!v || v->is_null()) {
    st.bind(index, std::nullopt);
  } else if (v->is_boolean()) {
    st.bind(index, std::int64_t{v->get<bool>() ? 1 : 0});
  } else if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      st.bind(index, static_cast<std::int64_t>(u));
    else st.bind(index, std::string_view(std::to_string(u)));
  } else if (v->is_number_integer()) {
    st.bind(index, v->get<std::int64_t>());
  } else if (v->is_number_float()) {
    st.bind(index, v->get<double>());
  } else if (v->is_string()) {
    st.bind(index, std::string_view(v->get_ref<const std::string&>()));
  } else {
    st.bind(index, std::string_view(json::dump_compact(*v)));
  }
}

void SqlBuilder::bind(const Json* value) {
  sql_ += '?';
  // Only the pointer is kept, so the value must stay alive and in place until bind_all() has run.
  values_.push_back(value);
}

void SqlBuilder::bind_all(db::Statement& statement) const {
  // SQLite numbers parameters from 1, so values_[0] goes to the first "?". Text added with << must
  // hold no parameter of its own, or the later values would shift.
  for (std::size_t i = 0; i < values_.size(); ++i) bind_json_value(statement, static_cast<int>(i + 1), values_[i]);
}

}  // namespace vf::sync
