// Text helpers of semantic search: trimming and chunking at Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vf::semantic {

// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);
bool is_blank_unicode(std::string_view text);
// Unicode scalar values in a UTF-8 text.
std::size_t count_chars(std::string_view text);

// Splits at runs of white space, joins the words with single spaces and packs them greedily
// into chunks of at most `max_chars` characters; a longer word stands alone.
std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars);

}  // namespace vf::semantic
