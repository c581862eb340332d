/*
 * Checks the catalog's tables directly: schema creation, replacement of a source's skill cache,
 * and the metadata kept for installed skills. The fixture holds one open connection with a source
 * row named src, and cache functions work through that connection. The installed-skill functions
 * take no connection and reach the same private database by themselves, so a read left open on the
 * fixture's connection can get in their way.
 */
#include <gtest/gtest.h>

#include "skills_catalog/app_data_testkit.hpp"
#include "skills_catalog/internal/storage.hpp"

namespace vf::skills_catalog {
namespace {

DiscoveredSkill skill(std::string name, std::string path) {
  return DiscoveredSkill{std::move(name), path, "acme/tools@" + path, json::Json{{"skillPath", path}}};
}

// Renders the cache in load order as id, name, first seen and last seen. A load error becomes part
// of the text, so a comparison fails with the reason visible.
std::string cache_rows(db::Connection& conn) {
  auto rows = load_cached_source_skills(conn, "src");
  if (!rows) return "error: " + rows.error();
  std::string out;
  for (const auto& r : *rows) {
    out += r.id + "|" + r.name + "|" + r.first_seen_at.value_or("-") + "|" + r.last_seen_at.value_or("-") + ";";
  }
  return out;
}

class CatalogStorage : public testkit::PrivateAppData {
 protected:
  void SetUp() override {
    auto c = ensure_skills_catalog_schema();
    ASSERT_TRUE(c) << c.error();
    conn = std::move(*c);
    // Cache rows belong to a source, so the tests need this row before they can fill the cache.
    ASSERT_TRUE(
        conn.execute("INSERT INTO skills_catalog_sources (id, kind, name, label) VALUES ('src', "
                     "'github_custom', 'acme/tools', 'tools')"));
  }
  db::Connection conn;
};

TEST_F(CatalogStorage, SchemaIsIdempotent) {
  auto again = ensure_skills_catalog_schema();
  ASSERT_TRUE(again) << again.error();
  // Four tables and two indexes make six names; running the schema call a second time must not add
  // or lose any.
  auto count = again->query_int64(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('skills_catalog_sources', 'skills_source_skill_cache', "
      "'skills_catalog_entries', 'skills_installed_metadata', 'idx_skills_source_skill_cache_source', "
      "'idx_skills_installed_metadata_dir')");
  ASSERT_TRUE(count);
  EXPECT_EQ(**count, 6);
  // The row inserted in SetUp is still there, so the second call did not recreate the table.
  auto kept = again->query_int64("SELECT count(*) FROM skills_catalog_sources");
  EXPECT_EQ(**kept, 1);
}

TEST_F(CatalogStorage, CacheReplacementKeepsFirstSeenAndOrdersByName) {
  ASSERT_TRUE(replace_source_skill_cache(conn, "src", {skill("pdf", "skills/pdf")}, "T1"));
  ASSERT_TRUE(
      replace_source_skill_cache(conn, "src", {skill("pdf", "skills/pdf"), skill("docx", "skills/docx")}, "T2"));
  // A cache id is the source id, a colon and the skill path. The skill pdf is in both lists and
  // keeps T1 as first seen while last seen moves to T2; docx is new and gets T2 for both.
  EXPECT_EQ(cache_rows(conn), "src:skills/docx|docx|T2|T2;src:skills/pdf|pdf|T1|T2;");

  ASSERT_TRUE(
      replace_source_skill_cache(conn, "src", {skill("beta", "b"), skill("alpha", "a2"), skill("Alpha", "a1")}, "T3"));
  // Names sort without regard to case, so both spellings of alpha come before beta although beta
  // was given first. The skills of the earlier list are gone.
  EXPECT_EQ(cache_rows(conn), "src:a1|Alpha|T3|T3;src:a2|alpha|T3|T3;src:b|beta|T3|T3;");
  auto raw = conn.query_int64(
      "SELECT count(*) FROM skills_source_skill_cache WHERE raw_json = '{\"skillPath\":\"b\"}'");
  EXPECT_EQ(**raw, 1);

  // An empty list is a valid replacement and clears the cache; it does not mean that nothing
  // changed.
  ASSERT_TRUE(replace_source_skill_cache(conn, "src", {}, "T4"));
  EXPECT_EQ(cache_rows(conn), "");
}

TEST_F(CatalogStorage, FailedReplacementKeepsThePreviousList) {
  ASSERT_TRUE(replace_source_skill_cache(conn, "src", {skill("pdf", "skills/pdf")}, "T1"));
  // Both skills have the path dup and so the same id, src:dup, which makes the write fail. The
  // replacement is all or nothing: the pdf row and its T1 times must be back afterwards.
  auto done = replace_source_skill_cache(conn, "src", {skill("x", "dup"), skill("y", "dup")}, "T2");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Failed to write source skill cache: ")) << done.error();
  EXPECT_EQ(cache_rows(conn), "src:skills/pdf|pdf|T1|T1;");
}

TEST_F(CatalogStorage, DeletingASourceDropsItsCache) {
  ASSERT_TRUE(replace_source_skill_cache(conn, "src", {skill("pdf", "skills/pdf")}, "T1"));
  // Only the source is deleted here; its cache rows must go with it.
  ASSERT_TRUE(conn.execute("DELETE FROM skills_catalog_sources WHERE id = 'src'"));
  auto left = conn.query_int64("SELECT count(*) FROM skills_source_skill_cache");
  EXPECT_EQ(**left, 0);
  EXPECT_EQ(load_catalog_source_row(conn, "src").error(), "Skill source was not found.");
}

TEST_F(CatalogStorage, EnabledFlagCreatesThenUpdatesOneRow) {
  // There is no row for this folder yet, so the call inserts one with default values. The SQL
  // comparison of the two times yields 1 when they are equal.
  ASSERT_TRUE(set_installed_skill_enabled("/home/u/.agents/skills/a", true));
  auto first = conn.prepare(
      "SELECT id, install_mode, managed_by, usage_count, installed_at = updated_at FROM skills_installed_metadata");
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first->step());
  const std::string id = first->column_string(0);
  EXPECT_EQ(first->column_string(1), "local");
  EXPECT_EQ(first->column_string(2), "skills_hub");
  EXPECT_EQ(first->column_int64(3), 0);
  EXPECT_EQ(first->column_int64(4), 1);
  first->reset();  // a statement left mid-read would hold the read lock

  // These values stand for details recorded at install time. Changing the flag must leave them
  // alone.
  ASSERT_TRUE(conn.execute("UPDATE skills_installed_metadata SET install_mode = 'copy', source_owner = 'acme'"));
  ASSERT_TRUE(set_installed_skill_enabled("/home/u/.agents/skills/a", false));
  auto after = conn.prepare("SELECT id, enabled, install_mode, source_owner FROM skills_installed_metadata");
  ASSERT_TRUE(*after->step());
  // The same id shows that the row for this path was updated rather than deleted and inserted
  // again.
  EXPECT_EQ(after->column_string(0), id);
  EXPECT_EQ(after->column_int64(1), 0);
  EXPECT_EQ(after->column_string(2), "copy");
  EXPECT_EQ(after->column_string(3), "acme");
}

TEST_F(CatalogStorage, UpdateMetadataAbsentOrPartial) {
  // An unknown folder is not an error: the result succeeds and holds an empty optional. Callers
  // have two levels to check, as the assertion on some does below.
  auto none = load_installed_update_metadata("/nowhere");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(
      conn.execute("INSERT INTO skills_installed_metadata (id, dir_path, name, source_repo, installed_at, updated_at) "
                   "VALUES ('i', '/s/a', 'a', 'tools', 't', 't')"));
  auto some = load_installed_update_metadata("/s/a");
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->source_repo, "tools");
  // A NULL column becomes an empty optional, not an empty string, so a partly filled row still
  // loads.
  EXPECT_FALSE((*some)->source_owner);
}

}  // namespace
}  // namespace vf::skills_catalog
