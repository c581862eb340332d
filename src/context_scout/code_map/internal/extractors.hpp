// The per-language symbol extractors over a tree-sitter syntax tree.
#pragma once

#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "context_scout/code_map/internal/code_map.hpp"

namespace vf::context_scout {

// Appends the symbols found at and below `root` to `out`, in source order, using the extractor of
// "go", "rust", "python", or the one that "typescript" and "javascript" share.
void extract_symbols_for_language(TSNode root, std::string_view source, std::string_view language,
                                  std::vector<CodeMapSymbol>& out);

}  // namespace vf::context_scout
