// The WhatsApp channel: a linked device of one account, built over a client library
// (library.hpp) and the session store (store.hpp). The connect checks for a paired session when it
// may not pair, then starts one task that opens the store, builds the client, runs it and waits for
// the stop; the event handler forwards pairing codes, status changes and text messages; sends
// go through `whatsapp_send_text`, which remembers each text for 10 seconds so that its echo is
// not taken for a new message.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channels/internal/client.hpp"
#include "channels/whatsapp/internal/library.hpp"
#include "channels/whatsapp/internal/store.hpp"

namespace vf::channels::whatsapp {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kEchoLifetime{10};
inline constexpr std::string_view kLoggedOutError = "Logged out - re-pair required";

// "wa:" + the JID text, never doubled.
std::string whatsapp_chat_id(std::string_view jid_text);
// The chat id without one leading "wa:" (kept when the id is "wa:" alone or shorter).
std::string strip_wa_prefix(std::string_view chat_id);
bool is_own_whatsapp_jid(const Jid& jid, const std::optional<Jid>& own_phone, const std::optional<Jid>& own_lid);
// A reply into the own chat goes to the own phone-number JID (also when addressed to the own LID).
Jid resolve_self_chat_target(const Jid& chat, const std::optional<Jid>& own_phone, const std::optional<Jid>& own_lid);

// One value behind its own lock, taken for one short read or write at a time.
template <class T>
class Cell {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The texts sent in the last 10 seconds (`recent_outbound`), oldest first.
class EchoList {
 public:
  explicit EchoList(SteadyNow now = {}) : now_(std::move(now)) {}
  void remember(const std::string& key, const std::string& text);
  void record_sent_id(const std::string& key, const std::string& text, const std::string& id);
  void forget(const std::string& key, const std::string& text);
  // Removes the matching entry: by message id first, else the oldest pending one with this text.
  bool take_echo(const std::string& key, const std::string& id, const std::string& text);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::string chat_key;
    std::string text;
    std::optional<std::string> message_id;
    std::chrono::steady_clock::time_point recorded_at;
  };
  std::chrono::steady_clock::time_point now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }
  void prune();  // under mu_
  SteadyNow now_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

// The cells the task, its event handler and the channel share (the channel also keeps the stop).
struct SharedCells {
  explicit SharedCells(SteadyNow now = {}) : recent_outbound(std::move(now)) {}
  Cell<bool> connected;
  Cell<std::optional<std::string>> last_error;
  Cell<std::shared_ptr<RunHandle>> run_handle;
  Cell<std::shared_ptr<WhatsAppClient>> client;
  // The running client's session store (a log-out forgets the session there).
  Cell<std::shared_ptr<SnapshotBackend>> store;
  EchoList recent_outbound;
};

using EmitFn = std::function<void(std::string_view event, const json::OrderedJson& payload)>;

// What the event handler works with.
struct HandlerContext {
  std::shared_ptr<WhatsAppLibrary> library;
  EmitFn emit;
  std::string channel_id;
  std::string channel_name;
  std::shared_ptr<SharedCells> cells;
  std::shared_ptr<async::Channel<InboundChannelMessage>> inbound;
};

async::Task<void> handle_whatsapp_event(std::shared_ptr<HandlerContext> context, ClientEvent event,
                                        std::shared_ptr<WhatsAppClient> client);

// Sends through the channel's client: "WhatsApp client is not connected" (transient),
// "Invalid WhatsApp chat JID '{}': {}" (final), "WhatsApp send failed: {}" (transient).
async::Task<SendResult> whatsapp_send_text(std::shared_ptr<SharedCells> cells, std::shared_ptr<WhatsAppLibrary> library,
                                           std::string chat_id, std::string text);

// The pairing check of a reconnect: whether the stored session holds a paired device;
// "WhatsApp session store error: " + the store error when it cannot be read.
async::Task<Result<bool>> has_paired_whatsapp_session(std::filesystem::path db_path, std::string channel_id,
                                                      std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                      std::shared_ptr<SnapshotCipher> cipher);

struct WhatsAppOptions {
  std::shared_ptr<WhatsAppLibrary> library;      // helper_library() when null
  std::shared_ptr<SnapshotCipher> cipher;        // default_snapshot_cipher() when null
  SteadyNow now;                                 // the echo list's clock
  std::chrono::milliseconds flush_limit{10000};  // the stop's flush waits at most this long
};

// The registry entry of the WhatsApp channel.
ClientFactory whatsapp_client_factory(WhatsAppOptions options = {});

}  // namespace vf::channels::whatsapp
