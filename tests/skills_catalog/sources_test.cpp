/*
 * Follows custom catalog sources through saving, listing, refreshing and removal, with the
 * repository download replaced by a callback. The fixture hands each operation a context holding
 * the key store and that callback, and tests steer the callback by changing listing or
 * listing_error between calls. State persists in a private application database, so later calls in
 * a test see what earlier ones stored. The last test checks how detail input becomes a skill hint
 * and needs no fixture.
 */
#include <gtest/gtest.h>

#include "secrets/secrets_testkit.hpp"
#include "skills_catalog/app_data_testkit.hpp"
#include "skills_catalog/internal/provider_keys.hpp"
#include "skills_catalog/internal/sources.hpp"

namespace vf::skills_catalog {
namespace {

class CatalogSources : public testkit::PrivateAppData {
 protected:
  // The callback captures this, so a context must not outlive the fixture. It logs the request
  // first and then lets listing_error win over listing; the log therefore shows attempts that
  // failed too.
  SourceContext context() {
    SourceContext ctx;
    ctx.store = &keys->store;
    ctx.list_skills = [this](const GithubSkillSource& s) -> Result<std::vector<DiscoveredSkill>> {
      asked.push_back(s.owner + "/" + s.repo + "@" + s.ref.value_or("-"));
      if (listing_error) return fail(*listing_error);
      return listing;
    };
    return ctx;
  }
  // Static, so that the initializer of listing can call it.
  static DiscoveredSkill skill(std::string name, std::string path) {
    return DiscoveredSkill{std::move(name), path, "acme/tools@" + path, json::Json::object()};
  }
  std::vector<std::string> ids(const std::vector<SkillCatalogSource>& list) {
    std::vector<std::string> out;
    // Generated ids are 36 characters long and unknown to the test, so the label is shown in their
    // place. A custom id of that length would be hidden as well.
    for (const auto& s : list) out.push_back(s.id.size() == 36 ? s.label : s.id);
    return out;
  }

  std::unique_ptr<secrets::testkit::Harness> keys = secrets::testkit::Harness::memory_store();
  std::vector<DiscoveredSkill> listing{skill("pdf", "skills/pdf")};
  std::optional<std::string> listing_error;
  std::vector<std::string> asked;
};

TEST_F(CatalogSources, ListStartsWithTheBuiltInsAndShowsTheKeyState) {
  auto list = load_catalog_sources(context());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids(*list),
            (std::vector<std::string>{"quillory-public", "quillory-api", "github-direct", "local-filesystem"}));
  EXPECT_EQ((*list)[1].auth_status, "missing");

  // This writes to the store directly. A blank value there still counts as no key, so the status
  // stays missing.
  ASSERT_TRUE(keys->store.save_secret(secrets::SecureStorageKind::Skills, "quillory_api", "   "));
  EXPECT_EQ((*load_catalog_sources(context()))[1].auth_status, "missing");
  ASSERT_TRUE(store_skills_provider_api_key(keys->store, "quillory_api", "k"));
  EXPECT_EQ((*load_catalog_sources(context()))[1].auth_status, "configured");

  // Without a label the repository name is used, here beta. Custom sources follow the built-ins in
  // label order: Alpha was saved last and is for acme/tools, yet it comes before beta.
  ASSERT_TRUE(save_catalog_source(context(), {std::nullopt, "acme/beta", std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(save_catalog_source(context(), {std::nullopt, "acme/tools", "Alpha", std::nullopt, std::nullopt}));
  EXPECT_EQ(ids(*load_catalog_sources(context())),
            (std::vector<std::string>{"quillory-public", "quillory-api", "github-direct", "local-filesystem", "Alpha",
                                      "beta"}));
}

TEST_F(CatalogSources, SaveListsFirstThenStoresAndRefreshKeepsFirstSeen) {
  // The ref is taken from the /tree/main part of the address, and the stored repository address no
  // longer contains it.
  auto saved = save_catalog_source(
      context(), {std::nullopt, "https://github.com/acme/tools/tree/main", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(asked, (std::vector<std::string>{"acme/tools@main"}));
  const auto& s = saved->source;
  EXPECT_EQ(s.id.size(), 36u);
  EXPECT_EQ(s.kind, "github_custom");
  EXPECT_EQ(s.name, "acme/tools");
  EXPECT_EQ(s.label, "tools");
  EXPECT_EQ(s.source_ref, "main");
  EXPECT_EQ(s.repo_url, "https://github.com/acme/tools");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.auth_status, "none");
  EXPECT_TRUE(saved->refreshed);
  ASSERT_EQ(saved->skills.size(), 1u);
  const auto first_seen = saved->skills[0].first_seen_at;

  listing.push_back(skill("docx", "skills/docx"));
  // Passing the existing id updates that source instead of adding one. The explicit ref dev is
  // used for the new listing.
  auto again = save_catalog_source(context(), {s.id, "acme/tools", "Renamed", "dev", false});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->source.label, "Renamed");
  EXPECT_EQ(again->source.source_ref, "dev");
  EXPECT_FALSE(again->source.enabled);
  ASSERT_EQ(again->skills.size(), 2u);
  // Skills come back ordered by name, so docx is at index 0 and pdf at 1. The time pdf was first
  // seen survives the second save.
  EXPECT_EQ(again->skills[1].first_seen_at, first_seen);

  // A failed refresh is still a successful call: refreshed is false, the old two skills and the
  // last sync time stay, and the error is stored with the source, where a later listing finds it.
  listing_error = "Failed to download repository archive: 404 Not Found";
  auto failed = refresh_catalog_source_skills(context(), s.id);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_FALSE(failed->refreshed);
  EXPECT_EQ(failed->last_error, listing_error);
  EXPECT_EQ(failed->skills.size(), 2u);
  EXPECT_EQ(failed->source.last_skill_list_sync_at, again->source.last_skill_list_sync_at);
  EXPECT_EQ(list_catalog_source_skills(s.id)->last_error, listing_error);

  listing_error.reset();
  // The next good listing replaces the whole set, so docx disappears, and the stored error is
  // cleared.
  listing = {skill("pdf", "skills/pdf")};
  auto ok = refresh_catalog_source_skills(context(), s.id);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->refreshed);
  EXPECT_FALSE(ok->source.last_error);
  EXPECT_EQ(ok->source.last_sync_at, ok->source.last_skill_list_sync_at);
  ASSERT_EQ(ok->skills.size(), 1u);
  EXPECT_EQ(ok->skills[0].first_seen_at, first_seen);
}

TEST_F(CatalogSources, UnreadableRepositoryIsNeverSaved) {
  listing_error = "Failed to download repository archive: boom";
  // The listing runs before the row is written, so its error fails the save and only the four
  // built-ins remain.
  auto saved = save_catalog_source(context(), {std::nullopt, "acme/tools", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), *listing_error);
  EXPECT_EQ(load_catalog_sources(context())->size(), 4u);
  // The form of the repository is checked before it is listed: listing_error is still set, but the
  // message is about the form.
  EXPECT_EQ(save_catalog_source(context(), {std::nullopt, "acme", std::nullopt, std::nullopt, std::nullopt}).error(),
            "Use owner/repo or https://github.com/owner/repo.");
}

TEST_F(CatalogSources, RemoveOnlyCustomRows) {
  // Built-in sources are not stored rows, so removing one reports the same error as an unknown id.
  EXPECT_EQ(remove_catalog_source("quillory-api").error(), "Skill source was not found.");
  // An id supplied by the caller is used for the new source even though no source has it yet.
  auto saved = save_catalog_source(context(), {"mine", "acme/tools", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(remove_catalog_source("mine"));
  EXPECT_EQ(list_catalog_source_skills("mine").error(), "Skill source was not found.");
}

TEST(CatalogDetailInput, SkillHintChoice) {
  const GithubSkillSource base{"acme", "tools", std::nullopt};
  auto hint = [&](std::optional<std::string> path, std::optional<std::string> ref, std::optional<std::string> name) {
    return append_skill_hint_to_repo(base, path, ref, name).repo;
  };
  // The first usable hint wins, in the order path, package reference, name. A blank path counts as
  // absent, and path and name are trimmed. From a reference only the text after the last @ counts,
  // so a/b@x@y gives y. A trailing @ gives an empty hint, which still adds the :: marker and stops
  // the name from being used.
  EXPECT_EQ(hint(" skills/pdf ", "a/b@x", "n"), "tools::skills/pdf");
  EXPECT_EQ(hint("  ", "a/b@x@y", "n"), "tools::y");
  EXPECT_EQ(hint(std::nullopt, "a/b@", "n"), "tools::");
  EXPECT_EQ(hint(std::nullopt, "a/b", " Name "), "tools::Name");
  EXPECT_EQ(hint(std::nullopt, std::nullopt, std::nullopt), "tools");
  // Every field of the detail input may be left out, whereas saving needs a repo and refuses null
  // for it.
  EXPECT_TRUE(json::from_text<SourceDetailInput>("{}"));
  EXPECT_FALSE(json::from_text<SaveCatalogSourceInput>(R"({"repo":null})"));
  auto save = json::from_text<SaveCatalogSourceInput>(R"({"repo":"acme/tools","enabled":false})");
  ASSERT_TRUE(save);
  EXPECT_FALSE(save->id);
  EXPECT_EQ(save->enabled, false);
}

}  // namespace
}  // namespace vf::skills_catalog
