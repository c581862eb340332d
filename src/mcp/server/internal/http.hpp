// The HTTP side of the local server: the loopback listener, the routes and the request gate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "mcp/server/internal/config.hpp"

namespace vf::mcp {

inline constexpr std::size_t kMaxRequestBodyBytes = std::size_t{4} * 1024 * 1024;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct LocalListener {
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

// Binds host:port; when the port is taken, warns and binds an ephemeral loopback port.
async::Task<Result<LocalListener>> bind_local_listener(const LocalMcpServerConfig& config);
// Accepts connections until accepting fails for good (running out of descriptors only pauses
// it); the error text then. The server holds the application weakly: each request holds it while
// it runs, and once it is gone requests are answered 503.
async::Task<Status> serve_local_mcp(LocalListener listener, ipc::WeakAppHandle app,
                                    std::shared_ptr<LocalMcpServerConfig> config);

// The answer to a request refused on its head alone (route, method, Host, token, Origin), or
// nothing when its body may be read.
std::optional<HttpResponse> refuse_request_head(const HttpRequest& request, const LocalMcpServerConfig& config);
// A request that passed `refuse_request_head`: content type, JSON-RPC body, dispatch.
async::Task<HttpResponse> handle_admitted_request(const HttpRequest& request, ipc::AppHandle app,
                                                  const LocalMcpServerConfig& config);

}  // namespace vf::mcp
