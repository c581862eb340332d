// Test helper process. "enqueue": queues one message and waits to be killed. "deliver": connects
// channel t1 to the Telegram fake at argv[2], runs the outbox until no row is pending, exits.
// "serve": starts the outbox at once, connects channel t1 to the fake at argv[2] only after
// argv[3] milliseconds, and meanwhile queues messages one after another, printing the id of each
// once its enqueue has answered; it runs until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
  if ((mode != "deliver" && mode != "serve") || argc < 3) return 2;
  ChannelSettings settings;
  settings.telegram_api_base = argv[2];
  ipc::AppHandle app;
  auto bridge = ChannelBridge::create(app, {}, std::make_shared<SenderPolicyState>(), gates, settings);
  auto open = [&] {
    return async::block_on(bridge->open_channel("t1", "T", "telegram", std::string("good"), std::nullopt, true));
  };
  gates->set_background_work_enabled(true);
  if (mode == "serve") {
    if (argc < 4) return 2;
    const int connect_after_ms = std::atoi(argv[3]);
    outbox::start_channel_outbox(bridge, gates);
    std::thread connector([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(connect_after_ms));
      if (!open()) _exit(6);
    });
    connector.detach();
    for (long i = 0;; ++i) {
      outbox::OutboxEnqueueRequest r{"t1", "tg:42", "message", std::nullopt,
                                     "late " + std::to_string(getpid()) + "-" + std::to_string(i)};
      auto id = async::block_on(outbox::enqueue_channel_message(gates, r));
      if (!id) return 5;
      std::printf("%s\n", id->c_str());
      std::fflush(stdout);
    }
  }
  if (!open()) return 6;
  outbox::start_channel_outbox(bridge, gates);
  for (int i = 0; i < 3000; ++i) {
    auto conn = db::open_app_database(db::default_open_options(5, true));
    if (conn) {
      auto left = conn->query_int64(
          "SELECT count(*) FROM outbound_channel_messages WHERE status IN ('pending', 'sending')");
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
