// Shared test fixtures: loopback fakes started as child processes, and an application with a
// scratch database, a recording event sink and the channel commands.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/bridge/bridge.hpp"
#include "channels/commands.hpp"
#include "core/http/client.hpp"
#include "db/app_db.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

extern char** environ;

namespace vf::channels {
inline void PrintTo(const SendFailure& f, std::ostream* os) {
  static constexpr const char* kNames[] = {"transient: ", "final: ", "unconnected: ", "unreached: "};
  *os << kNames[static_cast<int>(f.kind)] << f.message;
}
}  // namespace vf::channels

namespace vf::channels::testkit {

using namespace vf::testkit;

using vf::json::Json;

// A child process that prints "PORT a [b]" first; killed (by its pid) when dropped.
class FakeProcess : public testkit::LoopbackScript {
 public:
  explicit FakeProcess(const std::string& script, const char* program = "/usr/bin/python3")
      : LoopbackScript(script, {}, program) {}
};

inline std::string fake_script(const char* name) { return std::string(VF_FAKES_DIR) + "/" + name; }

inline Json control(const std::string& url, std::optional<Json> body = std::nullopt) {
  http::Request r;
  r.url = url;
  if (body) {
    r.method = "POST";
    r.headers = {"Content-Type: application/json"};
    r.body = body->dump();
  }
  auto reply = http::perform(r);
  if (!reply) return Json();
  return Json::parse(reply->body, nullptr, false);
}

// Polls `pred` every 20 ms for up to 10 s.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    usleep(20000);
  }
  return pred();
}

// A headless application with the database prepared, the sync gates open and the bridge built.
class ChannelApp : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::testing::reset_brand_profile();
    ASSERT_TRUE(paths::initialize_brand_profile("org.veldra.fenn.desktop"));
    ASSERT_TRUE(db::app_db_prepare(false));
    sync_ = sync::SyncRuntimeState::create();
    sync_->set_database_ready(true);
    sync_->set_background_work_enabled(true);
    app_.manage(sync_);
    register_commands(table_);
  }
  // The channels a test left connected are closed before it ends: dropped with the bridge instead,
  // a client would still be closing its connection as the process exits, and the sanitizer reports
  // its frames as leaked.
  void TearDown() override {
    if (bridge_) {
      for (const auto& channel : async::block_on(bridge_->channel_statuses())) {
        EXPECT_TRUE(async::block_on(bridge_->close_channel(channel.id))) << channel.id;
      }
    }
    paths::testing::reset_brand_profile();
  }

  // Builds the bridge (without the outbox) with these bots and settings.
  void make_bridge(std::vector<BotView> bots, ChannelSettings settings = {}) {
    bots_ = std::make_shared<std::vector<BotView>>(std::move(bots));
    BotHooks hooks;
    auto list = bots_;
    hooks.list_bots = [list]() -> async::Task<std::vector<BotView>> { co_return *list; };
    policy_ = std::make_shared<SenderPolicyState>();
    app_.manage(policy_);
    bridge_ = ChannelBridge::create(app_, std::move(hooks), policy_, sync_, std::move(settings));
    app_.manage(bridge_);
  }

  ipc::Reply call(std::string_view name, Json payload) { return table_.call(name, std::move(payload), app_); }

  db::Connection open_db() {
    auto conn = db::open_app_database(db::default_open_options(5, true));
    EXPECT_TRUE(conn) << conn.error();
    return std::move(*conn);
  }

  testkit::ScratchDir dir_;
  testkit::ScopedEnv roaming_{"APPDATA", dir_.path().string()};
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app_{events_};
  ipc::CommandTable table_;
  std::shared_ptr<sync::SyncRuntimeState> sync_;
  std::shared_ptr<std::vector<BotView>> bots_;
  std::shared_ptr<SenderPolicyState> policy_;
  std::shared_ptr<ChannelBridge> bridge_;
};

}  // namespace vf::channels::testkit
