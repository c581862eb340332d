// Provider types: default names and base URLs, key requirement, base URL cleaning, key preview.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vf::providers {

// "Anthropic", "OpenAI", "OpenRouter", "Local AI" (ollama), "MLX"; none for any other text.
std::optional<std::string_view> default_provider_display_name(std::string_view type);

std::optional<std::string_view> default_provider_base_url(std::string_view type);

// False for the two local runtimes (mlx, ollama), true for every other text.
bool provider_requires_api_key(std::string_view type);

// Trims, drops trailing slashes; for mlx, ollama and openai also re-serialises the URL with
// localhost and [::1] replaced by 127.0.0.1. Never fails; may be empty.
std::string normalize_provider_base_url(std::string_view type, std::string_view raw);

// Masked preview of a stored key: none when blank; the first and last four characters around
// "****" only for keys long enough that this reveals at most half of them; else "****".
std::optional<std::string> mask_api_key_preview(std::string_view key);

}  // namespace vf::providers
