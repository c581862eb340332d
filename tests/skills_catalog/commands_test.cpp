/*
 * Drives the catalog commands the way a caller would: each call goes by name and JSON arguments
 * through a command table, and the reply text is compared whole, whether it is a result or an
 * error. The fixture registers the commands for each test and inherits the private data folder, so
 * the source list comes from a database of its own.
 */
#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "skills_catalog/app_data_testkit.hpp"
#include "skills_catalog/commands.hpp"

namespace vf::skills_catalog {
namespace {

using json::Json;

class CatalogCommands : public testkit::PrivateAppData {
 protected:
  CatalogCommands() { register_commands(table); }
  std::string call(const char* name, Json args) { return table.call(name, std::move(args), app).text; }
  ipc::CommandTable table;
  ipc::AppHandle app{std::make_shared<ipc::RecordingEventSink>()};
};

TEST_F(CatalogCommands, KeysAnswerOnlyTheirStateAndTheSourceListFollows) {
  EXPECT_EQ(call("skills_catalog_get_provider_auth", Json{{"provider", " "}}), "Provider id is required.");
  // A random id keeps the test from meeting a key already stored under the same provider.
  const std::string provider = "test-" + ids::random_hex(8);
  EXPECT_EQ(call("skills_catalog_save_provider_api_key", Json{{"input", {{"provider", provider}, {"apiKey", " k1 "}}}}),
            R"({"provider":")" + provider + R"(","hasApiKey":true,"authStatus":"configured"})");
  EXPECT_EQ(call("skills_catalog_get_provider_auth", Json{{"provider", " " + provider + " "}}),
            R"({"provider":")" + provider + R"(","hasApiKey":true,"authStatus":"configured"})");
  EXPECT_EQ(call("skills_catalog_remove_provider_api_key", Json{{"provider", provider}}),
            R"({"provider":")" + provider + R"(","hasApiKey":false,"authStatus":"missing"})");

  // Four sources are listed without any being added first, and their order matters, as the next
  // check reads the first by index.
  const auto sources = Json::parse(call("skills_catalog_get_sources", Json::object()));
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0]["id"], "quillory-public");
  EXPECT_EQ(call("skills_catalog_refresh", Json::object()), call("skills_catalog_get_sources", Json::object()));
  EXPECT_EQ(call("skills_catalog_remove_source", Json{{"sourceId", "github-direct"}}), "Skill source was not found.");
  // A blank query is trimmed to empty and answered with no skills and a null duration.
  EXPECT_EQ(call("skills_catalog_search", Json{{"input", {{"query", "  "}}}}),
            R"({"query":"","provider":"quillory_public","count":0,"durationMs":null,"skills":[]})");
}

}  // namespace
}  // namespace vf::skills_catalog
