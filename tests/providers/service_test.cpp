/*
 * Runs provider actions against a real SQLite database in a scratch directory and checks the
 * returned snapshot, the stored rows and the notifications together. Requests enter as JSON
 * through act(), which calls apply_provider_action. Rows are also read and altered directly with
 * the sqlite3 tool, which sets up states such as broken JSON that the tests do not reach through
 * an action. Rejected requests add no event, so the event counts also show which requests took
 * effect.
 */
#include <gtest/gtest.h>

#include <regex>

#include "db/internal/migrations.hpp"
#include "providers/service.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::providers;
using json::Json;

namespace {

// The notify callback captures `this`, so a Fixture must stay where it was built; a copy or move
// would leave the callback pointing at the old object.
struct Fixture {
  testkit::ScratchDir dir;
  std::vector<std::pair<std::string, std::string>> events;
  ProviderContext ctx;
  Fixture() {
    ctx.db_dir = dir.path();
    ctx.notify = [this](std::string_view action, std::string_view id) -> Status {
      events.emplace_back(action, id);
      return {};
    };
    EXPECT_TRUE(db::app_db_prepare_in(dir.path(), false));
  }
  Result<Json> act(const char* input) { return apply_provider_action(ctx, Json::parse(input)); }
  // An unexpected success is returned with an "ok: " prefix and the snapshot, so it cannot match
  // an expected message and the failure output shows what was accepted.
  std::string error(const char* input) {
    auto r = act(input);
    return r ? "ok: " + r->dump() : r.error();
  }
  // Runs in a separate process and so sees committed data only. The query stands inside double
  // quotes on a command line, so SQL text must use single quotes. Output keeps its line ends,
  // which is why expected values finish with \n.
  std::string sql(const std::string& q) {
    return testkit::run_capture("sqlite3 -separator '|' '" + (dir.path() / "veldra-fenn.db").string() + "' \"" + q +
                                "\"");
  }
};

}  // namespace

TEST(ProviderAction, ArgumentErrors) {
  Fixture f;
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"null", "action is required"},
      {"5", "action is required"},
      {"{}", "action is required"},
      {R"({"action":"  "})", "action is required"},
      {R"({"action":"Create","type":"mlx"})", "action must be one of: create, update, delete"},
      {R"({"action":"create","type":"OpenAI"})", "type must be one of: anthropic, openai, openrouter, ollama, mlx"},
      {R"({"action":"create","type":"openai"})", "api_key is required for this provider type"},
      {R"({"action":"update"})", "provider_id is required for update"},
      {R"({"action":"delete","provider_id":" "})", "provider_id is required for delete"},
      {R"({"action":"update","provider_id":"nope"})", "Provider nope not found"},
      {R"({"action":"delete","provider_id":"x","custom_models":{}})",
       "custom_models must be an array of objects: invalid type: map, expected a sequence"},
      {R"({"action":"create","type":"mlx","custom_models":[{"model_id":"  "},{"model_id":"ok"}]})",
       "custom_models entries require a non-empty model_id"},
      {R"({"action":"create","type":"mlx","custom_models":[{"model_id":"m","metadata":[1]}]})",
       "custom_models metadata must be a JSON object when provided"},
  };
  // The rows also fix the order of checks. A delete with custom_models {} reports the malformed
  // list, not the missing provider x, so the input is validated before the lookup. One blank
  // model_id rejects the whole request even when the next entry is fine. Padding is trimmed but
  // letter case counts: "Create" is refused, while " create " works in the next test.
  for (const auto& c : cases) EXPECT_EQ(f.error(c.input), c.want) << c.input;
  EXPECT_EQ(f.sql("SELECT count(*) FROM providers"), "0\n");
  EXPECT_TRUE(f.events.empty());
}

TEST(ProviderAction, CreateDefaultsAndSnapshot) {
  Fixture f;
  auto local = f.act(R"({"action":" create ","type":"ollama"})");
  ASSERT_TRUE(local) << local.error();
  const auto id = (*local)["id"].get<std::string>();
  // Without a provider_id in the request, the id is made up as "provider-" and twelve lowercase
  // hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("provider-[0-9a-f]{12}"))) << id;
  EXPECT_EQ((*local)["name"], "Local AI");
  EXPECT_EQ((*local)["base_url"], "http://127.0.0.1:11434");
  EXPECT_EQ((*local)["has_api_key"], false);
  EXPECT_TRUE((*local)["api_key_preview"].is_null());
  EXPECT_EQ((*local)["custom_models"], Json::array());
  // The missing key is stored as NULL, not as empty text.
  EXPECT_EQ(f.sql("SELECT api_key IS NULL FROM providers"), "1\n");
  // Keys in alphabetical order.
  EXPECT_TRUE(
      local->dump().starts_with(R"({"api_key_preview":null,"base_url":"http://127.0.0.1:11434","bot_count":0,)"));

  auto cloud = f.act(R"({"action":"create","provider_id":"oa","type":"openai","name":" Mine ",)"
                     R"("api_key":"  sk-abcdefghijklmnopq ","base_url":"http://localhost:11434/"})");
  ASSERT_TRUE(cloud) << cloud.error();
  EXPECT_EQ((*cloud)["name"], "Mine");
  EXPECT_EQ((*cloud)["base_url"], "http://127.0.0.1:11434");
  EXPECT_EQ((*cloud)["api_key_preview"], "sk-a****nopq");
  EXPECT_EQ(f.sql("SELECT api_key FROM providers WHERE id='oa'"), "sk-abcdefghijklmnopq\n");  // stored trimmed
  EXPECT_EQ(f.error(R"({"action":"create","provider_id":"oa","type":"mlx"})"), "Provider oa already exists");
  // A base_url key that is not a string hides `url`.
  auto hidden = f.act(R"({"action":"create","type":"mlx","base_url":null,"url":"http://10.0.0.1:1"})");
  EXPECT_EQ((*hidden)["base_url"], "http://127.0.0.1:11973");
  auto short_key = f.act(R"({"action":"create","type":"anthropic","api_key":"abcdef"})");
  EXPECT_EQ((*short_key)["api_key_preview"], "****");

  // Inserted directly, as provider actions do not create conversations or bots; the snapshot
  // counts are taken from these tables.
  f.sql(
      "INSERT INTO conversations (id, title, provider_id) VALUES ('c1','t','oa'),('c2','t','oa'); "
      "INSERT INTO bots (id, name, provider_id) VALUES ('b1','b','oa')");
  auto list = load_provider_snapshots(f.dir.path(), std::nullopt).value();
  ASSERT_EQ(list.size(), 4u);
  // The second provider created is also second in the list. Sorting by id would put it first,
  // since "oa" comes before "provider-".
  EXPECT_EQ(list[1]["id"], "oa");
  EXPECT_EQ(list[1]["conversation_count"], 2);
  EXPECT_EQ(list[1]["bot_count"], 1);
  for (const auto& s : list) EXPECT_FALSE(s.dump().find("abcdefghijklmnopq") != std::string::npos);
  // Four creates succeeded; the duplicate "oa" in between was refused and left no event.
  EXPECT_EQ(f.events.size(), 4u);
  EXPECT_EQ(f.events[1], (std::pair<std::string, std::string>{"create", "oa"}));
}

TEST(ProviderAction, UpdateAndCustomModels) {
  Fixture f;
  ASSERT_TRUE(f.act(R"({"action":"create","provider_id":"p","type":"mlx","api_key":"k",)"
                    R"("custom_models":[{"model_id":" m1 ","capabilities":[" chat ","chat",""],"metadata":{}},)"
                    R"({"model_id":"m1","metadata":5},{"model_id":"m2","capabilities":[]}]})"));
  // The second m1 is skipped as a repeat before its metadata is looked at, since the value 5 would
  // otherwise be an error. Capabilities are trimmed, with blanks and repeats removed, leaving just
  // "chat". For m2 the empty capability list and the absent metadata show up as empty columns,
  // while the empty object given for m1 is stored as {}.
  EXPECT_EQ(f.sql("SELECT model_id, capabilities_json, metadata_json, length(id), created_at = updated_at "
                  "FROM provider_custom_models ORDER BY model_id"),
            "m1|[\"chat\"]|{}|27|1\nm2|||27|1\n");

  // Only the name: type, key, base URL and custom models stay.
  auto renamed = f.act(R"({"action":"update","provider_id":"p","name":"New"})").value();
  EXPECT_EQ(renamed["name"], "New");
  EXPECT_EQ(renamed["type"], "mlx");
  EXPECT_EQ(renamed["has_api_key"], true);
  EXPECT_EQ(renamed["custom_models"].size(), 2u);
  EXPECT_EQ(renamed["custom_models"][0]["capabilities"], Json::array({"chat"}));

  // An empty key in an update counts as no key, so the change to a type that requires one is
  // refused.
  EXPECT_EQ(f.error(R"({"action":"update","provider_id":"p","type":"anthropic","api_key":""})"),
            "api_key is required for this provider type");
  // Null clears the key and an empty array removes the models. Leaving the fields out, as in the
  // rename above, keeps both.
  auto cleared = f.act(R"({"action":"update","provider_id":"p","api_key":null,"custom_models":[]})").value();
  EXPECT_EQ(cleared["has_api_key"], false);
  EXPECT_EQ(cleared["custom_models"], Json::array());
  EXPECT_EQ(f.sql("SELECT count(*) FROM provider_custom_models"), "0\n");

  // A stored NULL base URL takes the default of the new type.
  f.sql("UPDATE providers SET base_url = NULL");
  auto retyped = f.act(R"({"action":"update","provider_id":"p","type":"ollama"})").value();
  EXPECT_EQ(retyped["base_url"], "http://127.0.0.1:11434");

  // A failing insert of a custom model rolls the whole update back.
  EXPECT_TRUE(
      f.error(
           R"({"action":"update","provider_id":"p","name":"Lost","custom_models":[{"id":"same","model_id":"a"},{"id":"same","model_id":"b"}]})")
          .starts_with("Failed to save custom provider model: "));
  // Both models carry the id "same", so the second insert fails. The name is still "New", which
  // shows that the provider row and its models are written in one transaction.
  EXPECT_EQ(f.sql("SELECT name FROM providers"), "New\n");
  EXPECT_EQ(f.events.size(), 4u);  // create + three updates
}

TEST(ProviderAction, DeleteAndListing) {
  Fixture f;
  EXPECT_TRUE(load_provider_snapshots(f.dir.path(), std::nullopt).value().empty());
  ASSERT_TRUE(f.act(R"({"action":"create","provider_id":"p","type":"mlx","custom_models":[{"model_id":"m"}]})"));
  ASSERT_TRUE(f.act(R"({"action":"create","provider_id":"q","type":"mlx"})"));
  // An id that matches nothing gives an empty list, not an error.
  EXPECT_TRUE(load_provider_snapshots(f.dir.path(), std::string("none")).value().empty());

  // Broken JSON is written directly into the table. One such row makes the unfiltered listing fail
  // as a whole, while a listing limited to q still works.
  f.sql("UPDATE provider_custom_models SET metadata_json = '{bad'");
  auto broken = load_provider_snapshots(f.dir.path(), std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse metadata_json JSON: ")) << broken.error();
  EXPECT_TRUE(load_provider_snapshots(f.dir.path(), std::string("q")));  // other providers unaffected
  // Blank text is treated like a missing value and read as null, unlike the malformed text above.
  f.sql("UPDATE provider_custom_models SET metadata_json = '  '");
  EXPECT_TRUE(
      load_provider_snapshots(f.dir.path(), std::string("p")).value()[0]["custom_models"][0]["metadata"].is_null());

  auto gone = f.act(R"({"action":"delete","provider_id":" p "})");
  ASSERT_TRUE(gone);
  // The name in the reply is the default for the type, as p was created without one. The id is
  // reported trimmed.
  EXPECT_EQ(gone->dump(), R"({"deleted":true,"id":"p","name":"MLX"})");
  EXPECT_EQ(f.sql("SELECT count(*) FROM provider_custom_models"), "0\n");
  EXPECT_EQ(f.error(R"({"action":"delete","provider_id":"p"})"), "Provider p not found");
  // The failed second delete sent nothing; this last event belongs to the first one.
  EXPECT_EQ(f.events.back(), (std::pair<std::string, std::string>{"delete", "p"}));
}
