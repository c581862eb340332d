/*
 * Compares an installed skill folder with the GitHub source recorded for it and reports the result
 * as a status. The folder is hashed, its metadata looked up, the source fetched into a temporary
 * working folder and hashed the same way, and the two file maps are then compared. Only a failure
 * to hash the local folder or to load its metadata is returned as an error; missing metadata or a
 * failed fetch still gives a status, with the cause in its texts.
 */
#include "skills_catalog/internal/update_status.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include "core/text.hpp"
#include "installs/github.hpp"
#include "skills/locate.hpp"
#include "skills/names.hpp"
#include "skills_catalog/installed.hpp"
#include "skills_catalog/internal/repositories.hpp"
#include "skills_catalog/internal/storage.hpp"
#include "skills_catalog/internal/tree.hpp"

namespace vf::skills_catalog {
namespace fs = std::filesystem;

namespace {

Result<std::string> read_utf8(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!text::is_valid_utf8(s)) return fail("stream did not contain valid UTF-8");
  return s;
}

// A newline ends a line rather than separating two, so "a\n" gives one line and "a\r\nb" gives "a"
// and "b". A '\r' is dropped only before a newline.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> list_changed_skill_files(const std::map<std::string, std::string>& installed,
                                                  const std::map<std::string, std::string>& latest) {
  // The set holds the union of both key lists in sorted order, so the result is ordered by path,
  // with the three kinds mixed.
  std::set<std::string> keys;
  for (const auto& [k, v] : installed) keys.insert(k);
  for (const auto& [k, v] : latest) keys.insert(k);
  std::vector<std::string> out;
  for (const auto& k : keys) {
    const auto a = installed.find(k);
    const auto b = latest.find(k);
    if (a != installed.end() && b != latest.end()) {
      if (a->second != b->second) out.push_back("Modified " + k);
    } else if (a != installed.end()) {
      out.push_back("Removed " + k);
    } else {
      out.push_back("Added " + k);
    }
  }
  return out;
}

Result<std::optional<std::string>> diff_skill_md(const fs::path& installed, const fs::path& latest) {
  auto a = read_utf8(installed / "SKILL.md");
  if (!a) return fail("Failed to read installed SKILL.md: " + a.error());
  auto b = read_utf8(latest / "SKILL.md");
  if (!b) return fail("Failed to read latest SKILL.md: " + b.error());
  // No value means that the files are equal byte for byte. Files that differ only in line endings
  // still give a value, an empty one, since their split lines are equal.
  if (*a == *b) return std::optional<std::string>{};
  const auto la = split_lines(*a), lb = split_lines(*b);
  std::vector<std::string> out;
  // Lines are paired by position, not searched for: going from "a", "b" to "x", "a", "b" the
  // output is -a, +x, -b, +a, +b.
  for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
    const bool ha = i < la.size(), hb = i < lb.size();
    if (ha && hb && la[i] == lb[i]) continue;
    if (ha) {
      out.push_back("-" + la[i]);
      if (hb) out.push_back("+" + lb[i]);
    } else {
      out.push_back("+" + lb[i]);
    }
    if (out.size() >= 120) {
      out.push_back("... diff truncated ...");
      break;
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return std::optional<std::string>(std::move(joined));
}

Result<SkillUpdateStatus> compute_skill_update_status(const SkillsCatalogSettings& settings, const fs::path& folder) {
  VF_TRY(auto current, compute_skill_tree_fingerprint(folder));
  VF_TRY(auto row, load_installed_update_metadata(path_to_slash_string(folder)));
  SkillUpdateStatus st;
  st.current_tree_sha = current.tree_sha;
  if (!row) {
    st.reason = "Local-only skill. No source metadata is available for update checks.";
    return st;
  }
  st.current_ref = row->installed_tree_sha;
  if (!row->source_owner || !row->source_repo) {
    st.reason = "This skill is missing GitHub source metadata for update checks.";
    return st;
  }
  st.managed = true;
  const auto work = skills::unique_name_with_uuid("skill-update-status");
  struct Latest {
    SkillTreeFingerprint fp;
    fs::path dir;
  };
  // The lambda catches the early returns of VF_TRY, so a failed step ends up in latest and the
  // working folder is still removed.
  auto latest = [&]() -> Result<Latest> {
    VF_TRY(auto root, fetch_skill_repository(settings, {*row->source_owner, *row->source_repo, row->source_ref}, work));
    VF_TRY(auto located, skills::locate_skill_in_repo(root, row->skill_path.value_or(".")));
    VF_TRY(auto fp, compute_skill_tree_fingerprint(located.dir));
    return Latest{std::move(fp), located.dir};
  }();
  if (!latest) {
    installs::remove_all_quietly(work);
    st.reason = "Could not check the recorded GitHub source.";
    st.error = latest.error();
    return st;
  }
  st.can_update = true;
  st.latest_ref = st.latest_tree_sha = latest->fp.tree_sha;
  if (!st.current_ref) st.current_ref = current.tree_sha;
  st.changed_files = list_changed_skill_files(current.files, latest->fp.files);
  // A failed diff leaves skill_diff unset and the rest of the status stands. It reads latest->dir,
  // so it has to come before the working folder is removed.
  if (auto diff = diff_skill_md(folder, latest->dir)) st.skill_diff = *diff;
  // The files now on disk are compared, not the recorded hash, so a local edit alone also makes
  // this true.
  st.update_available = current.tree_sha != latest->fp.tree_sha;
  st.reason = st.update_available ? "Update available from the recorded GitHub source."
                                  : "Installed skill matches the recorded GitHub source.";
  installs::remove_all_quietly(work);
  return st;
}

}  // namespace vf::skills_catalog
