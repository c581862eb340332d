/*
 * Pins down how catalog records become JSON text and how database rows become records. The
 * built-in list is compared as one whole string, so key order, camelCase names and written-out
 * nulls all belong to the contract. Rows come from literal SELECTs on an in-memory SQLite
 * connection, so decoding is tested without the catalog's own tables.
 */
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "skills_catalog/internal/records.hpp"

namespace vf::skills_catalog {
namespace {

TEST(CatalogRecords, BuiltInSourcesInOrderWithEveryKey) {
  SkillsCatalogSettings settings;
  // The base address feeds two entries: the public source uses it as it stands, and the API source
  // adds /api/v1 to it.
  settings.catalog_site_base = "https://catalog.test";
  const auto sources = builtin_catalog_sources(settings);
  ASSERT_EQ(sources.size(), 4u);
  const auto j = json::to_text(sources);
  EXPECT_EQ(
      j, R"([{"id":"quillory-public","kind":"quillory_public","name":"Quillory public search","label":"Quillory",)"
         R"("baseUrl":"https://catalog.test","repoUrl":null,"sourceOwner":null,"sourceRepo":null,"sourceRef":null,)"
         R"("enabled":true,"requiresAuth":false,"authStatus":"none","lastSkillListSyncAt":null,"lastSyncAt":null,)"
         R"("lastError":null},)"
         R"({"id":"quillory-api","kind":"quillory_api","name":"Quillory API","label":"Quillory API",)"
         R"("baseUrl":"https://catalog.test/api/v1","repoUrl":null,"sourceOwner":null,"sourceRepo":null,)"
         R"("sourceRef":null,"enabled":true,"requiresAuth":true,"authStatus":"missing","lastSkillListSyncAt":null,)"
         R"("lastSyncAt":null,"lastError":null},)"
         R"({"id":"github-direct","kind":"github_direct","name":"GitHub direct install","label":"GitHub",)"
         R"("baseUrl":"https://github.com","repoUrl":null,"sourceOwner":null,"sourceRepo":null,"sourceRef":null,)"
         R"("enabled":true,"requiresAuth":false,"authStatus":"none","lastSkillListSyncAt":null,"lastSyncAt":null,)"
         R"("lastError":null},)"
         R"({"id":"local-filesystem","kind":"local_filesystem","name":"Local filesystem","label":"Installed",)"
         R"("baseUrl":null,"repoUrl":null,"sourceOwner":null,"sourceRepo":null,"sourceRef":null,"enabled":true,)"
         R"("requiresAuth":false,"authStatus":"none","lastSkillListSyncAt":null,"lastSyncAt":null,"lastError":null}])");
}

TEST(CatalogRecords, RowsDecodeLeniently) {
  auto conn = db::Connection::open_memory();
  ASSERT_TRUE(conn);
  // Several columns have the wrong type and others, such as repo_url, are absent; decoding must
  // still succeed. The integer 7 for kind gives github_custom, the NULL label gives an empty
  // string, the text 'yes' for requires_auth gives false, and the integer 12 for auth_status gives
  // none.
  auto st = conn->prepare(
      "SELECT 'x' AS id, 7 AS kind, 'n' AS name, NULL AS label, 'https://b' AS base_url, 0 AS enabled, "
      "'yes' AS requires_auth, 12 AS auth_status, NULL AS last_error");
  ASSERT_TRUE(st);
  // The statement must stand on a row before it is decoded.
  ASSERT_TRUE(*st->step());
  const auto s = catalog_source_from_row(*st);
  EXPECT_EQ(s.id, "x");
  EXPECT_EQ(s.kind, "github_custom");
  EXPECT_EQ(s.label, "");
  EXPECT_EQ(s.base_url, "https://b");
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.requires_auth);
  EXPECT_EQ(s.auth_status, "none");
  EXPECT_FALSE(s.last_error);

  auto cache = conn->prepare(
      "SELECT 'c' AS id, 's' AS source_id, 'n' AS name, 'p' AS skill_path, 'r' AS package_ref, "
      "NULL AS first_seen_at, 't' AS last_seen_at");
  ASSERT_TRUE(cache);
  ASSERT_TRUE(*cache->step());
  EXPECT_EQ(
      json::to_text(cache_entry_from_row(*cache)),
      R"({"id":"c","sourceId":"s","name":"n","skillPath":"p","packageRef":"r","firstSeenAt":null,"lastSeenAt":"t"})");
}

TEST(CatalogRecords, EntryWritesNullsAndRawObject) {
  CatalogSkillEntry e;
  e.id = "a/b:c";
  // The keys go in as z, a and come out as a, z, so the written text does not depend on insertion
  // order.
  e.raw_json = json::Json{{"z", 1}, {"a", "x"}};
  const auto text = json::to_text(e);
  EXPECT_NE(text.find(R"("installCount":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("rawJson":{"a":"x","z":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("description":null)"), std::string::npos) << text;
}

}  // namespace
}  // namespace vf::skills_catalog
