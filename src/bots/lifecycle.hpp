// Creation, restore, container provisioning, start, stop, delete and configuration updates of
// bots, shared by the front-end's commands and the MCP agent tools.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bots/manager.hpp"
#include "bots/records.hpp"
#include "containers/runtime.hpp"
#include "core/json/codec.hpp"
#include "policies/mount.hpp"
#include "policies/network_guard.hpp"

namespace vf::bots {

// What container work needs besides the registry: the container runtime and readers of the
// mount policy and of the network guard's proxy rules (each copies under its own read lock).
struct BotRuntimeServices {
  std::shared_ptr<containers::ContainerRuntime> containers;
  std::function<async::Task<policies::MountAllowlist>()> mount_policy;
  std::function<async::Task<policies::NetworkGuardProxyRules>()> proxy_rules;
};

inline constexpr std::string_view kNeedsWorkspace = "Container agents require a workspace path";

// Builds a complete record from a configuration under the configuration rules.
Result<BotState> build_bot_state(const CreateBotParams& params, std::string bot_id, std::string workspace_path,
                                 std::string created_at, std::string updated_at,
                                 std::optional<BotStatus> requested_status);

async::Task<Result<BotState>> create_managed_bot(BotManager& bots, const BotRuntimeServices& rt,
                                                 CreateBotParams params);
async::Task<Result<BotState>> restore_managed_bot(BotManager& bots, const BotRuntimeServices& rt,
                                                  RestoreBotParams params);

async::Task<Status> provision_bot_container(BotState bot, const BotRuntimeServices& rt);

async::Task<Result<BotState>> start_bot(BotManager& bots, const BotRuntimeServices& rt, std::string bot_id);
async::Task<Status> stop_bot(BotManager& bots, const BotRuntimeServices& rt, std::string bot_id);
async::Task<Status> delete_bot(BotManager& bots, const BotRuntimeServices& rt, std::string bot_id,
                               bool delete_container);

async::Task<Result<BotState>> update_managed_bot(BotManager& bots, const BotRuntimeServices& rt, std::string bot_id,
                                                 CreateBotParams params);

// Reads `container_environment` of a tool's arguments; none when missing or unreadable.
std::optional<ContainerEnvironmentSpec> parse_container_environment_spec(const json::Json& args);

}  // namespace vf::bots
