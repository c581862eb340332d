#include "skills_catalog/internal/github_source.hpp"

#include <vector>

#include "core/text.hpp"
#include "core/url/url.hpp"

namespace vf::skills_catalog {
namespace {

std::string strip_git_suffixes(std::string s) {
  while (s.ends_with(".git")) s.resize(s.size() - 4);
  return s;
}

std::vector<std::string> non_blank_parts(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = s.find('/', start);
    const auto part = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!text::blank(part)) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

Status validate_github_name_segment(std::string_view name, std::string_view label) {
  bool ok = !name.empty() && name != "." && name != "..";
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) ok = false;
  }
  if (!ok) return fail("GitHub " + std::string(label) + " contains unsupported characters.");
  return {};
}

Status validate_github_ref(std::string_view ref) {
  bool ok = !ref.empty() && ref.front() != '/' && ref.find('\\') == std::string_view::npos &&
            ref.find("..") == std::string_view::npos;
  for (std::size_t i = 0; ok && i < ref.size();) {
    char32_t cp = 0;
    const auto n = text::decode_utf8(ref, i, cp);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) ok = false;
    i += n == 0 ? 1 : n;
  }
  if (!ok) return fail("GitHub ref contains unsupported characters.");
  return {};
}

std::string source_repository_label(const GithubSkillSource& source) {
  const auto cut = source.repo.find("::");
  return cut == std::string::npos ? source.repo : source.repo.substr(0, cut);
}

Result<GithubSkillSource> resolve_github_skill_source(std::string_view input, const std::optional<std::string>& ref,
                                                      std::string_view host) {
  std::string text(text::trim(input));
  while (!text.empty() && text.back() == '/') text.pop_back();
  text = strip_git_suffixes(std::move(text));
  if (text.empty()) return fail("Enter a GitHub repository URL or owner/repo.");

  std::optional<std::string> explicit_ref;
  if (ref && !text::blank(*ref)) explicit_ref = std::string(text::trim(*ref));

  if (const auto at = text.rfind('@'); at != std::string::npos) {
    const std::string_view before(text.data(), at);
    if (before.find('/') != std::string_view::npos && !text::blank(std::string_view(text).substr(at + 1))) {
      text.resize(at);
    }
  }

  const std::string h(host);
  GithubSkillSource out;
  std::optional<std::string> address_ref;
  std::string address;
  if (text.starts_with(h + "/")) address = "https://" + text;
  else if (text.starts_with("https://") || text.starts_with("http://")) address = text;

  if (address.empty()) {
    const auto parts = non_blank_parts(text);
    if (parts.size() != 2) return fail("Use owner/repo or https://" + h + "/owner/repo.");
    out.owner = parts[0];
    out.repo = strip_git_suffixes(parts[1]);
  } else {
    const std::string like = "Use a GitHub URL like https://" + h + "/owner/repo.";
    auto parsed = url::parse_url(address);
    if (!parsed) return fail(like);
    if (!parsed->host || parsed->host_text() != h) return fail("Only " + h + " repositories are supported.");
    std::vector<std::string> segs;
    for (const auto& seg : parsed->path) {
      if (!text::blank(seg)) segs.push_back(seg);
    }
    if (segs.size() < 2) return fail(like);
    if (segs.size() == 3 || (segs.size() >= 4 && segs[2] != "tree")) {
      return fail("Use the repository URL, not a file or issues URL.");
    }
    if (segs.size() >= 4) {
      std::string joined;
      for (std::size_t i = 3; i < segs.size(); ++i) {
        if (i > 3) joined += '/';
        joined += segs[i];
      }
      address_ref = std::move(joined);
    }
    out.owner = segs[0];
    out.repo = strip_git_suffixes(segs[1]);
  }
  out.ref = explicit_ref ? explicit_ref : address_ref;
  VF_TRY_VOID(validate_github_name_segment(out.owner, "owner"));
  VF_TRY_VOID(validate_github_name_segment(out.repo, "repo"));
  if (out.ref) VF_TRY_VOID(validate_github_ref(*out.ref));
  return out;
}

}  // namespace vf::skills_catalog
