// Scoring of workspace files against the terms of a task, and the path helpers of the scout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context_scout/code_map/internal/code_map.hpp"

namespace vf::context_scout {

// One scored file of a scan, handed to build_context_scout_hit once it is kept.
struct ContextScoutCandidate {
  std::filesystem::path path;
  std::string relative_path;
  std::vector<std::string> reasons;
  std::string text;
  std::vector<CodeMapSymbol> code_map;
  std::string code_map_text;
  std::optional<std::string> language;
  double score = 0;
  std::uint64_t line_count = 0;
};

// ASCII words of three or more characters, lower-cased and stemmed, plus the synonym groups of
// the trigger words.
std::set<std::string> extract_scout_terms(std::string_view task);

// None when no term occurs in the relative path, the text or the outline.
std::optional<ContextScoutCandidate> score_scout_file(std::filesystem::path path, std::string relative_path,
                                                      std::string text, const std::set<std::string>& terms,
                                                      std::optional<std::string> language,
                                                      std::vector<CodeMapSymbol> code_map, std::string code_map_text);

bool is_source_file_extension(const std::filesystem::path& path);
std::optional<std::string> detect_language(const std::filesystem::path& path);
std::string normalize_relative_path(const std::filesystem::path& workspace, const std::filesystem::path& path);
std::uint64_t count_lines(std::string_view text);

}  // namespace vf::context_scout
