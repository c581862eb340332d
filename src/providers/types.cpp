/*
 * Looks up built-in names and base URLs by provider type, normalises base URLs and masks API keys
 * for display. Both lookups scan one constant table and return views of string literals, which
 * stay valid for the whole run. URL clean-up trims first and re-serialises only for `mlx`,
 * `ollama` and `openai`.
 */
#include "providers/internal/types.hpp"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/url/url.hpp"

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

// Exact, case-sensitive match; null for an unknown type, which the callers turn into an empty
// optional.
const TypeInfo* find_type(std::string_view type) {
  for (const auto& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The URL as the standard serialises it, with a loopback name or ::1 host put as 127.0.0.1.
std::optional<std::string> reserialize_url(std::string_view s) {
  auto parsed = url::parse_url(s);
  if (!parsed) return std::nullopt;
  if (parsed->host) {
    const auto host = url::serialize(*parsed->host);
    // The serialised IPv6 host keeps its brackets, so the comparison needs them too.
    if (host == "localhost" || host == "[::1]") {
      if (parsed->special()) parsed->host = url::IPv4Address{0x7f000001};
      else parsed->host = url::OpaqueHost{"127.0.0.1"};
    }
  }
  return parsed->href();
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

// An unknown type answers true.
bool provider_requires_api_key(std::string_view type) { return type != "mlx" && type != "ollama"; }

std::string normalize_provider_base_url(std::string_view type, std::string_view raw) {
  const auto cleaned = strip_trailing_slashes(text::trim(raw));
  if (cleaned.empty() || (type != "mlx" && type != "ollama" && type != "openai")) return std::string(cleaned);
  auto url = reserialize_url(cleaned);
  // Text that does not parse as a URL is kept in its trimmed form instead of being rejected.
  if (!url) return std::string(cleaned);
  return std::string(strip_trailing_slashes(text::trim(*url)));
}

std::optional<std::string> mask_api_key_preview(std::string_view key) {
  const auto k = text::trim(key);
  if (k.empty()) return std::nullopt;
  // Whole characters, so a preview never cuts a multi-byte character.
  constexpr std::size_t kMinRevealed = 16;
  const std::size_t chars = text::utf8_char_count(k);
  // With 16 characters, 8 are shown and 8 stay hidden; a shorter key shows none of its text.
  if (chars < kMinRevealed) return std::string("****");
  // The byte length of the first `chars - 4` characters is the offset where the last four begin.
  return std::string(text::utf8_char_prefix(k, 4)) + "****" +
         std::string(k.substr(text::utf8_char_prefix(k, chars - 4).size()));
}

}  // namespace vf::providers
