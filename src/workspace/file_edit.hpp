// The text-edit engine behind the file-edit tools: exact replacements applied in order, all or
// nothing, with failure messages that tell an agent how to repair its request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/file_inputs.hpp"

namespace vf::workspace {

using records::TextEdit;

struct TextEditsApplied {
  std::string text;
  std::size_t replacements = 0;
};

struct TextEditFailure {
  std::string message;
  std::size_t edit_index = 0;  // also the number of edits applied before it
};

using TextEditOutcome = std::variant<TextEditsApplied, TextEditFailure>;

// Pure: touches no file. On failure nothing of the batch is kept.
TextEditOutcome apply_text_edits(std::string_view text, const std::vector<TextEdit>& edits);

}  // namespace vf::workspace
