#include "providers/types.hpp"

#include <array>
#include <vector>
#include <cctype>
#include <utility>

#include "core/text.hpp"

namespace vf::providers {
namespace {

struct TypeInfo {
  std::string_view type, name, base_url;
  bool needs_key;
};

constexpr std::array<TypeInfo, 5> kTypes{{
    {"anthropic", "Anthropic", "https://api.anthropic.com", true},
    {"openai", "OpenAI", "https://api.openai.com", true},
    {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", true},
    {"ollama", "Local AI", "http://127.0.0.1:11434", false},
    {"mlx", "MLX", "http://127.0.0.1:11973", false},
}};

const TypeInfo* find_type(std::string_view type) {
  for (const auto& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Parses an absolute URL of a special scheme the way a browser would for the parts that
// matter here (scheme and host case, default port, empty path) and serialises it again.
std::optional<std::string> reserialize_url(std::string_view s) {
  std::size_t i = 0;
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  const std::string scheme = text::ascii_lower(s.substr(0, i));
  const auto dport = default_port(scheme);
  if (!dport) return scheme + std::string(s.substr(i));  // other schemes: only the scheme is folded
  ++i;
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  const auto end = s.find_first_of("/\\?#", i);
  std::string_view authority = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  std::string userinfo;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at)) + "@";
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) >= 0x7f || c == '%' || c == '<' ||
        c == '>' || c == '^' || c == '|')
      return std::nullopt;
  std::string host_out = text::ascii_lower(host);
  if (host_out == "localhost" || host_out == "[::1]" || host_out == "[0:0:0:0:0:0:0:1]") host_out = "127.0.0.1";
  std::string port_out;
  if (!port.empty()) {
    long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (value != *dport) port_out = ":" + std::to_string(value);
  }
  std::string path(rest);
  for (auto& c : path) {
    if (c == '?' || c == '#') break;
    if (c == '\\') c = '/';
  }
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return scheme + "://" + userinfo + host_out + port_out + path;
}

}  // namespace

std::optional<std::string_view> default_provider_display_name(std::string_view type) {
  if (auto t = find_type(type)) return t->name;
  return std::nullopt;
}

std::optional<std::string_view> default_provider_base_url(std::string_view type) {
  if (auto t = find_type(type)) return t->base_url;
  return std::nullopt;
}

bool provider_requires_api_key(std::string_view type) { return type != "mlx" && type != "ollama"; }

std::string normalize_provider_base_url(std::string_view type, std::string_view raw) {
  const auto cleaned = strip_trailing_slashes(text::trim(raw));
  if (cleaned.empty() || (type != "mlx" && type != "ollama" && type != "openai")) return std::string(cleaned);
  auto url = reserialize_url(cleaned);
  if (!url) return std::string(cleaned);
  return std::string(strip_trailing_slashes(text::trim(*url)));
}

std::optional<std::string> mask_api_key_preview(std::string_view key) {
  const auto k = text::trim(key);
  if (k.empty()) return std::nullopt;
  // Character boundaries, so a preview never cuts a multi-byte character.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < k.size(); ++i)
    if ((static_cast<unsigned char>(k[i]) & 0xC0) != 0x80) starts.push_back(i);
  constexpr std::size_t kMinRevealed = 16;
  if (starts.size() < kMinRevealed) return std::string("****");
  return std::string(k.substr(0, starts[4])) + "****" + std::string(k.substr(starts[starts.size() - 4]));
}

}  // namespace vf::providers
