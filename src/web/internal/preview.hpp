// Page preview metadata from the head of a web page: image, its alternative text, publication time
// and kind of page, read from meta tags, image_src links and JSON-LD blocks with linear-time
// patterns (no HTML parser).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/url/url.hpp"

namespace vf::web {

struct PagePreview {
  std::optional<std::string> image_url;
  std::optional<std::string> image_alt;
  std::optional<std::string> published_at;
  std::optional<std::string> source_type;
  bool operator==(const PagePreview&) const = default;
};

PagePreview extract_page_preview(std::string_view page, const url::Url* base);

// Attribute name (lower-cased) to value, the five basic character references replaced.
nlohmann::json parse_tag_attributes(std::string_view tag);
std::optional<std::string> json_ld_url(const nlohmann::json& value);
std::optional<std::string> find_json_ld_image(const nlohmann::json& value);
// A strict RFC 3339 date-time of at most 80 characters, written in UTC with "+00:00".
std::optional<std::string> publication_time(std::string_view value);
// resolve_page_url with a base for relative references.
std::optional<std::string> resolve_page_url_from(std::string_view text, const url::Url* base);

}  // namespace vf::web
