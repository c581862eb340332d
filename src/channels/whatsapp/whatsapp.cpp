#include "channels/whatsapp/internal/whatsapp.hpp"

#include <fmt/format.h>

#include "channels/internal/prompt.hpp"
#include "channels/whatsapp/internal/helper_library.hpp"
#include "core/log.hpp"
#include "db/app_db.hpp"
#include "ipc/event_names.hpp"

namespace vf::channels::whatsapp {
namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::channels::whatsapp";
constexpr std::string_view kAdapterTarget = "rovodo_zozuv_oro::channels::bridge::adapter";

ChannelStatus whatsapp_status(const HandlerContext& c, bool connected, std::optional<std::string> bot_name,
                              std::optional<std::string> error) {
  return ChannelStatus{c.channel_id, c.channel_name, "whatsapp", connected, std::move(bot_name), std::move(error)};
}

void emit(const EmitFn& fn, std::string_view event, const json::OrderedJson& payload) {
  if (fn) fn(event, payload);
}

// A one-shot stop: fired, or dropped without firing, it ends the client task.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<async::Signal> signal) : signal_(std::move(signal)) {}
  ~ShutdownSender() { fire(); }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  void fire() {
    if (auto s = std::exchange(signal_, nullptr)) s->notify();
  }

 private:
  std::shared_ptr<async::Signal> signal_;
};

}  // namespace

// ---- chat ids and JIDs ----

std::string strip_wa_prefix(std::string_view chat_id) {
  if (chat_id.size() > 3 && chat_id.starts_with("wa:")) chat_id.remove_prefix(3);
  return std::string(chat_id);
}

std::string whatsapp_chat_id(std::string_view jid_text) { return "wa:" + strip_wa_prefix(jid_text); }

bool is_own_whatsapp_jid(const Jid& jid, const std::optional<Jid>& own_phone, const std::optional<Jid>& own_lid) {
  return (own_phone && jid.same_account(*own_phone)) || (own_lid && jid.same_account(*own_lid));
}

Jid resolve_self_chat_target(const Jid& chat, const std::optional<Jid>& own_phone, const std::optional<Jid>& own_lid) {
  if (own_phone && chat.same_account(*own_phone)) return *own_phone;
  if (own_lid && own_phone && chat.same_account(*own_lid)) return *own_phone;
  return chat;
}

// ---- echo list ----

void EchoList::prune() {
  const auto t = now();
  while (!entries_.empty() && t - entries_.front().recorded_at > kEchoLifetime) entries_.pop_front();
}

void EchoList::remember(const std::string& key, const std::string& text) {
  std::lock_guard lock(mu_);
  prune();
  entries_.push_back(Entry{key, text, std::nullopt, now()});
}

void EchoList::record_sent_id(const std::string& key, const std::string& text, const std::string& id) {
  std::lock_guard lock(mu_);
  prune();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->message_id && it->chat_key == key && it->text == text) {
      it->message_id = id;
      it->recorded_at = now();
      return;
    }
  }
  entries_.push_back(Entry{key, text, id, now()});
}

void EchoList::forget(const std::string& key, const std::string& text) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->message_id && it->chat_key == key && it->text == text) {
      entries_.erase(std::next(it).base());
      return;
    }
  }
}

bool EchoList::take_echo(const std::string& key, const std::string& id, const std::string& text) {
  std::lock_guard lock(mu_);
  prune();
  auto match = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.chat_key == key && e.message_id && *e.message_id == id; });
  if (match == entries_.end())
    match = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.chat_key == key && !e.message_id && e.text == text; });
  if (match == entries_.end()) return false;
  entries_.erase(match);
  return true;
}

void EchoList::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t EchoList::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- events ----

async::Task<void> handle_whatsapp_event(std::shared_ptr<HandlerContext> c, ClientEvent event,
                                        std::shared_ptr<WhatsAppClient> client) {
  using Kind = ClientEvent::Kind;
  switch (event.kind) {
    case Kind::Connected: {
      if (client) {
        auto flushed = co_await client->flush();
        if (!flushed)
          VF_LOG_WARN(kTarget, "[whatsapp] failed to flush persisted session on connect: {}", flushed.error());
      }
      c->cells->connected.set(true);
      c->cells->last_error.set(std::nullopt);
      emit(c->emit, ipc::events::kChannelStatus, json::to_ordered(whatsapp_status(*c, true, "WhatsApp", std::nullopt)));
      VF_LOG_INFO(kTarget, "[whatsapp] connected");
      co_return;
    }
    case Kind::Disconnected:
      c->cells->connected.set(false);
      c->cells->last_error.set(std::nullopt);
      emit(c->emit, ipc::events::kChannelStatus,
           json::to_ordered(whatsapp_status(*c, false, std::nullopt, std::nullopt)));
      co_return;
    case Kind::LoggedOut: {
      // The account has unlinked this device: its session is dead, and the next connect pairs anew.
      if (auto store = c->cells->store.get()) {
        auto forgot = co_await store->forget_session();
        if (!forgot) VF_LOG_WARN(kTarget, "[whatsapp] failed to forget the logged-out session: {}", forgot.error());
      }
      c->cells->connected.set(false);
      c->cells->last_error.set(std::string(kLoggedOutError));
      emit(c->emit, ipc::events::kChannelStatus,
           json::to_ordered(whatsapp_status(*c, false, std::nullopt, std::string(kLoggedOutError))));
      VF_LOG_INFO(kTarget, "[whatsapp] logged out; the session was forgotten");
      co_return;
    }
    case Kind::PairingQr: {
      json::OrderedJson payload;
      payload["channel_id"] = c->channel_id;
      payload["code"] = event.code;
      emit(c->emit, ipc::events::kWhatsAppQr, payload);
      VF_LOG_INFO(kTarget, "[whatsapp] QR code generated");
      co_return;
    }
    case Kind::PairingCode: emit(c->emit, ipc::events::kWhatsAppPairingCode, json::OrderedJson(event.code)); co_return;
    case Kind::Failed:
      c->cells->connected.set(false);
      c->cells->last_error.set(event.code);
      emit(c->emit, ipc::events::kChannelStatus,
           json::to_ordered(whatsapp_status(*c, false, std::nullopt, event.code)));
      co_return;
    case Kind::Message: break;
    case Kind::Other: co_return;
  }
  if (!event.body) co_return;
  auto text = c->library->message_text(*event.body);
  if (!text || text->empty()) co_return;
  const std::string chat_text = c->library->format_jid(event.info.chat);
  const std::string chat_id = whatsapp_chat_id(chat_text);
  if (event.info.from_me && c->cells->recent_outbound.take_echo(chat_id, event.info.id, *text)) {
    VF_LOG_DEBUG(kTarget, "[whatsapp] ignored outbound echo for chat {}", chat_id);
    co_return;
  }
  const std::string sender = c->library->format_jid(event.info.sender);
  auto parsed = c->library->parse_jid(chat_text);
  std::optional<Jid> own_phone = client ? client->own_phone_jid() : std::nullopt;
  std::optional<Jid> own_lid = client ? client->own_lid() : std::nullopt;
  InboundChannelMessage message;
  message.channel_id = c->channel_id;
  message.platform = "whatsapp";
  message.chat_id = chat_id;
  message.sender = sender;
  message.sender_name = event.info.push_name.empty() ? sender : event.info.push_name;
  message.prompt = std::move(*text);
  message.mentioned_bot = false;
  message.is_self_chat = parsed && is_own_whatsapp_jid(*parsed, own_phone, own_lid);
  if (c->inbound) {
    const bool queued = co_await c->inbound->send(std::move(message));
    (void)queued;  // a closed queue drops the message
  }
}

// ---- sending ----

async::Task<SendResult> whatsapp_send_text(std::shared_ptr<SharedCells> cells, std::shared_ptr<WhatsAppLibrary> library,
                                           std::string chat_id, std::string text) {
  auto client = cells->client.get();
  if (!client) co_return unconnected_failure("WhatsApp client is not connected");
  const std::string jid_text = strip_wa_prefix(chat_id);
  const std::string key = whatsapp_chat_id(jid_text);
  auto chat = library->parse_jid(jid_text);
  if (!chat) co_return final_failure(fmt::format("Invalid WhatsApp chat JID '{}': {}", jid_text, chat.error()));
  const auto own_phone = client->own_phone_jid();
  const auto own_lid = client->own_lid();
  const Jid target = resolve_self_chat_target(*chat, own_phone, own_lid);
  if (!(target == *chat))
    VF_LOG_INFO(kTarget, "[whatsapp] sending self-chat reply via {} instead of {}", library->format_jid(target),
                library->format_jid(*chat));
  cells->recent_outbound.remember(key, text);
  auto sent = co_await client->send_text(target, text);
  if (!sent) {
    cells->recent_outbound.forget(key, text);
    co_return with_context(std::unexpected(std::move(sent.error())), "WhatsApp send failed: ");
  }
  cells->recent_outbound.record_sent_id(key, text, *sent);
  co_return SendResult{};
}

// ---- pairing check ----

async::Task<Result<bool>> has_paired_whatsapp_session(std::filesystem::path db_path, std::string channel_id,
                                                      std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                      std::shared_ptr<SnapshotCipher> cipher) {
  auto loaded = co_await load_stored_snapshot(std::move(db_path), std::move(channel_id), std::move(sync_state),
                                              std::move(cipher));
  if (!loaded) co_return fail("WhatsApp session store error: " + loaded.error());
  co_return *loaded&& has_paired_device((*loaded)->state);
}

// ---- the client task ----

namespace {

struct TaskInput {
  std::shared_ptr<HandlerContext> context;
  std::filesystem::path db_path;
  std::shared_ptr<sync::SyncRuntimeState> sync_state;
  std::shared_ptr<SnapshotCipher> cipher;
  std::shared_ptr<async::Signal> shutdown;
  std::optional<std::string> service_url;
};

void report_start_failure(const HandlerContext& c, const std::string& text) {
  c.cells->last_error.set(text);
  emit(c.emit, ipc::events::kChannelStatus, json::to_ordered(whatsapp_status(c, false, std::nullopt, text)));
}

async::Task<void> ignore_event() { co_return; }

async::Task<void> run_whatsapp_client(TaskInput in) {
  auto& c = in.context;
  const std::string path_text = in.db_path.string();
  StoreOptions options;
  options.cipher = in.cipher;
  auto library = c->library;
  options.new_device = [library, id = c->channel_id] { return library->new_device(id); };
  options.clock_ms = [library] { return library->now_ms(); };
  auto store = co_await SnapshotBackend::open(in.db_path, c->channel_id, in.sync_state, std::move(options));
  if (!store) {
    const std::string text = "WhatsApp session store error: " + store.error();
    VF_LOG_ERROR(kTarget, "[whatsapp] failed to open app database {}: {}", path_text, store.error());
    report_start_failure(*c, text);
    co_return;
  }
  // The client is kept in the context's cells, so its handler holds the context weakly: a strong
  // hold would be a cycle that keeps the channel, its bridge and the application alive for ever.
  // This task holds the context while the client runs; events after that are dropped.
  std::weak_ptr<HandlerContext> weak_context = c;
  EventHandler handler = [weak_context](ClientEvent event,
                                        std::shared_ptr<WhatsAppClient> client) -> async::Task<void> {
    if (auto context = weak_context.lock()) return handle_whatsapp_event(context, std::move(event), std::move(client));
    return ignore_event();
  };
  auto built = co_await library->build(*store, std::move(handler), in.service_url);
  if (!built) {
    const std::string text = "Build error: " + built.error();
    VF_LOG_ERROR(kTarget, "[whatsapp] failed to build bot: {}", built.error());
    report_start_failure(*c, text);
    co_return;
  }
  auto client = std::move(*built);
  c->cells->store.set(*store);
  auto run = client->start();
  c->cells->client.set(client);
  c->cells->run_handle.set(run);
  run.reset();
  co_await in.shutdown->wait();
  VF_LOG_INFO(kTarget, "[whatsapp] shutdown requested");
  if (auto handle = c->cells->run_handle.take()) handle->abort();
}

class WhatsAppChannel final : public ChannelClient {
 public:
  WhatsAppChannel(ClientStart start, WhatsAppOptions options)
      : start_(std::move(start)), options_(std::move(options)), cells_(std::make_shared<SharedCells>(options_.now)) {}

  async::Task<Status> connect() override {
    if (!start_.allow_pairing) {
      VF_CO_TRY(const auto db_path, db::app_database_path());
      VF_CO_TRY(const bool paired,
                co_await has_paired_whatsapp_session(db_path, start_.channel_id, start_.sync_state, options_.cipher));
      if (!paired) {
        VF_LOG_INFO(kAdapterTarget, "[whatsapp] skipping auto-reconnect for unpaired channel {}", start_.channel_id);
        declined_ = true;
        start_.inbound.reset();
        co_return Status{};
      }
    }
    auto signal = std::make_shared<async::Signal>();
    {
      std::lock_guard lock(mu_);
      shutdown_tx_ = std::make_unique<ShutdownSender>(signal);
    }
    VF_CO_TRY(const auto db_path, db::app_database_path());
    auto context = std::make_shared<HandlerContext>(
        HandlerContext{options_.library, start_.emit, start_.channel_id, start_.name, cells_, start_.inbound});
    async::spawn_detached(run_whatsapp_client(TaskInput{context, db_path, start_.sync_state, options_.cipher, signal,
                                                        start_.settings.whatsapp_ws_url}),
                          "whatsapp-client");
    co_return Status{};
  }

  async::Task<void> stop() override {
    if (auto client = cells_->client.get()) {
      auto flushed = co_await flush_within(client, options_.flush_limit);
      if (!flushed) VF_LOG_WARN(kTarget, "[whatsapp] failed to flush persisted session on stop: {}", flushed.error());
    }
    std::unique_ptr<ShutdownSender> sender;
    {
      std::lock_guard lock(mu_);
      sender = std::move(shutdown_tx_);
    }
    if (sender) sender->fire();
    if (auto handle = cells_->run_handle.take()) handle->abort();
    cells_->connected.set(false);
    cells_->last_error.set(std::nullopt);
    cells_->client.set(nullptr);
    cells_->store.set(nullptr);
    cells_->recent_outbound.clear();
    co_return;
  }

  async::Task<ChannelStatus> status() override {
    ChannelStatus s;
    s.platform = "whatsapp";
    s.connected = cells_->connected.get();
    if (s.connected) s.bot_name = "WhatsApp";
    s.error = cells_->last_error.get();
    co_return s;
  }

  async::Task<SendResult> send_message(std::string chat_id, std::string text) override {
    co_return co_await whatsapp_send_text(cells_, options_.library, std::move(chat_id), std::move(text));
  }

  async::Task<SendResult> send_approval(std::string chat_id, ChannelApprovalRequest request) override {
    auto text = approval_message_text(request);
    co_return co_await whatsapp_send_text(cells_, options_.library, std::move(chat_id), std::move(text));
  }

  async::Task<Status> send_typing(std::string) override { co_return Status{}; }

  bool declined() const override { return declined_; }

 private:
  // The bridge holds its table across the stop, so a flush that hangs must not hold it for ever.
  static async::Task<Status> flush_within(std::shared_ptr<WhatsAppClient> client, std::chrono::milliseconds limit) {
    struct Outcome {
      async::Signal done;
      Status result;
    };
    auto outcome = std::make_shared<Outcome>();
    async::spawn_detached(
        [](std::shared_ptr<WhatsAppClient> c, std::shared_ptr<Outcome> o) -> async::Task<void> {
          o->result = co_await c->flush();
          o->done.notify();
        }(client, outcome),
        "whatsapp-flush");
    const bool finished = co_await outcome->done.wait_for(limit);
    if (!finished) co_return fail(fmt::format("the flush did not finish within {} ms", limit.count()));
    co_return outcome->result;
  }

  ClientStart start_;
  WhatsAppOptions options_;
  std::shared_ptr<SharedCells> cells_;
  std::mutex mu_;
  std::unique_ptr<ShutdownSender> shutdown_tx_;
  bool declined_ = false;
};

}  // namespace

ClientFactory whatsapp_client_factory(WhatsAppOptions options) {
  if (!options.library) options.library = helper_library();
  return [options](ClientStart start) -> std::shared_ptr<ChannelClient> {
    auto o = options;
    if (!o.cipher) o.cipher = default_snapshot_cipher();
    return std::make_shared<WhatsAppChannel>(std::move(start), std::move(o));
  };
}

}  // namespace vf::channels::whatsapp
