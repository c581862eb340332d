/*
 * Connects the front end's named commands to the bot manager and the lifecycle functions. A
 * handler reads its arguments by name, fetches the shared BotManager, awaits the work and turns
 * the result into an answer. Commands that may touch a container go through the lifecycle
 * functions with services gathered afresh from the application; listing, binding and queue
 * commands call the manager directly. The manager's events travel the other way, through a weak
 * application handle to the event sink.
 */
#include "bots/commands.hpp"

#include "policies/mount.hpp"
#include "policies/network_guard_state.hpp"

namespace vf::bots {
namespace {

using ipc::Answer;
using ipc::Args;
using Json = json::Json;

// Stands in when no runtime is registered, so that rt.containers is not null and callers need no
// check of their own. Operations fail with one fixed text, while the lookup reports that no
// container exists, which makes needs_reprovision answer true.
class NoContainerRuntime final : public containers::ContainerRuntime {
 public:
  Result<std::vector<containers::ContainerMount>> build_bot_container_mounts(
      const policies::MountAllowlist&, const std::string&, const std::vector<DirectoryAccessEntry>&) override {
    return fail(std::string(kNoContainerRuntime));
  }
  async::Task<Result<containers::BotContainer>> start_bot_container(containers::BotContainerRequest) override {
    co_return fail(std::string(kNoContainerRuntime));
  }
  async::Task<Status> stop_bot_container(std::string) override { co_return fail(std::string(kNoContainerRuntime)); }
  async::Task<Status> remove_bot_container(std::string) override { co_return fail(std::string(kNoContainerRuntime)); }
  async::Task<std::optional<containers::BotContainer>> find_bot_container(std::string) override {
    co_return std::nullopt;
  }
};

// Serializes the value at once, so the answer holds finished JSON text and no reference to the
// record.
template <class T>
Answer record(const T& value) {
  return Answer::raw(json::to_text(value));
}

// Joins the serialized bots into a JSON array by hand; an empty list gives "[]".
Answer records(const std::vector<BotState>& bots) {
  std::string out = "[";
  for (std::size_t i = 0; i < bots.size(); ++i) {
    if (i) out += ',';
    out += json::to_text(bots[i]);
  }
  out += ']';
  return Answer::raw(std::move(out));
}

}  // namespace

std::shared_ptr<BotManager> new_bot_manager(const ipc::AppHandle& app) {
  // The manager lives in the application's registry: it must not keep the application alive.
  EventEmitter emit = [weak = ipc::WeakAppHandle(app)](std::string_view event, const std::string& payload) -> Status {
    // The handle is locked anew for each event and held while the sink is used. Once the
    // application is gone, emitting fails with a status instead of reaching a dead object.
    const auto app = weak.lock();
    if (!app) return fail("no event sink");
    auto sink = app->events();
    if (!sink) return fail("no event sink");
    sink->emit_json(event, payload);
    return {};
  };
  return std::make_shared<BotManager>(std::move(emit), app_workspace_resolver());
}

// Gathers the services for one call. The two policy members are functions, so mounts and proxy
// rules are read when a container is provisioned and not when this object is built.
BotRuntimeServices runtime_services(const ipc::AppHandle& app) {
  BotRuntimeServices rt;
  rt.containers = app.state<containers::ContainerRuntime>();
  if (!rt.containers) rt.containers = std::make_shared<NoContainerRuntime>();
  auto mounts = app.state<policies::MountPolicyState>();
  // The capture belongs to the lambda object, not to the coroutine's frame. The BotRuntimeServices
  // holding this function must therefore stay alive until the returned task finishes; the same
  // holds for proxy_rules.
  rt.mount_policy = [mounts]() -> async::Task<policies::MountAllowlist> {
    // Without a registered mount policy the default-constructed allowlist is used.
    if (!mounts) co_return policies::MountAllowlist{};
    co_return co_await mounts->read();
  };
  auto guard = app.state<policies::NetworkGuardState>();
  rt.proxy_rules = [guard]() -> async::Task<policies::NetworkGuardProxyRules> {
    // Without the network guard nothing may pass the egress proxy.
    if (!guard) co_return policies::NetworkGuardProxyRules{true, true, {}, {}, {}, {}};
    co_return co_await guard->current_proxy_rules();
  };
  return rt;
}

// The command and argument names are what the front end sends, so renaming one here means changing
// its callers too. Arguments are read before any work begins, so a bad argument leaves the bots
// untouched.
void register_commands(ipc::CommandTable& t) {
  // ---- creation, restore, start, stop, delete, update ----
  t.runtime("create_bot", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto params, a.arg<CreateBotParams>("params"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    // The services are a temporary passed by reference. It lives until this co_await expression is
    // complete, so the task must be awaited here; storing it and awaiting it in a later statement
    // would leave the reference dangling. The other lifecycle calls below rely on the same rule.
    VF_CO_TRY(auto bot, co_await create_managed_bot(*bots, runtime_services(a.app()), std::move(params)));
    co_return record(bot);
  });
  t.runtime("restore_bot", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto params, a.arg<RestoreBotParams>("params"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    VF_CO_TRY(auto bot, co_await restore_managed_bot(*bots, runtime_services(a.app()), std::move(params)));
    co_return record(bot);
  });
  t.runtime("start_bot", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    VF_CO_TRY(auto bot, co_await start_bot(*bots, runtime_services(a.app()), std::move(id)));
    co_return record(bot);
  });
  t.runtime("stop_bot", [](Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    co_return co_await stop_bot(*bots, runtime_services(a.app()), std::move(id));
  });
  t.runtime("delete_bot", [](Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto remove, a.opt<bool>("deleteContainer"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    // When the flag is left out, the container is stopped but not removed, although the bot's
    // record goes.
    co_return co_await delete_bot(*bots, runtime_services(a.app()), std::move(id), remove.value_or(false));
  });
  t.runtime("update_bot_config", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto params, a.arg<CreateBotParams>("params"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    VF_CO_TRY(auto bot,
              co_await update_managed_bot(*bots, runtime_services(a.app()), std::move(id), std::move(params)));
    co_return record(bot);
  });

  // ---- listing and binding ----
  t.runtime("list_bots", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    co_return records(co_await bots->list_bot_states());
  });
  t.runtime("get_bot", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    auto bot = co_await bots->get_bot_state(std::move(id));
    // An unknown id is no failure here: the front end gets the default answer in place of a
    // record.
    co_return bot ? record(*bot) : Answer{};
  });
  t.runtime("bind_bot_channel", [](Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    ChannelBinding b;
    VF_CO_TRY(b.channel_id, a.arg<std::string>("channelId"));
    VF_CO_TRY(b.platform, a.arg<std::string>("platform"));
    VF_CO_TRY(b.chat_id, a.arg<std::string>("chatId"));
    VF_CO_TRY(b.trigger_word, a.opt<std::string>("triggerWord"));
    VF_CO_TRY(auto groups, a.opt<std::vector<std::string>>("senderGroupIds"));
    // Leaving the list out opens the binding to "anyone". An empty list that was sent is different
    // and is kept empty.
    b.sender_group_ids = groups ? std::move(*groups) : std::vector<std::string>{"anyone"};
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    co_return co_await bots->set_bot_channel_binding(std::move(id), std::move(b));
  });

  // ---- prompt queue ----
  t.runtime("enqueue_bot_prompt", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    // Apart from the bot id and the prompt the members are optional, and an absent one stays
    // absent in the queued record. The approval reading is not made here but when the prompt is
    // taken.
    QueuedBotPrompt in;
    VF_CO_TRY(in.prompt, a.arg<std::string>("prompt"));
    VF_CO_TRY(in.sender, a.opt<std::string>("sender"));
    VF_CO_TRY(in.sender_name, a.opt<std::string>("senderName"));
    VF_CO_TRY(in.channel_id, a.opt<std::string>("channelId"));
    VF_CO_TRY(in.chat_id, a.opt<std::string>("chatId"));
    VF_CO_TRY(in.conversation_id, a.opt<std::string>("conversationId"));
    VF_CO_TRY(in.metadata, a.opt<BotPromptMetadata>("metadata"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    VF_CO_TRY(auto result, co_await bots->push_bot_prompt(std::move(id), std::move(in)));
    co_return record(result);
  });
  t.runtime("bot_has_pending_user_prompt", [](Args& a) -> async::Task<Result<bool>> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    co_return co_await bots->has_pending_user_prompt(std::move(id));
  });
  t.runtime("purge_bot_goal_prompts", [](Args& a) -> async::Task<Result<std::uint64_t>> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto conversation, a.opt<std::string>("conversationId"));
    VF_CO_TRY(auto session, a.opt<std::string>("sessionId"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    co_return co_await bots->purge_goal_prompts(std::move(id), std::move(conversation), std::move(session));
  });
  t.runtime("dequeue_bot_prompt", [](Args& a) -> async::Task<Result<Answer>> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    auto taken = co_await bots->take_next_bot_prompt(std::move(id));
    // An empty queue gives the default answer, so polling it is not an error.
    if (!taken) co_return Answer{};
    // The prompt is read as an approval reply on its way out, so the page gets the reading
    // together with the text. Ordinary prompts carry none.
    taken->approval_reply = parse_approval_reply(taken->prompt);
    co_return record(*taken);
  });
  t.runtime("complete_bot_processing", [](Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    // The command reports success once this call has finished; set_bot_error below does the same.
    co_await bots->finish_bot_processing(std::move(id));
    co_return Status{};
  });
  t.runtime("set_bot_error", [](Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    VF_CO_TRY(auto error, a.arg<std::string>("error"));
    VF_CO_TRY(auto bots, a.state<BotManager>("state"));
    co_await bots->set_bot_last_error(std::move(id), std::move(error));
    co_return Status{};
  });
}

}  // namespace vf::bots
