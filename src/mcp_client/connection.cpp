/*
 * Carries JSON-RPC messages between the client and MCP servers, over a child process's pipes or
 * over HTTP, and builds, replaces and closes such connections. On stdio, a detached reader queues
 * output lines in shared state and a request takes lines off until one matches its id. On HTTP, a
 * request is one POST whose answer may come as an event stream, resumed with GET when it breaks;
 * an expired session or sign-in is renewed once before the failure is returned. Connecting runs
 * `initialize`, the version check, `notifications/initialized` and `tools/list`, in that order,
 * before the connection enters the manager's map.
 */
#include "mcp_client/internal/connection.hpp"

#include <signal.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>

#include "core/http/client.hpp"
#include "core/log.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "mcp_client/settings.hpp"
#include "secrets/mcp_env.hpp"

namespace vf::mcp_client {

namespace {

constexpr std::string_view kTarget = "mcp_client";

// "Name: value", as a request's header line.
std::string header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += ": ";
  line += value;
  return line;
}
// How long the notice that the client gave up on a request may take.
constexpr std::chrono::milliseconds kCancelNoticeLimit{5000};

// ---- Stdio ------------------------------------------------------------------------------------

struct LineItem {
  std::string text;
  bool error = false;  // `text` is a read failure for the waiting request
};

}  // namespace

// Shared by pump_stdio, which fills it, and stdio_request, which empties it. `mu` guards `items`
// and `end`; it is a plain mutex, so it is released before any co_await.
struct StdioLines {
  std::mutex mu;
  std::deque<LineItem> items;
  std::optional<std::string> end;  // why no further line will come
  // Notified after a line is queued, after `end` is set, and when a waiting request is stopped.
  async::Notify changed;
  // Notified when a line is taken off, so that a reader held up by a full queue can go on.
  async::Notify room;
  async::AsyncMutex wait_lock;  // one waiting request at a time
  // Set before the reader starts and not changed afterwards, which is why the reader uses it
  // without `mu`.
  std::size_t max_line = 0;
};

// Lines go to the server one at a time: a request's and the reader's answers to the server's own
// requests never interleave.
struct StdioInput {
  async::AsyncMutex lock;
  std::optional<process::PipeWriter> pipe;

  // The caller supplies the trailing newline; nothing is added here. Holding `lock` across the
  // whole write is what keeps two lines apart even when the pipe takes a line in several pieces.
  async::Task<Status> write_line(std::string line) {
    auto held = co_await lock.lock();
    if (!pipe) co_return fail("the input is closed");
    co_return co_await pipe->write_all(line);
  }
  // Waits for a line being written: end the child first, so that such a write cannot block.
  async::Task<void> close() {
    auto held = co_await lock.lock();
    if (pipe) pipe->close();
  }
};

namespace {

// Bounds the memory a talkative server can use while no request takes lines. At 1024 queued lines
// push_line waits, the reader stops reading, and the server's own writes then block once the pipe
// is full.
constexpr std::size_t kMaxQueuedLines = 1024;

// Process-wide record of running stdio children, kept apart from the connections so that
// kill_all_stdio_children can reach them without any connection lock.
std::mutex g_children_mu;
std::set<pid_t> g_children;

void remember_child(pid_t pid) {
  std::lock_guard l(g_children_mu);
  g_children.insert(pid);
}
void forget_child(pid_t pid) {
  std::lock_guard l(g_children_mu);
  g_children.erase(pid);
}

// Takes `lines` by value so that the queue outlives each suspension. The item is moved only on the
// pass that finds room, so a pass that has to wait leaves it intact for the next try.
async::Task<void> push_line(std::shared_ptr<StdioLines> lines, LineItem item) {
  for (;;) {
    std::optional<async::Notify::Ticket> ticket;
    {
      std::lock_guard l(lines->mu);
      if (lines->items.size() < kMaxQueuedLines) {
        lines->items.push_back(std::move(item));
        break;
      }
      // Taken while `mu` is still held: a request that frees a place after the unlock then
      // notifies a ticket that already exists, and the wake-up is not lost.
      ticket = lines->room.prepare();
    }
    co_await lines->room.wait(*ticket);
  }
  lines->changed.notify_all();
}

// Reads the server's output into lines until it ends. A request from the server is answered here
// at once (whether or not a request of ours waits) and not queued.
async::Task<void> pump_stdio(std::shared_ptr<StdioLines> lines, process::PipeReader reader,
                             std::weak_ptr<StdioInput> input) {
  std::string partial;
  bool skipping = false;  // inside a line that passed the cap
  std::vector<char> buffer(8192);
  std::string end = "MCP server closed connection";
  for (;;) {
    auto n = co_await reader.read_some(std::span<char>(buffer.data(), buffer.size()));
    if (!n) {
      end = "Failed to read from MCP server: " + n.error();
      break;
    }
    if (*n == 0) {
      // The last line may lack its newline and still be the reply a request waits for, so it is
      // queued. The rest of an oversized line is not, because its error was already reported.
      if (!partial.empty() && !skipping) {
        LineItem last{std::move(partial), false};
        co_await push_line(lines, std::move(last));
      }
      break;
    }
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      auto piece = chunk.substr(0, nl);
      if (!skipping) {
        // Checked before appending, so `partial` never grows past the cap. With a cap of 10, 8
        // bytes held and a piece of 3 make 11: the 8 are discarded, one error is queued, and input
        // is ignored up to the next newline.
        if (partial.size() + piece.size() > lines->max_line) {
          skipping = true;
          partial.clear();
          LineItem too_long{
              "Failed to read from MCP server: a line of more than " + std::to_string(lines->max_line) + " bytes",
              true};
          co_await push_line(lines, std::move(too_long));
        } else {
          partial.append(piece);
        }
      }
      // Without a newline the rest of the chunk is already in `partial` (or skipped), and the next
      // read continues the same line.
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!skipping) {
        if (!text::is_valid_utf8(partial)) {
          LineItem bad{"Failed to read from MCP server: stream did not contain valid UTF-8", true};
          co_await push_line(lines, std::move(bad));
        } else if (auto answer = answer_server_request_text(partial)) {
          if (auto in = input.lock()) {
            std::string line = std::move(*answer) + "\n";
            auto written = co_await in->write_line(std::move(line));
            if (!written) VF_LOG_DEBUG(kTarget, "[mcp] failed to answer a server request: {}", written.error());
          }
        } else {
          LineItem item{std::move(partial), false};
          co_await push_line(lines, std::move(item));
        }
      }
      // Reached at each newline. It also brings `partial` back to a known empty state after it was
      // moved into an item.
      partial.clear();
      skipping = false;
    }
  }
  {
    // Set last, after the final line was queued, so a request sees the reason only once the lines
    // before it have been read.
    std::lock_guard l(lines->mu);
    lines->end = std::move(end);
  }
  lines->changed.notify_all();
}

// Tells the server that the client no longer waits for request `id`; a failure is logged only.
async::Task<void> stdio_send_cancelled(McpStdioTransport& t, std::uint64_t id, std::string reason) {
  // Without an id the message is a notification, so no reply to it will turn up in the queue.
  JsonRpcRequest note{"2.0", std::nullopt, "notifications/cancelled",
                      json::Json{{"requestId", id}, {"reason", reason}}};
  std::string line = jsonrpc_request(note) + "\n";
  auto written = co_await t.input->write_line(std::move(line));
  if (!written) VF_LOG_DEBUG(kTarget, "[mcp] failed to send a cancellation: {}", written.error());
}

// Writes the request, then takes queued lines until one carries its id, an error arrives, the
// output ends, the request is stopped or its time runs out. `t` is held by reference and has to
// outlive the task.
async::Task<RequestOutcome> stdio_request(McpStdioTransport& t, const std::string& method,
                                          std::optional<json::Json> params, std::stop_token stop) {
  if (stop.stop_requested()) co_return fail("Stopped waiting for MCP server response to '" + method + "'");
  const std::uint64_t id = t.next_id++;
  JsonRpcRequest req{"2.0", id, method, std::move(params)};
  auto line = jsonrpc_request(req) + "\n";
  auto written = co_await t.input->write_line(std::move(line));
  if (!written) co_return fail("Failed to write to MCP server: " + written.error());

  auto lines = t.reader;
  // A stop wakes the wait below.
  std::stop_callback wake(stop, [lines] { lines->changed.notify_all(); });
  std::optional<std::string> gave_up;  // the reason told to the server
  std::optional<RequestOutcome> outcome;
  {
    // Lines that do not match are thrown away below, so two requests reading at once could discard
    // each other's replies. The lock keeps one reader of the queue at a time.
    auto held = co_await lines->wait_lock.lock();
    // Counted from the moment the queue is this request's own, so time spent waiting behind
    // another request does not shorten its limit.
    const auto deadline = std::chrono::steady_clock::now() + client_settings().stdio_reply_limit;
    while (!outcome) {
      std::optional<LineItem> item;
      std::optional<std::string> end;
      std::optional<async::Notify::Ticket> ticket;
      {
        std::lock_guard l(lines->mu);
        if (!lines->items.empty()) {
          item = std::move(lines->items.front());
          lines->items.pop_front();
        } else if (lines->end) {
          // Looked at only when the queue is empty: a reply written just before the server closed
          // its output is still delivered. It is copied, not moved, because later requests must
          // find the same reason.
          end = lines->end;
        } else {
          // Prepared under `mu` and before the stop check below. A line queued after the unlock,
          // or a stop that fires after the check, then notifies a ticket that is already
          // registered.
          ticket = lines->changed.prepare();
        }
      }
      if (item) {
        lines->room.notify_all();
        if (item->error) {
          outcome = fail(std::move(item->text));
          break;
        }
        // A line that yields neither a result nor an error for this id, such as a notification or
        // the late reply to a request that was given up, leaves `outcome` empty and is dropped.
        auto matched = match_stdio_line(item->text, id);
        if (auto* r = std::get_if<json::Json>(&matched))
          outcome = RequestOutcome(std::optional<json::Json>(std::move(*r)));
        else if (auto* e = std::get_if<std::string>(&matched)) outcome = RequestOutcome(fail(std::move(*e)));
        continue;
      }
      if (end) {
        outcome = fail(std::move(*end));
        break;
      }
      if (stop.stop_requested()) {
        gave_up = "The user stopped the request.";
        outcome = fail("Stopped waiting for MCP server response to '" + method + "'");
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || !co_await lines->changed.wait_for(*ticket, deadline - now)) {
        // The limit is checked against the queue once more, since the reader may have added a line
        // just as the wait ended. If so, the loop goes round and reads it instead of reporting a
        // timeout.
        std::lock_guard l(lines->mu);
        if (lines->items.empty() && !lines->end) {
          gave_up = "The request timed out.";
          outcome = fail("Timed out waiting for MCP server response to '" + method + "'");
        }
      }
    }
  }
  // Sent after `wait_lock` is released, so the next request need not wait for this write.
  // `initialize` is left out, as the protocol does not let a client cancel it.
  if (gave_up && method != "initialize") co_await stdio_send_cancelled(t, id, std::move(*gave_up));
  co_return std::move(*outcome);
}

async::Task<Status> stdio_notify(McpStdioTransport& t, const std::string& method) {
  JsonRpcRequest req{"2.0", std::nullopt, method, std::nullopt};
  std::string line = jsonrpc_request(req) + "\n";
  auto written = co_await t.input->write_line(std::move(line));
  if (!written) co_return fail("Failed to send notification: " + written.error());
  co_return Status{};
}

// ---- HTTP -------------------------------------------------------------------------------------

using HttpOutcome = std::expected<std::optional<json::Json>, McpRequestError>;

McpRequestError message(std::string text) { return {McpRequestErrorKind::Message, std::move(text)}; }

// Decides whether a header value is usable: an empty one, or one with a byte outside 0x20 to 0x7e
// other than a tab, is treated by the callers as if the header were missing.
bool visible_ascii(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7e) || u == '\t';
  });
}

// Before a version was agreed on, the latest one the client knows stands in for it.
std::string effective_version(const McpHttpTransport& t) {
  return t.protocol_version ? std::string(text::trim(*t.protocol_version)) : std::string(kLatestProtocolVersion);
}

async::Task<http::Outcome<http::Response>> perform_http(http::Request request) {
  const auto& s = client_settings();
  request.limits.connect = s.http_connect_limit;
  request.limits.total = s.http_request_limit;
  request.max_body_bytes = s.max_message_bytes;
  // The closure owns the request because it runs on a pool thread; nothing in it refers back to
  // this coroutine.
  auto fn = [request = std::move(request)]() { return http::perform(request); };
  co_return co_await async::run_blocking(std::move(fn));
}

// Reads an event-stream answer as it arrives and answers each request the server sends in it
// (a ping while a tool runs) at once with a POST of its own, as the transport asks. On a resumed
// stream it also looks for the awaited reply, which ends the transfer (such a stream need not
// end by itself), and follows the event ids and the reconnection time the stream sets.
class StreamWatcher {
 public:
  StreamWatcher(http::Request answer, std::optional<std::uint64_t> awaited, std::optional<std::string> resumed_from)
      : answer_(std::move(answer)), awaited_(awaited), last_event_id_(std::move(resumed_from)) {}

  void on_head(const http::Head& head) {
    auto ct = head.headers.find("content-type");
    events_ = ct != head.headers.end() && text::ascii_lower(ct->second).find("text/event-stream") != std::string::npos;
    // The head of an `initialize` answer may announce the session before the transport has stored
    // it. Requests the server sends in that same stream are then answered under the new id.
    if (auto sid = head.headers.find("mcp-session-id"); sid != head.headers.end() && visible_ascii(sid->second))
      session_ = sid->second;
  }

  // False once the awaited reply has been read.
  bool on_data(std::string_view chunk) {
    if (!events_) return true;
    for (;;) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(chunk);
        return true;
      }
      partial_.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      std::string line = std::move(partial_);
      partial_.clear();
      if (line.ends_with('\r')) line.pop_back();
      if (!on_line(line)) return false;
    }
  }

  // The stream ended. Its last event, without the blank line after it, counts only as the awaited
  // reply; anything else in it is taken back, so that the stream is picked up again after the last
  // complete event.
  void on_end() {
    // Saved first because the dispatch below may already move the id forward and count an event
    // that turns out to be cut off.
    const auto last_complete = last_event_id_;
    const auto dispatched = dispatched_;
    std::string line = std::move(partial_);
    partial_.clear();
    // A leftover blank line has on_line dispatch by itself; after any other line the event still
    // has to be dispatched here.
    if (line.empty() || on_line(line)) dispatch();
    // Only a result survives from an unended event. Even an error read from it becomes NoReply,
    // since half an event may fail to parse although the whole one would be fine.
    if (!std::holds_alternative<json::Json>(outcome_)) {
      outcome_ = NoReply{};
      last_event_id_ = last_complete;
      dispatched_ = dispatched;
    }
  }

  bool events() const { return events_; }
  ReplyOutcome take_outcome() { return std::move(outcome_); }
  const std::optional<std::string>& last_event_id() const { return last_event_id_; }
  const std::optional<std::uint64_t>& retry_ms() const { return retry_ms_; }
  std::size_t dispatched() const { return dispatched_; }

 private:
  // False once the awaited reply has been read.
  bool on_line(std::string_view line) {
    if (line.starts_with("data:")) {
      data_.emplace_back(text::trim_start(line.substr(5)));
    } else if (text::trim(line).empty()) {
      // A blank line closes the event. Other fields merely collect state, so this is the one
      // branch that can report the awaited reply.
      return dispatch();
    } else if (awaited_ && (line == "id" || line.starts_with("id:"))) {
      // A bare "id" counts as an id with an empty value, which later clears the last id. An id
      // with a NUL byte is ignored. The value waits in `pending_id_` until its event is complete.
      auto v = line == "id" ? std::string_view() : line.substr(3);
      if (v.starts_with(' ')) v.remove_prefix(1);
      if (v.find('\0') == std::string_view::npos) pending_id_ = std::string(v);
    } else if (awaited_ && line.starts_with("retry:")) {
      auto v = line.substr(6);
      if (v.starts_with(' ')) v.remove_prefix(1);
      // At most nine digits are accepted, so std::stoull cannot throw or overflow: "retry: 1500"
      // gives 1500, while a signed, empty or ten-digit value leaves the former time in place.
      if (!v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        retry_ms_ = std::stoull(std::string(v));
    }
    return true;
  }

  // Ends one event. An event with an id and data adds two to `dispatched_`; that is enough,
  // because resume_answer only asks whether the count is zero.
  bool dispatch() {
    if (pending_id_) {
      // An empty id means that there is no longer an id to resume from.
      last_event_id_ = pending_id_->empty() ? std::nullopt : std::move(pending_id_);
      pending_id_.reset();
      ++dispatched_;
    }
    // An event without data, such as one that only sets an id, changes the resume position but
    // cannot hold a message.
    if (data_.empty()) return true;
    ++dispatched_;
    std::string joined;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      if (i) joined += '\n';
      joined += data_[i];
    }
    // The server's own requests are handled before the reply is looked for, and they leave
    // `outcome_` untouched, so reading goes on after them.
    if (auto answer = answer_server_request_text(joined)) {
      post(std::move(*answer));
    } else if (awaited_) {
      outcome_ = parse_event_data(data_, *awaited_);
    }
    data_.clear();
    // A result and an error both end the reading; only NoReply lets the transfer continue.
    return std::holds_alternative<NoReply>(outcome_);
  }

  // Blocks the transfer until the answer was delivered or failed, so answers go out in the order
  // of the requests. Failing to deliver one does not end the stream.
  void post(std::string body) {
    http::Request req = answer_;
    req.body = std::move(body);
    if (session_) {
      // The copied request may already carry the session id it was sent with. It is removed first
      // so that the header does not appear twice.
      std::erase_if(req.headers, [](const std::string& h) { return h.starts_with("mcp-session-id:"); });
      req.headers.push_back("mcp-session-id: " + *session_);
    }
    auto r = http::perform(req);
    if (!r) VF_LOG_DEBUG(kTarget, "[mcp] failed to answer a server request: {}", r.error().text);
  }

  http::Request answer_;
  std::optional<std::uint64_t> awaited_;  // set on a resumed stream
  std::optional<std::string> session_;
  bool events_ = false;
  std::string partial_;
  std::vector<std::string> data_;
  ReplyOutcome outcome_ = NoReply{};
  std::optional<std::string> pending_id_;
  std::optional<std::string> last_event_id_;
  std::optional<std::uint64_t> retry_ms_;
  std::size_t dispatched_ = 0;
};

// What one transfer brought before it ended: the head and, for an answer to a POST, the body as far
// as it arrived; the error that ended it early; on a resumed stream, what the watcher read.
struct Streamed {
  http::Response response;
  bool has_head = false;
  // Stays unset when the transfer was ended on purpose at the awaited reply.
  std::optional<http::Error> error;
  ReplyOutcome outcome = NoReply{};
  std::optional<std::string> last_event_id;
  std::optional<std::uint64_t> retry_ms;
  std::size_t dispatched = 0;
};

// One transfer on the blocking pool, with the server's own requests in it answered on the way.
// Without `awaited` the body is gathered whole (the answer to a POST); with it the transfer is a
// resumed stream that ends at the awaited reply.
async::Task<Streamed> stream_answer(http::Request request, http::Request answer, std::optional<std::uint64_t> awaited,
                                    std::optional<std::string> resumed_from, std::stop_token stop) {
  const auto& s = client_settings();
  for (auto* r : {&request, &answer}) {
    r->limits.connect = s.http_connect_limit;
    r->max_body_bytes = s.max_message_bytes;
  }
  answer.limits.total = s.http_request_limit;
  auto fn = [request = std::move(request), answer = std::move(answer), awaited, resumed_from = std::move(resumed_from),
             stop]() -> Streamed {
    const std::uint64_t cap = request.max_body_bytes;
    Streamed out;
    std::uint64_t received = 0;
    std::optional<http::Error> reason;
    // Watcher, sink and flags live on the pool thread's stack until http::stream returns, which is
    // what lets the callbacks and `stop_reason` refer to them.
    StreamWatcher watcher(answer, awaited, resumed_from);
    bool found = false;
    const auto too_large = [&] {
      reason = http::Error{http::ErrorKind::TooLarge,
                           "The response body is larger than " + std::to_string(cap) + " bytes", true};
      return false;
    };
    http::Sink sink;
    sink.stop_reason = &reason;
    sink.on_head = [&](const http::Head& head) {
      static_cast<http::Head&>(out.response) = head;
      out.has_head = true;
      // An announced length over the cap is refused before any body is read. A cap of 0 switches
      // both size checks off.
      if (cap && head.content_length && *head.content_length > cap) return too_large();
      watcher.on_head(head);
      return true;
    };
    sink.on_data = [&](std::string_view chunk) {
      // Counts what was received, not what was kept, so the cap also holds for a resumed stream
      // whose text is not stored. With a cap of 1000, chunks of 600 and 500 make 1100 and end the
      // transfer at the second.
      received += chunk.size();
      if (cap && received > cap) return too_large();
      // A resumed stream keeps only what is not an event stream (an error page, for its message).
      if (!awaited || !watcher.events()) out.response.body.append(chunk);
      if (!watcher.on_data(chunk)) {
        found = true;  // the sink ends the transfer at the reply: what came is complete
        return false;
      }
      return true;
    };
    auto head = http::stream(request, std::move(sink), stop);
    if (head) {
      watcher.on_end();
    } else if (!found) {
      // When the callback stopped at the reply, the early end is a success and is not recorded as
      // an error.
      out.error = std::move(head.error());
    }
    out.outcome = watcher.take_outcome();
    out.last_event_id = watcher.last_event_id();
    out.retry_ms = watcher.retry_ms();
    out.dispatched = watcher.dispatched();
    return out;
  };
  co_return co_await async::run_blocking(std::move(fn));
}

// A request's headers in the transport's order: `defaults` (lower-case names), with configured
// headers replacing values of the same name and adding the others; the access token; the protocol
// version (never on `initialize`); the session id.
async::Task<std::expected<http::Request, McpRequestError>> prepared_request(McpHttpTransport& t, std::string verb,
                                                                            HeaderList defaults, bool initialize) {
  for (const auto& [name, value] : t.headers) {
    // The names are compared exactly, so a configured name replaces a default only if it has the
    // same lower-case spelling. Otherwise it is added beside it.
    auto it = std::find_if(defaults.begin(), defaults.end(), [&](const auto& h) { return h.first == name; });
    if (it != defaults.end()) it->second = value;
    else defaults.emplace_back(name, value);
  }
  http::Request req;
  req.method = std::move(verb);
  req.url = t.url;
  for (const auto& [n, v] : defaults) req.secret_headers.push_back(header_line(n, v));
  if (t.sign_in) {
    // Held just long enough to get a token. Releasing it before the request goes out keeps a long
    // tool call from blocking others that need the same sign-in.
    auto held = co_await t.sign_in->lock.lock();
    auto token = co_await t.sign_in->access_token();
    held.unlock();
    if (!token) co_return std::unexpected(message(sign_in_error_message(token.error())));
    req.secret_headers.push_back("Authorization: Bearer " + *token);
  }
  if (!initialize) {
    auto v = effective_version(t);
    // The 2025-03-26 revision does not define this header, so a server that agreed on it is not
    // sent one.
    if (v != "2025-03-26") req.headers.push_back("mcp-protocol-version: " + v);
  }
  if (t.session_id) req.headers.push_back("mcp-session-id: " + *t.session_id);
  co_return req;
}

bool is_event_stream(const std::string& content_type) {
  return content_type.find("text/event-stream") != std::string::npos;
}

// Gives the lower-case type that is_event_stream relies on, or an empty string if the header is
// missing or has unusable bytes.
std::string content_type_of(const http::Head& head) {
  if (auto ct = head.headers.find("content-type"); ct != head.headers.end() && visible_ascii(ct->second))
    return text::ascii_lower(ct->second);
  return {};
}

// An answer without a usable id leaves the stored one as it is; servers need not repeat it.
void take_session_id(McpHttpTransport& t, const http::Head& head) {
  if (auto sid = head.headers.find("mcp-session-id"); sid != head.headers.end() && visible_ascii(sid->second))
    t.session_id = sid->second;
}

bool timed_out(const http::Error& e) { return e.kind == http::ErrorKind::Timeout || e.kind == http::ErrorKind::Idle; }

std::string stopped_error(std::string_view method) {
  return "Stopped waiting for MCP server response to '" + std::string(method) + "'";
}

// Tells the server that the client no longer waits for request `id`, so that it can stop its work.
// Best effort, within a few seconds; a failure is logged only.
async::Task<void> http_send_cancelled(McpHttpTransport& t, std::uint64_t id, std::string reason) {
  JsonRpcRequest note{"2.0", std::nullopt, "notifications/cancelled",
                      json::Json{{"requestId", id}, {"reason", reason}}};
  std::string verb = "POST";
  HeaderList defaults = {{"accept", "application/json, text/event-stream"}, {"content-type", "application/json"}};
  auto prepared = co_await prepared_request(t, std::move(verb), std::move(defaults), false);
  if (!prepared) co_return;
  http::Request req = std::move(*prepared);
  req.body = jsonrpc_request(note);
  // The notice has its own short limits because it often follows a call whose time has already run
  // out.
  req.limits.connect = client_settings().http_connect_limit;
  req.limits.total = kCancelNoticeLimit;
  req.max_body_bytes = std::uint64_t{64} * 1024;
  auto fn = [req = std::move(req)]() { return http::perform(req); };
  auto r = co_await async::run_blocking(std::move(fn));
  if (!r) VF_LOG_DEBUG(kTarget, "[mcp] failed to send a cancellation to '{}': {}", t.name, r.error().text);
}

// The time left until `deadline`, at least nothing.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // Rounds up so that a remainder below a millisecond is not taken for an expired deadline: 0.4 ms
  // left gives 1 ms, and only a deadline that was really reached gives 0.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// Waits `delay` or until `stop` fires; false when stopped.
async::Task<bool> stoppable_wait(std::chrono::milliseconds delay, std::stop_token stop) {
  auto wake = std::make_shared<async::Notify>();
  // The ticket exists before the callback is registered. If `stop` has already fired, the callback
  // runs inside its own constructor, and the check after it returns without waiting.
  auto ticket = wake->prepare();
  std::stop_callback on_stop(stop, [wake] { wake->notify_all(); });
  if (stop.stop_requested()) co_return false;
  (void)co_await wake->wait_for(ticket, delay);  // ends at its limit at the latest
  co_return !stop.stop_requested();
}

// Why one exchange gave up, for the cancellation that follows it.
enum class GaveUp { no, timed_out, stopped };

// Picks an answer stream up again after it ended without the reply, from the last event id it
// set, as the server asked (its `retry` time, else a second). Each resumed stream is read until the
// reply; one that ends without it is resumed again, until the call's deadline, or after three
// resumptions in a row that brought no event at all.
async::Task<HttpOutcome> resume_answer(McpHttpTransport& t, std::uint64_t id, const http::Request& answer_template,
                                       std::string last_event_id, std::optional<std::uint64_t> retry_ms,
                                       std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                                       GaveUp& gave_up) {
  constexpr int kMaxIdleResumptions = 3;
  std::chrono::milliseconds retry(retry_ms.value_or(1000));
  int idle = 0;
  for (;;) {
    // The server's delay cannot outlast the call. With a retry time of 30000 ms and 5000 ms left,
    // the wait is 5000 ms and the check below then ends the call as timed out.
    auto delay = std::min(retry, left_until(deadline));
    if (!co_await stoppable_wait(delay, stop)) {
      gave_up = GaveUp::stopped;
      // The empty text is never shown: http_post_jsonrpc replaces the outcome with its own message
      // when `gave_up` is `stopped`.
      co_return std::unexpected(message(""));
    }
    auto remaining = left_until(deadline);
    if (remaining.count() == 0) {
      gave_up = GaveUp::timed_out;
      co_return std::unexpected(message("Failed to read HTTP MCP response: the answer did not arrive within " +
                                        std::to_string(client_settings().http_request_limit.count()) + " ms"));
    }
    std::string verb = "GET";
    HeaderList defaults = {{"accept", "text/event-stream"}};
    // Built anew for each attempt, so that it carries the current access token and session id
    // rather than those of the original POST.
    auto prepared = co_await prepared_request(t, std::move(verb), std::move(defaults), false);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    http::Request req = std::move(*prepared);
    req.headers.push_back("last-event-id: " + last_event_id);
    req.limits.total = remaining;
    http::Request answer = answer_template;
    std::optional<std::uint64_t> awaited = id;
    // The watcher starts from this id, so a stream that sets none hands the same one back and the
    // position is not lost.
    std::optional<std::string> from = last_event_id;
    auto got = co_await stream_answer(std::move(req), std::move(answer), awaited, std::move(from), stop);
    if (stop.stop_requested()) {
      gave_up = GaveUp::stopped;
      co_return std::unexpected(message(""));
    }
    // Recorded before the returns below, so that http_post_jsonrpc also sends the cancellation
    // when the limit passed before any head arrived.
    if (got.error && timed_out(*got.error)) gave_up = GaveUp::timed_out;
    if (!got.has_head) {
      co_return std::unexpected(message("Failed to reach MCP server '" + t.url + "': " + got.error->text));
    }
    take_session_id(t, got.response);
    if (got.response.status < 200 || got.response.status >= 300) {
      auto body = text::trim(got.response.body);
      std::string out = "HTTP MCP server '" + t.url + "' returned " + http::status_text(got.response.status) +
                        " when the answer stream was resumed";
      if (!body.empty()) out += ": " + std::string(body);
      co_return std::unexpected(message(std::move(out)));
    }
    // The reply is looked at before the content type and the transfer error, so a reply that was
    // read counts whatever happened to the stream after it.
    if (auto* r = std::get_if<json::Json>(&got.outcome)) co_return std::optional<json::Json>(std::move(*r));
    if (auto* e = std::get_if<std::string>(&got.outcome)) co_return std::unexpected(message(std::move(*e)));
    if (!is_event_stream(content_type_of(got.response)))
      co_return std::unexpected(message(
          "HTTP MCP server '" + t.url + "' answered the resumed stream with " +
          (content_type_of(got.response).empty() ? std::string("no content type") : content_type_of(got.response))));
    // Any other broken transfer falls through and is resumed from the newest id. A timeout has
    // used up the call's time, and an oversized stream is not asked for again.
    if (got.error && (gave_up == GaveUp::timed_out || got.error->kind == http::ErrorKind::TooLarge))
      co_return std::unexpected(message("Failed to read HTTP MCP response: " + got.error->text));
    if (got.last_event_id) last_event_id = *got.last_event_id;
    if (got.retry_ms) retry = std::chrono::milliseconds(*got.retry_ms);
    idle = got.dispatched ? 0 : idle + 1;
    if (idle >= kMaxIdleResumptions) co_return std::unexpected(message(no_matching_event_error()));
  }
}

// The answer to request `id` in a 2xx reply. An event stream is read up to its last complete event
// (the one a blank line ended): a reply there stands, even when the stream broke off after it.
// Without one, a stream that set an event id is picked up again after the last complete event;
// the event it ended or broke off inside counts for nothing, unless a whole body's final event
// holds the reply ("data left at the end of the text is a final event"). A stream without an id,
// and any other body, is read as it came.
async::Task<HttpOutcome> answer_of(McpHttpTransport& t, const Streamed& streamed, std::uint64_t id,
                                   const http::Request& answer, std::chrono::steady_clock::time_point deadline,
                                   std::stop_token stop, GaveUp& gave_up) {
  const http::Response& r = streamed.response;
  const std::string content_type = content_type_of(r);
  const auto& error = streamed.error;
  std::optional<EventStreamRead> complete;
  // The first transfer was gathered whole without a search for the reply, so the search happens
  // here. `drop` leaves out a final event that no blank line ended.
  if (is_event_stream(content_type)) complete = read_event_stream(r.body, id, std::nullopt, UnendedEvent::drop);
  if (complete) {
    if (auto* result = std::get_if<json::Json>(&complete->outcome))
      co_return std::optional<json::Json>(std::move(*result));
    if (auto* failure = std::get_if<std::string>(&complete->outcome))
      co_return std::unexpected(message(std::move(*failure)));
  }
  std::optional<Result<std::optional<json::Json>>> whole;
  // A body that arrived to its end may hold the reply in an unended last event, or be plain JSON.
  // After an error the text is cut off and is not read this way.
  if (!error) {
    whole = read_http_reply(content_type, r.body, id);
    if (*whole && **whole) co_return std::move(**whole);
  }
  // For example, a stream sends "id: 5" with a progress event, then the connection drops. The last
  // complete id is 5, so the wait goes on with a GET that carries "last-event-id: 5".
  const bool resumable = complete && complete->last_event_id &&
                         (!error || (!timed_out(*error) && error->kind != http::ErrorKind::TooLarge));
  if (resumable) {
    auto resumed = resume_answer(t, id, answer, *complete->last_event_id, complete->retry_ms, deadline, stop, gave_up);
    co_return co_await std::move(resumed);
  }
  if (error) {
    if (timed_out(*error)) gave_up = GaveUp::timed_out;
    co_return std::unexpected(message("Failed to read HTTP MCP response: " + error->text));
  }
  // `whole` is set here, because each path with an error has returned above. What is left is
  // either a read failure or a body without a reply.
  if (!*whole) co_return std::unexpected(message(std::move(whole->error())));
  co_return std::move(**whole);
}

// One message to the server and its answer. A request the client gives up on once it was sent
// (the call's time limit, or `stop`) is followed by `notifications/cancelled` for its id, except
// `initialize`.
async::Task<HttpOutcome> http_post_jsonrpc(McpHttpTransport& t, JsonRpcRequest msg, std::stop_token stop) {
  // One deadline covers the POST and whatever resumptions follow, so reconnecting does not extend
  // the call.
  const auto deadline = std::chrono::steady_clock::now() + client_settings().http_request_limit;
  const bool initialize = msg.method == "initialize";
  std::string verb = "POST";
  HeaderList defaults = {{"accept", "application/json, text/event-stream"}, {"content-type", "application/json"}};
  auto prepared = co_await prepared_request(t, std::move(verb), std::move(defaults), initialize);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Stopped before it goes out: the server never sees the request, so there is nothing to cancel.
  if (stop.stop_requested()) co_return std::unexpected(message(stopped_error(msg.method)));
  http::Request req = std::move(*prepared);
  req.body = jsonrpc_request(msg);
  req.limits.total = client_settings().http_request_limit;
  // Noted before the answer can store a new id: a 400 counts as a lost session only if this
  // request was sent with one.
  const bool held_session = t.session_id.has_value();
  // Answers to the server's requests go where the request went, with the same credentials.
  http::Request answer = req;
  answer.body.reset();

  GaveUp gave_up = GaveUp::no;
  std::optional<HttpOutcome> outcome;
  std::optional<std::uint64_t> read_whole;
  std::optional<std::string> not_resumed;
  auto streamed = co_await stream_answer(std::move(req), answer, read_whole, not_resumed, stop);
  // A stop wins even if a full answer has just arrived. `outcome` stays unset on this path and is
  // filled in below, so it holds a value at the final return on each path.
  if (stop.stop_requested()) {
    gave_up = GaveUp::stopped;
  } else if (!streamed.has_head) {
    if (timed_out(*streamed.error)) gave_up = GaveUp::timed_out;
    outcome = std::unexpected(message("Failed to reach MCP server '" + t.url + "': " + streamed.error->text));
  } else {
    const http::Response& r = streamed.response;
    take_session_id(t, r);
    // Dropping the id is what lets http_request start a new session: prepared_request adds the
    // session header whenever an id is stored.
    if (r.status == 404 && t.session_id) {
      t.session_id.reset();
      outcome = std::unexpected(McpRequestError{McpRequestErrorKind::SessionExpired, {}});
    } else if (r.status == 400 && held_session) {
      // A server that lost its sessions (a restart) may answer 400 to the old id where the
      // transport says 404; its text stands if a fresh session meets the same answer.
      t.session_id.reset();
      auto body = text::trim(r.body);
      std::string text = "HTTP MCP server '" + t.url + "' returned " + http::status_text(r.status);
      if (!body.empty()) text += ": " + std::string(body);
      outcome = std::unexpected(McpRequestError{McpRequestErrorKind::SessionExpired, std::move(text)});
    } else if (r.status == 401 && t.sign_in) {
      outcome = std::unexpected(McpRequestError{McpRequestErrorKind::SignInExpired, {}});
    } else if (r.status < 200 || r.status >= 300) {
      auto body = text::trim(r.body);
      std::string out = "HTTP MCP server '" + t.url + "' returned " + http::status_text(r.status);
      if (!body.empty()) out += ": " + std::string(body);
      outcome = std::unexpected(message(std::move(out)));
    } else if (!msg.id) {
      outcome = std::optional<json::Json>();
    } else {
      outcome = co_await answer_of(t, streamed, *msg.id, answer, deadline, stop, gave_up);
    }
  }
  if (gave_up == GaveUp::stopped) outcome = std::unexpected(message(stopped_error(msg.method)));
  // Checked after answer_of, since a resumed stream can run out of time or be stopped as well.
  // Notifications have no id and nothing to cancel.
  if (gave_up != GaveUp::no && msg.id && !initialize) {
    std::string reason = gave_up == GaveUp::stopped ? "The user stopped the request." : "The request timed out.";
    co_await http_send_cancelled(t, *msg.id, std::move(reason));
  }
  co_return std::move(*outcome);
}

async::Task<HttpOutcome> http_send_request(McpHttpTransport& t, const std::string& method,
                                           const std::optional<json::Json>& params, std::stop_token stop) {
  // A repeated call takes a fresh id, so a late reply to the first attempt cannot be taken for the
  // second one's.
  JsonRpcRequest req{"2.0", t.next_id++, method, params};
  co_return co_await http_post_jsonrpc(t, std::move(req), stop);
}

async::Task<Status> http_send_notification(McpHttpTransport& t, const std::string& method) {
  JsonRpcRequest req{"2.0", std::nullopt, method, std::nullopt};
  // A default-made token has no stop source behind it, so it never reports a stop.
  std::stop_token never;
  auto r = co_await http_post_jsonrpc(t, std::move(req), never);
  if (!r) co_return fail(session_expired_error(r.error()));
  co_return Status{};
}

// Refreshes the stored sign-in under its lock and returns just success or failure. The next
// prepared_request fetches the token itself.
async::Task<Status> authorized_access_token(McpHttpTransport& t) {
  if (!t.sign_in) co_return fail("Your MCP server sign-in has expired. Sign in again.");
  auto held = co_await t.sign_in->lock.lock();
  auto refreshed = co_await t.sign_in->refresh();
  if (!refreshed) co_return fail(sign_in_error_message(refreshed.error()));
  co_return Status{};
}

// The text of a failure that recovery does not mend: a 400 taken for an expired session keeps
// the server's own words.
std::string final_error(const McpRequestError& err) {
  if (err.kind == McpRequestErrorKind::SessionExpired && !err.text.empty()) return err.text;
  return session_expired_error(err);
}

// Each kind of recovery is allowed once, so the loop ends after at most three sends: a 404 leads
// to a new session, a following 401 to a refresh, and a third failure of any kind is returned.
async::Task<RequestOutcome> http_request(McpHttpTransport& t, const std::string& method,
                                         const std::optional<json::Json>& params, std::stop_token stop) {
  bool reinitialized = false, refreshed = false;
  std::stop_token never;
  for (;;) {
    auto r = co_await http_send_request(t, method, params, stop);
    if (r) co_return std::move(*r);
    auto err = r.error();
    if (err.kind == McpRequestErrorKind::SessionExpired && !reinitialized) {
      reinitialized = true;
      t.session_id.reset();
      const std::string init_method = "initialize";
      const std::optional<json::Json> init_params = client_initialize_params();
      // The user's stop does not interrupt this handshake, which would leave the transport half
      // set up. It takes effect at the next send, which checks `stop` before the request goes out.
      auto init = co_await http_send_request(t, init_method, init_params, never);
      if (!init && init.error().kind == McpRequestErrorKind::SignInExpired && !refreshed) {
        refreshed = true;
        auto token = co_await authorized_access_token(t);
        if (!token) co_return fail(token.error());
        // Uses up the same single refresh as the branch below: if the repeated call then meets a
        // 401, that error is final.
        init = co_await http_send_request(t, init_method, init_params, never);
      }
      if (!init) co_return fail(final_error(init.error()));
      auto version = validate_protocol_version(true, announced_protocol_version(*init));
      if (!version) co_return fail(version.error());
      // Stored before the notification, whose protocol version header is read from it.
      t.protocol_version = *version;
      const std::string note_method = "notifications/initialized";
      auto note = co_await http_send_notification(t, note_method);
      if (!note) co_return fail(note.error());
      continue;
    }
    if (err.kind == McpRequestErrorKind::SignInExpired && !refreshed) {
      refreshed = true;
      auto token = co_await authorized_access_token(t);
      if (!token) co_return fail(token.error());
      continue;
    }
    co_return fail(final_error(err));
  }
}

// Best effort: the outcome is only logged, so closing never fails for the caller. Without a
// session the server holds nothing to end.
async::Task<void> close_http(McpHttpTransport& t) {
  if (!t.session_id) co_return;
  http::Request req;
  req.method = "DELETE";
  req.url = t.url;
  for (const auto& [n, v] : t.headers) req.secret_headers.push_back(header_line(n, v));
  req.headers.push_back("mcp-session-id: " + *t.session_id);
  if (t.sign_in) {
    auto held = co_await t.sign_in->lock.lock();
    auto token = co_await t.sign_in->access_token();
    // A failed token does not stop the attempt; the DELETE then goes out without the Authorization
    // header.
    if (token) req.secret_headers.push_back("Authorization: Bearer " + *token);
  }
  if (t.protocol_version && text::trim(*t.protocol_version) != "2025-03-26")
    req.headers.push_back("mcp-protocol-version: " + std::string(text::trim(*t.protocol_version)));
  auto r = co_await perform_http(std::move(req));
  std::optional<std::string> failure;
  if (!r) {
    failure = "Failed to close HTTP MCP session for '" + t.url + "': " + r.error().text;
  } else {
    // Any answer drops the id, even a refusal, so a second close does nothing. A transfer that
    // failed keeps it. 404 means the session is already gone, and 405 that the server does not let
    // clients end sessions.
    t.session_id.reset();
    bool ok = (r->status >= 200 && r->status < 300) || r->status == 404 || r->status == 405;
    if (!ok)
      failure = "HTTP MCP server '" + t.url + "' returned " + http::status_text(r->status) +
                " while closing the session";
  }
  if (failure) VF_LOG_DEBUG(kTarget, "[mcp] failed to close HTTP session for '{}': {}", t.name, *failure);
}

// ---- Connecting -------------------------------------------------------------------------------

Result<process::Command> stdio_command(const McpServerConfig& config) {
  auto path = process::child_process_path({});
  process::Command cmd;
  // Inside the sandbox the server has to run on the host, so directory and environment become
  // options of flatpak-spawn. They must come before the command, because what follows it belongs
  // to the server: `--host ... npx -y tool`.
  if (process::in_flatpak_sandbox()) {
    cmd.program = "flatpak-spawn";
    cmd.args.push_back("--host");
    if (config.cwd) cmd.args.push_back("--directory=" + *config.cwd);
    // Goes in ahead of the configured variables in both branches, so a PATH in the configuration
    // comes after the computed one.
    if (path) cmd.args.push_back(host_env_arg("PATH", *path));
    for (const auto& [name, value] : config.env) cmd.args.push_back(host_env_arg(name, value));
    cmd.args.push_back(config.command);
  } else {
    cmd.program = config.command;
    if (config.cwd) cmd.cwd = *config.cwd;
    if (path) cmd.set_env("PATH", *path);
    for (const auto& [name, value] : config.env) cmd.set_env(name, value);
  }
  for (const auto& a : config.args) cmd.args.push_back(a);
  cmd.creation_flags = process::kCreateNoWindow;
  // Error output is discarded; nothing here reads it, and an unread pipe could fill up and block
  // the server.
  cmd.stdio(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
  // Makes the child the leader of its own group, which kill_all_stdio_children depends on when it
  // signals the negative pid.
  cmd.process_group = true;
  cmd.kill_on_drop = true;
  return cmd;
}

// Starts the process and its reader but sends nothing; connect_mcp_server does the handshake.
Result<McpConnection> start_stdio(const McpServerConfig& config) {
  if (text::blank(config.command)) return fail("A stdio MCP server needs a command.");
  VF_TRY_VOID(secrets::validate_mcp_env(config.env));
  VF_TRY(auto cmd, stdio_command(config));
  auto child = process::spawn(cmd);
  if (!child) {
    // The process layer names the program first; the message names the configured command.
    auto error = child.error();
    // Cuts up to the first ": ", so "npx: No such file" becomes "No such file" behind the
    // configured command's name.
    if (auto colon = error.find(": "); colon != std::string::npos) error = error.substr(colon + 2);
    return fail("Failed to spawn MCP server '" + config.command + "': " + error);
  }
  auto stdin_pipe = child->take_stdin();
  if (!stdin_pipe) return fail("Failed to get stdin");
  auto stdout_pipe = child->take_stdout();
  if (!stdout_pipe) return fail("Failed to get stdout");
  McpStdioTransport t;
  t.child = std::make_unique<process::Child>(std::move(*child));
  remember_child(t.child->id());
  t.input = std::make_shared<StdioInput>();
  t.input->pipe = std::move(*stdin_pipe);
  t.reader = std::make_shared<StdioLines>();
  t.reader->max_line = client_settings().max_message_bytes;
  // Started last, once the queue's cap and the input it answers on are in place. The task shares
  // ownership of the queue and ends by itself when the server's output does.
  async::spawn_detached(pump_stdio(t.reader, std::move(*stdout_pipe), t.input), "mcp-stdio-reader");
  return McpConnection{std::move(t), {}, config};
}

// Gathers address, headers and sign-in without contacting the MCP endpoint for a session;
// `initialize` comes later. Other authentication types bring neither custom headers nor a sign-in.
async::Task<Result<McpConnection>> prepare_http(const McpServerConfig& config) {
  if (!config.url || text::blank(*config.url)) co_return fail("An HTTP MCP server needs a URL.");
  McpHttpTransport t;
  t.url = std::string(text::trim(*config.url));
  t.name = config.name;
  if (config.auth_type == records::McpHttpAuth::headers) {
    VF_CO_TRY(t.headers, build_custom_headers(config.headers));
  }
  if (config.auth_type == records::McpHttpAuth::oauth) {
    VF_CO_TRY(auto parsed, parse_mcp_server_url(t.url));
    (void)parsed;  // parsed only to refuse an unusable address early
    VF_CO_TRY(auto store, new_mcp_oauth_credential_store(config));
    auto stored = co_await store.load();
    if (!stored) co_return fail(sign_in_error_message(stored.error()));
    // Checked before discovery, so a server that was never signed in to is refused without a
    // network request.
    if (!*stored || !(*stored)->token_response) co_return fail("Sign in to this MCP server before connecting.");
    auto discovery = co_await discover_oauth_metadata(t.url);
    if (!discovery) co_return fail(sign_in_error_message(discovery.error()));
    VF_CO_TRY_VOID(check_oauth_endpoints(discovery->metadata));
    auto client_id = (*stored)->client_id;
    auto session = std::make_shared<OAuthSession>(std::move(*discovery), std::move(store), std::move(client_id));
    auto loaded = co_await session->load_stored();
    if (!loaded) co_return fail(sign_in_error_message(loaded.error()));
    if (!*loaded) co_return fail("Sign in to this MCP server before connecting.");
    t.sign_in = std::move(session);
  }
  co_return McpConnection{std::move(t), {}, config};
}

}  // namespace

// The spelled-out return type makes the visitor hand back a reference into the transport rather
// than a copy; it is valid as long as that transport stays in place.
const std::optional<std::string>& McpConnection::protocol_version() const {
  return std::visit([](const auto& t) -> const std::optional<std::string>& { return t.protocol_version; }, transport);
}

// Copies the shared pointers under the lock, so callers can work through the slots without it, and
// a slot removed meanwhile stays alive for them.
async::Task<std::vector<std::pair<std::string, std::shared_ptr<ConnectionSlot>>>> McpClientManager::snapshot() {
  auto held = co_await map_lock.lock();
  co_return std::vector<std::pair<std::string, std::shared_ptr<ConnectionSlot>>>(connections.begin(),
                                                                                 connections.end());
}

async::Task<std::shared_ptr<ConnectionSlot>> McpClientManager::find(const std::string& id) {
  auto held = co_await map_lock.lock();
  auto it = connections.find(id);
  co_return it == connections.end() ? nullptr : it->second;
}

async::Task<RequestOutcome> send_mcp_request(McpConnection& connection, std::string method,
                                             std::optional<json::Json> params, std::stop_token stop) {
  if (auto* s = std::get_if<McpStdioTransport>(&connection.transport))
    co_return co_await stdio_request(*s, method, std::move(params), stop);
  // The callee takes `method` and `params` by reference. Awaiting it here keeps them alive in this
  // frame, which is also why the overload below awaits instead of handing the task on.
  co_return co_await http_request(std::get<McpHttpTransport>(connection.transport), method, params, stop);
}

async::Task<RequestOutcome> send_mcp_request(McpConnection& connection, std::string method,
                                             std::optional<json::Json> params) {
  std::stop_token never;
  co_return co_await send_mcp_request(connection, std::move(method), std::move(params), never);
}

// A stop can arrive before the call it is meant for has begun. It is then found in
// `stopped_early_`, used up, and the returned token is already stopped.
std::stop_token StoppableCalls::begin(const std::string& call_id) {
  std::lock_guard l(mu_);
  std::stop_source& source = running_[call_id];
  if (auto early = std::find(stopped_early_.begin(), stopped_early_.end(), call_id); early != stopped_early_.end()) {
    stopped_early_.erase(early);
    source.request_stop();
  }
  return source.get_token();
}

// Must follow each begin, or the entry stays. A stop that comes later is kept as an early one and
// would stop a later call with the same id.
void StoppableCalls::end(const std::string& call_id) {
  std::lock_guard l(mu_);
  running_.erase(call_id);
}

void StoppableCalls::stop(const std::string& call_id) {
  std::lock_guard l(mu_);
  if (auto it = running_.find(call_id); it != running_.end()) {
    it->second.request_stop();
    return;
  }
  // Stops for calls that never begin would pile up otherwise; the 65th pushes out the oldest.
  constexpr std::size_t kKeptEarlyStops = 64;
  stopped_early_.push_back(call_id);
  if (stopped_early_.size() > kKeptEarlyStops) stopped_early_.pop_front();
}

async::Task<void> close_mcp_connection(McpConnection& connection) {
  if (auto* s = std::get_if<McpStdioTransport>(&connection.transport)) {
    if (s->child) (void)s->child->kill();  // already gone is fine
    if (s->input) co_await s->input->close();
    if (s->child) {
      auto pid = s->child->id();
      // ends at its limit at the latest; what follows reads the state itself
      (void)co_await s->child->wait_for(std::chrono::seconds(5));
      // Done after the wait, so the child stays within reach of kill_all_stdio_children while it
      // exits, and its pid is not signalled later when the system may have given it to another
      // process.
      forget_child(pid);
    }
    co_return;
  }
  co_await close_http(std::get<McpHttpTransport>(connection.transport));
}

async::Task<void> disconnect_mcp_server(McpClientManager& manager, std::string server_id) {
  auto held = co_await manager.map_lock.lock();
  auto it = manager.connections.find(server_id);
  if (it == manager.connections.end()) co_return;
  auto slot = it->second;
  // Removed before it is closed, so find no longer hands it out. The local `slot` keeps it alive
  // for the closing below, which first waits for whoever holds the slot's lock.
  manager.connections.erase(it);
  auto conn_held = co_await slot->lock.lock();
  co_await close_mcp_connection(slot->connection);
  VF_LOG_INFO(kTarget, "[mcp] disconnected server '{}'", server_id);
}

// The connection stays private until its tools are listed, so the map receives only connections
// that finished the handshake. Each failure after `initialize` was sent closes it again before
// returning.
async::Task<Result<std::vector<McpToolDef>>> connect_mcp_server(McpClientManager& manager, McpServerConfig config) {
  std::optional<Result<McpConnection>> made_slot;
  if (config.transport == records::McpTransport::stdio) made_slot.emplace(start_stdio(config));
  else made_slot.emplace(co_await prepare_http(config));
  Result<McpConnection>& made = *made_slot;
  if (!made) co_return fail(std::move(made.error()));
  McpConnection& conn = *made;
  const bool http_transport = conn.http();

  std::string method = "initialize";
  std::optional<json::Json> params = client_initialize_params();
  auto init = co_await send_mcp_request(conn, std::move(method), std::move(params));
  if (!init) {
    co_await close_mcp_connection(conn);
    co_return fail(std::move(init.error()));
  }
  VF_LOG_INFO(kTarget, "[mcp] initialized server '{}': {}", config.name,
              *init ? "Some(" + json::dump_compact(**init) + ")" : std::string("None"));
  auto version = validate_protocol_version(http_transport, announced_protocol_version(*init));
  if (!version) {
    co_await close_mcp_connection(conn);
    co_return fail(std::move(version.error()));
  }
  // Set before the notification below, because over HTTP its version header comes from here.
  std::visit([&](auto& t) { t.protocol_version = *version; }, conn.transport);

  Status note;
  const std::string note_method = "notifications/initialized";
  if (auto* s = std::get_if<McpStdioTransport>(&conn.transport)) note = co_await stdio_notify(*s, note_method);
  else note = co_await http_send_notification(std::get<McpHttpTransport>(conn.transport), note_method);
  if (!note) {
    co_await close_mcp_connection(conn);
    co_return fail(std::move(note.error()));
  }
  method = "tools/list";
  params.reset();  // NOLINT(bugprone-use-after-move): reset() makes the moved-from optional empty again
  auto listed = co_await send_mcp_request(conn, std::move(method), std::move(params));
  if (!listed) {
    co_await close_mcp_connection(conn);
    co_return fail(std::move(listed.error()));
  }
  conn.tools = tools_from_list_result(std::move(*listed));
  // Copied for the caller, since `conn` is about to move into the slot.
  auto tools = conn.tools;

  auto slot = std::make_shared<ConnectionSlot>();
  slot->connection = std::move(conn);
  std::shared_ptr<ConnectionSlot> previous;
  {
    auto held = co_await manager.map_lock.lock();
    auto& entry = manager.connections[config.id];
    // Puts the new slot in and takes the old one out in one step under the lock, so lookups find
    // one or the other. For a first connection the entry was empty and `previous` stays null.
    previous = std::exchange(entry, slot);
  }
  if (previous) {
    // The map lock is already released here, so closing the old connection, which may take
    // seconds, does not hold up other servers.
    auto held = co_await previous->lock.lock();
    co_await close_mcp_connection(previous->connection);
  }
  co_return tools;
}

async::Task<Result<std::vector<McpToolDef>>> authorize_mcp_server(McpServerConfig config, McpClientManager& manager,
                                                                  CancelReceiver cancel) {
  const auto& settings = client_settings();
  if (config.transport != records::McpTransport::http || config.auth_type != records::McpHttpAuth::oauth)
    co_return fail("Sign-in is only available for OAuth-enabled remote MCP servers.");
  if (!config.url || text::blank(*config.url)) co_return fail("An HTTP MCP server needs a URL.");
  const std::string server_url(text::trim(*config.url));
  VF_CO_TRY(auto parsed, parse_mcp_server_url(server_url));
  (void)parsed;  // parsed only to refuse an unusable address early

  auto callback = std::make_shared<CallbackState>();
  // The cancel signal and the callback share one notifier, so the single wait below wakes for
  // either.
  callback->wake = cancel.wake();
  // Bound before the browser opens: an occupied port fails the sign-in early instead of after the
  // user has finished it.
  VF_CO_TRY(auto listener, CallbackServer::bind(settings.callback_port, callback));
  // Registration, authorization page and code exchange have to name the same redirect address, so
  // it is built once here.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(settings.callback_port) + "/oauth/callback";

  // Everything below ends with the listener closed.
  auto run = [&]() -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto store, new_mcp_oauth_credential_store(config));
    auto discovery = co_await discover_oauth_metadata(server_url);
    if (!discovery) co_return fail(sign_in_error_message(discovery.error()));
    VF_CO_TRY_VOID(check_oauth_endpoints(discovery->metadata));
    auto scopes = select_scopes(*discovery);

    std::string client_id;
    // The client id comes from the first source that applies: the configured one, the metadata
    // document's URL if the server supports that, else a new registration.
    if (config.oauth_client_id && !text::blank(*config.oauth_client_id)) {
      client_id = std::string(text::trim(*config.oauth_client_id));
    } else if (discovery->metadata.value("client_id_metadata_document_supported", json::Json(false)) ==
               json::Json(true)) {
      auto doc = url::parse_url(settings.client_metadata_url);
      if (!doc || doc->scheme != "https" || doc->pathname() == "/")
        co_return fail(sign_in_error_message(
            sign_in_error(SignInErrorKind::RegistrationFailed,
                          "client_metadata_url must be a valid HTTPS URL with a non-root pathname, got: " +
                              settings.client_metadata_url)));
      client_id = settings.client_metadata_url;
    } else {
      auto registered = co_await register_client(*discovery, redirect_uri, scopes);
      if (!registered) co_return fail(sign_in_error_message(registered.error()));
      client_id = std::move(*registered);
    }

    OAuthSession session(std::move(*discovery), std::move(store), client_id);
    auto page = session.authorization_url(scopes, redirect_uri);
    if (!page) co_return fail(sign_in_error_message(page.error()));
    VF_CO_TRY_VOID(check_authorization_page_url(*page));
    // In place before the page opens, and so before a callback can arrive that belongs to it.
    VF_CO_TRY(callback->expected_state, authorization_request_state(*page));

    std::string open_error;
    bool opened = false;
    if (settings.open_browser) {
      opened = settings.open_browser(*page, &open_error);
    } else {
      auto cmd = process::Command("xdg-open").arg(*page);
      auto started = process::spawn_detached(cmd);
      opened = started.has_value();
      if (!started) open_error = started.error();
    }
    if (!opened) co_return fail("Could not open the sign-in page: " + open_error);

    const auto deadline = std::chrono::steady_clock::now() + settings.sign_in_limit;
    std::optional<std::string> query;
    for (;;) {
      bool closed = false;
      {
        std::lock_guard l(callback->mu);
        // A delivered answer is looked at before closing, cancelling or the time limit, so a
        // sign-in that has completed counts even if one of those happens at the same moment.
        if (callback->delivered) query = callback->delivered;
        else closed = !callback->sender_present;
      }
      if (query) break;
      if (closed) co_return fail("The sign-in window closed before authorization completed.");
      if (cancel.fired()) co_return fail("MCP OAuth sign-in canceled.");
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return fail("Sign-in timed out. Try again.");
      // ends at its limit at the latest; what follows reads the state itself
      (void)co_await callback->wake->wait_for(deadline - now);
    }
    const std::string callback_url = redirect_uri + "?" + *query;
    // A refusal reported by the authorization server is returned with its own message, before a
    // code exchange is tried.
    if (auto error = callback_error_message(callback_url)) co_return fail(std::move(*error));
    auto exchanged = co_await session.exchange(callback_url, redirect_uri, scopes);
    if (!exchanged) co_return fail(sign_in_error_message(exchanged.error()));
    co_return std::string();
  };
  auto signed_in = co_await run();
  // Runs for success and failure alike, and frees the port before the connection is made.
  co_await listener->close();
  {
    std::lock_guard l(callback->mu);
    callback->sender_present = false;
  }
  { auto dropped = std::move(cancel); }
  if (!signed_in) co_return fail(std::move(signed_in.error()));
  // Connects like any other call: prepare_http loads the sign-in from the credential store again,
  // so nothing is passed on from the session above.
  co_return co_await connect_mcp_server(manager, std::move(config));
}

void kill_all_stdio_children() {
  std::lock_guard l(g_children_mu);
  // The negative pid addresses the whole process group, so helpers the server started in it end
  // too. It does not wait for them, and clearing the set makes a second call do nothing.
  for (pid_t pid : g_children) ::kill(-pid, SIGKILL);
  g_children.clear();
}

}  // namespace vf::mcp_client
