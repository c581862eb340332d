// Cuts a long chat text into pieces of at most `limit` bytes, preferring the last line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vf::channels {

std::vector<std::string> split_message(std::string_view text, std::size_t limit);

}  // namespace vf::channels
