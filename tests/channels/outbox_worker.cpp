// Test helper process. "enqueue": queues one message and waits to be killed. "deliver": connects
// channel t1 to the Telegram fake at argv[2], runs the outbox until no row is pending, exits.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "channels/bridge/bridge.hpp"
#include "channels/outbox/outbox.hpp"
#include "db/app_db.hpp"
#include "paths/paths.hpp"

using namespace vf;
using namespace vf::channels;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (!paths::initialize_brand_profile("org.veldra.fenn.desktop")) return 3;
  if (!db::app_db_prepare(false)) return 4;
  auto gates = sync::SyncRuntimeState::create();
  gates->set_database_ready(true);
  if (mode == "enqueue") {
    outbox::OutboxEnqueueRequest r{"t1", "tg:42", "message", std::nullopt, std::string("survives a crash")};
    auto id = async::block_on(outbox::enqueue_channel_message(gates, r));
    if (!id) return 5;
    std::printf("%s\n", id->c_str());
    std::fflush(stdout);
    for (;;) pause();
  }
  if (mode != "deliver" || argc < 3) return 2;
  ChannelSettings settings;
  settings.telegram_api_base = argv[2];
  ipc::AppHandle app;
  auto bridge = ChannelBridge::create(app, {}, std::make_shared<SenderPolicyState>(), gates, settings);
  auto opened = async::block_on(bridge->open_channel("t1", "T", "telegram", std::string("good"), std::nullopt, true));
  if (!opened) return 6;
  gates->set_background_work_enabled(true);
  outbox::start_channel_outbox(bridge, gates);
  for (int i = 0; i < 3000; ++i) {
    auto conn = db::open_app_database(db::default_open_options(5, true));
    if (conn) {
      auto left = conn->query_int64("SELECT count(*) FROM outbound_channel_messages WHERE status IN ('pending', 'sending')");
      if (left && *left && **left == 0) {
        std::printf("drained\n");
        std::fflush(stdout);
        _exit(0);
      }
    }
    usleep(20000);
  }
  _exit(7);
}
