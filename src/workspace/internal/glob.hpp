// Glob patterns of the file-name and include filters: "?" one character, "*" any run within a
// name, bracket classes ("[a-z]", "[!x]" or "[^x]"), and "**" as a whole component for the folder
// itself and any depth of folders below it. Case-sensitive; dot files match like any other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vf::workspace {

struct GlobToken {
  enum Kind { Literal, AnyChar, AnyRun, CharClass } kind = Literal;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct GlobComponent {
  bool recursive = false;  // "**"
  std::string literal;     // set when the component has no wildcard at all
  bool is_literal = false;
  std::vector<GlobToken> tokens;
};

struct GlobPattern {
  std::vector<GlobComponent> components;
};

// Fails with "Pattern syntax error near position {}: {}".
Result<GlobPattern> compile_glob(std::string_view pattern);

bool glob_component_matches(const GlobComponent& component, std::string_view name);

// The whole pattern against a path given as its components.
bool glob_matches_components(const GlobPattern& pattern, const std::vector<std::string>& components);

}  // namespace vf::workspace
