/*
 * Exposes the channels to the page as commands and puts together the objects behind them at
 * start-up. Connecting, listing and typing go straight to the bridge, while messages and approval
 * requests are handed to the outbox. The handlers look up the bridge, the sync state and the
 * prompt notes in the application's state on each call, so install_channel_bridge must have run
 * before those that need the bridge or the notes can work. bot_hooks turns the bot manager into
 * the few functions the bridge uses, which keeps the bridge free of the manager's type.
 */
#include "channels/commands.hpp"

#include "bots/manager.hpp"
#include "channels/bridge/sender_policy.hpp"
#include "channels/outbox/internal/interrupted.hpp"
#include "channels/outbox/outbox.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "ipc/table.hpp"

namespace vf::channels {

void register_commands(ipc::CommandTable& table) {
  register_sender_policy_commands(table);

  table.runtime("connect_channel", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto id, a.arg<std::string>("id"));
    VF_CO_TRY(auto name, a.arg<std::string>("name"));
    VF_CO_TRY(auto platform, a.arg<std::string>("platform"));
    VF_CO_TRY(auto token, a.opt<std::string>("token"));
    VF_CO_TRY(auto trigger_word, a.opt<std::string>("triggerWord"));
    VF_CO_TRY(auto allow_pairing, a.opt<bool>("allowPairing"));
    VF_CO_TRY(auto bridge, a.state<ChannelBridge>("bridge"));
    // An omitted allowPairing counts as true. An id that is already open has its old connection
    // closed first, so connecting again also serves to change the token or name.
    VF_CO_TRY(auto status,
              co_await bridge->open_channel(std::move(id), std::move(name), std::move(platform), std::move(token),
                                            std::move(trigger_word), allow_pairing.value_or(true)));
    co_return ipc::Answer(json::to_ordered(status));
  });

  table.runtime("disconnect_channel", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::string>("id"));
    VF_CO_TRY(auto bridge, a.state<ChannelBridge>("bridge"));
    co_return co_await bridge->close_channel(std::move(id));
  });

  table.runtime("list_channels", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto bridge, a.state<ChannelBridge>("bridge"));
    auto statuses = co_await bridge->channel_statuses();
    co_return ipc::Answer::raw(json::to_text(statuses));
  });

  // Only enqueues: success means the outbox took the message, not that the chat service delivered
  // it, and the channel's connection is not checked here.
  table.runtime("send_channel_message", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto channel_id, a.arg<std::string>("channelId"));
    VF_CO_TRY(auto chat_id, a.arg<std::string>("chatId"));
    VF_CO_TRY(auto text, a.arg<std::string>("text"));
    VF_CO_TRY(auto sync_state, a.state<sync::SyncRuntimeState>("syncState"));
    outbox::OutboxEnqueueRequest request;
    request.channel_id = std::move(channel_id);
    request.chat_id = std::move(chat_id);
    request.kind = "message";
    request.content = std::move(text);
    VF_CO_TRY(auto id, co_await outbox::enqueue_channel_message(sync_state, std::move(request)));
    (void)id;  // the caller needs no message id
    co_return Status{};
  });

  table.runtime("send_channel_approval_request", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto channel_id, a.arg<std::string>("channelId"));
    VF_CO_TRY(auto chat_id, a.arg<std::string>("chatId"));
    ChannelApprovalRequest r;
    VF_CO_TRY(r.title, a.arg<std::string>("title"));
    VF_CO_TRY(r.description, a.arg<std::string>("description"));
    VF_CO_TRY(r.detail, a.opt<std::string>("detail"));
    VF_CO_TRY(r.requester_id, a.arg<std::string>("requesterId"));
    VF_CO_TRY(r.code, a.arg<std::string>("code"));
    VF_CO_TRY(r.allow_bare_command, a.arg<bool>("allowBareCommand"));
    VF_CO_TRY(r.platform, a.opt<std::string>("platform"));
    VF_CO_TRY(r.trigger_word, a.opt<std::string>("triggerWord"));
    VF_CO_TRY(auto sync_state, a.state<sync::SyncRuntimeState>("syncState"));
    outbox::OutboxEnqueueRequest request;
    request.channel_id = std::move(channel_id);
    request.chat_id = std::move(chat_id);
    request.kind = "approval_request";
    // The whole request travels as JSON in the payload and `content` stays unset, unlike a plain
    // message, which fills only `content`.
    request.payload_json = json::to_text(r);
    VF_CO_TRY(auto id, co_await outbox::enqueue_channel_message(sync_state, std::move(request)));
    (void)id;  // the caller needs no message id
    co_return Status{};
  });

  // The one writer of outbox rows for the page: its agents' replies and notices, their approval
  // requests and the tasks' remote-route deliveries.
  table.runtime("queue_channel_outbox_message", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    outbox::OutboxEnqueueRequest request;
    VF_CO_TRY(request.channel_id, a.arg<std::string>("channelId"));
    VF_CO_TRY(request.chat_id, a.arg<std::string>("chatId"));
    VF_CO_TRY(request.kind, a.arg<std::string>("kind"));
    // The page supplies the kind as free text, so it is checked here, before the remaining
    // arguments are read and before anything reaches the outbox.
    if (request.kind != "message" && request.kind != "approval_request")
      co_return fail("kind must be \"message\" or \"approval_request\"");
    VF_CO_TRY(request.bot_id, a.opt<std::string>("botId"));
    VF_CO_TRY(request.content, a.opt<std::string>("text"));
    VF_CO_TRY(request.message_id, a.opt<std::string>("savedMessageId"));
    VF_CO_TRY(auto approval, a.opt<ChannelApprovalRequest>("approval"));
    // The same JSON form that send_channel_approval_request writes, so both routes give the outbox
    // one payload format.
    if (approval) request.payload_json = json::to_text(*approval);
    VF_CO_TRY(request.delivery_attempt_id, a.opt<std::string>("deliveryAttemptId"));
    VF_CO_TRY(request.context_conversation_id, a.opt<std::string>("contextConversationId"));
    VF_CO_TRY(request.receipt_id, a.opt<std::string>("receiptId"));
    VF_CO_TRY(auto sync_state, a.state<sync::SyncRuntimeState>("syncState"));
    VF_CO_TRY(auto done, co_await outbox::enqueue_outbox_row(sync_state, std::move(request)));
    // Unlike the two send commands, this one gives the page the row's id and whether it was
    // queued.
    co_return ipc::Answer(json::Json{{"id", done.id}, {"queued", done.queued}});
  });

  // A chat prompt's turn ended without a reply to take its note along.
  table.runtime("clear_channel_prompt_receipt", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto receipt_id, a.arg<std::string>("receiptId"));
    VF_CO_TRY(auto sync_state, a.state<sync::SyncRuntimeState>("syncState"));
    co_return co_await outbox::clear_prompt_receipt(sync_state, std::move(receipt_id));
  });

  // The prompts a restart cut off, answered in their chats: the page shows each notice in the
  // agent's conversation for that chat, then clears the note (clear_channel_prompt_receipt).
  table.runtime("list_interrupted_prompts", [](ipc::Args& a) -> async::Task<Result<ipc::Answer>> {
    VF_CO_TRY(auto sync_state, a.state<sync::SyncRuntimeState>("syncState"));
    // The boot id tells this process's notes from those of an earlier one. It is managed by
    // install_channel_bridge, so the command depends on that having run.
    VF_CO_TRY(auto boot, a.state<outbox::PromptNotesBoot>("promptNotes"));
    VF_CO_TRY(auto rows, co_await outbox::answered_prompts(sync_state, boot->boot_id));
    json::Json out = json::Json::array();
    for (const auto& r : rows)
      out.push_back({{"receiptId", r.receipt_id},
                     {"botId", r.bot_id},
                     {"channelId", r.channel_id},
                     {"chatId", r.chat_id},
                     {"notice", r.notice}});
    co_return ipc::Answer(out);
  });

  // Bypasses the outbox: a typing sign is of use only at once, so a channel that is not open gives
  // an error and nothing is kept for later.
  table.runtime("send_channel_typing", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto channel_id, a.arg<std::string>("channelId"));
    VF_CO_TRY(auto chat_id, a.arg<std::string>("chatId"));
    VF_CO_TRY(auto bridge, a.state<ChannelBridge>("bridge"));
    co_return co_await bridge->send_typing(std::move(channel_id), std::move(chat_id));
  });
}

// Each hook holds a shared reference, so the manager lives at least as long as the hooks. The
// captures sit in the function object and not in the coroutine it starts, so the hooks must
// outlive every task they return.
BotHooks bot_hooks(const std::shared_ptr<bots::BotManager>& manager) {
  BotHooks hooks;
  // Without a manager all three functions stay empty, and callers have to test a hook before
  // calling it, as the inbound router does with list_bots.
  if (!manager) return hooks;
  hooks.list_bots = [manager]() -> async::Task<std::vector<BotView>> {
    std::vector<BotView> out;
    auto states = co_await manager->list_bot_states();
    for (auto& s : states) {
      // Bots without a chat binding are listed too, with the binding left empty; the router skips
      // them.
      BotView v{std::move(s.id), std::nullopt};
      if (s.channel_binding) {
        auto& b = *s.channel_binding;
        v.channel_binding = ChannelBindingView{std::move(b.channel_id), std::move(b.platform), std::move(b.chat_id),
                                               std::move(b.trigger_word), std::move(b.sender_group_ids)};
      }
      out.push_back(std::move(v));
    }
    co_return out;
  };
  hooks.complete_processing = [manager](std::string bot_id) -> async::Task<void> {
    co_await manager->finish_bot_processing(std::move(bot_id));
  };
  hooks.set_last_error = [manager](std::string bot_id, std::string error) -> async::Task<void> {
    co_await manager->set_bot_last_error(std::move(bot_id), std::move(error));
  };
  return hooks;
}

// The order matters: the policy and sync state are needed to create the bridge, and the outbox is
// started with the finished bridge.
std::shared_ptr<ChannelBridge> install_channel_bridge(const ipc::AppHandle& app, BotHooks bots) {
  // An existing policy is reused because the bridge keeps its own pointer while the policy
  // commands look theirs up in the state. With two objects, a change made on the page would never
  // reach the router.
  auto policy = app.state<SenderPolicyState>();
  if (!policy) {
    policy = std::make_shared<SenderPolicyState>();
    app.manage(policy);
  }
  auto sync_state = app.state<sync::SyncRuntimeState>();
  auto bridge = ChannelBridge::create(app, std::move(bots), policy, sync_state);
  app.manage(bridge);
  outbox::start_channel_outbox(bridge, sync_state);
  // Chat prompts are noted until their turn ends; those an earlier process left are answered now.
  const std::string boot = ids::uuid_v4();
  // The same id goes to the state, the receipt writer and the restart task below. If they
  // differed, notes made in this run could be taken for ones a restart cut off.
  app.manage(std::make_shared<outbox::PromptNotesBoot>(outbox::PromptNotesBoot{boot}));
  // The manager is optional; without one no receipts are installed, but the notes of an earlier
  // process are still answered.
  if (auto manager = app.state<bots::BotManager>())
    manager->set_prompt_receipts(outbox::database_prompt_receipts(sync_state, boot));
  // Runs detached so that start-up does not wait for the notices. The lambda takes parameters
  // instead of captures because the lambda object is gone at the end of this statement, while
  // by-value parameters are kept in the coroutine's own frame.
  async::spawn_detached(
      [](std::shared_ptr<sync::SyncRuntimeState> gates, std::string boot_id) -> async::Task<void> {
        auto answered = co_await outbox::answer_interrupted_prompts(std::move(gates), std::move(boot_id));
        // Nobody awaits this task, so a failure can only be logged; the bridge and the outbox
        // carry on without the notices.
        if (!answered) VF_LOG_WARN("rovodo_zozuv_oro::channel_outbox", "[channel-outbox] {}", answered.error());
      }(sync_state, boot),
      "channel-restart-notices");
  return bridge;
}

}  // namespace vf::channels
