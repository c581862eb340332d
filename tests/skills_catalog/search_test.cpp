/*
 * Covers catalog search from the shape of a single hit up to the full request, fallback and
 * caching path. The first group feeds JSON and settings straight into the parsing and address
 * helpers. The fixture group runs whole searches against a scripted local server, with a private
 * application database and a key store supplied by a test harness. A search there goes through
 * trimming and clamping, a keyed request if a key is stored, the public request otherwise or after
 * a refusal, and then the cache write.
 */
#include <gtest/gtest.h>

#include "core/http/client.hpp"
#include "db/app_db.hpp"
#include "secrets/secrets_testkit.hpp"
#include "skills_catalog/app_data_testkit.hpp"
#include "skills_catalog/internal/provider_keys.hpp"
#include "skills_catalog/internal/search.hpp"
#include "skills_catalog/internal/storage.hpp"
#include "testkit/loopback_script_testkit.hpp"

namespace vf::skills_catalog {
namespace {

using json::Json;

// Flattens an entry into one line so that a table row can state the whole outcome; a dash stands
// for an absent install count.
std::string entry_line(const std::optional<CatalogSkillEntry>& e) {
  if (!e) return "dropped";
  return e->id + " " + e->source_owner + " " + e->source_repo + " " + e->catalog_skill_id + " " + e->package_ref + " " +
         (e->install_count ? std::to_string(*e->install_count) : "-");
}

TEST(CatalogSearchShapes, HitListsAreTakenFromTheFirstPresentKey) {
  // The first key that is present decides, even if its value is unusable: a null under skills
  // gives 0 hits although data holds one. A bare array is itself the hit list.
  const std::pair<const char*, std::size_t> cases[] = {
      {R"({"skills":[1,2]})", 2},
      {R"({"data":[1]})", 1},
      {R"({"results":[1,2,3]})", 3},
      {R"([1,2])", 2},
      {R"({"skills":null,"data":[1]})", 0},
      {R"({"other":[1]})", 0},
      {R"("text")", 0},
  };
  for (const auto& [body, n] : cases) EXPECT_EQ(extract_search_hits(Json::parse(body)).size(), n) << body;
}

TEST(CatalogSearchShapes, HitsNormaliseOrDrop) {
  SkillsCatalogSettings s;
  s.catalog_site_base = "https://catalog.test";
  // Presence beats usability here too. A source of 5 drops the hit although repo is valid, a null
  // installs hides installCount 7, and a skillId of 3 hides the slug, so the skill id falls back
  // to the repository name. Owner and repo must both be non-blank. For acme//tools the empty
  // segment is skipped when splitting, but the package reference keeps the text as received.
  // Install counts must be JSON integers: 12.0 and "12" are ignored, while -3 is kept.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"source":"acme/tools","skillId":"pdf","installs":12})", "acme/tools:pdf acme tools pdf acme/tools@pdf 12"},
      {R"({"id":"x1","source":{"full_name":"acme/tools"},"slug":"s"})", "x1 acme tools s acme/tools@s -"},
      {R"({"source":5,"repo":"acme/tools"})", "dropped"},
      {R"({"repo":"acme"})", "dropped"},
      {R"({"repo":"acme/ "})", "dropped"},
      {R"({"repository":"acme//tools"})", "acme/tools:tools acme tools tools acme//tools@tools -"},
      {R"({"source":"acme/tools","installs":12.0})", "acme/tools:tools acme tools tools acme/tools@tools -"},
      {R"({"source":"acme/tools","installs":"12"})", "acme/tools:tools acme tools tools acme/tools@tools -"},
      {R"({"source":"acme/tools","installs":-3})", "acme/tools:tools acme tools tools acme/tools@tools -3"},
      {R"({"source":"acme/tools","installs":null,"installCount":7})",
       "acme/tools:tools acme tools tools acme/tools@tools -"},
      {R"({"source":"acme/tools","skillId":3,"slug":"x"})", "acme/tools:tools acme tools tools acme/tools@tools -"},
  };
  for (const auto& [hit, want] : cases) {
    EXPECT_EQ(entry_line(normalize_skill_search_result(Json::parse(hit), "quillory_public", s)), want) << hit;
  }
  auto e = normalize_skill_search_result(Json::parse(R"({"source":"acme/tools","name":"N","description":"D"})"), "p",
                                         s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "N");
  EXPECT_EQ(e->description, "D");
  // The page address is built from the configured site base and the source.
  EXPECT_EQ(e->detail_url, "https://catalog.test/acme/tools");
  EXPECT_EQ(e->raw_json["name"], "N");
}

TEST(CatalogSearchShapes, ArchiveAddresses) {
  SkillsCatalogSettings s;
  EXPECT_EQ(*github_archive_url(s, "acme", "tools", std::nullopt), "https://codeload.github.com/acme/tools/zip/HEAD");
  // Slashes in a ref separate path segments, and empty segments vanish.
  EXPECT_EQ(*github_archive_url(s, "acme", "tools", "release/stable"),
            "https://codeload.github.com/acme/tools/zip/release/stable");
  EXPECT_EQ(*github_archive_url(s, "acme", "tools", "a//b"), "https://codeload.github.com/acme/tools/zip/a/b");
  // Owner and repo are percent-encoded. Left raw, the question mark would begin a query and the
  // hash a fragment, cutting the path short.
  EXPECT_EQ(*github_archive_url(s, "ac me", "t?o#l", std::nullopt),
            "https://codeload.github.com/ac%20me/t%3Fo%23l/zip/HEAD");
  // An unusable base address comes back as an error result, so callers must check before they
  // dereference.
  s.github_archive_base = "not a url";
  EXPECT_TRUE(github_archive_url(s, "a", "b", std::nullopt).error().starts_with("Failed to build GitHub URL: "));
}

TEST(CatalogSearchShapes, LimitClamp) {
  // No limit means 24; given limits are forced into the range 1 to 50.
  EXPECT_EQ(clamp_search_limit(std::nullopt), 24u);
  EXPECT_EQ(clamp_search_limit(0), 1u);
  EXPECT_EQ(clamp_search_limit(50), 50u);
  EXPECT_EQ(clamp_search_limit(51), 50u);
}

TEST(CatalogSearchShapes, InputForms) {
  // Input may be an object or a two-element array in field order. The limit must be a whole number
  // that fits 32 unsigned bits, so 4294967296 is one too large. In an object it may be missing or
  // null, but the array form needs both elements.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"query":"pdf"})", "pdf -"},
      {R"({"query":"pdf","limit":null})", "pdf -"},
      {R"(["pdf",10])", "pdf 10"},
      {R"({"query":"pdf","limit":-1})", "error"},
      {R"({"query":"pdf","limit":1.5})", "error"},
      {R"({"query":"pdf","limit":4294967296})", "error"},
      {R"({"limit":3})", "error"},
      {R"(["pdf"])", "error"},
      {R"(["pdf",1,2])", "error"},
  };
  for (const auto& [text, want] : cases) {
    auto in = json::from_text<CatalogSearchInput>(text);
    const std::string got = in ? in->query + " " + (in->limit ? std::to_string(*in->limit) : "-") : "error";
    EXPECT_EQ(got, want) << text << (in ? "" : " " + in.error());
  }
  auto missing = json::from_text<CatalogSearchInput>(R"({"limit":3})");
  EXPECT_NE(missing.error().find("query"), std::string::npos) << missing.error();
  EXPECT_NE(json::from_text<CatalogSearchInput>(R"(["pdf"])").error().find("struct CatalogSearchInput with 2 elements"),
            std::string::npos);
}

// Each test gets its own fake server, settings and key store. Keys reach a search only through the
// store passed to it, so a test without a stored key takes the public route.
class CatalogSearch : public testkit::PrivateAppData {
 protected:
  void SetUp() override {
    ASSERT_GT(fake.port(), 0) << "catalog fake did not start";
    settings.catalog_site_base = fake.base();
  }
  // Sets the fake's answers by route name, api or public. Scripting also restarts the request log:
  // the keyed test sends one request, scripts again, sends two more and then finds two.
  void script(const Json& s) {
    http::Request r;
    r.method = "POST";
    r.url = fake.url("/_script");
    r.body = s.dump();
    ASSERT_TRUE(http::perform(r));
  }
  // Returns the logged searches; the calls to /_script and /_requests are not among them.
  Json requests() {
    http::Request r;
    r.url = fake.url("/_requests");
    return Json::parse(http::perform(r)->body);
  }
  // Counts cache rows that match an SQL condition; the default of 1 matches every row. Opening
  // through the schema call creates the database, so tests that expect no database file must not
  // use this helper. The double star unwraps first the result and then the optional value.
  std::int64_t cached(const std::string& where = "1") {
    auto conn = ensure_skills_catalog_schema();
    return **conn->query_int64("SELECT count(*) FROM skills_catalog_entries WHERE " + where);
  }

  testkit::LoopbackScript fake{VF_SKILLS_CATALOG_FAKE};
  SkillsCatalogSettings settings;
  std::unique_ptr<secrets::testkit::Harness> keys = secrets::testkit::Harness::memory_store();
};

TEST_F(CatalogSearch, BlankQuerySendsNothingAndTouchesNoDatabase) {
  // The query is trimmed before it is tested for emptiness, so three spaces give a successful
  // empty answer without a request or a database file.
  auto r = skills_catalog_search({"   ", std::nullopt}, settings, keys->store);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_text(*r), R"({"query":"","provider":"quillory_public","count":0,"durationMs":null,"skills":[]})");
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(std::filesystem::exists(*db::app_database_path()));
}

TEST_F(CatalogSearch, PublicSearchReadsCountAndCachesHits) {
  script(
      {{"public",
        {{"body",
          {{"skills", {{{"source", "acme/tools"}, {"skillId", "pdf"}}, {{"source", "acme/tools"}, {"skillId", "doc"}}}},
           {"count", 120},
           {"duration_ms", 35}}}}}});
  // The padded query is sent as pdf, and the limit of 51 is clamped to 50 before it goes into the
  // address.
  auto r = skills_catalog_search({"  pdf  ", 51}, settings, keys->store);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->query, "pdf");
  EXPECT_EQ(r->provider, "quillory_public");
  // The count is the server's total of 120, not the two hits that came with it.
  EXPECT_EQ(r->count, 120u);
  EXPECT_EQ(r->duration_ms, 35u);
  ASSERT_EQ(r->skills.size(), 2u);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/search");
  EXPECT_EQ(seen[0]["query"], Json::parse(R"([["q","pdf"],["limit","50"]])"));
  EXPECT_TRUE(seen[0]["authorization"].is_null());
  EXPECT_EQ(seen[0]["agent"], skills_hub_user_agent());
  EXPECT_EQ(cached(), 2);
  // The cached JSON has sorted keys and no spaces, which is what lets a plain text comparison find
  // the row.
  EXPECT_EQ(cached("raw_json = '{\"skillId\":\"pdf\",\"source\":\"acme/tools\"}'"), 1);

  // A count that is not a non-negative integer is replaced by the number of usable entries. Three
  // hits arrive, the one with source x has no owner/repo form and is dropped, so the count is 2.
  for (const char* count : {"-1", "3.5", "\"120\""}) {
    script({{"public",
             {{"body",
               Json::parse(std::string(R"({"skills":[{"source":"a/b"},{"source":"a/c"},{"source":"x"}],"count":)") +
                           count + "}")}}}});
    auto again = skills_catalog_search({"pdf", std::nullopt}, settings, keys->store);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->count, 2u) << count;
    EXPECT_FALSE(again->duration_ms);
  }
}

TEST_F(CatalogSearch, KeyedSearchFallsBackOnRefusalAndRowsKeepTheirFirstProvider) {
  // The spaces around the key must be gone by the time it is sent, as the header check below
  // shows.
  ASSERT_TRUE(store_skills_provider_api_key(keys->store, "quillory_api", " k-123 "));
  // The keyed route answers with a bare array, which carries no total, so the count is the number
  // of entries.
  script({{"api", {{"body", Json::array({{{"source", "acme/tools"}, {"skillId", "pdf"}}})}}}});
  auto first = skills_catalog_search({"pdf", std::nullopt}, settings, keys->store);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->provider, "quillory_api");
  EXPECT_EQ(first->count, 1u);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/v1/skills/search");
  EXPECT_EQ(seen[0]["authorization"], "Bearer k-123");
  EXPECT_EQ(seen[0]["query"], Json::parse(R"([["q","pdf"],["limit","24"]])"));

  // A refused key must not end the search: the same query goes out again on the public route, this
  // time without the authorization header.
  script({{"api", {{"status", 401}, {"body", {{"error", "bad key"}}}}},
          {"public", {{"body", {{"skills", {{{"source", "acme/tools"}, {"skillId", "pdf"}, {"name", "renamed"}}}}}}}}});
  auto second = skills_catalog_search({"pdf", std::nullopt}, settings, keys->store);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->provider, "quillory_public");
  seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1]["authorization"].is_null());
  // Both hits map to the id acme/tools:pdf, so the second search updates the row. The name is
  // taken from the new hit while the provider stays the one that first found it.
  EXPECT_EQ(cached("provider = 'quillory_api' AND name = 'renamed' AND first_seen_at <= last_seen_at"), 1);
}

TEST_F(CatalogSearch, BothFailingGivesThePublicError) {
  ASSERT_TRUE(store_skills_provider_api_key(keys->store, "quillory_api", "k"));
  // The keyed failure is dropped once the public search has failed as well; the caller sees the
  // public error. An unreadable body and a refused status carry different prefixes.
  script({{"api", {{"status", 500}, {"body", "x"}}}, {"public", {{"raw", "not json"}}}});
  auto r = skills_catalog_search({"pdf", std::nullopt}, settings, keys->store);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read Quillory response: ")) << r.error();
  script({{"public", {{"status", 503}, {"body", {}}}}});
  r = skills_catalog_search({"pdf", std::nullopt}, settings, keys->store);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to search Quillory: ")) << r.error();
}

TEST_F(CatalogSearch, NoEntriesWritesNothing) {
  // The skills key is present and yields no usable entry, so the valid a/b hit under data is not
  // looked at.
  script({{"public", {{"body", {{"skills", {{"source", "x"}}}, {"data", Json::array({{{"source", "a/b"}}})}}}}}});
  auto r = skills_catalog_search({"pdf", std::nullopt}, settings, keys->store);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->skills.empty());
  // With nothing to cache, the database is not even opened, so its file does not appear.
  EXPECT_FALSE(std::filesystem::exists(*db::app_database_path()));
}

}  // namespace
}  // namespace vf::skills_catalog
