// The local MCP server's settings, its live status and its start on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/sync.hpp"
#include "core/json/codec.hpp"
#include "ipc/call.hpp"

namespace vf::mcp {

inline constexpr std::uint16_t kDefaultLocalMcpPort = 6274;
inline constexpr const char* kServerLogTarget = "rovodo_zozuv_oro::mcp_server_http";

struct LocalMcpServerStatus {
  bool running = false;
  std::optional<std::uint16_t> bound_port;
  std::optional<std::string> error;
};

struct LocalMcpServerConfig {
  std::string host = "127.0.0.1";
  std::string token;  // never logged, never stored
  std::uint16_t port = kDefaultLocalMcpPort;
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

async::Task<LocalMcpServerInfo> local_mcp_server_info(LocalMcpServerConfig& config);
async::Task<void> mark_local_mcp_server_failed(LocalMcpServerConfig& config, std::string text);

// Starts the server task when none runs, waits up to a second for its first outcome and
// answers the info. Fails only when no config is registered.
async::Task<Result<LocalMcpServerInfo>> ensure_local_mcp_server(ipc::AppHandle app);

// The server task: bind (with the ephemeral fallback), record the outcome, serve.
async::Task<void> run_local_mcp_server(ipc::AppHandle app, std::shared_ptr<LocalMcpServerConfig> config);

}  // namespace vf::mcp
