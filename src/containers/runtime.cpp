/*
 * Builds the three shared lookups on the virtual `detect_runtime` and `find_bot_container`, so an
 * implementation or a fake that overrides those two changes what all three answer.
 */
#include "containers/runtime.hpp"

namespace vf::containers {

async::Task<std::optional<std::string>> ContainerRuntime::current_runtime() {
  auto status = co_await detect_runtime();
  if (auto found = available_runtime(status)) co_return found->first;
  co_return std::nullopt;
}

async::Task<Result<std::string>> ContainerRuntime::runtime_binary(std::string feature) {
  // Every call asks `detect_runtime` again; nothing is remembered between calls here.
  auto status = co_await detect_runtime();
  if (auto found = available_runtime(status)) co_return found->first;
  co_return fail(runtime_unavailable_message(status, feature));
}

async::Task<Result<BotContainer>> ContainerRuntime::require_bot_container(std::string bot_id) {
  auto found = co_await find_bot_container(bot_id);
  if (!found) co_return failf("No container for agent '{}'", bot_id);
  co_return std::move(*found);
}

}  // namespace vf::containers
