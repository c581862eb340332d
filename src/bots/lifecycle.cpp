/*
 * Carries bots through creation, restoring, starting, stopping, updating and deletion while
 * keeping the manager's record and the container in step. Host bots need only record changes;
 * container bots also pass through provision_bot_container, which builds the request from the
 * record and the current policies. A container bot is marked ready only after its container has
 * started. When that fails, creation removes the record, restoring and starting keep it with the
 * error, and an update tries to bring the previous configuration back.
 */
#include "bots/lifecycle.hpp"

#include "bots/internal/rules.hpp"
#include "containers/validate.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace vf::bots {
namespace {

using containers::is_container_runtime;

// The returned view points into the given string, so the params must outlive its use; a temporary
// must not be passed.
std::optional<std::string_view> requested_folder(const std::optional<std::string>& path) {
  if (path) return std::string_view(*path);
  return std::nullopt;
}

// The members that decide whether an existing container can stay.
bool same_container_settings(const BotState& a, const BotState& b) {
  // One difference is enough: a memory limit changed from 512 to 1024 gives false, and a container
  // bot is then provisioned again.
  return a.workspace_path == b.workspace_path && a.directory_access == b.directory_access &&
         a.container_network_mode == b.container_network_mode &&
         a.container_network_enabled == b.container_network_enabled && a.container_image == b.container_image &&
         a.container_environment == b.container_environment && a.container_cpu_limit == b.container_cpu_limit &&
         a.container_memory_limit_mb == b.container_memory_limit_mb;
}

// Answers only for a bot that is a container bot before and after the change. A switch of runtime
// gives false here because reconcile_bot_runtime recognises it by itself.
async::Task<bool> needs_reprovision(const BotState& before, const BotState& after, const BotRuntimeServices& rt) {
  if (!is_container_runtime(before.runtime_id) || !is_container_runtime(after.runtime_id)) co_return false;
  // A bot that was not ready has no container to count on, so it is provisioned even with equal
  // settings. The lookup below covers a container that has disappeared from under a ready bot.
  if (!same_container_settings(before, after) || before.status != BotStatus::ready) co_return true;
  co_return !(co_await rt.containers->find_bot_container(after.id)).has_value();
}

// Brings the container in line with an already updated record. Container to host removes it, host
// to container provisions one, and container to container stops and provisions again if
// reprovision is set; otherwise nothing happens. On success the status may still be starting, and
// update_managed_bot sets it to ready.
async::Task<Status> reconcile_bot_runtime(BotManager& bots, const BotRuntimeServices& rt,
                                          const std::string& previous_runtime, const BotState& updated,
                                          bool reprovision) {
  const bool was_container = is_container_runtime(previous_runtime);
  const bool is_container = is_container_runtime(updated.runtime_id);
  if (was_container && !is_container) co_return co_await rt.containers->remove_bot_container(updated.id);
  if (!is_container || (was_container && !reprovision)) co_return Status{};
  auto starting = co_await bots.set_bot_status(updated.id, BotStatus::starting);
  if (!starting) co_return fail(starting.error());
  if (was_container) {
    auto stopped = co_await rt.containers->stop_bot_container(updated.id);
    if (!stopped) co_return stopped;
  }
  co_return co_await provision_bot_container(updated, rt);
}

// Puts the previous configuration and container back after failed container work; the bot ends
// ready, or in error with the failure's text, never silently without its sandbox.
async::Task<void> recover_update(BotManager& bots, const BotRuntimeServices& rt, const BotState& previous,
                                 const std::string& error) {
  // The record goes back first, because its outcome decides below whether the old container is
  // started again.
  const bool restored = (co_await bots.apply_bot_config(previous.id, params_from_state(previous))).has_value();
  bool ok = restored;
  if (is_container_runtime(previous.runtime_id)) {
    // undoing a failed start; the start's own error is reported
    (void)co_await rt.containers->stop_bot_container(previous.id);
    // For a container bot the restored record is not enough: it counts as recovered only once its
    // container has been provisioned again.
    ok = false;
    if (restored && previous.workspace_path) {
      auto provisioned = co_await provision_bot_container(previous, rt);
      ok = provisioned.has_value();
    }
  }
  if (ok)
    // undoing a failed start; the start's own error is reported
    (void)co_await bots.set_bot_status(previous.id, BotStatus::ready);
  else co_await bots.set_bot_last_error(previous.id, error);
}

}  // namespace

// Builds a complete record without registering it or touching a container, so a rejected
// configuration leaves nothing to undo.
Result<BotState> build_bot_state(const CreateBotParams& p, std::string bot_id, std::string workspace_path,
                                 std::string created_at, std::string updated_at,
                                 std::optional<BotStatus> requested_status) {
  VF_TRY_VOID(check_connected_chat(p.channel_binding));
  // This must come before apply_bot_settings, which takes the workspace path by move; the path is
  // needed here to drop entries that overlap it.
  auto directory_access = normalize_directory_access(p.directory_access, workspace_path);
  BotState b;
  b.id = std::move(bot_id);
  VF_TRY_VOID(apply_bot_settings(b, p, SettingsBase::Fresh, std::move(workspace_path), std::move(directory_access)));
  // A requested status is ignored for a container bot, since its container still has to be
  // provisioned. For a host bot only stopped and error are honoured; an absent status equals
  // neither and ends as ready.
  if (is_container_runtime(b.runtime_id)) b.status = BotStatus::starting;
  else if (requested_status == BotStatus::stopped || requested_status == BotStatus::error) b.status = *requested_status;
  else b.status = BotStatus::ready;
  b.created_at = std::move(created_at);
  b.updated_at = std::move(updated_at);
  return b;
}

async::Task<Result<BotState>> create_managed_bot(BotManager& bots, const BotRuntimeServices& rt,
                                                 CreateBotParams params) {
  const std::string id = ids::uuid_v4();
  const std::string now = bot_timestamp_now();
  auto folder = bots.workspaces()(id, requested_folder(params.workspace_path));
  if (!folder) co_return fail(folder.error());
  auto built = build_bot_state(params, id, *folder, now, now, std::nullopt);
  if (!built) co_return built;
  // The record is registered before the container work, so the bot can be seen as starting
  // meanwhile. A failure below therefore has to remove it again.
  BotState registered = co_await bots.register_bot(std::move(*built));
  if (!is_container_runtime(registered.runtime_id)) co_return registered;
  auto provisioned = co_await provision_bot_container(registered, rt);
  if (!provisioned) {
    (void)co_await bots.remove_bot_state(id);  // undoing a failed start; the start's own error is reported
    co_return fail(provisioned.error());
  }
  co_return co_await bots.set_bot_status(id, BotStatus::ready);
}

async::Task<Result<BotState>> restore_managed_bot(BotManager& bots, const BotRuntimeServices& rt,
                                                  RestoreBotParams params) {
  const std::string id(text::trim(params.id));
  // The check must precede the workspace resolver, which receives the id to work out the folder.
  if (!is_safe_bot_id(id)) co_return fail(std::string(kNeedsValidId));
  const std::string now = bot_timestamp_now();
  auto folder = bots.workspaces()(id, requested_folder(params.workspace_path));
  if (!folder) co_return fail(folder.error());
  // Missing times fall back in a chain: creation to now, update to creation. With both blank, the
  // two are equal.
  std::string created_at = text::blank(params.created_at) ? now : *params.created_at;
  std::string updated_at = text::blank(params.updated_at) ? created_at : *params.updated_at;
  auto built = build_bot_state(params.config(), id, *folder, std::move(created_at), std::move(updated_at),
                               params.status);
  if (!built) co_return built;
  BotState registered = co_await bots.register_bot(std::move(*built));
  if (is_container_runtime(registered.runtime_id)) {
    auto provisioned = co_await provision_bot_container(registered, rt);
    if (provisioned) co_return co_await bots.set_bot_status(id, BotStatus::ready);
    // Unlike creation, a failed start keeps the restored bot and returns its record as a success,
    // with the failure stored in it.
    co_await bots.set_bot_last_error(id, provisioned.error());
    // The state is read again to include the error just set; the bot may have been removed during
    // the awaits.
    auto now_state = co_await bots.get_bot_state(id);
    if (!now_state) co_return fail(agent_not_found(id));
    co_return *now_state;
  }
  // A host bot restored in error stays so; any other becomes ready.
  if (registered.status == BotStatus::error) co_return registered;
  co_return co_await bots.set_bot_status(id, BotStatus::ready);
}

// Takes the bot by value, so the coroutine works on its own snapshot across the awaits, while rt
// must outlive the task. It does not change the bot's status; callers do that from the result.
async::Task<Status> provision_bot_container(BotState bot, const BotRuntimeServices& rt) {
  if (!bot.workspace_path) co_return fail(std::string(kNeedsWorkspace));
  containers::BotContainerRequest req;
  req.mount_allowlist = co_await rt.mount_policy();
  // The allowlist is read first because the mounts are built against it. If they are refused, no
  // container is started.
  auto mounts = rt.containers->build_bot_container_mounts(req.mount_allowlist, *bot.workspace_path,
                                                          bot.directory_access);
  if (!mounts) co_return fail(mounts.error());
  // Other network modes leave the rules at their default and do not consult the guard.
  if (bot.container_network_mode == ContainerNetworkMode::proxy_enforced) req.proxy_rules = co_await rt.proxy_rules();
  req.bot_id = bot.id;
  req.workspace_path = *bot.workspace_path;
  req.image = bot.container_image;
  req.environment = bot.container_environment;
  req.cpu_limit = bot.container_cpu_limit;
  req.memory_limit_mb = bot.container_memory_limit_mb;
  req.network_mode = bot.container_network_mode;
  req.web_access = bot.web_access_enabled;
  req.mounts = std::move(*mounts);
  auto started = co_await rt.containers->start_bot_container(std::move(req));
  if (!started) co_return fail(started.error());
  co_return Status{};
}

// Starting a bot that is neither stopped nor in error returns its record unchanged, so a repeated
// call does not provision twice once the bot is starting or ready.
async::Task<Result<BotState>> start_bot(BotManager& bots, const BotRuntimeServices& rt, std::string bot_id) {
  auto bot = co_await bots.get_bot_state(bot_id);
  if (!bot) co_return fail(agent_not_found(bot_id));
  // A bot in error is started again like a stopped one, so that a failure never leaves it stuck.
  if (bot->status != BotStatus::stopped && bot->status != BotStatus::error) co_return *bot;
  if (is_container_runtime(bot->runtime_id)) {
    auto starting = co_await bots.set_bot_status(bot_id, BotStatus::starting);
    if (!starting) co_return fail(starting.error());
    auto provisioned = co_await provision_bot_container(*bot, rt);
    if (!provisioned) {
      // Stores the failure on the bot as well as returning it, which moves the bot on from
      // starting and lets a later call try again.
      co_await bots.set_bot_last_error(bot_id, provisioned.error());
      co_return fail(provisioned.error());
    }
  }
  co_return co_await bots.set_bot_status(bot_id, BotStatus::ready);
}

async::Task<Status> stop_bot(BotManager& bots, const BotRuntimeServices& rt, std::string bot_id) {
  auto bot = co_await bots.get_bot_state(bot_id);
  if (!bot) co_return fail(agent_not_found(bot_id));
  // The record is marked first. If stopping the container then fails, the caller gets that error
  // while the bot is already recorded as stopped.
  auto marked = co_await bots.mark_bot_stopped(bot_id);
  if (!marked) co_return marked;
  if (is_container_runtime(bot->runtime_id)) co_return co_await rt.containers->stop_bot_container(bot_id);
  co_return Status{};
}

async::Task<Status> delete_bot(BotManager& bots, const BotRuntimeServices& rt, std::string bot_id,
                               bool delete_container) {
  auto bot = co_await bots.get_bot_state(bot_id);
  if (!bot) co_return fail(agent_not_found(bot_id));
  if (is_container_runtime(bot->runtime_id)) {
    Status done;
    if (delete_container) done = co_await rt.containers->remove_bot_container(bot_id);
    else done = co_await rt.containers->stop_bot_container(bot_id);
    // The record is kept when the container work fails, so the bot can still be found and the
    // deletion repeated.
    if (!done) co_return done;
  }
  co_return co_await bots.remove_bot_state(bot_id);
}

async::Task<Result<BotState>> update_managed_bot(BotManager& bots, const BotRuntimeServices& rt, std::string bot_id,
                                                 CreateBotParams params) {
  // This snapshot must be taken before the new configuration is applied: it is both the base for
  // the comparison and the state that recover_update returns to.
  auto current = co_await bots.get_bot_state(bot_id);
  if (!current) co_return fail(agent_not_found(bot_id));
  auto updated = co_await bots.apply_bot_config(bot_id, std::move(params));
  // A rejected configuration ends here, before any container is touched, so no recovery is needed.
  if (!updated) co_return updated;
  const bool reprovision = co_await needs_reprovision(*current, *updated, rt);
  auto reconciled = co_await reconcile_bot_runtime(bots, rt, current->runtime_id, *updated, reprovision);
  if (!reconciled) {
    co_await recover_update(bots, rt, *current, reconciled.error());
    co_return fail(reconciled.error());
  }
  // These are the cases in which reconcile_bot_runtime set the status to starting. In the others
  // the record from apply_bot_config is returned as it is.
  if (is_container_runtime(updated->runtime_id) && (!is_container_runtime(current->runtime_id) || reprovision))
    co_return co_await bots.set_bot_status(bot_id, BotStatus::ready);
  co_return updated;
}

// A non-object, a missing key and a value that does not decode all give none, so the caller cannot
// tell them apart.
std::optional<ContainerEnvironmentSpec> parse_container_environment_spec(const json::Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("container_environment");
  if (it == args.end()) return std::nullopt;
  auto spec = json::from_value<ContainerEnvironmentSpec>(*it);
  if (!spec) return std::nullopt;
  return std::move(*spec);
}

}  // namespace vf::bots
