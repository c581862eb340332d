#include "channels/internal/split.hpp"

#include "core/text.hpp"

namespace vf::channels {

std::vector<std::string> split_message(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  for (auto piece : split_message_views(text, limit)) out.emplace_back(piece);
  return out;
}

std::vector<std::string_view> split_message_views(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {text};
  std::vector<std::string_view> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.size() <= limit) {
      out.emplace_back(rest);
      break;
    }
    std::size_t window = text::utf8_floor_boundary(rest, limit);
    if (window == 0) window = std::min(rest.size(), limit);  // a broken sequence: cut by bytes
    const auto nl = rest.substr(0, window).rfind('\n');
    const std::size_t cut = nl == std::string_view::npos ? window : nl;
    out.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  }
  return out;
}

}  // namespace vf::channels
