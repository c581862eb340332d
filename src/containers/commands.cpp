/*
 * Registers two commands that both await detection on the ContainerRuntime taken from state; one
 * answers the whole status as JSON, the other narrows it through available_runtime.
 */
#include "containers/commands.hpp"

#include "containers/runtime.hpp"

namespace vf::containers {

void register_commands(ipc::CommandTable& table) {
  table.runtime("detect_container_runtime_status", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto runtime, a.state<ContainerRuntime>("state"));
    auto status = co_await runtime->detect_runtime();
    co_return json::to_ordered(status);
  });
  table.runtime("detect_container_runtime", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto runtime, a.state<ContainerRuntime>("state"));
    auto status = co_await runtime->detect_runtime();
    // The pair is (executable, provider), so second is the provider key.
    if (auto found = available_runtime(status)) co_return json::OrderedJson(found->second);
    co_return json::OrderedJson(nullptr);
  });
}

}  // namespace vf::containers
