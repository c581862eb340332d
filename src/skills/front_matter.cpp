#include "skills/front_matter.hpp"

#include <vector>

#include "core/text.hpp"

namespace vf::skills {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

std::string strip_quotes(std::string_view v) {
  v = text::trim(v);
  while (v.starts_with('"')) v.remove_prefix(1);
  while (v.ends_with('"')) v.remove_suffix(1);
  while (v.starts_with('\'')) v.remove_prefix(1);
  while (v.ends_with('\'')) v.remove_suffix(1);
  return std::string(v);
}

bool starts_block_scalar(std::string_view value) {
  if (value.empty() || (value[0] != '>' && value[0] != '|')) return false;
  for (char c : value.substr(1))
    if (!(c >= '0' && c <= '9') && c != '+' && c != '-' && c != ' ' && c != '\t') return false;
  return true;
}

}  // namespace

SkillFrontMatter parse_skill_front_matter(std::string_view text, std::string_view fallback_name) {
  SkillFrontMatter out;
  out.name = std::string(fallback_name);
  out.body = std::string(text);
  auto lines = split_lines(text);
  if (lines.empty() || lines[0] != "---") return out;
  std::size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close >= lines.size()) return out;
  // The lines are views into `text`, so the body starts where the line after the closing one does.
  out.body = close + 1 < lines.size() ? std::string(text.substr(lines[close + 1].data() - text.data())) : "";

  std::size_t i = 1;
  while (i < close) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      ++i;
      continue;
    }
    std::string_view key = text::trim(line.substr(0, colon));
    std::string_view value = text::trim(line.substr(colon + 1));
    if (key == "description" && starts_block_scalar(value)) {
      bool folded = value[0] == '>';
      std::size_t k = indent_of(line);
      std::size_t j = i + 1;
      while (j < close && (is_blank(lines[j]) || indent_of(lines[j]) > k)) ++j;
      std::size_t strip = std::string::npos;
      for (std::size_t n = i + 1; n < j; ++n)
        if (!is_blank(lines[n])) strip = std::min(strip, indent_of(lines[n]));
      if (strip == std::string::npos) strip = k + 1;
      std::vector<std::string> body;
      for (std::size_t n = i + 1; n < j; ++n)
        body.push_back(is_blank(lines[n]) ? std::string()
                                          : std::string(lines[n].substr(std::min(strip, lines[n].size()))));
      std::string result;
      if (!folded) {
        for (std::size_t n = 0; n < body.size(); ++n) result += (n ? "\n" : "") + body[n];
      } else {
        std::size_t blanks = 0;
        bool any = false;
        for (const auto& b : body) {
          if (b.empty()) {
            ++blanks;
            continue;
          }
          if (any) result += blanks ? std::string(blanks, '\n') : std::string(" ");
          result += text::trim_end(b);
          any = true;
          blanks = 0;
        }
      }
      out.description = std::string(text::trim(result));
      i = j;
      continue;
    }
    std::string plain = strip_quotes(value);
    if (key == "name" && !plain.empty()) out.name = plain;
    if (key == "description" && !plain.empty()) out.description = plain;
    if (key == "argument-hint") out.argument_hint = plain.empty() ? std::nullopt : std::optional(plain);
    if (key == "user-invocable") out.user_invocable = text::ascii_lower(plain) != "false";
    if (key == "disable-model-invocation") out.disable_model_invocation = text::ascii_lower(plain) == "true";
    ++i;
  }
  return out;
}

}  // namespace vf::skills
