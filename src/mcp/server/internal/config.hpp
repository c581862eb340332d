// The local MCP server's settings, its live status and its start on demand.
#pragma once

#include <string_view>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/sync.hpp"
#include "core/json/codec.hpp"
#include "ipc/call.hpp"

namespace vf::mcp {

inline constexpr std::uint16_t kDefaultLocalMcpPort = 6274;
inline constexpr std::string_view kServerLogTarget = "rovodo_zozuv_oro::mcp_server_http";

struct LocalMcpServerStatus {
  bool running = false;
  std::optional<std::uint16_t> bound_port;
  std::optional<std::string> error;
};

// What one connection and one request may take. Tests shorten them before the server starts.
struct LocalMcpServerLimits {
  // Open connections. At the cap a newcomer takes the slot of the oldest connection waiting for a
  // request, else of the one whose body has stalled longest (see body_stall_grace); with neither
  // it waits for a slot up to header_timeout, and beyond a second cap's worth of such waiters it
  // is closed at once.
  std::size_t max_connections = 256;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};    // keep-alive wait for a request
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};  // first byte to the end of the headers
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // A body that has brought no byte for this long has less claim on its slot than a working one:
  // at the cap it makes room for a newcomer.
  std::chrono::milliseconds body_stall_grace{std::chrono::seconds(2)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds gate_wait{std::chrono::seconds(10)};            // a tool's wait on a sync gate
  std::chrono::milliseconds tool_deadline{std::chrono::seconds(120)};       // one tools/call as a whole
  std::chrono::milliseconds accept_backoff{std::chrono::milliseconds(50)};  // after running out of descriptors
};

struct LocalMcpServerConfig {
  std::string host = "127.0.0.1";
  std::string token;  // never logged, never stored
  std::uint16_t port = kDefaultLocalMcpPort;
  LocalMcpServerLimits limits;
  async::AsyncRwLock status_lock;
  LocalMcpServerStatus status;  // under status_lock
  async::Notify changed;
  std::atomic<bool> started{false};
};

struct LocalMcpServerInfo {
  std::string url;
  bool running = false;
  std::optional<std::string> error;
  std::string token_preview;
  std::string authorization_header;
};
VF_JSON_RECORD(LocalMcpServerInfo, VF_FIELD(url), VF_FIELD(running), VF_OPTIONAL(error), VF_FIELD(token_preview),
               VF_FIELD(authorization_header));

// A fresh token (UUID v4 from the system's random source), host 127.0.0.1, nothing started.
std::shared_ptr<LocalMcpServerConfig> new_local_mcp_server_config(std::uint16_t port);

std::string token_preview(std::string_view token);

// The limits of the registered server config, else the defaults.
LocalMcpServerLimits server_limits(const ipc::AppHandle& app);

async::Task<LocalMcpServerInfo> local_mcp_server_info(LocalMcpServerConfig& config);
async::Task<void> mark_local_mcp_server_failed(LocalMcpServerConfig& config, std::string text);

// Starts the server task when none runs, waits up to a second for its first outcome and
// answers the info. Fails only when no config is registered.
async::Task<Result<LocalMcpServerInfo>> ensure_local_mcp_server(ipc::AppHandle app);

// The server task: bind (with the ephemeral fallback), record the outcome, serve. It holds the
// application weakly, so a tool call it abandoned cannot outlive the application.
async::Task<void> run_local_mcp_server(ipc::WeakAppHandle app, std::shared_ptr<LocalMcpServerConfig> config);

}  // namespace vf::mcp
