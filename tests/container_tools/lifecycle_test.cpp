// The front-end's start and stop of a bot container: what reaches the runtime.
#include <gtest/gtest.h>

#include <filesystem>

#include "container_tools/internal/lifecycle.hpp"
#include "core/async/runtime.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::container_tools;
namespace stdfs = std::filesystem;

namespace {

class RecordingRuntime final : public containers::ContainerRuntime {
 public:
  std::optional<containers::BotContainerRequest> started;
  std::vector<std::string> stopped;
  Result<std::vector<containers::ContainerMount>> build_bot_container_mounts(
      const policies::MountAllowlist&, const std::string&,
      const std::vector<containers::DirectoryAccessEntry>&) override {
    return fail("unused");
  }
  async::Task<Result<containers::BotContainer>> start_bot_container(containers::BotContainerRequest request) override {
    started = request;
    containers::BotContainer out;
    out.container_name = "veldra-orlix-" + request.bot_id;
    out.mounts = request.mounts;
    co_return out;
  }
  async::Task<Status> stop_bot_container(std::string bot_id) override {
    stopped.push_back(bot_id);
    co_return Status{};
  }
  async::Task<Status> remove_bot_container(std::string) override { co_return Status{}; }
  async::Task<std::optional<containers::BotContainer>> find_bot_container(std::string) override {
    co_return std::nullopt;
  }
};

}  // namespace

TEST(ContainerLifecycle, StartMountsAllowedRootsAndPicksTheNetwork) {
  testkit::ScratchDir dir;
  const auto ws = dir / "workspaces" / "bot";
  stdfs::create_directories(ws / "inner");
  stdfs::create_directories(dir / "data");
  stdfs::create_directories(dir / "docs");
  policies::MountPolicyState mounts{(dir / "workspaces").string()};
  policies::MountAllowlist allowlist = async::block_on(mounts.read());
  allowlist.allowed_roots.push_back({(dir / "data").string(), false});
  allowlist.allowed_roots.push_back({(dir / "missing").string(), true});
  allowlist.allowed_roots.push_back({(ws / "inner").string(), true});
  allowlist.allowed_roots.push_back({(dir / "docs").string(), true});
  async::block_on(mounts.replace(allowlist));

  RecordingRuntime runtime;
  auto info = async::block_on(start_container(runtime, mounts, {"b1", ws.string(), std::nullopt, false}));
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(runtime.started);
  EXPECT_EQ(runtime.started->network_mode, containers::ContainerNetworkMode::off);
  EXPECT_FALSE(runtime.started->image);
  ASSERT_EQ(runtime.started->mounts.size(), 2u);
  EXPECT_EQ(runtime.started->mounts[0].container_path, "/mnt/veldra/allowed/0");
  EXPECT_TRUE(runtime.started->mounts[0].read_only);
  EXPECT_EQ(runtime.started->mounts[1].container_path, "/mnt/veldra/allowed/1");
  EXPECT_FALSE(runtime.started->mounts[1].read_only);
  EXPECT_EQ(json::to_ordered(*info)["airlock"], nullptr);

  ASSERT_TRUE(async::block_on(start_container(runtime, mounts, {"b1", ws.string(), "img:1", true})));
  EXPECT_EQ(runtime.started->network_mode, containers::ContainerNetworkMode::direct);
  EXPECT_EQ(runtime.started->image, "img:1");

  shell::ShellSessionRegistry sessions;
  EXPECT_TRUE(async::block_on(stop_container(runtime, sessions, "b1")));
  EXPECT_EQ(runtime.stopped, (std::vector<std::string>{"b1"}));
}
