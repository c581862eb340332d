// The bot records and their JSON forms: the runtime record, the configuration parameters, the
// chat binding and the queued prompts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bots/approval_reply.hpp"
#include "containers/records.hpp"
#include "core/json/codec.hpp"
#include "ipc/event_names.hpp"

namespace vf::bots {

using containers::ContainerEnvironmentSpec;
using containers::ContainerNetworkMode;
using containers::DirectoryAccessEntry;

enum class BotStatus { starting, ready, processing, resumable, stopped, error };
VF_JSON_ENUM(BotStatus, {BotStatus::starting, "starting"}, {BotStatus::ready, "ready"},
             {BotStatus::processing, "processing"}, {BotStatus::resumable, "resumable"},
             {BotStatus::stopped, "stopped"}, {BotStatus::error, "error"});

// "Starting", "Ready", ... as the status is named in messages.
std::string_view status_name(BotStatus status);

// The chat a bot is bound to. `sender_group_ids` holding "anyone", or empty, admits every sender.
struct ChannelBinding {
  std::string channel_id;
  std::string platform;
  std::string chat_id;
  std::optional<std::string> trigger_word;
  std::vector<std::string> sender_group_ids;
  bool operator==(const ChannelBinding&) const = default;
};
VF_JSON_RECORD(ChannelBinding, VF_FIELD(channel_id), VF_FIELD(platform), VF_FIELD(chat_id), VF_OPTIONAL(trigger_word),
               VF_DEFAULT(sender_group_ids));

// The runtime record of one bot; written with all 29 keys in this order.
struct BotState {
  std::string id;
  BotStatus status = BotStatus::ready;
  std::optional<std::string> workspace_path;
  std::vector<DirectoryAccessEntry> directory_access;
  std::optional<std::string> custom_instructions;
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
  std::optional<std::string> working_style;
  std::string runtime_id = "host";
  std::string approval_mode = "balanced";
  bool shell_access_enabled = false;
  ContainerNetworkMode container_network_mode = ContainerNetworkMode::off;
  bool container_network_enabled = false;
  bool web_access_enabled = false;
  std::optional<std::string> container_image;
  ContainerEnvironmentSpec container_environment;
  std::optional<double> container_cpu_limit;
  std::optional<std::uint64_t> container_memory_limit_mb;
  bool data_protection_enabled = false;
  bool data_protection_tool_outputs_enabled = false;
  bool computer_use_enabled = false;
  bool search_lens_enabled = false;
  std::uint64_t queue_length = 0;
  std::vector<std::string> queued_prompt_previews;
  std::optional<std::string> current_prompt;
  std::optional<ChannelBinding> channel_binding;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_error;
  bool operator==(const BotState&) const = default;
};
VF_JSON_RECORD(BotState, VF_FIELD(id), VF_FIELD(status), VF_OPTIONAL(workspace_path), VF_FIELD(directory_access),
               VF_OPTIONAL(custom_instructions), VF_OPTIONAL(provider_id), VF_OPTIONAL(model),
               VF_OPTIONAL(working_style), VF_FIELD(runtime_id), VF_FIELD(approval_mode),
               VF_FIELD(shell_access_enabled), VF_FIELD(container_network_mode), VF_FIELD(container_network_enabled),
               VF_FIELD(web_access_enabled), VF_OPTIONAL(container_image), VF_FIELD(container_environment),
               VF_OPTIONAL(container_cpu_limit), VF_OPTIONAL(container_memory_limit_mb),
               VF_FIELD(data_protection_enabled), VF_FIELD(data_protection_tool_outputs_enabled),
               VF_FIELD(computer_use_enabled), VF_FIELD(search_lens_enabled), VF_FIELD(queue_length),
               VF_FIELD(queued_prompt_previews), VF_OPTIONAL(current_prompt), VF_OPTIONAL(channel_binding),
               VF_FIELD(created_at), VF_FIELD(updated_at), VF_OPTIONAL(last_error));

// The 21 configuration members shared by the creation and restore parameters, in order. Texts are
// taken verbatim; what an absent member means is decided by the commands.
#define VF_BOT_CONFIG_MEMBERS                                    \
  std::optional<std::string> workspace_path;                     \
  std::vector<DirectoryAccessEntry> directory_access;            \
  std::optional<std::string> custom_instructions;                \
  std::optional<std::string> provider_id;                        \
  std::optional<std::string> model;                              \
  std::optional<std::string> working_style;                      \
  std::optional<std::string> runtime_id;                         \
  std::optional<std::string> approval_mode;                      \
  std::optional<bool> shell_access_enabled;                      \
  std::optional<std::string> container_network_mode;             \
  std::optional<bool> container_network_enabled;                 \
  std::optional<bool> web_access_enabled;                        \
  std::optional<std::string> container_image;                    \
  std::optional<ContainerEnvironmentSpec> container_environment; \
  std::optional<double> container_cpu_limit;                     \
  std::optional<std::uint64_t> container_memory_limit_mb;        \
  std::optional<bool> data_protection_enabled;                   \
  std::optional<bool> data_protection_tool_outputs_enabled;      \
  std::optional<bool> computer_use_enabled;                      \
  std::optional<bool> search_lens_enabled;                       \
  std::optional<ChannelBinding> channel_binding;

// In the array form the VF_DEFAULT positions may be left out at the end; the others must be there.
#define VF_BOT_CONFIG_FIELDS                                                                                       \
  VF_OPTIONAL(workspace_path), VF_DEFAULT(directory_access), VF_OPTIONAL(custom_instructions),                     \
      VF_OPTIONAL(provider_id), VF_OPTIONAL(model), VF_OPTIONAL(working_style), VF_OPTIONAL(runtime_id),           \
      VF_OPTIONAL(approval_mode), VF_DEFAULT(shell_access_enabled), VF_OPTIONAL(container_network_mode),           \
      VF_DEFAULT(container_network_enabled), VF_DEFAULT(web_access_enabled), VF_OPTIONAL(container_image),         \
      VF_DEFAULT(container_environment), VF_OPTIONAL(container_cpu_limit), VF_OPTIONAL(container_memory_limit_mb), \
      VF_DEFAULT(data_protection_enabled), VF_DEFAULT(data_protection_tool_outputs_enabled),                       \
      VF_DEFAULT(computer_use_enabled), VF_DEFAULT(search_lens_enabled), VF_OPTIONAL(channel_binding)

struct CreateBotParams {
  VF_BOT_CONFIG_MEMBERS
  bool operator==(const CreateBotParams&) const = default;
};
VF_JSON_RECORD(CreateBotParams, VF_BOT_CONFIG_FIELDS);

struct RestoreBotParams {
  std::string id;
  std::optional<BotStatus> status;
  VF_BOT_CONFIG_MEMBERS
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  CreateBotParams config() const;
};
VF_JSON_RECORD(RestoreBotParams, VF_FIELD(id), VF_OPTIONAL(status), VF_BOT_CONFIG_FIELDS, VF_OPTIONAL(created_at),
               VF_OPTIONAL(updated_at));

// The configuration of a record, every member named with its current value.
CreateBotParams params_from_state(const BotState& bot);

// What kind of queued prompt this is; kind "goal" marks a goal prompt.
struct BotPromptMetadata {
  std::string kind;
  std::optional<std::string> sessionId;
  std::optional<std::string> goalCreatedAt;
  std::optional<std::string> goal;
  bool operator==(const BotPromptMetadata&) const = default;
};
VF_JSON_RECORD(BotPromptMetadata, VF_FIELD(kind), VF_OPTIONAL(sessionId), VF_OPTIONAL(goalCreatedAt),
               VF_OPTIONAL(goal));

struct QueuedBotPrompt {
  std::string prompt;
  std::optional<std::string> sender;
  std::optional<std::string> sender_name;
  std::optional<std::string> channel_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> conversation_id;
  std::optional<BotPromptMetadata> metadata;
  std::string queued_at;
  // A chat prompt's note in the database, kept until its turn ends (the front-end clears it with
  // the reply): a restart answers the prompts whose note is still there.
  std::optional<std::string> receipt_id;
  // The prompt read as an approval reply, filled in when the prompt is taken off the queue.
  std::optional<ApprovalReply> approval_reply;
  bool operator==(const QueuedBotPrompt&) const = default;
};
VF_JSON_RECORD(QueuedBotPrompt, VF_FIELD(prompt), VF_OPTIONAL(sender), VF_OPTIONAL(sender_name),
               VF_OPTIONAL(channel_id), VF_OPTIONAL(chat_id), VF_OPTIONAL(conversation_id),
               VF_OPTIONAL(metadata).skip_if_absent(), VF_FIELD(queued_at), VF_OPTIONAL(receipt_id).skip_if_absent(),
               VF_OPTIONAL(approval_reply).skip_if_absent());

bool is_goal_prompt(const QueuedBotPrompt& p);

struct EnqueueBotPromptResult {
  bool queued = false;
  bool dropped = false;
  std::uint64_t queue_length = 0;
  std::optional<std::string> reason;
  bool operator==(const EnqueueBotPromptResult&) const = default;
};
VF_JSON_RECORD(EnqueueBotPromptResult, VF_FIELD(queued), VF_FIELD(dropped), VF_FIELD(queue_length),
               VF_OPTIONAL(reason));

// Payload of "orlix:bot-update".
struct BotUpdatePayload {
  std::string bot_id;
  BotStatus status = BotStatus::ready;
  std::uint64_t queue_length = 0;
  std::optional<std::string> current_prompt;
};
VF_JSON_RECORD(BotUpdatePayload, VF_FIELD(bot_id), VF_FIELD(status), VF_FIELD(queue_length),
               VF_OPTIONAL(current_prompt));

inline constexpr std::string_view kBotUpdateEvent = ipc::events::kBotUpdate;

// "Agent '<id>' not found"
std::string agent_not_found(std::string_view bot_id);

}  // namespace vf::bots
