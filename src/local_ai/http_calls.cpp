#include "local_ai/internal/http_calls.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/http/client.hpp"
#include "core/text.hpp"
#include "local_ai/progress.hpp"

namespace vf::local_ai {

namespace {

// The listing readers: member `member` as an array, each element's text `key`, sorted by bytes.
std::vector<std::string> listing_names(const nlohmann::json& listing, std::string_view member, std::string_view key) {
  std::vector<std::string> out;
  if (!listing.is_object()) return out;
  const auto it = listing.find(member);
  if (it == listing.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    const auto v = e.find(key);
    if (v != e.end() && v->is_string()) out.push_back(v->get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The body as text in the charset its Content-Type names (UTF-8 when none; Latin-1 recognised),
// undecodable bytes replaced.
std::string body_text(const http::Response& r) {
  const auto ct = r.headers.find("content-type");
  std::string charset;
  if (ct != r.headers.end()) {
    const auto lower = text::ascii_lower(ct->second);
    const auto at = lower.find("charset=");
    if (at != std::string::npos) {
      charset = lower.substr(at + 8);
      charset = charset.substr(0, charset.find(';'));
      charset = std::string(text::trim_ascii(charset));
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" || charset == "us-ascii") {
    std::string out;
    for (unsigned char c : r.body) text::append_utf8(out, c);
    return out;
  }
  return text::utf8_lossy(r.body);
}

std::optional<nlohmann::json> parse_whole(const std::string& body, std::string* error) {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

http::Request get_request(std::string url, std::chrono::milliseconds limit) {
  http::Request req;
  req.url = std::move(url);
  req.limits.connect = limit;
  req.limits.total = limit;
  return req;
}

struct Dialect {
  std::string label;        // in messages
  std::string path;         // API path
  std::string member, key;  // listing reader
  bool ollama = false;
};

async::Task<Result<std::vector<std::string>>> fetch_listing(std::string base_url, Dialect d,
                                                            std::chrono::milliseconds limit) {
  const auto b = trim_trailing_slashes(base_url);
  log_local_ai_info(d.ollama ? fmt::format("listing Ollama models from {}", b)
                             : fmt::format("listing {} models from {}", d.label, b));
  auto call = [req = get_request(b + d.path, limit)] { return http::perform(req); };
  auto answer = co_await async::run_blocking(std::move(call));
  if (!answer) {
    const auto& e = answer.error();
    std::string message;
    if (e.kind == http::ErrorKind::Connect || e.kind == http::ErrorKind::Timeout || e.kind == http::ErrorKind::Idle) {
      message = d.ollama ? fmt::format("Cannot connect to Ollama at {}. Make sure Ollama is running (ollama serve).", b)
                         : fmt::format("Cannot connect to {} at {}. Make sure the service is running.", d.label, b);
    } else {
      message = fmt::format("Request to {} at {} failed: {}", d.label, b, e.text);
    }
    log_local_ai_warn(message);
    co_return fail(message);
  }
  const auto& r = *answer;
  if (r.status < 200 || r.status > 299) {
    const auto body = body_text(r);
    auto e = fmt::format("{} error {}: {}", d.label, http::status_text(r.status), text::trim(body));
    log_local_ai_warn(fmt::format("model listing failed for {} with {}", b, e));
    co_return fail(std::move(e));
  }
  std::string error;
  const auto value = parse_whole(r.body, &error);
  if (!value) {
    auto message = fmt::format("Failed to decode {} response from {}: {}", d.label, b, error);
    log_local_ai_warn(message);
    co_return fail(std::move(message));
  }
  auto names = listing_names(*value, d.member, d.key);
  log_local_ai_info(d.ollama ? fmt::format("listed {} Ollama model(s) from {}", names.size(), b)
                             : fmt::format("listed {} {} model(s) from {}", names.size(), d.label, b));
  co_return names;
}

}  // namespace

std::string trim_trailing_slashes(std::string_view s) {
  auto t = text::trim(s);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

async::Task<std::optional<nlohmann::json>> get_ollama_json(std::string path, std::string base,
                                                           std::chrono::milliseconds limit) {
  auto call = [req = get_request(base + path, limit)] { return http::perform(req); };
  auto answer = co_await async::run_blocking(std::move(call));
  if (!answer) co_return std::nullopt;
  co_return parse_whole(answer->body, nullptr);
}

async::Task<Result<std::vector<std::string>>> fetch_ollama_models(std::string base_url,
                                                                  std::chrono::milliseconds limit) {
  Dialect dialect{"Ollama", "/api/tags", "models", "name", true};  // named: see the note on co_await temporaries
  co_return co_await fetch_listing(std::move(base_url), std::move(dialect), limit);
}

async::Task<Result<std::vector<std::string>>> fetch_openai_compatible_models(std::string base_url, std::string label,
                                                                             std::chrono::milliseconds limit) {
  Dialect dialect{std::move(label), "/v1/models", "data", "id", false};
  co_return co_await fetch_listing(std::move(base_url), std::move(dialect), limit);
}

}  // namespace vf::local_ai
