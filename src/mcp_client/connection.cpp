#include "mcp_client/connection.hpp"

#include <signal.h>

#include <deque>
#include <mutex>
#include <set>

#include "core/http/client.hpp"
#include "core/log.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "mcp_client/settings.hpp"
#include "secrets/mcp_env.hpp"

namespace vf::mcp_client {

namespace {

constexpr std::string_view kTarget = "mcp_client";

// ---- Stdio ------------------------------------------------------------------------------------

struct LineItem {
  std::string text;
  bool error = false;  // `text` is a read failure for the waiting request
};

}  // namespace

struct StdioLines {
  std::mutex mu;
  std::deque<LineItem> items;
  std::optional<std::string> end;  // why no further line will come
  async::Notify changed;
  async::Notify room;
  async::AsyncMutex wait_lock;  // one waiting request at a time
  std::size_t max_line = 0;
};

// Lines go to the server one at a time: a request's and the reader's answers to the server's own
// requests never interleave.
struct StdioInput {
  async::AsyncMutex lock;
  std::optional<process::PipeWriter> pipe;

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

constexpr std::size_t kMaxQueuedLines = 1024;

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

async::Task<void> push_line(std::shared_ptr<StdioLines> lines, LineItem item) {
  for (;;) {
    std::optional<async::Notify::Ticket> ticket;
    {
      std::lock_guard l(lines->mu);
      if (lines->items.size() < kMaxQueuedLines) {
        lines->items.push_back(std::move(item));
        break;
      }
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
        if (partial.size() + piece.size() > lines->max_line) {
          skipping = true;
          partial.clear();
          LineItem too_long{"Failed to read from MCP server: a line of more than " +
                                std::to_string(lines->max_line) + " bytes",
                            true};
          co_await push_line(lines, std::move(too_long));
        } else {
          partial.append(piece);
        }
      }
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
      partial.clear();
      skipping = false;
    }
  }
  {
    std::lock_guard l(lines->mu);
    lines->end = std::move(end);
  }
  lines->changed.notify_all();
}

async::Task<RequestOutcome> stdio_request(McpStdioTransport& t, const std::string& method,
                                          std::optional<json::Json> params) {
  const std::uint64_t id = t.next_id++;
  JsonRpcRequest req{"2.0", id, method, std::move(params)};
  auto line = jsonrpc_request(req) + "\n";
  auto written = co_await t.input->write_line(std::move(line));
  if (!written) co_return fail("Failed to write to MCP server: " + written.error());

  auto lines = t.reader;
  auto held = co_await lines->wait_lock.lock();
  const auto deadline = std::chrono::steady_clock::now() + client_settings().stdio_reply_limit;
  for (;;) {
    std::optional<LineItem> item;
    std::optional<std::string> end;
    std::optional<async::Notify::Ticket> ticket;
    {
      std::lock_guard l(lines->mu);
      if (!lines->items.empty()) {
        item = std::move(lines->items.front());
        lines->items.pop_front();
      } else if (lines->end) {
        end = lines->end;
      } else {
        ticket = lines->changed.prepare();
      }
    }
    if (item) {
      lines->room.notify_all();
      if (item->error) co_return fail(std::move(item->text));
      auto outcome = match_stdio_line(item->text, id);
      if (auto* r = std::get_if<json::Json>(&outcome)) co_return std::optional<json::Json>(std::move(*r));
      if (auto* e = std::get_if<std::string>(&outcome)) co_return fail(std::move(*e));
      continue;
    }
    if (end) co_return fail(std::move(*end));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || !co_await lines->changed.wait_for(*ticket, deadline - now)) {
      std::lock_guard l(lines->mu);
      if (lines->items.empty() && !lines->end)
        co_return fail("Timed out waiting for MCP server response to '" + method + "'");
    }
  }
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

bool visible_ascii(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7e) || u == '\t';
  });
}

std::string effective_version(const McpHttpTransport& t) {
  return t.protocol_version ? std::string(text::trim(*t.protocol_version)) : std::string(kLatestProtocolVersion);
}

async::Task<http::Outcome<http::Response>> perform_http(http::Request request) {
  const auto& s = client_settings();
  request.limits.connect = s.http_connect_limit;
  request.limits.total = s.http_request_limit;
  request.max_body_bytes = s.max_message_bytes;
  auto fn = [request = std::move(request)]() { return http::perform(request); };
  co_return co_await async::run_blocking(std::move(fn));
}

// Reads an event-stream answer as it arrives and answers each request the server sends in it
// (a ping while a tool runs) at once with a POST of its own, as the transport asks.
class ServerRequestAnswerer {
 public:
  explicit ServerRequestAnswerer(http::Request answer) : answer_(std::move(answer)) {}

  void on_head(const http::Head& head) {
    auto ct = head.headers.find("content-type");
    events_ = ct != head.headers.end() && text::ascii_lower(ct->second).find("text/event-stream") != std::string::npos;
    if (auto sid = head.headers.find("mcp-session-id"); sid != head.headers.end() && visible_ascii(sid->second))
      session_ = sid->second;
  }

  // Every complete line of `body` not yet seen.
  void on_body(const std::string& body) {
    if (!events_) return;
    for (;;) {
      const auto nl = body.find('\n', scanned_);
      if (nl == std::string::npos) return;
      std::string_view line(body.data() + scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("data:")) {
        if (!data_.empty()) data_ += '\n';
        data_.append(text::trim_start(line.substr(5)));
      } else if (text::trim(line).empty()) {
        if (auto answer = answer_server_request_text(data_)) post(std::move(*answer));
        data_.clear();
      }
    }
  }

 private:
  void post(std::string body) {
    http::Request req = answer_;
    req.body = std::move(body);
    if (session_) {
      std::erase_if(req.headers, [](const std::string& h) { return h.starts_with("mcp-session-id:"); });
      req.headers.push_back("mcp-session-id: " + *session_);
    }
    auto r = http::perform(req);
    if (!r) VF_LOG_DEBUG(kTarget, "[mcp] failed to answer a server request: {}", r.error().text);
  }

  http::Request answer_;
  std::optional<std::string> session_;
  bool events_ = false;
  std::size_t scanned_ = 0;
  std::string data_;
};

// The answer to a request, read whole, with the server's own requests in it answered on the way.
async::Task<http::Outcome<http::Response>> perform_answering_http(http::Request request, http::Request answer) {
  const auto& s = client_settings();
  for (auto* r : {&request, &answer}) {
    r->limits.connect = s.http_connect_limit;
    r->limits.total = s.http_request_limit;
    r->max_body_bytes = s.max_message_bytes;
  }
  auto fn = [request = std::move(request), answer = std::move(answer)]() -> http::Outcome<http::Response> {
    const std::uint64_t cap = request.max_body_bytes;
    http::Response out;
    std::optional<http::Error> reason;
    ServerRequestAnswerer answerer(answer);
    const auto too_large = [&] {
      reason = http::Error{http::ErrorKind::TooLarge, "The response body is larger than " + std::to_string(cap) + " bytes",
                           true};
      return false;
    };
    http::Sink sink;
    sink.stop_reason = &reason;
    sink.on_head = [&](const http::Head& head) {
      if (cap && head.content_length && *head.content_length > cap) return too_large();
      answerer.on_head(head);
      return true;
    };
    sink.on_data = [&](std::string_view chunk) {
      if (cap && out.body.size() + chunk.size() > cap) return too_large();
      out.body.append(chunk);
      answerer.on_body(out.body);
      return true;
    };
    auto head = http::stream(request, std::move(sink));
    if (!head) return std::unexpected(std::move(head.error()));
    static_cast<http::Head&>(out) = std::move(*head);
    return out;
  };
  co_return co_await async::run_blocking(std::move(fn));
}

async::Task<HttpOutcome> http_post_jsonrpc(McpHttpTransport& t, JsonRpcRequest msg) {
  std::vector<std::pair<std::string, std::string>> headers = {{"accept", "application/json, text/event-stream"},
                                                              {"content-type", "application/json"}};
  for (const auto& [name, value] : t.headers) {
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != headers.end()) it->second = value;
    else headers.emplace_back(name, value);
  }
  http::Request req;
  req.method = "POST";
  req.url = t.url;
  req.body = jsonrpc_request(msg);
  for (const auto& [n, v] : headers) req.secret_headers.push_back(n + ": " + v);
  if (t.sign_in) {
    auto held = co_await t.sign_in->lock.lock();
    auto token = co_await t.sign_in->access_token();
    held.unlock();
    if (!token) co_return std::unexpected(message(sign_in_error_message(token.error())));
    req.secret_headers.push_back("Authorization: Bearer " + *token);
  }
  if (msg.method != "initialize") {
    auto v = effective_version(t);
    if (v != "2025-03-26") req.headers.push_back("mcp-protocol-version: " + v);
  }
  if (t.session_id) req.headers.push_back("mcp-session-id: " + *t.session_id);
  // Answers to the server's requests go where the request went, with the same credentials.
  http::Request answer = req;
  answer.body.reset();
  auto r = co_await perform_answering_http(std::move(req), std::move(answer));
  if (!r) {
    if (r.error().kind == http::ErrorKind::TooLarge || r.error().response_started)
      co_return std::unexpected(message("Failed to read HTTP MCP response: " + r.error().text));
    co_return std::unexpected(message("Failed to reach MCP server '" + t.url + "': " + r.error().text));
  }
  if (auto sid = r->headers.find("mcp-session-id"); sid != r->headers.end() && visible_ascii(sid->second))
    t.session_id = sid->second;
  std::string content_type;
  if (auto ct = r->headers.find("content-type"); ct != r->headers.end() && visible_ascii(ct->second))
    content_type = text::ascii_lower(ct->second);
  if (r->status == 404 && t.session_id) {
    t.session_id.reset();
    co_return std::unexpected(McpRequestError{McpRequestErrorKind::SessionExpired, {}});
  }
  if (r->status == 401 && t.sign_in) co_return std::unexpected(McpRequestError{McpRequestErrorKind::SignInExpired, {}});
  if (r->status >= 200 && r->status < 300) {
    if (!msg.id) co_return std::optional<json::Json>();
    auto reply = read_http_reply(content_type, r->body, *msg.id);
    if (!reply) co_return std::unexpected(message(std::move(reply.error())));
    co_return std::move(*reply);
  }
  auto body = text::trim(r->body);
  std::string out = "HTTP MCP server '" + t.url + "' returned " + http::status_text(r->status);
  if (!body.empty()) out += ": " + std::string(body);
  co_return std::unexpected(message(std::move(out)));
}

async::Task<HttpOutcome> http_send_request(McpHttpTransport& t, const std::string& method,
                                           const std::optional<json::Json>& params) {
  JsonRpcRequest req{"2.0", t.next_id++, method, params};
  co_return co_await http_post_jsonrpc(t, std::move(req));
}

async::Task<Status> http_send_notification(McpHttpTransport& t, const std::string& method) {
  JsonRpcRequest req{"2.0", std::nullopt, method, std::nullopt};
  auto r = co_await http_post_jsonrpc(t, std::move(req));
  if (!r) co_return fail(session_expired_error(r.error()));
  co_return Status{};
}

async::Task<Status> authorized_access_token(McpHttpTransport& t) {
  if (!t.sign_in) co_return fail("Your MCP server sign-in has expired. Sign in again.");
  auto held = co_await t.sign_in->lock.lock();
  auto refreshed = co_await t.sign_in->refresh();
  if (!refreshed) co_return fail(sign_in_error_message(refreshed.error()));
  co_return Status{};
}

async::Task<RequestOutcome> http_request(McpHttpTransport& t, const std::string& method,
                                         const std::optional<json::Json>& params) {
  bool reinitialized = false, refreshed = false;
  for (;;) {
    auto r = co_await http_send_request(t, method, params);
    if (r) co_return std::move(*r);
    auto err = r.error();
    if (err.kind == McpRequestErrorKind::SessionExpired && !reinitialized) {
      reinitialized = true;
      t.session_id.reset();
      const std::string init_method = "initialize";
      const std::optional<json::Json> init_params = client_initialize_params();
      auto init = co_await http_send_request(t, init_method, init_params);
      if (!init && init.error().kind == McpRequestErrorKind::SignInExpired && !refreshed) {
        refreshed = true;
        auto token = co_await authorized_access_token(t);
        if (!token) co_return fail(token.error());
        init = co_await http_send_request(t, init_method, init_params);
      }
      if (!init) co_return fail(session_expired_error(init.error()));
      auto version = validate_protocol_version(true, announced_protocol_version(*init));
      if (!version) co_return fail(version.error());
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
    co_return fail(session_expired_error(err));
  }
}

async::Task<void> close_http(McpHttpTransport& t) {
  if (!t.session_id) co_return;
  http::Request req;
  req.method = "DELETE";
  req.url = t.url;
  for (const auto& [n, v] : t.headers) req.secret_headers.push_back(n + ": " + v);
  req.headers.push_back("mcp-session-id: " + *t.session_id);
  if (t.sign_in) {
    auto held = co_await t.sign_in->lock.lock();
    auto token = co_await t.sign_in->access_token();
    if (token) req.secret_headers.push_back("Authorization: Bearer " + *token);
  }
  if (t.protocol_version && text::trim(*t.protocol_version) != "2025-03-26")
    req.headers.push_back("mcp-protocol-version: " + std::string(text::trim(*t.protocol_version)));
  auto r = co_await perform_http(std::move(req));
  std::optional<std::string> failure;
  if (!r) {
    failure = "Failed to close HTTP MCP session for '" + t.url + "': " + r.error().text;
  } else {
    t.session_id.reset();
    bool ok = (r->status >= 200 && r->status < 300) || r->status == 404 || r->status == 405;
    if (!ok) failure = "HTTP MCP server '" + t.url + "' returned " + http::status_text(r->status) + " while closing the session";
  }
  if (failure) VF_LOG_DEBUG(kTarget, "[mcp] failed to close HTTP session for '{}': {}", t.name, *failure);
}

// ---- Connecting -------------------------------------------------------------------------------

Result<process::Command> stdio_command(const McpServerConfig& config) {
  auto path = process::child_process_path({});
  process::Command cmd;
  if (process::in_flatpak_sandbox()) {
    cmd.program = "flatpak-spawn";
    cmd.args.push_back("--host");
    if (config.cwd) cmd.args.push_back("--directory=" + *config.cwd);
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
  cmd.stdio(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
  cmd.process_group = true;
  cmd.kill_on_drop = true;
  return cmd;
}

Result<McpConnection> start_stdio(const McpServerConfig& config) {
  if (text::blank(config.command)) return fail("A stdio MCP server needs a command.");
  VF_TRY_VOID(secrets::validate_mcp_env(config.env));
  VF_TRY(auto cmd, stdio_command(config));
  auto child = process::spawn(cmd);
  if (!child) {
    // The process layer names the program first; the message names the configured command.
    auto error = child.error();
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
  async::spawn_detached(pump_stdio(t.reader, std::move(*stdout_pipe), t.input), "mcp-stdio-reader");
  return McpConnection{std::move(t), {}, config};
}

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

const std::optional<std::string>& McpConnection::protocol_version() const {
  return std::visit([](const auto& t) -> const std::optional<std::string>& { return t.protocol_version; }, transport);
}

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
                                             std::optional<json::Json> params) {
  if (auto* s = std::get_if<McpStdioTransport>(&connection.transport))
    co_return co_await stdio_request(*s, method, std::move(params));
  co_return co_await http_request(std::get<McpHttpTransport>(connection.transport), method, params);
}

async::Task<void> close_mcp_connection(McpConnection& connection) {
  if (auto* s = std::get_if<McpStdioTransport>(&connection.transport)) {
    if (s->child) (void)s->child->kill();  // already gone is fine
    if (s->input) co_await s->input->close();
    if (s->child) {
      auto pid = s->child->id();
      // ends at its limit at the latest; what follows reads the state itself
      (void)co_await s->child->wait_for(std::chrono::seconds(5));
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
  manager.connections.erase(it);
  auto conn_held = co_await slot->lock.lock();
  co_await close_mcp_connection(slot->connection);
  VF_LOG_INFO(kTarget, "[mcp] disconnected server '{}'", server_id);
}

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
  params.reset();
  auto listed = co_await send_mcp_request(conn, std::move(method), std::move(params));
  if (!listed) {
    co_await close_mcp_connection(conn);
    co_return fail(std::move(listed.error()));
  }
  conn.tools = tools_from_list_result(*listed);
  auto tools = conn.tools;

  auto slot = std::make_shared<ConnectionSlot>();
  slot->connection = std::move(conn);
  std::shared_ptr<ConnectionSlot> previous;
  {
    auto held = co_await manager.map_lock.lock();
    auto& entry = manager.connections[config.id];
    previous = std::exchange(entry, slot);
  }
  if (previous) {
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
  callback->wake = cancel.wake();
  VF_CO_TRY(auto listener, CallbackServer::bind(settings.callback_port, callback));
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(settings.callback_port) + "/oauth/callback";

  // Everything below ends with the listener closed.
  auto run = [&]() -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto store, new_mcp_oauth_credential_store(config));
    auto discovery = co_await discover_oauth_metadata(server_url);
    if (!discovery) co_return fail(sign_in_error_message(discovery.error()));
    VF_CO_TRY_VOID(check_oauth_endpoints(discovery->metadata));
    auto scopes = select_scopes(*discovery);

    std::string client_id;
    if (config.oauth_client_id && !text::blank(*config.oauth_client_id)) {
      client_id = std::string(text::trim(*config.oauth_client_id));
    } else if (discovery->metadata.value("client_id_metadata_document_supported", json::Json(false)) ==
               json::Json(true)) {
      auto doc = url::parse_url(settings.client_metadata_url);
      if (!doc || doc->scheme != "https" || doc->pathname() == "/")
        co_return fail(sign_in_error_message(sign_in_error(
            SignInErrorKind::RegistrationFailed,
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
    if (auto error = callback_error_message(callback_url)) co_return fail(std::move(*error));
    auto exchanged = co_await session.exchange(callback_url, redirect_uri, scopes);
    if (!exchanged) co_return fail(sign_in_error_message(exchanged.error()));
    co_return std::string();
  };
  auto signed_in = co_await run();
  co_await listener->close();
  {
    std::lock_guard l(callback->mu);
    callback->sender_present = false;
  }
  { auto dropped = std::move(cancel); }
  if (!signed_in) co_return fail(std::move(signed_in.error()));
  co_return co_await connect_mcp_server(manager, std::move(config));
}

void kill_all_stdio_children() {
  std::lock_guard l(g_children_mu);
  for (pid_t pid : g_children) ::kill(-pid, SIGKILL);
  g_children.clear();
}

}  // namespace vf::mcp_client
