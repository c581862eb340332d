/*
 * Keeps the local server's settings and live status, and runs the server as one detached task
 * started on demand. ensure_local_mcp_server starts the task, run_local_mcp_server records the
 * outcome in the shared config, and local_mcp_server_info turns that into the answer for the front
 * end. The status is read and written under status_lock; token, host and port are read without it,
 * so they must not change once the server has started.
 */
#include "mcp/server/internal/config.hpp"

#include <chrono>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "mcp/server/internal/http.hpp"

namespace vf::mcp {

std::shared_ptr<LocalMcpServerConfig> new_local_mcp_server_config(std::uint16_t port) {
  auto config = std::make_shared<LocalMcpServerConfig>();
  config->token = ids::uuid_v4();
  config->port = port;
  return config;
}

// Up to 8 characters give eight bullets, hiding the whole token and its length; a 36-character
// UUID shows its first and last four around four bullets.
std::string token_preview(std::string_view token) {
  static constexpr std::string_view kBullet = "\u2022";
  std::string out;
  if (token.size() <= 8) {
    for (int i = 0; i < 8; ++i) out += kBullet;
    return out;
  }
  out.append(token.substr(0, 4));
  for (int i = 0; i < 4; ++i) out += kBullet;
  out.append(token.substr(token.size() - 4));
  return out;
}

LocalMcpServerLimits server_limits(const ipc::AppHandle& app) {
  auto config = app.state<LocalMcpServerConfig>();
  return config ? config->limits : LocalMcpServerLimits{};
}

async::Task<LocalMcpServerInfo> local_mcp_server_info(LocalMcpServerConfig& config) {
  auto guard = co_await config.status_lock.read();
  LocalMcpServerInfo info;
  // The bound port wins over the configured one: if 6274 is taken and the fallback gets 50123, the
  // URL must carry 50123.
  const auto port = config.status.bound_port.value_or(config.port);
  info.url = "http://" + config.host + ":" + std::to_string(port) + "/mcp";
  info.running = config.status.running;
  info.error = config.status.error;
  info.token_preview = token_preview(config.token);
  // This holds the full token, unlike the preview, so the info must not be logged.
  info.authorization_header = "Bearer " + config.token;
  co_return info;
}

async::Task<void> mark_local_mcp_server_failed(LocalMcpServerConfig& config, std::string text) {
  {
    auto guard = co_await config.status_lock.write();
    config.status.running = false;
    config.status.error = std::move(text);
    config.status.bound_port.reset();
  }
  // Notified after the write lock is released, so a woken waiter can read the new status at once.
  config.changed.notify_all();
}

async::Task<Result<LocalMcpServerInfo>> ensure_local_mcp_server(ipc::AppHandle app) {
  auto config = app.state<LocalMcpServerConfig>();
  if (!config) co_return fail("The local MCP server is not configured");
  // The atomic exchange lets one of several concurrent callers start the task; the others share
  // its outcome.
  if (!config->started.exchange(true)) {
    async::spawn_detached(run_local_mcp_server(ipc::WeakAppHandle(app), config), "local-mcp-server");
  }
  // The ticket is taken before the status is read, so an outcome recorded between the read and the
  // wait is not missed.
  auto ticket = config->changed.prepare();
  bool wait = false;
  {
    auto guard = co_await config->status_lock.read();
    wait = !config->status.running && !config->status.error;
  }
  if (wait) co_await config->changed.wait_for(ticket, std::chrono::seconds(1));
  co_return co_await local_mcp_server_info(*config);
}

async::Task<void> run_local_mcp_server(ipc::WeakAppHandle app, std::shared_ptr<LocalMcpServerConfig> config) {
  auto bound = co_await bind_local_listener(*config);
  if (!bound) {
    co_await mark_local_mcp_server_failed(*config, bound.error());
    VF_LOG_ERROR(kServerLogTarget, "[mcp-server] {}", bound.error());
  } else {
    auto listener = std::move(*bound);
    {
      auto guard = co_await config->status_lock.write();
      config->status.running = true;
      config->status.error.reset();
      config->status.bound_port = listener.port;
    }
    config->changed.notify_all();
    VF_LOG_INFO(kServerLogTarget, "[mcp-server] listening on http://{}:{}/mcp", config->host, listener.port);
    auto served = co_await serve_local_mcp(std::move(listener), app, config);
    if (!served) {
      auto text = "Local MCP server stopped: " + served.error();
      co_await mark_local_mcp_server_failed(*config, text);
      VF_LOG_ERROR(kServerLogTarget, "[mcp-server] {}", text);
    }
  }
  // Cleared last, once serving has ended, so that a later ensure call can start a new task.
  config->started.store(false);
}

}  // namespace vf::mcp
