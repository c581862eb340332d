// Change capture for device sync: the bookkeeping tables, the synchronised table list and the
// capture triggers that record every local change of a synchronised table.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vf::db {

// The 33 tables whose rows are exchanged (a set: order means nothing).
const std::set<std::string, std::less<>>& syncable_tables();
// Per table, the columns whose values belong to one machine and are never exchanged.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& nonportable_sync_columns();
// The given columns in their order, without the table's non-portable ones.
std::vector<std::string> portable_columns(std::string_view table, const std::vector<std::string>& columns);

struct SyncTableSchema {
  std::string name;
  std::vector<std::string> columns;              // ascending byte order
  std::vector<std::string> primary_key_columns;  // key order; never empty
  std::vector<std::string> non_key_columns;      // order of `columns`
};

// The synchronised tables present in the database that have a primary key, by name.
Result<std::vector<SyncTableSchema>> load_sync_table_schemas(Connection& conn);

// "Failed to execute sync infrastructure statement: {error}".
Status execute_sync_schema_statement(Connection& conn, std::string_view statement);
// Creates the sync tables, upgrades the queue table, drops stale capture triggers and state, and
// (re)creates the capture triggers. Runs inside the caller's transaction.
Status install_sync_infrastructure(Connection& conn);
// install_sync_infrastructure in its own BEGIN IMMEDIATE transaction.
Status prepare_sync_infrastructure(Connection& conn);

// Trigger SQL fragments. Both append to `out`, one entry per column in the given order (duplicates
// kept): names are quoted as literals ('it''s') and identifiers ("na""me"); `row_alias` ("NEW" or
// "OLD") is written as given.
// For each column: its name as a literal, then `row_alias."column"`; joined with ", " inside
// json_object(...) they give the JSON object of those columns of the row.
void json_object_column_pairs(const std::vector<std::string>& columns, std::string_view row_alias,
                              std::vector<std::string>& out);
// For each column: `OLD."column" IS NOT NEW."column"` (NULL to NULL is no change); joined with
// " OR " ("0" for none) they tell whether an update changed any of the columns.
void column_change_conditions(const std::vector<std::string>& columns, std::vector<std::string>& out);

// The three CREATE TRIGGER statements for one table (insert, update, delete).
std::vector<std::string> capture_trigger_statements(const SyncTableSchema& table);

}  // namespace vf::db
