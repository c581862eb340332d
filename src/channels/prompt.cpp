#include "channels/internal/prompt.hpp"

#include <locale.h>
#include <clocale>
#include <cwctype>

#include <fmt/format.h>

#include "bots/approval_reply.hpp"
#include "core/text.hpp"

namespace vf::channels {
namespace {

#include "channels/approval_texts.inc"

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t fold(char32_t c) {
  if (c < 0x80) return text::ascii_lower(c);
  if (auto loc = utf8_locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  return c;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return text::unicode_lower(text); }

bool is_approval_command(std::string_view text) { return bots::parse_approval_reply(text).has_value(); }

std::vector<std::string> approval_reply_hint(const std::optional<std::string>& trigger_word,
                                             const std::optional<std::string>& platform, bool allow_bare_command,
                                             std::string_view code) {
  const std::string_view word = trigger_word ? text::trim(*trigger_word) : std::string_view();
  const std::string m = word.empty() ? std::string() : std::string(word) + " ";
  const auto line = [&](std::string_view text) {
    return fmt::format(fmt::runtime(text), fmt::arg("approve", fmt::format("`{}/approve`", m)),
                       fmt::arg("approveAll", fmt::format("`{}/approve-all`", m)),
                       fmt::arg("deny", fmt::format("`{}/deny`", m)),
                       fmt::arg("approveCode", fmt::format("`{}/approve {}`", m, code)),
                       fmt::arg("denyCode", fmt::format("`{}/deny {}`", m, code)));
  };
  // A trigger word goes before every command; Discord without one answers mentions only.
  const bool mention = word.empty() && platform && *platform == "discord";
  if (allow_bare_command) return {line(mention ? kMentionBare : kReplyBare)};
  return {line(mention ? kMentionCoded : kReplyCoded),
          line(mention ? kMentionApproveAllLineOutbox : kApproveAllLineOutbox)};
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (auto piece : text::split_white(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_folded(std::string_view hay, std::string_view needle) {
  std::vector<char32_t> pat;
  for (std::size_t i = 0; i < needle.size();) {
    std::size_t len = 1;
    pat.push_back(fold(text::char_at(needle, i, len)));
    i += len;
  }
  if (pat.empty()) return std::nullopt;
  for (std::size_t start = 0; start < hay.size();) {
    std::size_t first_len = 1;
    text::char_at(hay, start, first_len);
    std::size_t i = start, k = 0;
    while (k < pat.size() && i < hay.size()) {
      std::size_t len = 1;
      if (fold(text::char_at(hay, i, len)) != pat[k]) break;
      i += len;
      ++k;
    }
    if (k == pat.size()) return std::make_pair(start, i);
    start += first_len;
  }
  return std::nullopt;
}

std::optional<std::string> build_bot_prompt(std::string_view platform, std::string_view text,
                                            const std::optional<std::string>& trigger_word, bool mentioned,
                                            bool has_context) {
  const std::string_view word = trigger_word ? text::trim(*trigger_word) : std::string_view();
  if (word.empty()) {
    if (platform == "discord") {
      if (mentioned || has_context) return std::string(text);
      return std::nullopt;
    }
    if (text::trim(text).empty()) return std::nullopt;
    return std::string(text);
  }
  if (auto match = find_folded(text, word)) {
    std::string joined(text.substr(0, match->first));
    joined.append(text.substr(match->second));
    std::string prompt = collapse_whitespace(joined);
    if (prompt.empty()) return std::nullopt;
    return prompt;
  }
  const auto trimmed = text::trim(text);
  if (has_context && !trimmed.empty()) return std::string(trimmed);
  return std::nullopt;
}

std::string approval_message_text(const ChannelApprovalRequest& request) {
  std::string out = fmt::format(fmt::runtime(kNeedsApproval), fmt::arg("title", unicode_lower(request.title)));
  if (request.detail && !text::trim(*request.detail).empty()) out += fmt::format("\n`{}`", *request.detail);
  for (const auto& line :
       approval_reply_hint(request.trigger_word, request.platform, request.allow_bare_command, request.code)) {
    out += "\n";
    out += line;
  }
  return out;
}

}  // namespace vf::channels
