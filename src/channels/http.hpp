// Blocking HTTP requests over libcurl with connect and overall time limits. Error texts never
// carry the request address (it may hold a bot token). Run on the blocking pool.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vf::channels {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// A reply of any status is a value; only transport failures are errors.
Result<HttpResponse> http_perform(const HttpRequest& request);

// Replaces every occurrence of `secret` in `text` (no-op for an empty secret).
std::string redact(std::string text, const std::string& secret);

}  // namespace vf::channels
