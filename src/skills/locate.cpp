#include "skills/locate.hpp"

#include <algorithm>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "skills/front_matter.hpp"
#include "skills/internal/scan.hpp"

namespace vf::skills {

namespace stdfs = std::filesystem;

namespace {

bool path_below(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string fallback_name(const stdfs::path& folder) {
  if (!folder.has_filename()) return "skill";
  std::string name = folder.filename().string();
  return text::is_valid_utf8(name) ? name : "skill";
}

std::string last_component_text(const stdfs::path& folder) {
  std::string name = folder.filename().string();
  return text::is_valid_utf8(name) ? name : std::string();
}

std::string trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

int rank_of(const std::string& rel, const std::string& hl, bool fm, bool nm) {
  std::string rl = text::ascii_lower(trim_slashes(rel));
  if (rl == hl) return 0;
  if (rl == "skills/" + hl) return 1;
  bool under_skills = rl.starts_with("skills/");
  if (fm && under_skills && std::count(rl.begin(), rl.end(), '/') == 1) return 1;
  for (std::string_view ex : {"backups/", "planned-skills/", "templates/"})
    if (rl.starts_with(ex) || contains(rl, "/" + std::string(ex))) return 8;
  if (fm && under_skills) return 2;
  if (fm) return 4;
  if (nm && under_skills) return 3;
  if (nm) return 5;
  if (contains(rl, "/skills/")) return 6;
  return 7;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::string skill_name_slug(std::string_view text) { return text::ascii_slug(text); }

Result<std::string> skill_relative_path(const stdfs::path& root, const stdfs::path& folder) {
  if (!path_below(folder, root)) return fail("Failed to resolve skill path.");
  stdfs::path rel = folder.lexically_relative(root);
  if (rel.empty() || rel == ".") return std::string(".");
  std::string text = fs::path_to_string_lossy(rel);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

Result<std::string> read_skill_md(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return fail("Failed to read SKILL.md: " + bytes.error());
  return text::utf8_lossy(*bytes);
}

Result<LocatedSkill> build_located_skill(const stdfs::path& root, const stdfs::path& folder) {
  VF_TRY(auto rel, skill_relative_path(root, folder));
  VF_TRY(auto md, read_skill_md(folder / "SKILL.md"));
  auto front = parse_skill_front_matter(md, fallback_name(folder));
  return LocatedSkill{folder, front.name, rel};
}

Result<LocatedSkill> locate_skill_in_repo(const stdfs::path& root, const std::optional<std::string>& hint) {
  auto folders = find_skill_md_folders(root);
  if (!hint || text::trim(*hint).empty()) {
    std::error_code ec;
    if (stdfs::is_regular_file(root / "SKILL.md", ec)) return build_located_skill(root, root);
    if (folders.empty()) return fail("No SKILL.md found in this repository.");
    if (folders.size() == 1) return build_located_skill(root, folders[0]);
    std::vector<std::string> list;
    for (const auto& f : folders)
      if (auto rel = skill_relative_path(root, f)) list.push_back(*rel);
    return fail("Multiple SKILL.md files found. Choose one of: " + join(list));
  }

  const std::string& raw = *hint;
  std::string t(text::trim(raw));
  // Stage 1: the hint as a path inside the repository.
  std::error_code ec;
  stdfs::path canonical_root = stdfs::canonical(root, ec);
  if (ec) return fail("Failed to resolve repository root: " + fs::os_error_text(ec));
  std::string not_allowed = "Path '" + raw + "' is not allowed.";
  bool drive = t.size() >= 2 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':';
  if (drive || t.starts_with("\\\\") || t.starts_with("\\")) return fail(not_allowed);
  std::string rest = trim_slashes(t);
  std::vector<std::string> parts;
  if (!rest.empty() && rest != ".") {
    std::size_t start = 0;
    while (start <= rest.size()) {
      std::size_t end = rest.find_first_of("/\\", start);
      if (end == std::string::npos) end = rest.size();
      std::string part = rest.substr(start, end - start);
      if (part == "..") return fail(not_allowed);
      if (part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0])))
        return fail(not_allowed);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = end + 1;
    }
  }
  stdfs::path candidate = root;
  for (const auto& p : parts) candidate /= p;
  stdfs::path canonical_candidate = stdfs::canonical(candidate, ec);
  if (!ec) {
    if (!path_below(canonical_candidate, canonical_root))
      return fail("skill_path '" + t + "' must stay within the cloned repository");
    stdfs::path md = stdfs::is_directory(candidate, ec) ? candidate / "SKILL.md" : candidate;
    if (stdfs::is_regular_file(md, ec)) {
      stdfs::path folder = md.has_parent_path() ? md.parent_path() : root;
      return build_located_skill(root, folder);
    }
  }

  // Stage 2: matching against the repository's skill folders.
  std::string nh = skill_name_slug(raw);
  std::string h = trim_slashes(t);
  std::string hl = text::ascii_lower(h);
  std::string hs = skill_name_slug(h);
  struct Match {
    stdfs::path folder;
    std::string rel;
    int rank;
    std::size_t depth;
  };
  std::vector<Match> matches;
  std::vector<std::string> all;
  for (const auto& folder : folders) {
    VF_TRY(auto rel, skill_relative_path(root, folder));
    all.push_back(rel);
    std::string folder_name = last_component_text(folder);
    VF_TRY(auto md, read_skill_md(folder / "SKILL.md"));
    std::string name = parse_skill_front_matter(md, fallback_name(folder)).name;
    bool matched = rel == t || rel.ends_with("/" + t) || folder_name == t || skill_name_slug(folder_name) == nh ||
                   skill_name_slug(name) == nh;
    if (!matched) continue;
    bool fm = skill_name_slug(folder_name) == hs;
    bool nm = skill_name_slug(name) == hs;
    std::size_t depth = static_cast<std::size_t>(
        std::distance(folder.lexically_relative(root).begin(), folder.lexically_relative(root).end()));
    matches.push_back({folder, rel, rank_of(rel, hl, fm, nm), depth});
  }
  if (matches.empty()) return fail("skill_path '" + raw + "' not found. Available skill paths: " + join(all));
  if (matches.size() == 1) return build_located_skill(root, matches[0].folder);
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.folder < b.folder;
  });
  if (matches[1].rank != matches[0].rank) return build_located_skill(root, matches[0].folder);
  std::vector<std::string> list;
  list.reserve(matches.size());
  for (const auto& m : matches) list.push_back(m.rel);
  return fail("Multiple SKILL.md files match '" + raw + "'. Choose one of: " + join(list));
}

Result<std::vector<RepoSkillListing>> list_repo_skills(const stdfs::path& root, std::string_view owner,
                                                       std::string_view repo) {
  std::vector<RepoSkillListing> out;
  for (const auto& folder : find_skill_md_folders(root)) {
    VF_TRY(auto md, read_skill_md(folder / "SKILL.md"));
    std::string name = parse_skill_front_matter(md, fallback_name(folder)).name;
    VF_TRY(auto rel, skill_relative_path(root, folder));
    RepoSkillListing l{name, rel, std::string(owner) + "/" + std::string(repo) + "@" + rel, {}};
    l.raw = nlohmann::ordered_json{{"name", l.name}, {"skillPath", l.skill_path}, {"packageRef", l.package_ref}};
    out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [](const RepoSkillListing& a, const RepoSkillListing& b) {
    bool ar = a.skill_path == ".", br = b.skill_path == ".";
    if (ar != br) return ar;
    std::string an = text::ascii_lower(a.name), bn = text::ascii_lower(b.name);
    if (an != bn) return an < bn;
    return a.skill_path < b.skill_path;
  });
  return out;
}

}  // namespace vf::skills
