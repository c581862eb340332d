#include "channels/telegram/internal/api.hpp"

namespace vf::channels::telegram {

using vf::json::Json;

std::string TelegramClient::method_url(std::string_view method) const {
  std::string base = api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/bot" + token + "/" + std::string(method);
}

async::Task<http::Outcome<http::Response>> perform_request(http::Request request, std::string token) {
  auto fn = [request = std::move(request)] { return http::perform(request); };
  auto result = co_await async::run_blocking(std::move(fn));
  if (!result) result.error().text = http::redact(std::move(result.error().text), token);
  co_return result;
}

async::Task<Result<http::Response>> perform(http::Request request, std::string token) {
  auto result = co_await perform_request(std::move(request), std::move(token));
  if (!result) co_return fail(std::move(result.error().text));
  co_return std::move(*result);
}

http::Request post_json(const TelegramClient& client, std::string_view method, const Json& body) {
  http::Request r;
  r.method = "POST";
  r.url = client.method_url(method);
  r.headers = {"Content-Type: application/json"};
  r.body = json::dump_compact(body);
  r.limits.total = kRequestTimeout;
  r.connections = client.connections;
  return r;
}

}  // namespace vf::channels::telegram
