/*
 * Keeps one websocket open from the desktop to the relay service and passes messages between it
 * and the front-end. connect(), wake() or a reconnect timer starts run_socket(), which fetches a
 * socket token, opens the socket and then works through an Inbox of commands, frames and ticks on
 * its own strand. State shared between threads sits in Inner under one mutex. Each start and each
 * disconnect takes a new generation, which late work compares with its own before changing the
 * connection's status. A failed socket ends in finish_connection(), which schedules the next
 * attempt with a growing delay.
 */
#include "remote/internal/relay.hpp"

#include <deque>
#include <stop_token>
#include <variant>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/async/close_on_exec.hpp"
#include "core/async/sync.hpp"
#include "core/http/tls.hpp"
#include "core/url/url.hpp"
#include "remote/internal/control_plane.hpp"

namespace vf::remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using OrderedJson = vf::json::OrderedJson;
using namespace std::chrono_literals;

namespace relay_detail {

// Stops at UINT64_MAX instead of wrapping to 0, since a wrapped generation could equal one that an
// old task still carries; 7 gives 8.
std::uint64_t sat_add(std::uint64_t n) { return n == UINT64_MAX ? n : n + 1; }
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// One item for the socket task: a command of the channel, or something the task's own helpers saw.
struct SocketCommand {
  // When set, the task closes the socket and ignores batch; reason then goes to the log, not into
  // the close frame. When not set, batch is written and reason is ignored.
  bool close = false;
  std::vector<RemoteEnvelope> batch;
  std::string reason;
};
struct FrameIn {
  std::string data;
};
struct ReadEnded {
  std::string error;
};
struct KeepaliveTick {};
struct SendersGone {};
using SocketEvent = std::variant<SocketCommand, FrameIn, ReadEnded, KeepaliveTick, SendersGone>;

using Strand = net::strand<net::io_context::executor_type>;

// The socket task's inbox; every member but `ended` is touched on the task's strand only.
struct Inbox {
  explicit Inbox(const Strand& s) : strand(s), wake(s), reader_wake(s), tick(s) {}
  Strand strand;
  // Atomic because SocketSender::send() reads it on the caller's thread; the task sets it once,
  // when it ends.
  std::atomic<bool> ended{false};
  std::deque<SocketEvent> events;
  // This timer and reader_wake serve as wake-up signals: the waiter sets an expiry in the far
  // future and waits, and a cancel() lets it go on to check its condition again.
  net::steady_timer wake;
  net::steady_timer reader_wake;
  net::steady_timer tick;
  // True from the moment the reader queues a frame until the task takes it; the reader starts no
  // further read in between.
  bool frame_pending = false;

  template <class T>
  void push(T e) {
    // Nobody drains the queue after the end, so late items are dropped here. While the task runs,
    // a cancel() that finds nobody waiting loses nothing: the task looks at events before it
    // waits, and both happen on the same strand.
    if (ended) return;
    events.emplace_back(std::in_place_type<T>, std::move(e));
    wake.cancel();
  }
};

// The sending end of a socket task's command channel. Dropping the last copy tells the task that
// every sender is gone.
class SocketSender {
 public:
  explicit SocketSender(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  // NOLINTNEXTLINE(bugprone-exception-escape): posting throws only std::bad_alloc, which ends the process anyway
  ~SocketSender() {
    // Posted rather than pushed directly, as the last copy may be dropped on another thread. The
    // strand runs its posts in order, so a close command sent just before the drop is seen first.
    net::post(inbox_->strand, [inbox = inbox_] { inbox->push(SendersGone{}); });
  }
  SocketSender(const SocketSender&) = delete;
  SocketSender& operator=(const SocketSender&) = delete;

  // False once the task has ended.
  bool send(SocketCommand command) {
    // True means the command was posted, not that it was written: if the task ends before the
    // command's turn, push() drops it.
    if (inbox_->ended) return false;
    net::post(inbox_->strand, [inbox = inbox_, c = std::move(command)]() mutable { inbox->push(std::move(c)); });
    return true;
  }

 private:
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace relay_detail

using namespace relay_detail;

// What commands, socket tasks and timers share. Its fields are read and written with mutex held,
// and none of the code holds that mutex across a wait.
struct RemoteRelayState::Inner {
  explicit Inner(SecureSessionLimits limits) : sessions(limits) {}
  std::mutex mutex;
  // Set when a holder leaves the lock by an exception, since the state may then be half changed.
  // Nothing clears it, so RelayAccess::lock() fails from then on.
  bool poisoned = false;
  // Holds "idle", "connecting", "connected" or "offline". The value "error" appears only in
  // snapshots of a poisoned state and in status events, and is not stored here.
  std::string status = "idle";
  std::optional<RelayConnection> connection;
  std::optional<std::string> last_error;
  SecureSessionTable sessions;
  std::uint64_t generation = 0;
  // Null until run_socket() has opened its socket. Whoever ends or replaces the connection takes
  // it out, so a stale task is not handed new messages.
  std::shared_ptr<SocketSender> sender;
  // Retries scheduled since a socket last opened, or since connect() or disconnect() set it to 0;
  // it selects the next delay in relay_backoff().
  std::uint32_t attempts = 0;

  // The session table carries a copy of the generation. Changing the number only through here
  // keeps the two equal.
  void bump_generation() {
    generation = sat_add(generation);
    sessions.generation = generation;
  }
  void set_connection(std::optional<RelayConnection> c) {
    connection = std::move(c);
    refresh_session_facts();
  }
  // Must follow a change of connection, also an edit in place as in refresh_settings(): the table
  // keeps its own desktop id and phone list and would otherwise go on deciding by the old ones.
  void refresh_session_facts() {
    if (connection) sessions.set_connection(connection->desktop.deviceId, connection->paired_phones());
    else sessions.set_connection(std::nullopt, {});
  }
};

// The relay's internals, shared by the operations below.
struct RelayAccess {
  // Holds the state lock; a holder that leaves by an exception marks the lock poisoned.
  class Guard {
   public:
    // Remembers how many exceptions were already in flight, so a guard created during unwinding
    // does not poison the state because of an exception older than itself.
    explicit Guard(RemoteRelayState::Inner& in) : lock_(in.mutex), in_(&in), exceptions_(std::uncaught_exceptions()) {}
    // The moved-from lock no longer owns the mutex, so the destructor of the source guard neither
    // marks the state nor unlocks it.
    Guard(Guard&& o) noexcept : lock_(std::move(o.lock_)), in_(o.in_), exceptions_(o.exceptions_) {}
    ~Guard() {
      // The body runs before lock_ is destroyed, so the flag is written with the mutex still held.
      // After unlock() an exception no longer concerns the state and leaves no mark.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) in_->poisoned = true;
    }
    RemoteRelayState::Inner* operator->() const { return in_; }
    RemoteRelayState::Inner& operator*() const { return *in_; }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    RemoteRelayState::Inner* in_;
    int exceptions_;
  };

  // Waits for the mutex, then refuses if an earlier holder threw; the local guard releases the
  // mutex on that path. The mutex is not recursive, so code that holds a guard must not call what
  // locks again, such as snapshot(), publish_mobile_devices() or send_secure_session_error().
  static Result<Guard> lock(RemoteRelayState& s) {
    Guard g(*s.inner_);
    if (g->poisoned) return fail(std::string(kRelayLockPoisoned));
    return g;
  }

  static void log(RemoteRelayState& s, std::string_view level, std::string_view event, std::string_view message,
                  const Json& context) {
    // Some callers log with the state lock held, so neither the provider nor the writer may call
    // back into the relay state from here. A missing provider or a null writer just means no
    // record.
    auto writer = s.log_ ? s.log_() : nullptr;
    // a log line that cannot be written is dropped
    if (writer) (void)applog::log_native_event(*writer, level, kRelayLogTarget, event, message, context);
  }
  static void info(RemoteRelayState& s, std::string_view event, std::string_view message,
                   const Json& context = Json::object()) {
    log(s, "INFO", event, message, context);
  }
  static void warn(RemoteRelayState& s, std::string_view event, std::string_view message, const Json& context) {
    log(s, "WARN", event, message, context);
  }
  static void write(RemoteRelayState& s, const std::vector<RelayLogRecord>& records) {
    for (const auto& r : records) log(s, r.level, r.event, r.message, r.context);
  }

  static void emit(RemoteRelayState& s, const OrderedJson& payload) {
    if (auto sink = s.events_ ? s.events_() : nullptr) sink->emit(kRelayEvent, payload);
  }
  // Takes no lock itself, and its callers emit after releasing theirs, so a listener may call
  // connect() or disconnect() from the event. The error key is present in each status event, as
  // null when there is no error.
  static void emit_status(RemoteRelayState& s, std::string_view status, const std::optional<std::string>& error) {
    OrderedJson p;
    p["event"] = "status";
    p["status"] = status;
    p["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
    emit(s, p);
  }
  static void emit_message(RemoteRelayState& s, const RemoteEnvelope& envelope) {
    OrderedJson p;
    p["event"] = "message";
    p["message"] = OrderedJson::parse(write_remote_envelope_text(envelope));
    emit(s, p);
  }

  static void publish_mobile_devices(RemoteRelayState& s) {
    // The list is copied under the lock and published after its release. Without a connection it
    // stays empty, and the empty list is still sent.
    std::vector<RemoteMobileDeviceSummary> devices;
    {
      auto g = lock(s);
      if (!g) {
        warn(s, "mobile_devices_emit_failed", "Native desktop relay could not publish refreshed mobile devices.",
             Json{{"error", g.error()}});
        return;
      }
      if ((*g)->connection) devices = (*g)->connection->mobileDevices;
    }
    OrderedJson p;
    p["event"] = "mobile-devices-changed";
    p["mobileDevices"] = mobile_devices_value(devices);
    emit(s, p);
  }

  static void record_relay_error(RemoteRelayState& s, std::uint64_t generation, const std::string& message) {
    // Only last_error changes. The socket stays in use, so a snapshot goes on giving "connected",
    // now together with this text. The guard lives for the if statement alone, so the event below
    // goes out unlocked.
    if (auto g = lock(s); g && (*g)->generation == generation) (*g)->last_error = message;
    emit_status(s, "error", message);
  }

  // Queues one error envelope for a phone; nothing to do without a connection or socket.
  static Status send_secure_session_error(RemoteRelayState& s, std::optional<std::string> request_id,
                                          std::optional<std::string> device_id, std::string_view message) {
    // A shared copy, so the channel can still be used after the lock is released, even if the
    // state drops its own pointer in the meantime.
    std::shared_ptr<SocketSender> sender;
    RemoteEnvelope envelope;
    {
      VF_TRY(auto g, lock(s));
      if (!g->connection || !g->sender) return {};
      envelope = g->sessions.session_error(std::move(request_id), std::move(device_id), message);
      sender = g->sender;
    }
    if (!sender->send(SocketCommand{false, {std::move(envelope)}, {}}))
      return fail(std::string(kRelayWriterUnavailable));
    return {};
  }

  // Starts a socket task for the current generation. Called with the lock held.
  static void start_socket(RemoteRelayState& s, Guard& g, std::string reason);

  static void finish_connection(RemoteRelayState& s, std::uint64_t generation, const std::string& reason,
                                const std::string& error);
  static async::Task<void> reconnect_timer(std::shared_ptr<RemoteRelayState> s, std::uint64_t generation,
                                           std::chrono::milliseconds delay);
  static async::Task<void> run_socket(std::shared_ptr<RemoteRelayState> s, Strand strand, RelayConnection connection,
                                      std::uint64_t generation, std::string reason);
  static async::Task<Result<bool>> handle_frame(std::shared_ptr<RemoteRelayState> s, std::uint64_t generation,
                                                std::string_view data);
  static async::Task<Status> handle_hello(std::shared_ptr<RemoteRelayState> s, std::uint64_t generation,
                                          const RemoteEnvelope& envelope);
  static async::Task<void> refresh_settings(std::shared_ptr<RemoteRelayState> s);
  static async::Task<void> refresh_and_publish(std::shared_ptr<RemoteRelayState> s, std::uint64_t generation);
};

namespace {

using Guard = RelayAccess::Guard;

}  // namespace

// ---- small pieces ------------------------------------------------------------------------------

Json RelayStatusSnapshot::to_json() const { return Json{{"status", status}, {"error", opt_text(error)}}; }

// Doubles the base once per earlier attempt, up to the cap. With a base of 1000 ms and a cap of
// 30000 ms, 0 attempts give 1000, 3 give 8000, and 5 reach 32000, which is cut to 30000. The loop
// stops once the cap is reached, so a huge attempt count costs nothing, and a doubling that would
// overflow becomes UINT64_MAX first.
std::chrono::milliseconds relay_backoff(std::uint32_t attempts, const RelayTimings& timings) {
  const auto base = static_cast<std::uint64_t>(timings.backoff_base.count());
  const auto cap = static_cast<std::uint64_t>(timings.backoff_cap.count());
  std::uint64_t delay = base;
  for (std::uint32_t i = 0; i < attempts && delay < cap; ++i) delay = delay > UINT64_MAX / 2 ? UINT64_MAX : delay * 2;
  return std::chrono::milliseconds(std::min(delay, cap));
}

// The limits for Inner are read from the member options_, as the parameter has been moved from by
// then; options_ therefore has to be initialised before inner_.
RemoteRelayState::RemoteRelayState(EventsProvider events, LogProvider log, RelayOptions options)
    : events_(std::move(events)),
      log_(std::move(log)),
      options_(std::move(options)),
      inner_(std::make_unique<Inner>(options_.sessions)) {}

// Defined here because destroying the unique_ptr needs the complete Inner type.
RemoteRelayState::~RemoteRelayState() = default;

// The object must be owned by a shared_ptr: socket tasks and reconnect timers call
// shared_from_this() to keep the state alive while they run.
std::shared_ptr<RemoteRelayState> RemoteRelayState::create(EventsProvider events, LogProvider log,
                                                           RelayOptions options) {
  return std::shared_ptr<RemoteRelayState>(new RemoteRelayState(std::move(events), std::move(log), std::move(options)));
}

RelayStatusSnapshot RemoteRelayState::snapshot() {
  auto g = RelayAccess::lock(*this);
  // A poisoned lock is reported as an "error" status with the lock's text, so callers need no
  // separate failure path.
  if (!g) return {"error", g.error()};
  return {(*g)->status, (*g)->last_error};
}

// Takes the mutex itself instead of RelayAccess::lock(), as connection() and session_count() do,
// so it still answers when the state is poisoned.
std::uint64_t RemoteRelayState::generation() {
  std::lock_guard lock(inner_->mutex);
  return inner_->generation;
}

std::optional<RelayConnection> RemoteRelayState::connection() {
  std::lock_guard lock(inner_->mutex);
  return inner_->connection;
}

std::size_t RemoteRelayState::session_count() {
  std::lock_guard lock(inner_->mutex);
  return inner_->sessions.size();
}

void RemoteRelayState::poison_for_tests() {
  std::lock_guard lock(inner_->mutex);
  inner_->poisoned = true;
}

// ---- commands ----------------------------------------------------------------------------------

void RemoteRelayState::disconnect(const std::string& reason) {
  std::string previous;
  {
    auto g = RelayAccess::lock(*this);
    if (!g) {
      RelayAccess::warn(*this, "disconnect_failed", "Native desktop relay disconnect failed.",
                        Json{{"reason", reason}, {"error", g.error()}});
      return;
    }
    auto& in = **g;
    // The new generation and the missing connection stop what is under way: a socket task that is
    // still opening finds its number stale, and a sleeping reconnect timer gives up when it wakes.
    in.bump_generation();
    in.set_connection(std::nullopt);
    in.sessions.clear();
    in.attempts = 0;
    in.last_error.reset();
    previous = std::exchange(in.status, "idle");
    // The task closes the socket and ends without calling finish_connection(), so the "idle" set
    // here stands and no retry follows.
    if (auto sender = std::exchange(in.sender, nullptr)) sender->send(SocketCommand{true, {}, reason});
  }
  RelayAccess::info(*this, "disconnect", "Native desktop relay disconnected locally.",
                    Json{{"reason", reason}, {"previousStatus", previous}});
  RelayAccess::emit_status(*this, "idle", std::nullopt);
}

Result<RelayStatusSnapshot> RemoteRelayState::connect(const RemoteRelayConnectInput& input,
                                                      RemoteRelayActivityState* activity) {
  // Done before the relay's lock is taken; a failure here returns with the connection, the status
  // and the sessions unchanged.
  if (activity) VF_TRY_VOID(activity->set_enabled(input.desktop.enabled));
  if (!input.desktop.enabled) {
    disconnect("desktop_disabled");
    return snapshot();
  }
  const std::string reason = input.reason ? *input.reason : (input.force ? "forced" : "connect");
  bool started = false;
  RelayStatusSnapshot out;
  {
    VF_TRY(auto g, RelayAccess::lock(*this));
    // The new settings are stored even when the running socket is kept below, so phones that are
    // no longer active lose their sessions at once. The running task works from the copy of the
    // connection it was started with, so a changed token or server address takes effect at the
    // next start.
    g->set_connection(RelayConnection::from_input(input));
    g->sessions.prune();
    if (!input.force && (g->status == "connected" || g->status == "connecting")) {
      RelayAccess::info(*this, "connect_joined_existing", "Native desktop relay connection already active.",
                        Json{{"reason", reason},
                             {"status", g->status},
                             {"generation", g->generation},
                             {"sessionCount", g->sessions.size()}});
      return RelayStatusSnapshot{g->status, g->last_error};
    }
    // Taken out before the new start, so that messages cannot reach the old socket. Should the old
    // task fail instead of closing cleanly, the generation raised below makes finish_connection()
    // ignore it.
    if (auto sender = std::exchange(g->sender, nullptr))
      sender->send(SocketCommand{true, {}, "Native desktop relay reconnecting."});
    g->bump_generation();
    g->status = "connecting";
    g->last_error.reset();
    // Sessions last no longer than their socket: each phone has to send a new secure hello before
    // boxes can be exchanged again.
    g->sessions.clear();
    g->attempts = 0;
    RelayAccess::info(*this, "connect_started", "Connecting native desktop relay.",
                      Json{{"reason", reason},
                           {"force", input.force},
                           {"generation", g->generation},
                           {"mobileDeviceCount", input.mobileDevices.size()},
                           {"hasEncryptionKeypair", input.encryptionKeypair.has_value()}});
    // Called under the lock so that the task gets exactly the generation set above. The sender
    // stays null until the socket is open, so send() returns false until then.
    RelayAccess::start_socket(*this, g, reason);
    started = true;
    out = {g->status, g->last_error};
  }
  // Emitted only after the guard's block has ended, as a listener may ask for the status right
  // away.
  if (started) RelayAccess::emit_status(*this, "connecting", std::nullopt);
  return out;
}

// The stored status decides: "connecting" is left to finish, "connected" gets an extra ping, and
// otherwise an enabled desktop starts a new socket at once instead of waiting for the reconnect
// timer. With the desktop disabled nothing starts and the current status is returned.
RelayStatusSnapshot RemoteRelayState::wake(const std::string& reason) {
  bool started = false;
  {
    auto g = RelayAccess::lock(*this);
    if (!g) return {"error", g.error()};
    auto& in = **g;
    const auto checked = [&](std::string_view action) {
      RelayAccess::info(*this, "relay_wake_checked", "Native desktop relay wake check completed.",
                        Json{{"reason", reason}, {"action", action}, {"generation", in.generation}});
    };
    if (in.status == "connecting") {
      checked("wait");
    } else if (in.status == "connected") {
      checked("ping");
      if (in.sender) {
        std::optional<std::string> self;
        if (in.connection) self = in.connection->desktop.deviceId;
        // The pong is not awaited here. If none comes, a later keepalive tick in run_socket() ends
        // the socket.
        in.sender->send(SocketCommand{false, {relay_ping_envelope(self)}, {}});
      }
    } else if (!in.connection) {
      RelayAccess::info(*this, "relay_wake_checked", "Native desktop relay wake check completed.",
                        Json{{"reason", reason}, {"action", "skip_missing_config"}});
    } else if (in.connection->desktop.enabled) {
      if (auto sender = std::exchange(in.sender, nullptr))
        sender->send(SocketCommand{true, {}, "Native desktop relay waking."});
      // Also makes a sleeping reconnect timer stale, so two sockets are not started. Unlike in
      // connect(), attempts keeps its count, so if this start fails the delays go on from where
      // they were.
      in.bump_generation();
      in.status = "connecting";
      in.last_error.reset();
      in.sessions.clear();
      checked("connect");
      RelayAccess::start_socket(*this, *g, reason);
      started = true;
    }
    if (!started) return {in.status, in.last_error};
  }
  RelayAccess::emit_status(*this, "connecting", std::nullopt);
  return snapshot();
}

Result<bool> RemoteRelayState::send(const Json& message) {
  std::shared_ptr<SocketSender> sender;
  OutboundPlan plan;
  {
    VF_TRY(auto g, RelayAccess::lock(*this));
    // False means that nothing was queued, either for want of an open socket or because the plan
    // held no envelopes. True means queued for the socket task, not yet written.
    if (!g->sender) {
      RelayAccess::warn(*this, "relay_send_skipped",
                        "Native desktop relay send skipped because the socket is not open.",
                        Json{{"status", g->status}});
      return false;
    }
    VF_TRY(plan, g->sessions.prepare_outbound(message));
    if (plan.envelopes.empty()) return false;
    sender = g->sender;
    // Queued under the lock so that batches leave in the order their sequence numbers were taken.
    if (!sender->send(SocketCommand{false, std::move(plan.envelopes), {}}))
      return fail(std::string(kRelayWriterUnavailable));
  }
  return true;
}

// ---- token and reconnection --------------------------------------------------------------------

Result<std::string> request_relay_socket_token(const RelayConnection& connection, const RelayOptions& options,
                                               const std::function<void(std::string_view)>& log_info,
                                               const std::stop_token& stop) {
  VF_TRY(auto address, resolve_relay_api_url(connection.serverUrl, "api/app/remote/desktop/token"));
  log_info("relay_token_started");
  if (options.http_setup_error) return fail(*options.http_setup_error);
  http::Request req;
  req.method = "POST";
  req.url = address;
  req.body = std::string();
  req.limits = options.timings.http;
  // A header text that would end the line early (or is no header name) is refused, never sent.
  auto headers = build_control_plane_headers(connection.syncHeaders);
  if (!headers) return failf("Desktop relay token request failed: {}", headers.error().details);
  if (connection.token.find_first_of("\r\n") != std::string::npos)
    return fail("Desktop relay token request failed: failed to parse header value");
  req.secret_headers.push_back("Authorization: Bearer " + connection.token);
  req.headers = std::move(*headers);
  // Remove libcurl's own body header: the request has no body.
  req.headers.push_back("Content-Type:");
  auto res = http::perform(req, stop);
  if (!res) return failf("Desktop relay token request failed: {}", res.error().text);
  if (res->status >= 200 && res->status <= 299) {
    auto token = vf::json::from_text<RemoteDesktopTokenResponse>(res->body);
    if (!token) return failf("Desktop relay token response could not be read: {}", token.error());
    log_info("relay_token_ready");
    return token->websocketUrl;
  }
  // Parsed with exceptions off: a body that is not JSON gives a discarded value, which is no
  // object, and the status text below is used instead. A 401 whose body has the text "expired"
  // under "error" returns just "expired".
  const auto body = Json::parse(res->body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string())
    return fail(body["error"].get<std::string>());
  return failf("Desktop relay token request failed with status {}.", http::status_text(res->status));
}

void RelayAccess::finish_connection(RemoteRelayState& s, std::uint64_t generation, const std::string& reason,
                                    const std::string& error) {
  {
    // The lock is taken twice in this method, because the log record and the status event go out
    // between recording the end and planning the retry.
    auto g = lock(s);
    if (!g) {
      warn(s, "connection_finish_failed", "Native desktop relay could not record a connection failure.",
           Json{{"error", g.error()}});
      return;
    }
    auto& in = **g;
    // A connect, wake or disconnect has taken over since; its status, sender and sessions must not
    // be overwritten by the task it replaced.
    if (in.generation != generation) return;
    in.sender.reset();
    in.sessions.clear();
    // Reads the settings as they are now, including what refresh_settings() brought in, so a
    // desktop that was disabled while connected is not retried.
    const bool again = in.connection && in.connection->desktop.enabled;
    in.status = again ? "offline" : "idle";
    in.last_error = error;
    if (!again) {
      g->unlock();
      warn(s, "socket_closed", "Native desktop relay socket closed.",
           Json{{"reason", reason}, {"generation", generation}, {"error", error}});
      emit_status(s, "offline", error);
      return;
    }
  }
  warn(s, "socket_closed", "Native desktop relay socket closed.",
       Json{{"reason", reason}, {"generation", generation}, {"error", error}});
  emit_status(s, "offline", error);
  auto g = lock(s);
  if (!g) {
    warn(s, "reconnect_failed", "Native desktop relay could not schedule reconnect.",
         Json{{"reason", "socket_closed"}, {"error", g.error()}});
    return;
  }
  auto& in = **g;
  // Checked again because the lock was free during the event above: a listener or another thread
  // may have started a new connection or dropped this one.
  if (in.generation != generation || !in.connection) return;
  // The delay is taken before the count goes up, so the first retry after a working socket waits
  // the plain base delay, unless the cap is lower.
  const auto delay = relay_backoff(in.attempts, s.options_.timings);
  if (in.attempts != UINT32_MAX) ++in.attempts;
  info(s, "reconnect_scheduled", "Retrying the native desktop relay connection.",
       Json{{"reason", "socket_closed"},
            {"delayMs", delay.count()},
            {"attempt", in.attempts},
            {"generation", generation}});
  g->unlock();
  async::spawn_detached(reconnect_timer(s.shared_from_this(), generation, delay), "relay reconnect");
}

async::Task<void> RelayAccess::reconnect_timer(std::shared_ptr<RemoteRelayState> s, std::uint64_t generation,
                                               std::chrono::milliseconds delay) {
  co_await async::sleep_for(delay);
  {
    auto g = lock(*s);
    if (!g) {
      warn(*s, "scheduled_reconnect_failed", "Native desktop relay reconnect could not start.",
           Json{{"error", g.error()}});
      co_return;
    }
    auto& in = **g;
    // Sleeping timers are not cancelled; a stale one wakes, sees another generation and leaves.
    // The desktop may also have been disabled during the sleep.
    if (in.generation != generation || !in.connection || !in.connection->desktop.enabled) co_return;
    // The sessions need no clearing here: finish_connection() emptied them, and handle_hello()
    // stores none while the sender is null.
    in.bump_generation();
    in.status = "connecting";
    in.last_error.reset();
    start_socket(*s, *g, "scheduled_reconnect");
  }
  emit_status(*s, "connecting", std::nullopt);
}

// The caller must have set a connection, raised the generation and taken out the old sender.
// Connection and generation are copied here, under the caller's lock, so later changes do not
// reach the task. The new strand carries the task, its reader and its ticks, which is why the
// Inbox needs no mutex.
void RelayAccess::start_socket(RemoteRelayState& s, Guard& g, std::string reason) {
  auto strand = net::make_strand(async::Runtime::get().io());
  // Posted, never begun inline: the caller holds the state lock, and a task begun at once on a
  // runtime thread runs on until its first wait, or, when its token request has already failed,
  // on to record the end under that same lock.
  net::post(strand, [state = s.shared_from_this(), strand, connection = *g->connection, generation = g->generation,
                     reason = std::move(reason)]() mutable {
    net::co_spawn(strand, run_socket(std::move(state), strand, std::move(connection), generation, std::move(reason)),
                  [](const std::exception_ptr& e) {
                    if (e) async::detail::log_task_failure("relay socket", e);
                  });
  });
}

// ---- the socket task ---------------------------------------------------------------------------

namespace {

using RelayStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct OpenedSocket {
  std::shared_ptr<net::ssl::context> tls;
  std::shared_ptr<RelayStream> ws;
};

// Opens the wss socket at `address` within `limit`.
async::Task<Result<OpenedSocket>> open_socket(Strand strand, std::string address, std::chrono::milliseconds limit) {
  const auto open_failed = [](const std::string& why) { return failf("Desktop relay socket open failed: {}", why); };
  auto target = url::websocket_target(address);
  if (!target) co_return open_failed(target.error());
  OpenedSocket out;
  out.tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  if (auto trusted = http::configure_client_trust(out.tls->native_handle()); !trusted)
    co_return open_failed(trusted.error());
  out.ws = std::make_shared<RelayStream>(strand, *out.tls);
  auto& tls_layer = out.ws->next_layer();
  tls_layer.set_verify_callback(net::ssl::host_name_verification(target->host));
  boost::system::error_code ec;
  // Used only as a test: an error means the host is a name and not an IP address. Server name
  // indication is defined for host names only, so it is left out for an address.
  net::ip::make_address(target->host, ec);
  if (ec) SSL_set_tlsext_host_name(tls_layer.native_handle(), target->host.c_str());
  auto& tcp_layer = beast::get_lowest_layer(*out.ws);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
  tcp::resolver resolver(strand);
  ec = {};
  auto endpoints = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                   net::redirect_error(net::use_awaitable, ec));
  if (!ec) {
    // One expiry covers both the TCP connect and the TLS handshake, since tcp_stream applies it to
    // each of its operations until it is changed.
    tcp_layer.expires_at(deadline);
    co_await tcp_layer.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
    // Set after the connect, because connecting to a list of endpoints opens a fresh socket for
    // each try, and a flag set earlier would not carry over.
    async::close_on_exec(tcp_layer.socket());
  }
  if (!ec)
    co_await tls_layer.async_handshake(net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  if (!ec) {
    // The websocket layer does its own timing from here on; a deadline left on the TCP stream
    // would cut off the open connection when it passed.
    tcp_layer.expires_never();
    websocket::stream_base::timeout timeouts{};
    // Gives the websocket handshake what is left of the common limit: with a limit of 15 s and 4 s
    // used, 11 s. If nothing is left, 1 ms keeps the value positive, so the handshake still times
    // out.
    timeouts.handshake_timeout = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), 1ms);
    // The library neither times out a quiet peer nor sends pings of its own; the keepalive ticks
    // of run_socket() do both jobs with relay messages.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    out.ws->set_option(timeouts);
    // Lets a message one byte over kMaxRelayFrameBytes through, so that read_inbound_relay_frame()
    // sees the excess; a longer one ends the read with message_too_big.
    out.ws->read_message_max(kMaxRelayFrameBytes + 1);
    co_await out.ws->async_handshake(target->host_header, target->resource,
                                     net::redirect_error(net::use_awaitable, ec));
    if (!ec) {
      // Closing handshakes of this socket wait a few seconds at most.
      timeouts.handshake_timeout = 5s;
      out.ws->set_option(timeouts);
    }
  }
  if (ec) {
    // After the deadline a failure is called a time-out whatever code the interrupted step gave,
    // so the text does not depend on the step that was cut off.
    if (ec == beast::error::timeout || timed_out()) co_return fail("Desktop relay socket open timed out.");
    co_return open_failed(ec.message());
  }
  co_return out;
}

// The close reason is read only after a received close. Code 1000 with reason "bye" gives "Desktop
// relay socket closed: bye", while a close frame without a code gives the bare sentence. An end of
// the TCP or TLS stream without a websocket close has its own text.
std::string read_end_text(const boost::system::error_code& ec, const RelayStream& ws) {
  if (ec == websocket::error::closed) {
    const auto& cr = ws.reason();
    if (cr.code == websocket::close_code::none) return "Desktop relay socket closed.";
    return fmt::format("Desktop relay socket closed: {}", std::string(cr.reason.c_str()));
  }
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == beast::http::error::end_of_stream)
    return "Desktop relay socket stream ended.";
  return fmt::format("Desktop relay socket error: {}", ec.message());
}

async::Task<void> read_frames(std::shared_ptr<Inbox> inbox, std::shared_ptr<RelayStream> ws) {
  boost::system::error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws->async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // Too large a message was never fully read, so a filler of one byte more than the limit
      // takes its place and goes through handle_frame() like a frame of that size. The reader
      // stops in either case.
      if (ec == websocket::error::message_too_big) inbox->push(FrameIn{std::string(kMaxRelayFrameBytes + 1, ' ')});
      else inbox->push(ReadEnded{read_end_text(ec, *ws)});
      co_return;
    }
    inbox->push(FrameIn{beast::buffers_to_string(buffer.data())});
    // One frame at a time: the next read waits until the task has taken this one.
    inbox->frame_pending = true;
    while (inbox->frame_pending && !inbox->ended) {
      inbox->reader_wake.expires_at(net::steady_timer::time_point::max());
      co_await inbox->reader_wake.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (inbox->ended) co_return;
  }
}

async::Task<void> keepalive_ticks(std::shared_ptr<Inbox> inbox, std::chrono::milliseconds every) {
  boost::system::error_code ec;
  while (!inbox->ended) {
    // The first tick is queued at once, so the first ping leaves right after the socket opens and
    // not one interval later.
    inbox->push(KeepaliveTick{});
    inbox->tick.expires_after(every);
    co_await inbox->tick.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace

async::Task<void> RelayAccess::run_socket(std::shared_ptr<RemoteRelayState> s, Strand strand,
                                          RelayConnection connection, std::uint64_t generation, std::string reason) {
  const auto& timings = s->options_.timings;
  const auto end_with = [&](const std::string& error) { finish_connection(*s, generation, reason, error); };

  // The socket token, on the blocking pool within its limit; a late request is cancelled.
  std::stop_source stop;
  // Shared with the job on the blocking pool, because after a time-out this coroutine ends while
  // the request may still be running and will then write its result. The job stores the result
  // before it notifies, so reading it after a successful wait is in order.
  auto result = std::make_shared<std::optional<Result<std::string>>>();
  auto done = std::make_shared<async::Signal>();
  {
    auto logger = [s](std::string_view event) {
      info(*s, event,
           event == "relay_token_started" ? "Native desktop relay requesting a socket token."
                                          : "Native desktop relay received a socket token.");
    };
    auto& rt = async::Runtime::get();
    net::post(rt.blocking_pool(), [connection, options = s->options_, logger, token = stop.get_token(), result, done,
                                   job = rt.blocking_job()]() mutable {
      *result = request_relay_socket_token(connection, options, logger, token);
      done->notify();
    });
  }
  const bool finished = co_await done->wait_for(timings.token_limit);
  if (!finished) {
    // Asks the request to stop but does not wait for it; its late result is thrown away with the
    // shared pointer.
    stop.request_stop();
    end_with("Desktop relay token request timed out.");
    co_return;
  }
  auto& socket_url = **result;
  if (!socket_url) {
    end_with(socket_url.error());
    co_return;
  }
  auto checked = check_relay_websocket_url(*socket_url, connection.serverUrl);
  if (!checked) {
    end_with(checked.error());
    co_return;
  }
  info(*s, "socket_opening", "Opening native desktop relay socket.",
       Json{{"reason", reason}, {"generation", generation}});
  auto opened = co_await open_socket(strand, *checked, timings.open_limit);
  if (!opened) {
    end_with(opened.error());
    co_return;
  }
  auto ws = opened->ws;
  boost::system::error_code ec;

  auto inbox = std::make_shared<Inbox>(strand);
  {
    auto g = lock(*s);
    if (!g) {
      end_with(std::string(kRelayLockPoisoned));
      co_return;
    }
    auto& in = **g;
    // While the socket was opening, the state had no sender through which a close could be sent. A
    // disconnect or a newer start in that time shows only in the generation, so it is checked
    // before the sender is published, and the socket just opened is closed again.
    if (in.generation != generation) {
      g->unlock();
      co_await ws->async_close(websocket::close_reason{}, net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    in.sender = std::make_shared<SocketSender>(inbox);
    in.status = "connected";
    in.last_error.reset();
    // Reset only once a socket has really opened, so repeated failures to get a token or to open
    // keep lengthening the delay.
    in.attempts = 0;
  }
  info(*s, "socket_opened", "Native desktop relay socket opened.",
       Json{{"reason", reason}, {"generation", generation}});
  emit_status(*s, "connected", std::nullopt);
  // The paired phones as the relay service lists them now, shown once the socket is open: else the
  // list would wait for a phone's first secure hello, the only other refresh.
  async::spawn_detached(refresh_and_publish(s, generation), "relay paired phones");

  net::co_spawn(strand, read_frames(inbox, ws), net::detached);
  net::co_spawn(strand, keepalive_ticks(inbox, timings.keepalive), net::detached);
  // Opening counts as the first sign of life; from then on only a pong moves this time forward.
  auto last_life = std::chrono::steady_clock::now();
  const std::optional<std::string> self = connection.desktop.deviceId;

  std::optional<std::string> failure;
  // Set after a requested close or when the senders are gone. finish_connection() is then skipped,
  // as the state has already been changed by whoever let go of the sender.
  bool closed_by_us = false;
  // Arguments by value: the coroutine outlives the full expression that calls it.
  const auto write_batch = [&](std::vector<RemoteEnvelope> batch, std::string_view what) -> async::Task<bool> {
    // The text stays in the coroutine's frame until the write is done, as the buffer only points
    // to it. The stream allows one write at a time; that holds because the loop below awaits each
    // batch before it takes the next event.
    const std::string text = encode_relay_batch(batch);
    ws->text(true);
    boost::system::error_code wec;
    co_await ws->async_write(net::buffer(text), net::redirect_error(net::use_awaitable, wec));
    if (wec) {
      failure = fmt::format("Desktop relay {} failed: {}", what, wec.message());
      co_return false;
    }
    co_return true;
  };

  while (!failure && !closed_by_us) {
    while (inbox->events.empty()) {
      inbox->wake.expires_at(net::steady_timer::time_point::max());
      co_await inbox->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    // Moved into a local that lives through the awaits below; handle_frame() is given a view into
    // its data.
    SocketEvent event = std::move(inbox->events.front());
    inbox->events.pop_front();
    if (auto* command = std::get_if<SocketCommand>(&event)) {
      if (command->close) {
        info(*s, "socket_closing", "Closing native desktop relay socket.",
             Json{{"reason", command->reason}, {"generation", generation}});
        co_await ws->async_close(websocket::close_reason{}, net::redirect_error(net::use_awaitable, ec));
        closed_by_us = true;
      } else {
        // Named: g++ 12 destroys a temporary inside a co_await operand twice.
        auto sent = write_batch(std::move(command->batch), "send");
        co_await std::move(sent);
      }
    } else if (auto* frame = std::get_if<FrameIn>(&event)) {
      // Cleared before the frame is handled, so the reader can fetch the next one meanwhile. As it
      // then waits again, at most one frame is being handled and one queued, and a fast peer
      // cannot fill memory through the inbox.
      inbox->frame_pending = false;
      inbox->reader_wake.cancel();
      auto handled_task = handle_frame(s, generation, frame->data);
      auto handled = co_await std::move(handled_task);
      // An error result ends the socket and leads to a reconnect. Frames without a pong do not
      // count as life, so a peer that keeps sending other messages but no pongs is still timed
      // out.
      if (!handled) failure = handled.error();
      else if (*handled) last_life = std::chrono::steady_clock::now();
    } else if (auto* ended = std::get_if<ReadEnded>(&event)) {
      failure = ended->error;
    } else if (std::holds_alternative<KeepaliveTick>(event)) {
      // Checked only on a tick, so the end comes at the first tick past the limit. With ticks
      // every 30 s and a limit of 75 s, a socket that never gets a pong passes at 30 and 60 s and
      // is ended at 90 s.
      if (std::chrono::steady_clock::now() - last_life > timings.liveness) {
        failure = "Desktop relay keepalive timed out.";
        break;
      }
      std::vector<RelayLogRecord> records;
      // A gap can run out while its phone sends nothing more, so stalled sessions are looked for
      // here and not only when a box arrives. The records are written after the lock is released.
      if (auto g = lock(*s)) records = (*g)->sessions.sweep_stalled(generation, Clock::now());
      write(*s, records);
      auto pinged = write_batch({relay_ping_envelope(self)}, "ping");
      co_await std::move(pinged);
    } else {
      // Every sender is gone: end without a close frame.
      closed_by_us = true;
    }
  }
  // Set before the cancels: the reader and the tick loop wake, see it and leave, and send() starts
  // to return false. Their shared pointers keep the inbox and the stream alive until they are
  // done.
  inbox->ended = true;
  inbox->wake.cancel();
  inbox->reader_wake.cancel();
  inbox->tick.cancel();
  inbox->events.clear();
  if (!closed_by_us) beast::get_lowest_layer(*ws).close();
  else beast::get_lowest_layer(*ws).socket().close(ec);
  // Called last, once the socket is closed. If a newer generation has taken over by now, the call
  // changes nothing.
  if (failure) end_with(*failure);
}

async::Task<Result<bool>> RelayAccess::handle_frame(std::shared_ptr<RemoteRelayState> s, std::uint64_t generation,
                                                    std::string_view data) {
  // Envelopes are handled in the order of the batch. An error part of the way leaves the earlier
  // ones done, skips the rest and ends the socket; otherwise the result tells whether a pong was
  // among them.
  VF_CO_TRY(auto batch, read_inbound_relay_frame(data));
  bool pong = false;
  for (auto& envelope : batch.messages) {
    const Json request_id = opt_text(envelope.requestId);
    if (envelope.type == "error") {
      std::string message = "Desktop relay returned an error.";
      if (envelope.payload.is_object() && envelope.payload.contains("message") &&
          envelope.payload["message"].is_string())
        message = envelope.payload["message"].get<std::string>();
      warn(*s, "relay_error_received", "Native desktop relay returned an error.",
           Json{{"requestId", request_id}, {"relayMessage", message}, {"generation", generation}});
      record_relay_error(*s, generation, message);
    } else if (envelope.type == "relay.pong") {
      Json round_trip = nullptr;
      if (envelope.payload.is_object() && envelope.payload.contains("t") &&
          envelope.payload["t"].is_number_unsigned()) {
        const auto t = envelope.payload["t"].get<std::uint64_t>();
        const auto now = relay_now_ms();
        // With t at 1000 and now at 1045 this gives 45. If the clock has gone back behind t, 0 is
        // reported, since the unsigned difference would wrap to a huge number. A missing, negative
        // or fractional t leaves null.
        round_trip = now >= t ? now - t : 0;
      }
      info(*s, "relay_pong_received", "Native desktop relay pong received.",
           Json{{"roundTripMs", round_trip}, {"generation", generation}});
      pong = true;
    } else if (envelope.type == "secure.box") {
      BoxAcceptance accepted;
      {
        // The lock covers the acceptance alone. The replies below go through
        // send_secure_session_error(), which locks again and would deadlock if this guard were
        // still held.
        VF_CO_TRY(auto g, lock(*s));
        VF_CO_TRY(accepted, g->sessions.accept_secure_box(generation, envelope, Clock::now()));
      }
      write(*s, accepted.logs);
      for (auto& reply : accepted.replies) {
        // The only reply is the "still starting" error for a phone without a session.
        std::optional<std::string> device;
        if (reply.target) device = reply.target->deviceId;
        VF_CO_TRY_VOID(send_secure_session_error(*s, reply.requestId, device, kSessionStartingMessage));
      }
      // Can be empty when the box has to wait for an earlier one, or hold several when it closes a
      // gap.
      for (const auto& inner : accepted.delivered) emit_message(*s, inner);
    } else if (envelope.type == "secure.hello") {
      auto hello_task = handle_hello(s, generation, envelope);
      VF_CO_TRY_VOID(co_await std::move(hello_task));
    } else {
      // Other types are only logged: apart from errors and pongs, nothing from the relay reaches
      // the front-end unless it came in a box.
      warn(*s, "unencrypted_message_ignored", "Native desktop relay ignored an unencrypted mobile message.",
           Json{{"type", envelope.type}, {"requestId", request_id}, {"generation", generation}});
    }
  }
  co_return pong;
}

async::Task<Status> RelayAccess::handle_hello(std::shared_ptr<RemoteRelayState> s, std::uint64_t generation,
                                              const RemoteEnvelope& envelope) {
  const Json request_id = opt_text(envelope.requestId);
  if (!envelope.source || envelope.source->role != kMobileRole) {
    warn(*s, "secure_hello_invalid", "Secure hello did not include a mobile device id.",
         Json{{"requestId", request_id}, {"generation", generation}});
    co_return Status{};
  }
  const std::string device = envelope.source->deviceId;
  VF_CO_TRY(auto hello, parse_secure_hello(envelope.payload));
  const Json context{{"requestId", request_id},
                     {"mobileDeviceId", device},
                     {"sessionId", hello.sessionId},
                     {"generation", generation}};
  info(*s, "secure_hello_received", "Secure hello received by native desktop relay.", context);
  // Locks only for the lookup and returns a copy. The refresh that follows waits for the network,
  // and the lock must not be held across that wait.
  const auto trusted = [&]() -> Result<std::optional<std::string>> {
    VF_TRY(auto g, lock(*s));
    return g->sessions.trusted_mobile_key(device);
  };
  VF_CO_TRY(auto key, trusted());
  if (!key || *key != hello.publicKey) {
    // A missing or different key may only mean that the phone was paired after the settings were
    // last read, so they are fetched once more before the hello is turned down.
    auto refresh = refresh_settings(s);
    co_await std::move(refresh);
    VF_CO_TRY(key, trusted());
    if (!key) co_return fail("Mobile encryption key is not trusted.");
    if (*key != hello.publicKey) {
      warn(*s, "secure_hello_key_mismatch", "Native desktop relay rejected a mobile key mismatch.", context);
      VF_CO_TRY_VOID(send_secure_session_error(*s, envelope.requestId, device, kPairAgainMessage));
      co_return Status{};
    }
  }
  std::shared_ptr<SocketSender> sender;
  RemoteEnvelope ready;
  {
    VF_CO_TRY(auto g, lock(*s));
    // The refresh may have taken long enough for another connection to start; the answer belongs
    // to the socket that brought the hello, so a stale one is dropped silently.
    if (g->generation != generation) co_return Status{};
    if (!g->connection) co_return fail("Desktop relay configuration is missing.");
    if (!g->connection->encryptionKeypair) co_return fail("Desktop encryption key is missing.");
    const auto& desktop_keys = *g->connection->encryptionKeypair;
    const std::string desktop_id = g->connection->desktop.deviceId;
    if (!g->sender) co_return fail("Desktop relay socket is not open.");
    // A new pair for each hello, so a phone that says hello twice gets a different session key
    // each time, even with unchanged static keys.
    auto ephemeral = generate_ephemeral_keypair();
    VF_CO_TRY(auto session_key, derive_session_key(desktop_keys, ephemeral, hello, s->options_.crypto));
    g->sessions.store(device, hello.sessionId, session_key);
    ready = new_relay_envelope("secure.ready", secure_ready_payload(hello, desktop_keys, ephemeral), envelope.requestId,
                               RemoteEndpoint{std::string(kDesktopRole), desktop_id},
                               RemoteEndpoint{std::string(kMobileRole), device});
    // Has to stay after the key derivation and the building of the payload, as both read the
    // ephemeral pair.
    crypto::wipe(ephemeral.privateKey.data(), ephemeral.privateKey.size());
    sender = g->sender;
    // Queued under the lock that stored the session: a box sealed for it can only leave after the ready.
    if (!sender->send(SocketCommand{false, {std::move(ready)}, {}}))
      co_return fail(std::string(kRelayWriterUnavailable));
  }
  info(*s, "secure_ready_sent", "Secure ready sent by native desktop relay.", context);
  // A refresh above may have changed the phone list, so the front-end gets the current one. This
  // locks again and therefore stands outside the block.
  publish_mobile_devices(*s);
  co_return Status{};
}

async::Task<void> RelayAccess::refresh_settings(std::shared_ptr<RemoteRelayState> s) {
  std::optional<RelayConnection> connection;
  {
    auto g = lock(*s);
    if (!g || !(*g)->connection) co_return;
    // Copied so that the request runs without the lock. A failure at any step leaves the settings
    // as they were and is not reported; callers read the state again afterwards to see what holds.
    connection = (*g)->connection;
  }
  auto address = resolve_relay_api_url(connection->serverUrl, "api/app/remote/desktop");
  if (!address || s->options_.http_setup_error) co_return;
  http::Request req;
  req.url = *address;
  req.limits = s->options_.timings.http;
  auto headers = build_control_plane_headers(connection->syncHeaders);
  if (!headers || connection->token.find_first_of("\r\n") != std::string::npos) co_return;
  req.secret_headers.push_back("Authorization: Bearer " + connection->token);
  req.headers = std::move(*headers);
  auto job = [req] { return http::perform(req); };
  // The request blocks its thread, so it runs on the blocking pool and the socket's strand stays
  // free for reads and ticks.
  auto task = async::run_blocking(std::move(job));
  auto res = co_await std::move(task);
  if (!res || res->status < 200 || res->status > 299) co_return;
  auto settings = vf::json::from_text<RemoteDesktopSettingsResponse>(res->body);
  if (!settings) co_return;
  {
    auto g = lock(*s);
    if (!g) co_return;
    auto& in = **g;
    if (in.connection) {
      // Only the desktop entry and the phone list are replaced; token, server address and key pair
      // stay. A desktop found disabled here does not close the socket, but finish_connection()
      // will then not retry.
      in.connection->desktop = std::move(settings->desktop);
      in.connection->mobileDevices = std::move(settings->mobileDevices);
      in.refresh_session_facts();
    }
    // Must come after refresh_session_facts(), since the table decides by its own phone list which
    // sessions to keep.
    in.sessions.prune();
  }
  info(*s, "settings_refreshed", "Native desktop relay refreshed mobile trust settings.");
}

async::Task<void> RelayAccess::refresh_and_publish(std::shared_ptr<RemoteRelayState> s, std::uint64_t generation) {
  auto refresh = refresh_settings(s);
  co_await std::move(refresh);
  {
    auto g = lock(*s);
    // A list fetched for a connection that has been replaced or dropped is not announced. If the
    // request failed, the list already held is published all the same.
    if (!g || (*g)->generation != generation || !(*g)->connection) co_return;
  }
  publish_mobile_devices(*s);
}

}  // namespace vf::remote
