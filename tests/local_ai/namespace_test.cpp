// The servers on their fixed ports (11434, 11454) inside a network namespace of their own, so no
// other test or program on this machine can collide with them.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>

#include "core/async/async.hpp"
#include "local_ai/internal/llamacpp_server.hpp"
#include "local_ai/internal/ollama_server.hpp"
#include "local_ai/server_fakes_testkit.hpp"
#include "local_ai/status.hpp"

namespace vf::local_ai {

namespace {

constexpr const char* kInside = "VF_LOCAL_AI_IN_NETNS";

bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

void run_inside() {
  ASSERT_TRUE(bring_loopback_up());
  testkit::ServerFakes fx(/*fixed_ports=*/true);
  ASSERT_EQ(ollama_base_url(), "http://127.0.0.1:11434");
  ASSERT_EQ(llamacpp_base_url(), "http://127.0.0.1:11454");
  fx.install_llamacpp();
  fx.install_ollama();
  fx.add_model("owner/a/x.gguf");
  ASSERT_TRUE(async::block_on(start_llamacpp_service()));
  ASSERT_TRUE(async::block_on(start_ollama_service()));

  const auto status = json::to_json(async::block_on(detect_local_ai_services()));
  ASSERT_EQ(status["services"].size(), 2u) << status.dump();
  EXPECT_EQ(status["services"][0]["endpoint"], "http://127.0.0.1:11434");
  EXPECT_EQ(status["services"][1]["endpoint"], "http://127.0.0.1:11454");
  EXPECT_EQ(status["services"][1]["models"], json::Json::array({"owner/a/x.gguf"}));
  EXPECT_EQ(status["has_binary"], true);
  for (const auto kind : {LocalAIProviderType::Ollama, LocalAIProviderType::LlamaCpp}) {
    EXPECT_EQ(json::to_json(async::block_on(collect_local_ai_status(kind)))["runtime_state"], "running");
  }
  ASSERT_TRUE(async::block_on(stop_llamacpp_service()));
  ASSERT_TRUE(async::block_on(stop_ollama_service()));
  EXPECT_FALSE(async::block_on(llamacpp_reachable()));
  EXPECT_FALSE(async::block_on(ollama_reachable()));
}

}  // namespace

TEST(LocalAiNamespace, FixedPortsInANetworkNamespace) {
  if (std::getenv(kInside) != nullptr) {
    run_inside();
    return;
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = -1;
  const auto output = testkit::run_capture(std::string(kInside) + "=1 unshare -rn '" + self +
                                               "' --gtest_filter=LocalAiNamespace.FixedPortsInANetworkNamespace 2>&1",
                                           &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace vf::local_ai
