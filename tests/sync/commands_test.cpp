// The exchange commands as the front-end calls them: argument decoding and one connection per call.
#include <gtest/gtest.h>

#include "db/app_db.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"
#include "sync/commands.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using vf::json::Json;

namespace {

// Calls the registered sync commands by name with JSON payloads against a scratch application
// database. Setup first resets and chooses the brand profile, then prepares the database, then
// fills the command table. Replies are compared as JSON text, and a later call sees what an
// earlier one stored because the calls share the database, not a connection.
class SyncExchangeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::testing::reset_brand_profile();
    ASSERT_TRUE(paths::initialize_brand_profile("org.veldra.fenn.desktop"));
    ASSERT_TRUE(db::app_db_prepare(false));
    sync::register_commands(table_);
  }
  void TearDown() override { paths::testing::reset_brand_profile(); }
  ipc::Reply call(std::string_view name, Json payload = Json::object()) {
    return table_.call(name, std::move(payload), app_);
  }
  testkit::ScratchDir dir_;
  // Declared after dir_ because the initialisers read its path; the reverse order of destruction
  // also ends both overrides before the directory goes.
  testkit::ScopedEnv roaming_{"APPDATA", dir_.path().string()};
  testkit::ScopedEnv local_{"LOCALAPPDATA", dir_.path().string()};
  ipc::CommandTable table_;
  ipc::AppHandle app_;
};

}  // namespace

TEST_F(SyncExchangeCommands, CursorQueueAndManifestThroughTheCommandLayer) {
  ASSERT_EQ(call("sync_set_last_pulled_cursor", {{"cursor", 12}}).text, "null");
  // A fraction, 2^63 (one above the largest signed 64-bit value) and a numeric string are refused,
  // so the cursor stays at 12.
  for (const Json& bad : {Json(1.5), Json(9223372036854775808ull), Json("3")})
    EXPECT_FALSE(call("sync_set_last_pulled_cursor", {{"cursor", bad}}).ok()) << bad.dump();
  EXPECT_EQ(call("sync_get_last_pulled_cursor").text, "12");
  EXPECT_EQ(call("sync_has_queued_changes").text, "false");
  EXPECT_EQ(call("sync_get_queued_changes", {{"limit", 10}}).text, "[]");

  // The array form of the payload; a kind other than the two is refused before anything runs.
  const Json change = {
      "conversations|{\"id\":\"c1\"}",    "conversations", {{"id", "c1"}}, "upsert", 1, "2030-01-01T00:00:00.000Z",
      {{"id", "c1"}, {"title", "Remote"}}};
  EXPECT_FALSE(
      call("sync_apply_manifest", {{"payload", {{"kind", "full"}, {"changes", Json::array()}}}, {"cursor", 3}}).ok());
  EXPECT_EQ(call("sync_get_last_pulled_cursor").text, "12");
  // Positional payload: kind, changes, then a null base cursor. The new cursor 30 travels beside
  // it.
  auto applied = call("sync_apply_manifest", {{"payload", {"delta", {change}, nullptr}}, {"cursor", 30}});
  ASSERT_TRUE(applied.ok()) << applied.text;
  EXPECT_EQ(applied.text, R"({"applied":1,"skipped":0})");
  EXPECT_EQ(call("sync_get_last_pulled_cursor").text, "30");
  // The row just applied is not queued as a local change.
  EXPECT_EQ(call("sync_get_queued_change_status").text,
            R"({"count":0,"earliestChangedAt":null,"latestChangedAt":null})");

  auto snapshot = call("sync_collect_snapshot");
  ASSERT_TRUE(snapshot.ok()) << snapshot.text;
  const auto records = Json::parse(snapshot.text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["recordKey"], "conversations|{\"id\":\"c1\"}");
  EXPECT_EQ(records[0]["row"]["title"], "Remote");
  // A fractional rowVersion is refused, whereas an empty list is accepted.
  EXPECT_FALSE(
      call("sync_clear_queued_changes", {{"changes", {{{"recordKey", "k"}, {"rowVersion", 1.5}, {"changedAt", "t"}}}}})
          .ok());
  EXPECT_EQ(call("sync_clear_queued_changes", {{"changes", Json::array()}}).text, "null");
}
