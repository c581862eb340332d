/*
 * Checks how search results become text and source metadata, then runs the search commands against
 * a managed service and a hosted fallback, both played by loopback scripts. A search first
 * inspects the managed service and queries it if it is ready; otherwise it tries the hosted
 * service when a key is given. The fixture registers the real commands and replaces only the
 * inspection and the addresses, so requests go through the command table. Guard rules, inspection
 * and extra CA file carry over from one step to the next, which makes the order of the long test
 * matter.
 */
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/http/tls.hpp"
#include "ipc/table.hpp"
#include "policies/commands.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"
#include "testkit/tls_ca_testkit.hpp"
#include "web/commands.hpp"
#include "web/internal/search.hpp"

using namespace vf;
using namespace vf::web;
using async::block_on;
using json::Json;

namespace {

// Formats results for the fixed query q and folds text and metadata into one object. Shaping is
// expected to succeed even with no results, so metadata can be read without a check.
Json shaped(const std::vector<Json>& results, std::size_t hidden = 0, bool lens = true) {
  auto r = format_web_search_output("q", results, hidden, lens);
  EXPECT_TRUE(r.success);
  return {{"output", r.output}, {"metadata", *r.metadata}};
}

// Wires the commands to a search state the test can still change, since the app is handed the same
// shared pointer.
struct Fixture {
  testkit::ScratchDir dir;
  ipc::AppHandle app;
  ipc::CommandTable table;
  std::shared_ptr<policies::NetworkGuardState> guard;
  std::shared_ptr<WebSearchState> state = make_web_search_state();
  // By default the service is ready. As the service cases below show, clearing the last flag means
  // unhealthy, clearing the third as well means stopped, and clearing all four means not set up.
  WebSearchInspection inspection = WebSearchReady{true, true, true, true};
  Fixture() {
    std::filesystem::create_directories(dir / "workspaces");
    EXPECT_TRUE(policies::install_policy_states(app, dir.path(), dir / "workspaces"));
    guard = app.state<policies::NetworkGuardState>();
    // Reads the member at call time, so assigning inspection between searches changes what the
    // next one sees. It captures this, so the fixture must stay alive and in place.
    state->settings.inspect = [this]() -> async::Task<WebSearchInspection> { co_return inspection; };
    app.manage(state);
    register_commands(table);
  }
  // Separates two kinds of failure: a rejected command fails the test here and gives null, while a
  // search that ran and failed comes back as a record with success false.
  Json search(Json args, const char* command = "tool_web_search") {
    auto reply = table.call(command, std::move(args), app);
    EXPECT_TRUE(reply.ok()) << reply.text;
    return reply.ok() ? Json::parse(reply.value().get<std::string>()) : Json();
  }
};

}  // namespace

TEST(SearchShaping, TextAndSources) {
  // Covers the gaps a result can have. Without a url it appears in the text but not among the
  // sources; an empty title stays empty, while a missing or non-text one becomes Untitled.
  std::vector<Json> results = {{{"title", "No url"}, {"description", "d"}},
                               {{"url", "https://WWW.Example.COM/a"}, {"content", "c"}, {"title", ""}},
                               {{"url", "not a url"}, {"title", 5}}};
  auto out = shaped(results, 1);
  EXPECT_EQ(
      out["output"],
      "1. **No url**\n   \n   d\n\n2. ****\n   https://WWW.Example.COM/a\n   c\n\n3. **Untitled**\n   not a url\n   "
      "\n\n[Network Guard hid 1 result from blocked domains.]");
  const auto& sources = out["metadata"]["webSources"]["sources"];
  ASSERT_EQ(sources.size(), 2u);
  // The rank is the number used in the text, so the first source has rank 2 here. The domain is
  // lowered and loses its www, and the source whose url does not parse has no domain at all.
  EXPECT_EQ(sources[0], (Json{{"title", ""},
                              {"url", "https://WWW.Example.COM/a"},
                              {"snippet", "c"},
                              {"domain", "example.com"},
                              {"rank", 2}}));
  EXPECT_EQ(sources[1], (Json{{"title", "Untitled"}, {"url", "not a url"}, {"snippet", ""}, {"rank", 3}}));
  EXPECT_EQ(out["metadata"]["webSources"]["hiddenCount"], 1);

  // The notice follows the count: one result is singular, three are plural.
  EXPECT_EQ(shaped({}, 3)["output"], "No results found for: q\n\n[Network Guard hid 3 results from blocked domains.]");
  EXPECT_EQ(shaped({})["output"], "No results found for: q");

  std::vector<Json> many;
  // The metadata stops at 20 sources while the text still lists all 25.
  for (int i = 0; i < 25; ++i) many.push_back({{"url", "https://e.com/" + std::to_string(i)}});
  auto big = shaped(many);
  EXPECT_EQ(big["metadata"]["webSources"]["sources"].size(), 20u);
  EXPECT_NE(big["output"].get<std::string>().find("25. **Untitled**"), std::string::npos);
}

TEST(SearchShaping, LensMembers) {
  // Pairs the raw members of one result with the lens members that should survive. A value that
  // cannot be used is left out rather than passed on or turned into an error, as with the bare
  // date, the ftp image and the type recipe.
  struct Case {
    Json raw;
    Json want;  // the lens members expected
  } cases[] = {
      {{{"publishedAt", "2024-05-01T10:00:00+02:00"}}, {{"publishedAt", "2024-05-01T08:00:00+00:00"}}},
      {{{"publishedAt", "2024-05-01"}}, Json::object()},
      {{{"publishedAt", "2024-05-01T10:00:00" + std::string(62, '0') + "Z"}}, Json::object()},  // 81 characters
      {{{"publishedAt", " 2024-05-01 10:00:00.500Z "}}, {{"publishedAt", "2024-05-01T10:00:00.500+00:00"}}},
      {{{"imageUrl", " https://img.example/a b.png "}, {"imageAlt", "  alt  "}},
       {{"imageUrl", "https://img.example/a%20b.png"}, {"imageAlt", "alt"}}},
      {{{"imageUrl", "ftp://x/y.png"}, {"imageAlt", "   "}}, Json::object()},
      {{{"sourceType", " Article "}}, {{"sourceType", "article"}}},
      {{{"sourceType", "business.business"}}, {{"sourceType", "place"}}},
      {{{"sourceType", "video.other"}}, {{"sourceType", "video"}}},
      {{{"sourceType", "webpage"}}, {{"sourceType", "other"}}},
      {{{"sourceType", "recipe"}}, Json::object()},
  };
  for (const auto& c : cases) {
    Json raw = c.raw;
    // A result without a url gives no source, and there would be nothing to read at index 0.
    raw["url"] = "https://e.com/";
    Json source = shaped({raw})["metadata"]["webSources"]["sources"][0];
    Json lens = Json::object();
    for (const char* key : {"imageUrl", "imageAlt", "publishedAt", "sourceType"})
      if (source.contains(key)) lens[key] = source[key];
    EXPECT_EQ(lens, c.want) << raw;
    // With the lens off, the same input must show none of these members, valid or not.
    auto plain = shaped({raw}, 0, false)["metadata"]["webSources"]["sources"][0];
    for (const char* key : {"imageUrl", "imageAlt", "publishedAt", "sourceType"}) EXPECT_FALSE(plain.contains(key));
  }
  // Text of exactly the limit is left alone.
  EXPECT_EQ(truncate_text("abcdef", 6), "abcdef");
  // Nine characters exceed the limit of 8. Keeping three for the dots leaves five, "abc" and two
  // spaces, and those spaces are dropped before the dots.
  EXPECT_EQ(truncate_text("abc  defg", 8), "abc...");
}

TEST(WebSearch, ManagedServiceAndHostedFallback) {
  Fixture f;
  testkit::LoopbackScript managed{VF_SEARCH_SERVER_SCRIPT, {"managed", "0"}};
  ASSERT_NE(managed.port(), 0);
  f.state->settings.managed_url = managed.url("/search");
  testkit::TestCertificates certs;
  // The hosted script uses a certificate from the test's own CA, so HTTPS requests to it can
  // succeed only once that CA is known to the client.
  http::set_extra_ca_file(certs.ca);
  testkit::LoopbackScript hosted{VF_SEARCH_SERVER_SCRIPT, {"hosted", certs.cert, certs.key}};
  f.state->settings.hosted_url = "https://127.0.0.1:" + std::to_string(hosted.port()) + "/";

  // Managed answers, cut to n; the query goes out form-encoded.
  auto five = f.search({{"query", "cats & dogs"}});
  ASSERT_TRUE(five["success"]) << five;
  EXPECT_EQ(five["metadata"]["webSources"]["sources"].size(), 5u);
  EXPECT_EQ(five["metadata"]["webSources"]["sources"][0]["domain"], "example1.com");
  auto last = http::perform({.url = managed.url("/last")});
  // In form encoding a space becomes a plus sign and the ampersand %26; left as it was, the
  // ampersand would end the query parameter early.
  EXPECT_EQ(Json::parse(last->body)["line"], "/search?q=cats+%26+dogs&format=json&language=all");
  // The count is clamped to 1 through 10, so 0 gives one result and 25 gives ten.
  EXPECT_EQ(f.search({{"query", "x"}, {"numResults", 0}})["metadata"]["webSources"]["sources"].size(), 1u);
  EXPECT_EQ(f.search({{"query", "x"}, {"numResults", 25}})["metadata"]["webSources"]["sources"].size(), 10u);
  // An empty answer is a success with nothing found, even though a key is present.
  auto none = f.search({{"query", "none"}, {"jinaApiKey", "good-key"}});
  EXPECT_EQ(none["output"], "No results found for: none");
  // Only status 200 counts as an answer: 201 is an error although its body holds a usable result,
  // and that body is quoted in the message.
  EXPECT_EQ(
      f.search({{"query", "status201"}})["output"],
      "Web Search error: HTTP 201 \u2014 {\"results\": [{\"url\": \"https://www.Example1.com/page\", \"title\": "
      "\"Result 1\", \"content\": \"snippet 1\"}]}\n\nAdd Web Search in Settings > Managed Services, or add a Web "
      "Search key in Settings > Tools.");
  EXPECT_EQ(f.search({{"query", "broken"}})["output"],
            "Web Search error: HTTP 500 \u2014 engine down\n\nAdd Web Search in Settings > Managed Services, or add a "
            "Web Search key in Settings > Tools.");

  // Blocked hosts are hidden and counted.
  ASSERT_TRUE(block_on(f.guard->set_config({true, "recommended", {"*.example1.com", "www.example2.com."}, {}, {}})));
  auto filtered = f.search({{"query", "x"}, {"numResults", 3}});
  EXPECT_EQ(filtered["metadata"]["webSources"]["hiddenCount"], 2);
  EXPECT_TRUE(filtered["output"].get<std::string>().ends_with("[Network Guard hid 2 results from blocked domains.]"));
  // Switches the guard off again, so that the searches below are not filtered.
  ASSERT_TRUE(block_on(f.guard->set_config({false, "recommended", {}, {}, {}})));

  // Service states, with and without a key.
  struct Case {
    // The inspection decides before any query is sent. A managed server is listening throughout,
    // yet these states must still give their own error.
    WebSearchInspection inspection;
    std::string managed_error;
  } cases[] = {
      {WebSearchReady{false, false, false, false},
       "Web Search is not set up yet. Install it in Settings > Managed Services."},
      {WebSearchReady{true, true, false, false},
       "Web Search is installed but stopped. Start it in Settings > Managed Services."},
      {WebSearchReady{true, true, true, false}, "Web Search is running but did not pass its health check."},
      {WebSearchFailed{"Failed to inspect Web Search image: boom"}, "Failed to inspect Web Search image: boom"},
      {WebSearchRuntimeUnavailable{containers::not_found_status()},
       "Web Search requires a working container runtime. Install or start Docker or Podman."},
  };
  for (const auto& c : cases) {
    f.inspection = c.inspection;
    // A key of blanks counts as no key, so the fallback is not tried and the output ends with the
    // setup hint.
    auto no_key = f.search({{"query", "x"}, {"jinaApiKey", "   "}});
    EXPECT_EQ(no_key, (Json{{"success", false},
                            {"output", c.managed_error + "\n\nAdd Web Search in Settings > Managed Services, or add a "
                                                         "Web Search key in Settings > Tools."}}));
  }
  // Stopped from here on, so the remaining searches with a key have to go to the hosted service.
  f.inspection = WebSearchReady{true, true, false, false};
  // When both ways fail, the output carries both reasons, and the hint about adding a key is gone
  // because one was given.
  auto refused = f.search({{"query", "x"}, {"jinaApiKey", "wrong"}});
  EXPECT_EQ(refused, (Json{{"success", false},
                           {"output",
                            "Managed Web Search unavailable: Web Search is installed but stopped. Start it in "
                            "Settings > Managed Services.\n\nWeb Search key fallback failed: Search error: HTTP "
                            "401 - bad key"}}));
  // The key is trimmed before use, and the result count applies to the hosted service too. This
  // command also takes a botId.
  auto fallback = f.search({{"query", "x"}, {"numResults", 3}, {"jinaApiKey", " good-key "}, {"botId", "b1"}},
                           "container_web_search");
  ASSERT_TRUE(fallback["success"]) << fallback;
  EXPECT_EQ(fallback["metadata"]["webSources"]["sources"].size(), 3u);
  auto seen = Json::parse(http::perform({.url = managed.url("/last")})->body);
  (void)seen;
  // Without botId the call is rejected as a command, before there is any search record to read.
  EXPECT_FALSE(f.table.call("container_web_search", Json{{"query", "x"}}, f.app).ok());

  // The Network Guard stops the fallback before anything leaves.
  ASSERT_TRUE(block_on(f.guard->set_config({true, "recommended", {"127.0.0.1"}, {}, {}})));
  auto blocked = f.search({{"query", "x"}, {"jinaApiKey", "good-key"}});
  EXPECT_TRUE(blocked["output"].get<std::string>().ends_with(
      "Web Search key fallback failed: Network Guard blocked web search before it started. Network Guard blocked "
      "'127.0.0.1' because it matched '127.0.0.1' from custom block rule."))
      << blocked;
  // The extra CA is a setting of the HTTP client and not of the fixture, so it would otherwise
  // outlast this test.
  http::set_extra_ca_file("");
}
