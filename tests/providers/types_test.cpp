/*
 * Checks the pure helpers behind provider settings, without a database: defaults by type, base URL
 * normalisation and the masked key preview.
 */
#include <gtest/gtest.h>

#include "providers/internal/types.hpp"

using namespace vf::providers;

TEST(ProviderTypes, Defaults) {
  EXPECT_EQ(default_provider_display_name("ollama").value(), "Local AI");
  EXPECT_EQ(default_provider_base_url("mlx").value(), "http://127.0.0.1:11973");
  EXPECT_TRUE(default_provider_base_url("openrouter").value().ends_with("/api/v1"));
  // Type names are matched exactly, with no trimming or case folding, so callers must clean them
  // first.
  for (const char* bad : {"", "Anthropic", "openai ", "OpenAI"}) {
    EXPECT_FALSE(default_provider_display_name(bad)) << bad;
    EXPECT_FALSE(default_provider_base_url(bad)) << bad;
  }
  EXPECT_FALSE(provider_requires_api_key("mlx"));
  EXPECT_FALSE(provider_requires_api_key("ollama"));
  EXPECT_TRUE(provider_requires_api_key("anthropic"));
  // An unknown type counts as needing a key, so a new local type has to be added explicitly to be
  // exempt.
  EXPECT_TRUE(provider_requires_api_key("unknown"));
}

TEST(ProviderTypes, BaseUrlNormalization) {
  struct Case {
    const char* type;
    const char* raw;
    const char* want;
  } cases[] = {
      {"ollama", "  http://LocalHost:11434/ \t", "http://127.0.0.1:11434"},
      {"openai", "HTTP://10.0.0.5:80/v1/", "http://10.0.0.5/v1"},
      {"openrouter", "HTTP://10.0.0.5:80/v1/", "HTTP://10.0.0.5:80/v1"},
      {"anthropic", "http://localhost:11434", "http://localhost:11434"},
      {"mlx", "http://[::1]:11973/", "http://127.0.0.1:11973"},
      {"openai", "http://localhost:11434", "http://127.0.0.1:11434"},
      {"ollama", "http://localhost2:11434", "http://localhost2:11434"},
      {"ollama", "http://127.0.0.2:11434", "http://127.0.0.2:11434"},
      {"ollama", "https://h:443/a/b?x=1", "https://h/a/b?x=1"},
      {"ollama", "word//", "word"},
      {"ollama", "http://h:99999", "http://h:99999"},  // not a URL: only trimmed
      {"mlx", "   ", ""},
      {"mlx", "///", ""},
      {"ollama", "\xC2\xA0http://h:1///\xE3\x80\x80", "http://h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_provider_base_url(c.type, c.raw), c.want) << c.type << " " << c.raw;
}

TEST(ProviderTypes, KeyPreview) {
  EXPECT_FALSE(mask_api_key_preview(""));
  EXPECT_FALSE(mask_api_key_preview(" \t "));
  EXPECT_EQ(mask_api_key_preview("abcdef").value(), "****");
  EXPECT_EQ(mask_api_key_preview("  abcdefghi  ").value(), "****");  // short keys show nothing
  // The first and last four characters of this 20-character key are shown. Nine characters are
  // still too few, as eight of them would be visible.
  EXPECT_EQ(mask_api_key_preview("sk-abcdefghijklmnopq").value(), "sk-a****nopq");
}
