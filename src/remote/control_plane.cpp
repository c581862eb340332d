/*
 * Performs one HTTPS request for the front-end and returns its status, body text and cf-ray value,
 * or an error with a kind, a message and details. The URL, method and headers are checked first,
 * and a failure there is a "configuration" error raised before any network use. The response is
 * then streamed through two callbacks that enforce the body limit, both on the announced length
 * and on the bytes received. Failures of the transfer itself become "timeout" or "transport".
 */
#include "remote/internal/control_plane.hpp"

#include "core/text.hpp"
#include "core/url/url.hpp"

namespace vf::remote {

namespace {

constexpr std::string_view kNotConfigured = "Zudori Didu Rozaz is not configured correctly.";
constexpr std::string_view kInvalidResponse = "Veldra Fenn received an invalid response. Try again.";

ControlPlaneHttpError configuration(std::string details) {
  return {"configuration", std::string(kNotConfigured), std::move(details)};
}

ControlPlaneHttpError too_large(std::uint64_t size) {
  return {"response", std::string(kInvalidResponse),
          fmt::format("Response body exceeded the {} byte limit (reported or received size: {}).",
                      kControlPlaneBodyLimit, size)};
}

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

ControlPlaneHttpState build_control_plane_client() { return ControlPlaneHttpState{}; }

Result<ControlPlaneHttpInput> read_control_plane_http_input(const vf::json::Json& value) {
  // An array stands for the fields by position, so its length must match exactly; any other value
  // goes straight to from_value.
  if (value.is_array() && value.size() != 5)
    return failf("invalid length {}, expected struct ControlPlaneHttpInput with 5 elements", value.size());
  return vf::json::from_value<ControlPlaneHttpInput>(value);
}

std::expected<std::string, ControlPlaneHttpError> parse_control_plane_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed) return std::unexpected(configuration(parsed.error()));
  if (!parsed->host) return std::unexpected(configuration("URL host is missing."));
  if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty())
    return std::unexpected(configuration("Only secure service URLs are allowed."));
  return parsed->href();
}

std::expected<std::string, ControlPlaneHttpError> parse_control_plane_method(std::string_view method) {
  // The match is exact and case-sensitive: "get" is refused, not raised to upper case.
  for (std::string_view m : {"GET", "POST", "PUT", "DELETE"})
    if (method == m) return std::string(m);
  return std::unexpected(configuration("Unsupported request method."));
}

std::expected<std::vector<std::string>, ControlPlaneHttpError> build_control_plane_headers(
    const std::map<std::string, std::string>& headers) {
  // The count is taken before names differing only in case are merged.
  if (headers.size() > kControlPlaneHeaderCapacity) return std::unexpected(configuration("too many HTTP headers"));
  // Names equal but for case end as one header: the later entry's value.
  std::vector<std::pair<std::string, std::string>> set;
  for (const auto& [name, value] : headers) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
      return std::unexpected(configuration("invalid HTTP header name"));
    // Refusing CR, LF and the other control characters except tab keeps a value from starting a
    // header line of its own. Bytes above 127 pass.
    for (unsigned char c : value)
      if ((c < 32 && c != '\t') || c == 127) return std::unexpected(configuration("failed to parse header value"));
    const std::string lower = text::ascii_lower(name);
    auto same = std::find_if(set.begin(), set.end(),
                             [&](const auto& e) { return text::ascii_lower(e.first) == lower; });
    // The map is sorted by bytes, so upper case comes first: {"X-Id": "1", "x-id": "2"} ends as
    // "X-Id: 2", with the first spelling and the last value.
    if (same != set.end()) same->second = value;
    else set.emplace_back(name, value);
  }
  std::vector<std::string> out;
  out.reserve(set.size());
  for (const auto& [name, value] : set) {
    std::string line = name;
    // libcurl reads "Name:" with nothing after it as an order to remove the header; "Name;" is its
    // form for sending one with an empty value.
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    out.push_back(std::move(line));
  }
  return out;
}

// No value gives 30 seconds, 0 gives 1 ms so that the result is never zero, and 500000 is cut to
// 120000.
std::chrono::milliseconds control_plane_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(30000);
  if (*timeout_ms == 0) return std::chrono::milliseconds(1);
  return std::chrono::milliseconds(std::min<std::uint64_t>(*timeout_ms, 120000));
}

ControlPlaneHttpError classify_request_failure(const http::Error& error) {
  if (error.kind == http::ErrorKind::Timeout || error.kind == http::ErrorKind::Idle)
    return {"timeout", "Veldra Fenn could not connect in time. Check your connection and try again.", error.text};
  return {"transport", "Veldra Fenn could not reach the service. Check your internet connection and try again.",
          error.text};
}

std::expected<ControlPlaneHttpResult, ControlPlaneHttpError> control_plane_http_request(
    const ControlPlaneHttpState& state, const ControlPlaneHttpInput& input) {
  if (state.setup_error)
    return std::unexpected(ControlPlaneHttpError{"transport", "Veldra Fenn could not initialize its secure connection.",
                                                 *state.setup_error});
  auto address = parse_control_plane_url(input.url);
  if (!address) return std::unexpected(address.error());
  auto method = parse_control_plane_method(input.method);
  if (!method) return std::unexpected(method.error());
  auto headers = build_control_plane_headers(input.headers.value_or(std::map<std::string, std::string>{}));
  if (!headers) return std::unexpected(headers.error());

  http::Request req;
  req.method = *method;
  req.url = *address;
  req.headers = std::move(*headers);
  req.body = input.body;
  req.http1_only = true;
  req.limits.connect = state.connect_timeout;
  req.limits.total = control_plane_timeout(input.timeoutMs);
  // Only the caller's headers: turn off the ones libcurl would add for a body.
  const auto has = [&](std::string_view name) {
    return std::any_of(req.headers.begin(), req.headers.end(), [&](const std::string& h) {
      return text::ascii_lower(std::string_view(h).substr(0, h.find_first_of(":;"))) == name;
    });
  };
  if (!has("content-type")) req.headers.push_back("Content-Type:");
  if (!has("expect")) req.headers.push_back("Expect:");

  ControlPlaneHttpResult result;
  std::string body;
  std::optional<ControlPlaneHttpError> size_error;
  std::optional<http::Error> stop_reason;
  http::Sink sink;
  sink.stop_reason = &stop_reason;
  // Both callbacks write to this function's locals by reference, so they are valid only while
  // http::stream runs.
  sink.on_head = [&](const http::Head& head) {
    result.status = static_cast<std::uint16_t>(head.status);
    if (auto it = head.headers.find("cf-ray"); it != head.headers.end()) {
      const bool clean = std::all_of(it->second.begin(), it->second.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
      });
      // A cf-ray value with other than printable ASCII or tabs is left out; the request itself
      // goes on.
      if (clean) result.cfRay = it->second;
    }
    // An announced length over the limit stops the transfer before any of the body is stored.
    // Without that header, on_data is the check that counts.
    if (head.content_length && *head.content_length > kControlPlaneBodyLimit) {
      size_error = too_large(*head.content_length);
      return false;
    }
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    // The sum is tested before appending, so the body never grows past the limit; one of exactly
    // the limit is accepted.
    const std::uint64_t sum = body.size() + chunk.size();
    if (sum > kControlPlaneBodyLimit) {
      size_error = too_large(sum);
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto head = http::stream(req, std::move(sink));
  // This must come before the check of head: a stop requested by a callback would otherwise be
  // reported as a transport failure and not as an oversized response.
  if (size_error) return std::unexpected(*size_error);
  if (!head) return std::unexpected(classify_request_failure(head.error()));
  // A status such as 404 is still a result, with ok false and its body kept; only a request that
  // could not be completed is an error.
  result.ok = result.status >= 200 && result.status <= 299;
  // The lossy conversion keeps the text valid UTF-8, which the JSON reply needs, whatever bytes
  // the service sent.
  result.bodyText = text::utf8_lossy(body);
  return result;
}

}  // namespace vf::remote
