// A container runtime whose only bot record points at a given executable.
#pragma once

#include <map>

#include "containers/runtime.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::container_tools::testkit {

using namespace vf::testkit;

class FakeRuntime final : public containers::ContainerRuntime {
 public:
  std::map<std::string, containers::BotContainer> bots;

  Result<std::vector<containers::ContainerMount>> build_bot_container_mounts(
      const policies::MountAllowlist&, const std::string&,
      const std::vector<containers::DirectoryAccessEntry>&) override {
    return fail("unused");
  }
  async::Task<Result<containers::BotContainer>> start_bot_container(containers::BotContainerRequest) override {
    co_return fail("unused");
  }
  async::Task<Status> stop_bot_container(std::string) override { co_return Status{}; }
  async::Task<Status> remove_bot_container(std::string) override { co_return Status{}; }
  async::Task<std::optional<containers::BotContainer>> find_bot_container(std::string bot_id) override {
    auto it = bots.find(bot_id);
    if (it == bots.end()) co_return std::nullopt;
    co_return it->second;
  }
};

}  // namespace vf::container_tools::testkit
