// The context scout: walks a workspace, scores its source files against a task and answers with
// the best files, their excerpts and code maps; or answers the same per-file record for named files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context_scout/internal/scoring.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::context_scout {

struct ContextScoutScanInput {
  std::string workspacePath;
  std::string task;
  std::optional<std::uint64_t> maxResults;
  std::optional<std::vector<std::string>> enabledLanguages;
  std::optional<bool> seedOnly;
};
VF_JSON_RECORD(ContextScoutScanInput, VF_FIELD(workspacePath), VF_FIELD(task), VF_OPTIONAL(maxResults),
               VF_OPTIONAL(enabledLanguages), VF_OPTIONAL(seedOnly));

struct ContextScoutCollectFilesInput {
  std::string workspacePath;
  std::vector<std::string> paths;
  std::optional<std::vector<std::string>> enabledLanguages;
};
VF_JSON_RECORD(ContextScoutCollectFilesInput, VF_FIELD(workspacePath), VF_FIELD(paths), VF_OPTIONAL(enabledLanguages));

// One file of a scan's hits or of a collection.
struct ContextScoutHit {
  std::string path;
  std::string relativePath;
  double score = 0;
  std::string reason;
  std::string excerpt;
  std::uint64_t lineCount = 0;
  std::optional<std::string> language;
  std::vector<CodeMapSymbol> codeMap;
  std::string codeMapText;
};
VF_JSON_RECORD(ContextScoutHit, VF_FIELD(path), VF_FIELD(relativePath), VF_FIELD(score), VF_FIELD(reason),
               VF_FIELD(excerpt), VF_FIELD(lineCount), VF_OPTIONAL(language), VF_FIELD(codeMap), VF_FIELD(codeMapText));

struct ContextScoutScanResult {
  std::string workspacePath;
  std::uint64_t filesChecked = 0;
  std::uint64_t filesSelected = 0;
  std::vector<std::string> projectMap;
  std::vector<ContextScoutHit> hits;
  std::vector<std::string> enabledLanguages;
  std::uint64_t symbolsFound = 0;
};
VF_JSON_RECORD(ContextScoutScanResult, VF_FIELD(workspacePath), VF_FIELD(filesChecked), VF_FIELD(filesSelected),
               VF_FIELD(projectMap), VF_FIELD(hits), VF_FIELD(enabledLanguages), VF_FIELD(symbolsFound));

// The canonical workspace folder, or "Choose a workspace before using Scout.", "Workspace not
// available: {os error}", "Choose a folder for Scout.", "Scout needs a project folder, not the whole drive.".
Result<std::filesystem::path> resolve_scout_workspace(std::string_view workspace_path);
// Trimmed, ASCII-lower-cased known names; all five when none is left.
std::vector<std::string> enabled_scout_languages(const std::optional<std::vector<std::string>>& given);
// The whole text up to 6,000 bytes; otherwise whole lines (at most 180) within 6,000 bytes.
std::string context_scout_excerpt(std::string_view text);
ContextScoutHit build_context_scout_hit(ContextScoutCandidate candidate, bool with_excerpt);

// Blocking walks of the file system.
Result<ContextScoutScanResult> context_scout_scan(const ContextScoutScanInput& input);
Result<std::vector<ContextScoutHit>> context_scout_collect_files(const ContextScoutCollectFilesInput& input);

}  // namespace vf::context_scout
