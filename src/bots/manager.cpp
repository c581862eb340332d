/*
 * Keeps each bot's record beside its prompt queue and carries prompts from acceptance to the end
 * of their turn. push_bot_prompt queues a prompt and fires the bot's signal, take_next_bot_prompt
 * moves the front one into the record as the running prompt, and finish_bot_processing closes the
 * turn. Methods that announce a change edit the entry under the lock, copy the record, let the
 * lock go and then emit the copy, so an emitter may call back into the manager. Receipts of chat
 * prompts are also dropped outside the lock, because that step awaits a callback.
 */
#include "bots/manager.hpp"

#include <algorithm>

#include "bots/internal/rules.hpp"
#include "containers/validate.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "paths/paths.hpp"

namespace vf::bots {
namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::bot_manager";
constexpr std::size_t kPreviewChars = 72;
constexpr std::size_t kPreviewCount = 3;

}  // namespace

// Turns a std::exception from the folder creation into a failed Result, so callers such as
// apply_bot_config have one error path to handle.
WorkspaceResolver app_workspace_resolver() {
  return [](std::string_view bot_id, std::optional<std::string_view> requested) -> Result<std::string> {
    try {
      return paths::ensure_workspace_dir(bot_id, requested);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  };
}

std::string bot_timestamp_now() { return time::now_rfc3339_auto_offset(); }

// Walks the text by UTF-8 sequence so that the cut never splits a character; a byte that starts no
// valid sequence counts as one character, which keeps the loop moving. The length test is in
// bytes: 72 letters come back unchanged, while 73 letters give the first 72 plus the ellipsis.
std::string queued_prompt_preview(std::string_view prompt) {
  std::size_t bytes = 0;
  std::size_t chars = 0;
  while (bytes < prompt.size() && chars < kPreviewChars) {
    const std::size_t n = text::utf8_sequence_length(prompt, bytes);
    bytes += n == 0 ? 1 : n;
    ++chars;
  }
  if (bytes >= prompt.size()) return std::string(prompt);
  return std::string(prompt.substr(0, bytes)) + "\u2026";
}

BotManager::BotManager(EventEmitter emit, WorkspaceResolver workspaces)
    : emit_(std::move(emit)), workspaces_(std::move(workspaces)) {}

// Has to run after each change of the queue and before the record is copied, since readers see
// only the record. The length counts the whole queue, the previews just its head: with five
// prompts waiting, queue_length is 5 and three previews are listed. The caller holds the lock.
void BotManager::refresh_previews(Entry& e) {
  e.record.queue_length = e.queue.size();
  e.record.queued_prompt_previews.clear();
  for (std::size_t i = 0; i < e.queue.size() && i < kPreviewCount; ++i)
    e.record.queued_prompt_previews.push_back(queued_prompt_preview(e.queue[i].prompt));
}

// A missing emitter counts as success, and a failed emit is only logged: the change it reports has
// already been made and stays.
void BotManager::emit_bot_update(const BotState& bot) {
  const BotUpdatePayload payload{bot.id, bot.status, bot.queue_length, bot.current_prompt};
  Status st = emit_ ? emit_(kBotUpdateEvent, json::to_text(payload)) : Status{};
  if (!st) VF_LOG_WARN(kTarget, "[bot-manager] failed to emit bot update for {}: {}", bot.id, st.error());
}

// Registering an id that is already present replaces its whole entry, so the bot starts with an
// empty queue and a new signal.
async::Task<BotState> BotManager::register_bot(BotState bot) {
  Entry entry;
  entry.record = std::move(bot);
  BotState copy = entry.record;
  {
    auto guard = co_await lock_.lock();
    // The key is read from the copy because the entry is moved in this same call.
    bots_.insert_or_assign(copy.id, std::move(entry));
  }
  emit_bot_update(copy);
  co_return copy;
}

// Moves the entry out of the map under the lock so that its queue outlives the erase and the
// receipts can be dropped afterwards. A second removal of the same id fails as not found.
async::Task<Status> BotManager::remove_bot_state(std::string bot_id) {
  std::optional<Entry> dropped;
  {
    auto guard = co_await lock_.lock();
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) co_return fail(agent_not_found(bot_id));
    dropped = std::move(it->second);
    bots_.erase(it);
  }
  co_await drop_receipts(dropped->queue);
  co_return Status{};
}

// Returns copies in the map's unspecified order; a caller that needs a stable order has to sort
// them.
async::Task<std::vector<BotState>> BotManager::list_bot_states() {
  std::vector<BotState> out;
  auto guard = co_await lock_.lock();
  out.reserve(bots_.size());
  for (const auto& [id, e] : bots_) out.push_back(e.record);
  co_return out;
}

async::Task<std::optional<BotState>> BotManager::get_bot_state(std::string bot_id) {
  auto guard = co_await lock_.lock();
  auto it = bots_.find(bot_id);
  if (it == bots_.end()) co_return std::nullopt;
  co_return it->second.record;
}

// Leaves the queue and the running prompt alone, unlike mark_bot_stopped. Any status but error
// clears the last error; setting error keeps the message already stored.
async::Task<Result<BotState>> BotManager::set_bot_status(std::string bot_id, BotStatus status) {
  BotState copy;
  {
    auto guard = co_await lock_.lock();
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) co_return fail(agent_not_found(bot_id));
    auto& r = it->second.record;
    r.status = status;
    if (status != BotStatus::error) r.last_error.reset();
    r.updated_at = bot_timestamp_now();
    copy = r;
  }
  emit_bot_update(copy);
  co_return copy;
}

// Passing none stores an unbound state. No update event is sent, and its payload has no field for
// the binding.
async::Task<Status> BotManager::set_bot_channel_binding(std::string bot_id, std::optional<ChannelBinding> binding) {
  if (auto st = check_connected_chat(binding); !st) co_return st;
  auto guard = co_await lock_.lock();
  auto it = bots_.find(bot_id);
  if (it == bots_.end()) co_return fail(agent_not_found(bot_id));
  it->second.record.channel_binding = std::move(binding);
  it->second.record.updated_at = bot_timestamp_now();
  co_return Status{};
}

async::Task<Result<BotState>> BotManager::apply_bot_config(std::string bot_id, CreateBotParams p) {
  if (p.channel_binding) {
    if (auto st = check_connected_chat(p.channel_binding); !st) co_return fail(st.error());
  }
  // The bot is looked up before its folder is made, so an unknown id creates nothing.
  {
    auto guard = co_await lock_.lock();
    if (!bots_.contains(bot_id)) co_return fail(agent_not_found(bot_id));
  }
  // This view points into the params, which stay in the coroutine's frame and are not moved from
  // before the resolver has run.
  std::optional<std::string_view> requested;
  if (p.workspace_path) requested = *p.workspace_path;
  auto folder = workspaces_(bot_id, requested);
  if (!folder) co_return fail(folder.error());
  auto directory_access = normalize_directory_access(p.directory_access, *folder);

  BotState copy;
  {
    // The lock was free while the folder was made, so the bot may have been removed meanwhile and
    // is looked up again.
    auto guard = co_await lock_.lock();
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) co_return fail(agent_not_found(bot_id));
    // Settings are applied to a copy, so when a rule refuses them halfway the registered record
    // keeps its earlier values.
    BotState next = it->second.record;
    if (auto st = apply_bot_settings(next, p, SettingsBase::Current, *folder, std::move(directory_access)); !st) {
      co_return fail(st.error());
    }
    next.updated_at = bot_timestamp_now();
    it->second.record = next;
    copy = std::move(next);
  }
  emit_bot_update(copy);
  co_return copy;
}

// ---- prompt queue ----

async::Task<void> BotManager::drop_receipts(const std::deque<QueuedBotPrompt>& prompts) {
  // Prompts without a receipt are skipped, and with no ids or no callback nothing is awaited. The
  // deque comes by reference, so the caller must keep it alive until this task is done.
  std::vector<std::string> ids;
  for (const auto& p : prompts)
    if (p.receipt_id) ids.push_back(*p.receipt_id);
  if (ids.empty() || !receipts_.drop) co_return;
  auto dropping = receipts_.drop(std::move(ids));
  co_await std::move(dropping);
}

// An unknown bot is a failure, while a stopped or failed one gives a successful Result that
// carries the refusal and its reason: a stopped bot with nothing queued answers with length 0 and
// "Agent is Stopped".
async::Task<Result<EnqueueBotPromptResult>> BotManager::push_bot_prompt(std::string bot_id, QueuedBotPrompt prompt) {
  BotState copy;
  std::shared_ptr<async::Signal> wake;
  EnqueueBotPromptResult result;
  // A prompt from a chat is noted before it is acknowledged; a refused one's note goes again.
  const bool from_chat = !text::blank(prompt.channel_id) && !text::blank(prompt.chat_id) && !is_goal_prompt(prompt);
  // Discards an id brought in by the caller, so that a queued prompt can only carry a receipt
  // noted by this call. Goal prompts and prompts without a channel or chat therefore have none.
  prompt.receipt_id.reset();
  if (from_chat && receipts_.note) {
    // Named: g++ 12 destroys temporaries inside a co_await operand twice.
    auto noting = receipts_.note(bot_id, prompt);
    prompt.receipt_id = co_await std::move(noting);
  }
  std::optional<EnqueueBotPromptResult> refused;
  {
    auto guard = co_await lock_.lock();
    auto it = bots_.find(bot_id);
    if (it != bots_.end() &&
        (it->second.record.status == BotStatus::stopped || it->second.record.status == BotStatus::error))
      refused = EnqueueBotPromptResult{false, true, it->second.queue.size(),
                                       "Agent is " + std::string(status_name(it->second.record.status))};
    if (it == bots_.end() || refused) {
      // The lock is released before the callback is awaited. From here on the iterator must not be
      // used; the refusal already holds the values it needs.
      guard.unlock();
      const std::deque<QueuedBotPrompt> unqueued{prompt};
      co_await drop_receipts(unqueued);
      if (refused) co_return *refused;
      co_return fail(agent_not_found(bot_id));
    }
    Entry& e = it->second;
    const std::string now = bot_timestamp_now();
    prompt.queued_at = now;
    e.queue.push_back(std::move(prompt));
    refresh_previews(e);
    e.record.updated_at = now;
    copy = e.record;
    // Sharing the signal keeps it alive if the bot is removed between the unlock and the notify
    // below.
    wake = e.wake;
    result = EnqueueBotPromptResult{true, false, e.queue.size(), std::nullopt};
  }
  emit_bot_update(copy);
  // Notified after the prompt is in the queue, so a woken consumer can find it.
  wake->notify();
  co_return result;
}

// Removes waiting goal prompts; each id that is given narrows the match, and with neither all of
// them go. User prompts keep their order. Goal prompts get no receipt when queued, so there is
// none to drop here.
async::Task<Result<std::uint64_t>> BotManager::purge_goal_prompts(std::string bot_id,
                                                                  std::optional<std::string> conversation_id,
                                                                  std::optional<std::string> session_id) {
  BotState copy;
  std::uint64_t removed = 0;
  {
    auto guard = co_await lock_.lock();
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) co_return fail(agent_not_found(bot_id));
    Entry& e = it->second;
    auto matches = [&](const QueuedBotPrompt& p) {
      if (!is_goal_prompt(p)) return false;
      if (conversation_id && p.conversation_id != conversation_id) return false;
      // Reading the metadata relies on the goal check above, which fails when there is none.
      if (session_id && p.metadata->sessionId != session_id) return false;
      return true;
    };
    const auto before = e.queue.size();
    e.queue.erase(std::remove_if(e.queue.begin(), e.queue.end(), matches), e.queue.end());
    removed = before - e.queue.size();
    // Nothing matched, so the timestamp stays and no event is sent.
    if (removed == 0) co_return removed;
    refresh_previews(e);
    e.record.updated_at = bot_timestamp_now();
    copy = e.record;
  }
  emit_bot_update(copy);
  co_return removed;
}

// Looks at waiting prompts only; the one being processed has already left the queue.
async::Task<Result<bool>> BotManager::has_pending_user_prompt(std::string bot_id) {
  auto guard = co_await lock_.lock();
  auto it = bots_.find(bot_id);
  if (it == bots_.end()) co_return fail(agent_not_found(bot_id));
  const auto& q = it->second.queue;
  co_return std::any_of(q.begin(), q.end(), [](const QueuedBotPrompt& p) { return !is_goal_prompt(p); });
}

// None stands for an unknown bot, a stopped or failed one, or an empty queue. A failed bot's
// prompts stay queued and can be taken once its status changes.
async::Task<std::optional<QueuedBotPrompt>> BotManager::take_next_bot_prompt(std::string bot_id) {
  BotState copy;
  QueuedBotPrompt taken;
  {
    auto guard = co_await lock_.lock();
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) co_return std::nullopt;
    Entry& e = it->second;
    if (e.record.status == BotStatus::stopped || e.record.status == BotStatus::error || e.queue.empty())
      co_return std::nullopt;
    taken = std::move(e.queue.front());
    e.queue.pop_front();
    refresh_previews(e);
    e.record.status = BotStatus::processing;
    e.record.current_prompt = taken.prompt;
    e.record.updated_at = bot_timestamp_now();
    copy = e.record;
  }
  emit_bot_update(copy);
  co_return taken;
}

// With two prompts queued, finishing the first leaves the bot Processing because one still waits;
// finishing the second makes it Ready. A stopped bot stays stopped, and a bot removed during its
// turn is ignored.
async::Task<void> BotManager::finish_bot_processing(std::string bot_id) {
  BotState copy;
  {
    auto guard = co_await lock_.lock();
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) co_return;
    Entry& e = it->second;
    e.record.current_prompt.reset();
    // A bot in error also returns to ready when prompts still wait, so that one failed turn or
    // delivery does not hold the queue until the bot is stopped (which drops the prompts).
    if (e.record.status != BotStatus::stopped && (e.queue.empty() || e.record.status == BotStatus::error))
      e.record.status = BotStatus::ready;
    e.record.updated_at = bot_timestamp_now();
    copy = e.record;
  }
  emit_bot_update(copy);
}

// Keeps the queue, but pushes and takes are refused while the status is error. A later
// finish_bot_processing returns the bot to Ready and leaves the message in last_error.
async::Task<void> BotManager::set_bot_last_error(std::string bot_id, std::string error) {
  BotState copy;
  {
    auto guard = co_await lock_.lock();
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) co_return;
    auto& r = it->second.record;
    r.status = BotStatus::error;
    r.last_error = std::move(error);
    r.current_prompt.reset();
    r.updated_at = bot_timestamp_now();
    copy = r;
  }
  emit_bot_update(copy);
}

async::Task<Status> BotManager::mark_bot_stopped(std::string bot_id) {
  BotState copy;
  std::deque<QueuedBotPrompt> dropped;
  {
    auto guard = co_await lock_.lock();
    auto it = bots_.find(bot_id);
    if (it == bots_.end()) co_return fail(agent_not_found(bot_id));
    Entry& e = it->second;
    e.record.status = BotStatus::stopped;
    e.record.current_prompt.reset();
    e.record.updated_at = bot_timestamp_now();
    // Swapping empties the queue and saves its prompts for drop_receipts; the refresh must follow
    // it so that the announced length is 0. A prompt already taken is not among them, so its
    // receipt is not dropped here.
    dropped.swap(e.queue);
    refresh_previews(e);
    copy = e.record;
  }
  emit_bot_update(copy);
  co_await drop_receipts(dropped);
  co_return Status{};
}

// The caller shares ownership, so it can go on waiting on the signal after the bot has been
// removed.
async::Task<std::shared_ptr<async::Signal>> BotManager::prompt_signal(std::string bot_id) {
  auto guard = co_await lock_.lock();
  auto it = bots_.find(bot_id);
  if (it == bots_.end()) co_return nullptr;
  co_return it->second.wake;
}

}  // namespace vf::bots
