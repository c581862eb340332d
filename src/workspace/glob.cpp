/*
 * Compiles a glob into components split at "/", each a list of tokens, and matches it against a
 * path already split into names. Matching works on two levels: match_from walks the components and
 * lets a recursive one take several names, while match_tokens compares one name character by
 * character. Names and patterns are decoded to code points first, so "?" takes one character and
 * not one byte.
 */
#include "workspace/internal/glob.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace vf::workspace {
namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    out.push_back(text::char_at(s, i, len));
    i += len;
  }
  return out;
}

bool token_matches(const GlobToken& t, char32_t c) {
  switch (t.kind) {
    case GlobToken::Literal: return t.ch == c;
    case GlobToken::AnyChar: return true;
    case GlobToken::CharClass: {
      bool in = false;
      for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
      // For "[!a-c]", 'b' is in the range and so fails, while 'x' is outside it and passes.
      return in != t.negated;
    }
    case GlobToken::AnyRun: return true;
  }
  return false;
}

// On a mismatch the latest star takes one more character and matching resumes after it. With "*ab"
// on "aab", the 'b' fails at index 1, the star then takes the first 'a', and "ab" matches the
// rest.
bool match_tokens(const std::vector<GlobToken>& tokens, const std::u32string& name) {
  // Iterative wildcard match with one backtrack point per "*".
  std::size_t t = 0, n = 0, star_t = std::string::npos, star_n = 0;
  while (n < name.size()) {
    if (t < tokens.size() && tokens[t].kind == GlobToken::AnyRun) {
      star_t = t++;
      star_n = n;
    } else if (t < tokens.size() && token_matches(tokens[t], name[n])) {
      ++t, ++n;
    } else if (star_t != std::string::npos) {
      t = star_t + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == GlobToken::AnyRun) ++t;
  // Tokens still left over once the name is used up mean no match, except for stars, which can
  // take nothing.
  return t == tokens.size();
}

bool match_from(const std::vector<GlobComponent>& pattern, std::size_t p, const std::vector<std::string>& path,
                std::size_t i) {
  if (p == pattern.size()) return i == path.size();
  if (pattern[p].recursive) {
    for (std::size_t k = i; k <= path.size(); ++k)
      if (match_from(pattern, p + 1, path, k)) return true;
    return false;
  }
  return i < path.size() && glob_component_matches(pattern[p], path[i]) && match_from(pattern, p + 1, path, i + 1);
}

}  // namespace

Result<GlobPattern> compile_glob(std::string_view pattern) {
  GlobPattern out;
  const auto text = decode(pattern);
  // The position is a zero-based count of code points, not bytes: "a**" fails at position 1.
  auto error = [](std::size_t pos, std::string_view what) {
    return fail(fmt::format("Pattern syntax error near position {}: {}", pos, what));
  };
  std::size_t i = 0;
  std::size_t comp_start = 0;
  GlobComponent comp;
  std::string raw;
  auto finish = [&]() {
    // "**" is recognised by its raw text because the loop below adds no token for it.
    if (raw == "**") {
      comp = GlobComponent{};
      comp.recursive = true;
    } else {
      comp.is_literal = true;
      for (const auto& t : comp.tokens) comp.is_literal = comp.is_literal && t.kind == GlobToken::Literal;
      if (comp.is_literal) comp.literal = raw;
    }
    out.components.push_back(std::move(comp));
    comp = GlobComponent{};
    raw.clear();
  };
  // Byte offsets for the raw literal text of each component.
  std::size_t byte = 0;
  auto cp_bytes = [&](std::size_t at) {
    std::size_t len = 1;
    text::char_at(pattern, at, len);
    return len;
  };
  // i counts code points in text and byte counts bytes in pattern; both must advance together or
  // raw gets the wrong slice. In "é*" the star is at i = 1 but byte = 2.
  while (i < text.size()) {
    const char32_t c = text[i];
    const auto width = cp_bytes(byte);
    if (c == U'/') {
      // Empty components are skipped, so "/a//b/" compiles to the same two components as "a/b".
      if (i > comp_start || out.components.empty()) {
        if (i > comp_start) finish();
      }
      comp_start = i + 1;
      ++i, byte += width;
      continue;
    }
    raw.append(pattern.substr(byte, width));
    if (c == U'*') {
      if (i + 1 < text.size() && text[i + 1] == U'*') {
        const bool alone = i == comp_start && (i + 2 == text.size() || text[i + 2] == U'/');
        if (!alone) return error(i, "wildcards are either regular `*` or recursive `**`");
        raw.append("*");
        i += 2, byte += 2;
        continue;
      }
      comp.tokens.push_back({GlobToken::AnyRun});
    } else if (c == U'?') {
      comp.tokens.push_back({GlobToken::AnyChar});
    } else if (c == U'[') {
      GlobToken t{GlobToken::CharClass};
      std::size_t j = i + 1;
      std::size_t jb = byte + width;
      if (j < text.size() && (text[j] == U'!' || text[j] == U'^')) t.negated = true, ++j, ++jb;
      bool closed = false;
      // A "]" in first place is an ordinary member, so "[]a]" matches ']' or 'a'.
      bool first = true;
      while (j < text.size()) {
        if (text[j] == U']' && !first) {
          closed = true;
          break;
        }
        if (text[j] == U'/') break;
        char32_t lo = text[j];
        char32_t hi = lo;
        std::size_t used = 1;
        // A '-' right before the closing bracket makes no range: "[a-]" matches 'a' or '-'.
        if (j + 2 < text.size() && text[j + 1] == U'-' && text[j + 2] != U']') hi = text[j + 2], used = 3;
        t.ranges.emplace_back(lo, hi);
        for (std::size_t k = 0; k < used; ++k) jb += cp_bytes(jb);
        j += used;
        first = false;
      }
      if (!closed) return error(i, "invalid range pattern");
      raw.append(pattern.substr(byte + width, jb + 1 - (byte + width)));
      comp.tokens.push_back(std::move(t));
      // jb stands on the closing bracket, which is one byte wide, so both indexes move just past
      // it.
      i = j + 1, byte = jb + 1;
      continue;
    } else {
      comp.tokens.push_back({GlobToken::Literal, c});
    }
    ++i, byte += width;
  }
  if (i > comp_start) finish();
  return out;
}

bool glob_component_matches(const GlobComponent& component, std::string_view name) {
  if (component.recursive) return true;
  // Without wildcards a plain byte comparison is enough, and the name need not be decoded.
  if (component.is_literal) return component.literal == name;
  return match_tokens(component.tokens, decode(name));
}

bool glob_matches_components(const GlobPattern& pattern, const std::vector<std::string>& components) {
  return match_from(pattern.components, 0, components, 0);
}

}  // namespace vf::workspace
