/*
 * Turns text typed or pasted by a user into hub owner, repository and file names, and checks names
 * before they are used on disk. The two parsers share trimming, prefix stripping and splitting but
 * differ in strictness: parse_hub_model_id rejects unsuitable pieces itself, while
 * parse_llamacpp_model_ref leaves that to the validate functions, which must run before a path is
 * built. The remaining functions work out cache folders, pick snapshot files by name and read
 * listing elements.
 */
#include "model_downloads/internal/huggingface.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace vf::model_downloads {

namespace {

// Empty pieces are kept: "a//b" gives three pieces, and empty text gives one empty piece, so
// pieces[0] always exists. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find('/');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// White space goes first, so "o/r/ " ends as "o/r"; the other order would leave the slash.
std::string_view trimmed_without_trailing_slashes(std::string_view text) {
  auto s = text::trim(text);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string_view strip_site_prefix(std::string_view s, std::string_view host) {
  for (const auto* scheme : {"https://", "http://"}) {
    // The slash after the host is part of the prefix, so a longer host that begins with the same
    // letters does not match.
    const auto prefix = fmt::format("{}{}/", scheme, host);
    if (s.starts_with(prefix)) return s.substr(prefix.size());
  }
  return s;
}

bool plain_folder_name(std::string_view piece) {
  return piece != "." && piece != ".." && piece.find_first_of("\\:") == std::string_view::npos;
}

}  // namespace

Result<HubRepoId> parse_hub_model_id(std::string_view text, std::string_view hub_host) {
  const auto rest = strip_site_prefix(trimmed_without_trailing_slashes(text), hub_host);
  const auto pieces = split_slash(rest);
  // Exactly two pieces are wanted, so a URL of another host, whose scheme stays in the text, fails
  // by its piece count.
  if (pieces.size() != 2 || text::blank(pieces[0]) || text::blank(pieces[1]) || !plain_folder_name(pieces[0]) ||
      !plain_folder_name(pieces[1]))
    return fail(std::string(kHubIdMessage));
  return HubRepoId{std::string(pieces[0]), std::string(pieces[1])};
}

Result<LlamacppModelRef> parse_llamacpp_model_ref(std::string_view input, std::string_view hub_host) {
  const auto s = trimmed_without_trailing_slashes(input);
  if (s.empty()) return fail("Choose a model.");
  if (s.starts_with("https://") || s.starts_with("http://")) {
    // Resolve URL: <scheme>://<host>/<owner>/<repo>/resolve/<revision>/<file...>
    const auto scheme_end = s.find("://") + 3;
    auto after = s.substr(scheme_end);
    if (after.starts_with(hub_host) && after.substr(hub_host.size()).starts_with('/')) {
      auto path = after.substr(hub_host.size() + 1);
      const auto p = split_slash(path);
      if (p.size() >= 5 && !p[0].empty() && !p[1].empty() && p[2] == "resolve" && !p[3].empty()) {
        // The 4 counts the slashes before the file: for "o/r/resolve/main/a/b.gguf" the sum is
        // 1+1+7+4+4 = 17, where "a/b.gguf" begins.
        const auto file_start = p[0].size() + p[1].size() + p[2].size() + p[3].size() + 4;
        if (file_start < path.size())
          return LlamacppModelRef{std::string(p[0]), std::string(p[1]), std::string(path.substr(file_start))};
      }
    }
    const auto pieces = split_slash(strip_site_prefix(s, hub_host));
    if (pieces.size() >= 2) return LlamacppModelRef{std::string(pieces[0]), std::string(pieces[1]), std::nullopt};
  }
  const auto pieces = split_slash(s);
  if (pieces.size() >= 2 && !pieces[0].empty() && !pieces[1].empty()) {
    LlamacppModelRef ref{std::string(pieces[0]), std::string(pieces[1]), std::nullopt};
    // Two slashes precede the file here: "o/r/a/b.gguf" is cut at 1+1+2 = 4, which leaves
    // "a/b.gguf".
    if (pieces.size() > 2) ref.file = std::string(s.substr(pieces[0].size() + pieces[1].size() + 2));
    return ref;
  }
  return fail("Choose a Hugging Face model.");
}

Result<std::string> validate_hub_segment(std::string_view text, std::string_view label) {
  const auto s = text::trim(text);
  // Separators, dots and colons are refused so that the result names one folder directly below its
  // parent.
  if (s.empty() || s == "." || s == ".." || s.find_first_of("/\\:") != std::string_view::npos)
    return fail(fmt::format("Selected model has an invalid Hugging Face {}.", label));
  return std::string(s);
}

Result<std::filesystem::path> validate_model_file_path(std::string_view text) {
  const auto refused = [] { return fail("Selected model path is invalid."); };
  // On Windows a backslash separates folders and a colon marks a drive, so neither may reach the
  // path.
  if (text::blank(text) || text.find_first_of("\\:") != std::string_view::npos || text.starts_with('/'))
    return refused();
  std::filesystem::path out;
  bool first = true;
  for (const auto piece : split_slash(text)) {
    if (piece.empty()) continue;
    // "./a" is refused but "a/./b" becomes a/b, because first is cleared once a real name has been
    // added.
    if (piece == ".") {
      if (first) return refused();  // a leading "." component
      continue;
    }
    if (piece == "..") return refused();
    out /= std::string(piece);
    first = false;
  }
  if (out.empty()) return refused();
  return out;
}

std::filesystem::path hub_model_cache_dir(const std::filesystem::path& base, std::string_view owner,
                                          std::string_view repository) {
  auto root = base;
  // A base of "/c/hub" is cut back to "/c" before "hub" is added, so both bases give
  // "/c/hub/models--o--r".
  if (root.has_filename() && root.filename() == "hub" && root.has_parent_path() && root.parent_path() != root)
    root = root.parent_path();
  return root / "hub" / fmt::format("models--{}--{}", owner, repository);
}

bool is_model_snapshot_file(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "LICENSE",        "merges.txt",      "config.json",           ".gitattributes",
      "tokenizer.json", "tokenizer.model", "generation_config.json"};
  static constexpr std::array<std::string_view, 12> kEndings = {".json",  ".txt",      ".jinja", ".safetensors",
                                                                ".model", ".params",   ".bin",   ".pt",
                                                                ".vocab", ".tiktoken", ".gguf",  ".md"};
  const auto slash = path.rfind('/');
  // Known names are compared with the last path component, so "sub/LICENSE" is kept as well.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto n : kNames)
    if (name == n) return true;
  for (const auto e : kEndings)
    if (path.ends_with(e)) return true;
  return false;
}

std::optional<HubTreeEntry> decode_hub_tree_entry(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto path = value.find("path");
  if (path == value.end() || !path->is_string()) return std::nullopt;
  HubTreeEntry entry{path->get<std::string>(), std::nullopt};
  const auto size = value.find("size");
  // A negative, fractional or text size leaves the field empty but keeps the entry, so the file is
  // still listed.
  if (size != value.end() &&
      (size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0)))
    entry.size = size->get<std::uint64_t>();
  return entry;
}

}  // namespace vf::model_downloads
