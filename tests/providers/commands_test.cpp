/*
 * Calls the provider commands by name through the command table, with a real database, a recording
 * event sink and the sync gates registered on the app handle. The main scenario holds a write
 * pause while a create request is in flight, then releases it and checks the result, the event and
 * the listing.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/async/runtime.hpp"
#include "db/internal/migrations.hpp"
#include "ipc/events.hpp"
#include "paths/paths.hpp"
#include "providers/commands.hpp"
#include "sync/gates.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using json::Json;

TEST(ProviderCommands, ConfigureUnderTheWriteGuardAndList) {
  testkit::ScratchDir dir;
  // Set before any path is worked out, so that the database directory is derived from the scratch
  // directory.
  testkit::ScopedEnv appdata("APPDATA", dir.path().string());
  ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
  ASSERT_TRUE(db::app_db_prepare_in(paths::app_database_dir(), false));
  auto events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app(events);
  auto gates = sync::SyncRuntimeState::create();
  app.manage<sync::SyncRuntimeState>(gates);
  ipc::CommandTable table;
  providers::register_commands(table);

  EXPECT_EQ(table.call("app_list_providers", Json::object(), app).text, "[]");
  EXPECT_EQ(table.call("app_configure_provider", Json{{"input", nullptr}}, app).text, "action is required");

  // A write pause holds the action back; listing still answers.
  async::block_on(gates->begin_write_pause());
  // The call needs its own thread: it blocks until the pause is released, and the release happens
  // on this one.
  auto pending = std::async(std::launch::async, [&] {
    return table.call(
        "app_configure_provider",
        Json{
            {"input",
             {{"action", "create"}, {"type", "openai"}, {"provider_id", "oa"}, {"api_key", "sk-0123456789abcdefXYZ"}}}},
        app);
  });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Still empty, which shows that the held action has not written its row yet.
  EXPECT_EQ(table.call("app_list_providers", Json::object(), app).text, "[]");
  gates->release_write_pause();
  auto created = pending.get();
  ASSERT_TRUE(created.ok()) << created.text;
  EXPECT_EQ(created.value()["api_key_preview"], "sk-0****fXYZ");
  EXPECT_EQ(events->payloads("mcp-server:providers-changed").at(0), (Json{{"action", "create"}, {"providerId", "oa"}}));

  auto list = table.call("app_list_providers", Json::object(), app);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.text.find("0123456789"), std::string::npos);
  // The finished command has given its writer slot back; a leaked one would still be counted here.
  EXPECT_EQ(gates->active_writers(), 0u);
}
