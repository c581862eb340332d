#include "mcp/server/http.hpp"

#include <array>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/log.hpp"
#include "mcp/server/gate.hpp"
#include "mcp/server/jsonrpc.hpp"

namespace vf::mcp {

namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

HttpResponse make_response(const HttpRequest& request, http::status status) {
  HttpResponse res{status, request.version()};
  res.keep_alive(request.keep_alive());
  return res;
}

HttpResponse text_response(const HttpRequest& request, http::status status, std::string body) {
  auto res = make_response(request, status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

HttpResponse json_response(const HttpRequest& request, http::status status, std::string body) {
  auto res = make_response(request, status);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

Result<LocalListener> try_bind(const std::string& host, std::uint16_t port, boost::system::error_code& ec) {
  auto& io = async::Runtime::get().io();
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  const auto address = net::ip::make_address(host, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  LocalListener out;
  boost::system::error_code local_ec;
  auto local = acceptor->local_endpoint(local_ec);
  out.port = local_ec ? port : local.port();
  out.acceptor = std::move(acceptor);
  return out;
}

async::Task<void> serve_connection(tcp::socket socket, ipc::AppHandle app,
                                   std::shared_ptr<LocalMcpServerConfig> config) {
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The declared length is judged here after the header; the limit then caps chunked bodies.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    stream.expires_after(std::chrono::seconds(60));
    co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    bool too_large = parser.content_length() && *parser.content_length() > kMaxRequestBodyBytes;
    if (!too_large) {
      parser.body_limit(kMaxRequestBodyBytes);
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && boost::beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        co_await http::async_write(stream, go_on, net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
      }
      co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        break;
      }
    }
    if (too_large) {
      auto res = text_response(parser.get(), http::status::payload_too_large,
                               "Failed to buffer the request body: length limit exceeded");
      res.keep_alive(false);
      res.prepare_payload();
      stream.expires_after(std::chrono::seconds(10));
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      // Let the client finish sending before the close, so that it reads the answer instead of a reset.
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      std::array<char, 16384> sink;
      std::size_t drained = 0;
      stream.expires_after(std::chrono::seconds(5));
      while (!ignored && drained < 8 * kMaxRequestBodyBytes) {
        drained += co_await stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ignored));
      }
      break;
    }
    HttpRequest request = parser.release();
    stream.expires_never();
    HttpResponse res = co_await handle_http_request(request, app, *config);
    res.prepare_payload();
    const bool keep = res.keep_alive();
    stream.expires_after(std::chrono::seconds(60));
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    if (ec || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

async::Task<Result<LocalListener>> bind_local_listener(const LocalMcpServerConfig& config) {
  const std::string address = config.host + ":" + std::to_string(config.port);
  boost::system::error_code ec;
  auto first = try_bind(config.host, config.port, ec);
  if (first) co_return first;
  if (ec == net::error::address_in_use) {
    VF_LOG_WARN(kServerLogTarget, "[mcp-server] {} is already in use; falling back to an ephemeral localhost port",
                address);
    boost::system::error_code ec2;
    auto second = try_bind("127.0.0.1", 0, ec2);
    if (second) co_return second;
    co_return failf("Failed to bind local MCP server on {} or an ephemeral localhost port: {}", address,
                    second.error());
  }
  co_return failf("Failed to bind local MCP server on {}: {}", address, first.error());
}

async::Task<Status> serve_local_mcp(LocalListener listener, ipc::AppHandle app,
                                    std::shared_ptr<LocalMcpServerConfig> config) {
  auto& io = async::Runtime::get().io();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await listener.acceptor->async_accept(net::make_strand(io),
                                                                  net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // A peer that gave up before it was accepted is no fault of the server.
      if (ec == net::error::connection_aborted) continue;
      co_return fail(ec.message());
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    async::spawn_detached(executor, serve_connection(std::move(socket), app, config), "local-mcp-connection");
  }
}

async::Task<HttpResponse> handle_http_request(const HttpRequest& request, ipc::AppHandle app,
                                              const LocalMcpServerConfig& config) {
  if (path_of(request.target()) != "/mcp") co_return make_response(request, http::status::not_found);
  const auto method = request.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  if (!get && method != http::verb::post) {
    auto res = make_response(request, http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD, POST");
    co_return res;
  }
  const HttpFields& headers = request.base();
  // Gate: host, token and origin before anything of the body is read.
  const Json no_id = nullptr;
  if (!check_request_host(headers)) {
    if (get) co_return make_response(request, http::status::forbidden);
    co_return json_response(request, http::status::forbidden,
                            jsonrpc_error_text(no_id, kForbiddenCode, "Forbidden host for local MCP server."));
  }
  if (!is_authorized_request(config.token, headers)) {
    if (get) co_return make_response(request, http::status::unauthorized);
    co_return json_response(
        request, http::status::unauthorized,
        jsonrpc_error_text(no_id, kUnauthorizedCode,
                           "Unauthorized. Include the local MCP bearer token in the Authorization header."));
  }
  if (!check_request_origin(headers)) {
    if (get) co_return make_response(request, http::status::forbidden);
    co_return json_response(request, http::status::forbidden,
                            jsonrpc_error_text(no_id, kForbiddenCode, "Forbidden origin for local MCP server."));
  }
  if (get) co_return make_response(request, http::status::method_not_allowed);

  auto content_type = headers.find(http::field::content_type);
  if (content_type == headers.end() ||
      !is_json_content_type(std::string_view(content_type->value().data(), content_type->value().size()))) {
    co_return text_response(request, http::status::unsupported_media_type,
                            "Expected request with `Content-Type: application/json`");
  }
  const std::string& body = request.body();
  auto parsed = json::from_text<JsonRpcRequest>(body);
  const auto first = body.find_first_not_of(" \t\r\n");
  const bool object = first != std::string::npos && body[first] == '{';
  if (!parsed || !object) {
    // Tell a malformed text (400) from well-formed JSON of the wrong shape (422).
    try {
      auto ignored = Json::parse(body);
      (void)ignored;
    } catch (const nlohmann::json::exception& e) {
      co_return text_response(request, http::status::bad_request,
                              std::string("Failed to parse the request body as JSON: ") + e.what());
    }
    co_return text_response(request, http::status::unprocessable_entity,
                            "Failed to deserialize the JSON body into the target type: " +
                                (object ? parsed.error() : std::string("expected a JSON-RPC request object")));
  }
  Json id = parsed->id.value_or(Json(nullptr));
  if (parsed->method != "initialize") {
    auto version = check_protocol_version_header(headers);
    if (!version) {
      co_return json_response(request, http::status::bad_request,
                              jsonrpc_error_text(id, kInvalidRequestCode, version.error()));
    }
  }
  auto answer = co_await dispatch_jsonrpc_request(std::move(*parsed), app, id);
  if (!answer.body) co_return make_response(request, http::status::accepted);
  co_return json_response(request, http::status::ok, std::move(*answer.body));
}

}  // namespace vf::mcp
