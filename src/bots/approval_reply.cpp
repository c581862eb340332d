#include "bots/approval_reply.hpp"

#include <vector>

#include "core/text.hpp"

namespace vf::bots {
namespace {

// A broken byte is a piece character of its own, never white space.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t len = text::decode_utf8(s, i, cp);
    const bool white = len != 0 && text::is_white_space(cp);
    if (len == 0) len = 1;
    if (white) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool is_code(std::string_view piece) {
  if (piece.size() != 4) return false;
  for (char ch : piece) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::optional<ApprovalReply> parse_approval_reply(std::string_view input) {
  const auto pieces = split_white(text::trim(input));
  if (pieces.empty() || pieces.size() > 2) return std::nullopt;
  const std::string first = text::ascii_lower(pieces[0]);
  if (first != "/approve" && first != "/approve-all" && first != "/deny") return std::nullopt;
  ApprovalReply reply{first.substr(1), std::nullopt};
  if (pieces.size() == 2) {
    if (!is_code(pieces[1])) return std::nullopt;
    reply.code = text::ascii_upper(pieces[1]);
  }
  return reply;
}

}  // namespace vf::bots
