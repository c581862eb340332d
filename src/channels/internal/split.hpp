// Cuts a long chat text into pieces of at most `limit` bytes, preferring the last line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vf::channels {

std::vector<std::string> split_message(std::string_view text, std::size_t limit);
// The same pieces as views into `text`: what follows the start of a piece is the rest still to
// send from it (splitting that rest again gives the same pieces).
std::vector<std::string_view> split_message_views(std::string_view text, std::size_t limit);

}  // namespace vf::channels
