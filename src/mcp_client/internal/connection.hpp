// Live connections to outside MCP servers: a stdio child process or a Streamable HTTP endpoint,
// opened with the MCP handshake and kept by McpClientManager under the server's id.
//
// Lock order: the manager's map lock before a connection's lock, never the reverse. The map lock
// is held only for a lookup, copy or insertion (and by disconnect while it closes); a connection's
// lock for a whole request, so requests to one server run one at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/async/sync.hpp"
#include "core/process/process.hpp"
#include "mcp_client/internal/auth_rules.hpp"
#include "mcp_client/internal/jsonrpc.hpp"
#include "mcp_client/internal/oauth.hpp"
#include "records/mcp_server.hpp"

namespace vf::mcp_client {

using records::McpServerConfig;

struct StdioLines;  // the reader task's queue of lines
struct StdioInput;  // the server's standard input, shared by requests and the reader's answers

struct McpStdioTransport {
  std::unique_ptr<process::Child> child;
  std::optional<std::string> protocol_version;
  std::shared_ptr<StdioInput> input;
  std::shared_ptr<StdioLines> reader;
  std::uint64_t next_id = 1;
};

struct McpHttpTransport {
  HeaderList headers;
  std::string url;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::uint64_t next_id = 1;
  std::shared_ptr<OAuthSession> sign_in;
  std::string name;  // the server's name, for log lines
};

struct McpConnection {
  std::variant<McpStdioTransport, McpHttpTransport> transport;
  std::vector<McpToolDef> tools;
  McpServerConfig config;

  bool http() const { return std::holds_alternative<McpHttpTransport>(transport); }
  const std::optional<std::string>& protocol_version() const;
};

struct ConnectionSlot {
  async::AsyncMutex lock;
  McpConnection connection;
};

// The tool calls running under a call id the page chose, so that the page can stop one. A stop
// that arrives before its call has begun is kept (the last 64) and stops the call as it begins.
class StoppableCalls {
 public:
  // The call's stop token; one already stopped when a stop for `call_id` came first.
  std::stop_token begin(const std::string& call_id);
  void end(const std::string& call_id);
  // Stops the running call `call_id`, or the one that begins next under it.
  void stop(const std::string& call_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::stop_source> running_;
  std::deque<std::string> stopped_early_;
};

class McpClientManager {
 public:
  async::AsyncMutex map_lock;
  std::map<std::string, std::shared_ptr<ConnectionSlot>> connections;
  StoppableCalls calls;

  // Id and handle of every live connection, copied under the map lock.
  async::Task<std::vector<std::pair<std::string, std::shared_ptr<ConnectionSlot>>>> snapshot();
  async::Task<std::shared_ptr<ConnectionSlot>> find(const std::string& id);
};

// The result of a request: a value, or none (an HTTP success with an empty body).
using RequestOutcome = Result<std::optional<json::Json>>;

async::Task<Result<std::vector<McpToolDef>>> connect_mcp_server(McpClientManager& manager, McpServerConfig config);
// A request the client gives up on, at its time limit or because `stop` was triggered, is
// followed by `notifications/cancelled` for its id (never for `initialize`), so that the server
// can stop its work; a stopped request fails with "Stopped waiting for MCP server response to
// '{method}'". The client asks for no progress notifications.
async::Task<RequestOutcome> send_mcp_request(McpConnection& connection, std::string method,
                                             std::optional<json::Json> params, std::stop_token stop);
async::Task<RequestOutcome> send_mcp_request(McpConnection& connection, std::string method,
                                             std::optional<json::Json> params);
async::Task<void> close_mcp_connection(McpConnection& connection);
async::Task<void> disconnect_mcp_server(McpClientManager& manager, std::string server_id);

// The whole OAuth sign-in of an HTTP server, ending with its connect.
async::Task<Result<std::vector<McpToolDef>>> authorize_mcp_server(McpServerConfig config, McpClientManager& manager,
                                                                  CancelReceiver cancel);

// Kills every stdio server process still running (application exit).
void kill_all_stdio_children();

}  // namespace vf::mcp_client
