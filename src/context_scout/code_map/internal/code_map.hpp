// The code map of one source file: a tree of its named symbols with line ranges and one-line
// signatures, parsed with tree-sitter. Walks use explicit stacks, so deep nesting cannot exhaust
// the thread's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace vf::context_scout {

struct CodeMapSymbol {
  std::string type;
  std::string name;
  std::optional<std::string> signature;
  std::uint64_t startLine = 0;
  std::uint64_t endLine = 0;
  std::uint64_t startColumn = 0;
  std::uint64_t endColumn = 0;
  std::vector<CodeMapSymbol> children;
};
VF_JSON_RECORD(CodeMapSymbol, VF_FIELD(type), VF_FIELD(name), VF_OPTIONAL(signature), VF_FIELD(startLine),
               VF_FIELD(endLine), VF_FIELD(startColumn), VF_FIELD(endColumn), VF_FIELD(children));

// `language` is one of "go", "rust", "python", "javascript", "typescript" (exactly); any other name
// gives no symbols. Only the path's extension is read ("tsx" picks the TSX grammar). Never fails.
std::vector<CodeMapSymbol> build_code_map(std::string_view path, std::string_view language, std::string_view source);

// One line per symbol ("  function: fn len(&self) [L12-14]"), children indented by two spaces per
// level; top-level imports are left out.
std::string render_code_map_text(const std::vector<CodeMapSymbol>& symbols);

// Every symbol and every nested child counts one.
std::uint64_t count_code_map_symbols(const std::vector<CodeMapSymbol>& symbols);

// The name and signature rules shared by the extractors.
std::optional<std::string> clean_symbol_name(std::string_view text);
std::string signature_of_text(std::string_view text);

}  // namespace vf::context_scout
