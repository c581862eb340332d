// What the WhatsApp connector needs of a multi-device client library: a builder over the session
// store, events, an abortable run loop, a flush of pending device data, JID text, message text,
// sending text, the device constructor and the library's clock. The build's library runs in a
// helper process (helper_library.hpp).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/internal/client.hpp"
#include "channels/whatsapp/internal/blob.hpp"
#include "core/async/async.hpp"
#include "core/result.hpp"

namespace vf::channels::whatsapp {

class SnapshotBackend;

// The library's own message body; only the library reads it (`message_text`).
class MessageBody {
 public:
  virtual ~MessageBody() = default;
};

struct MessageInfo {
  Jid chat;
  Jid sender;
  std::string push_name;
  bool from_me = false;  // sent by this account
  std::string id;
};

struct ClientEvent {
  // failed: the client ended on its own (its process died); `code` says how.
  enum class Kind { Connected, Disconnected, LoggedOut, PairingQr, PairingCode, Message, Failed, Other };
  Kind kind = Kind::Other;
  std::string code;  // pairing_qr, pairing_code, failed
  MessageInfo info;  // message
  std::shared_ptr<const MessageBody> body;
};

// Ends a run loop; the abort runs at most once, whoever calls it first.
class RunHandle {
 public:
  virtual ~RunHandle() = default;
  virtual void abort() = 0;
};

// One built client.
class WhatsAppClient {
 public:
  virtual ~WhatsAppClient() = default;
  // Starts the run loop (connect, pair or log in, reconnect) in the background.
  virtual std::shared_ptr<RunHandle> start() = 0;
  // Writes device data changed since the last save through the store's device face.
  virtual async::Task<Status> flush() = 0;
  // The own phone-number JID and LID from the device data; either may be absent.
  virtual std::optional<Jid> own_phone_jid() = 0;
  virtual std::optional<Jid> own_lid() = 0;
  // Sends a plain text message; the new message's id, or the library's error text classed
  // unreached when nothing left (no open connection, no helper) and transient otherwise.
  virtual async::Task<std::expected<std::string, SendFailure>> send_text(Jid to, std::string text) = 0;
};

using EventHandler = std::function<async::Task<void>(ClientEvent event, std::shared_ptr<WhatsAppClient> client)>;

class WhatsAppLibrary {
 public:
  virtual ~WhatsAppLibrary() = default;
  // Builds a client over the store (device face: device_exists, create_device when none, then
  // read_device; a failure there gives "Failed to create persistence manager: " + the store error).
  // `service_url` replaces the library's own service address (tests: a loopback stand-in).
  virtual async::Task<Result<std::shared_ptr<WhatsAppClient>>> build(std::shared_ptr<SnapshotBackend> store,
                                                                     EventHandler on_event,
                                                                     std::optional<std::string> service_url) = 0;
  virtual Result<Jid> parse_jid(std::string_view text) = 0;
  virtual std::string format_jid(const Jid& jid) = 0;
  // The text body: plain text, or an extended text's, wrappers unwrapped first.
  virtual std::optional<std::string> message_text(const MessageBody& body) = 0;
  // A fresh device record (new keys) for create_device of the channel's store.
  virtual PairedDevice new_device(std::string_view channel_id) = 0;
  // Milliseconds since the Unix epoch, the clock of the protocol store.
  virtual std::int64_t now_ms() = 0;
};

}  // namespace vf::channels::whatsapp
