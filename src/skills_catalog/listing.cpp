/*
 * Scans skill folders on disk and then joins them with the metadata rows of the catalog database.
 * The disk decides what is listed: a row without a folder adds nothing, and a folder without a row
 * stays in the list with default metadata. Personal skills come first, then project ones, each
 * group sorted by folder name. The join goes by canonical path, so stored paths must have the same
 * form as the ones computed here. An unusable skill folder is skipped, while an unusable root or a
 * database error fails the whole call.
 */
#include "skills_catalog/internal/listing.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "skills_catalog/installed.hpp"
#include "skills_catalog/internal/storage.hpp"

namespace vf::skills_catalog {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::commands::skills";

// Opened in binary mode so that the bytes, line ends included, stay as they are on disk. Text that
// is not valid UTF-8 gives no value, which keeps the precondition of installed_front_matter. An
// empty file is not a failure and gives "".
std::optional<std::string> read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

InstalledSkillFrontMatter installed_front_matter(std::string_view skill_content, std::string_view fallback_name) {
  auto fm = skills::parse_skill_front_matter(skill_content, fallback_name);
  // The body is the text's own end, so its start is what lies before it.
  const auto head = skill_content.substr(0, skill_content.size() - fm.body.size());
  // Bytes and UTF-16 units differ outside ASCII: a 17-byte head containing one "é" (2 bytes, 1
  // unit) gives a body_start of 16. The moves do not disturb `head`, which views skill_content and
  // not `fm`.
  return {std::move(fm.name), std::move(fm.description),   std::move(fm.argument_hint),
          fm.user_invocable,  fm.disable_model_invocation, text::utf16_length(head)};
}

Result<std::vector<InstalledSkill>> scan_skills_root(const fs::path& root, std::string_view label) {
  std::error_code ec;
  const auto st = fs::status(root, ec);
  // A root that does not exist is normal before the first install, so it yields an empty list;
  // only a root that exists as something else is an error.
  if (ec || !fs::exists(st)) return std::vector<InstalledSkill>{};
  if (!fs::is_directory(st)) return fail("Installed skills path is not a directory: " + path_to_slash_string(root));
  fs::directory_iterator it(root, ec);
  if (ec) return fail("Failed to read installed skills from '" + path_to_slash_string(root) + "': " + ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory iteration has no defined order. The comparison is bytewise, so "Beta" comes before
  // "alpha".
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  std::vector<InstalledSkill> out;
  for (const auto& e : entries) {
    // is_directory follows links, so a link to a folder would pass the first test; the second one
    // leaves it out.
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    const fs::path md = e.path() / "SKILL.md";
    if (!fs::is_regular_file(md, ec)) continue;
    auto content = read_text_file(md);
    if (!content) continue;
    InstalledSkill s;
    s.dir_path = path_to_slash_string(e.path());
    s.source = std::string(label);
    s.skill_content = std::move(*content);
    // Must follow the move above: `content` is spent by then, and the front matter is read from
    // the text the record now owns.
    s.front_matter = installed_front_matter(s.skill_content, e.path().filename().string());
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<InstalledSkill>> list_installed_skills(const std::optional<std::string>& workspace_path) {
  VF_TRY(auto personal, personal_skills_root());
  VF_LOG_DEBUG(kTarget, "[skills] scanning personal skills root {}", path_to_slash_string(personal));
  VF_TRY(auto skills, scan_skills_root(personal, "personal"));
  VF_LOG_DEBUG(kTarget, "[skills] found {} personal skill(s)", skills.size());
  // A blank workspace path counts as none. Otherwise " /work/app " is trimmed and leads to
  // /work/app/.agents/skills.
  if (workspace_path && !text::blank(*workspace_path)) {
    const fs::path project = fs::path(std::string(text::trim(*workspace_path))) / ".agents" / "skills";
    VF_LOG_DEBUG(kTarget, "[skills] scanning project skills root {}", path_to_slash_string(project));
    VF_TRY(auto more, scan_skills_root(project, "project"));
    VF_LOG_DEBUG(kTarget, "[skills] found {} project skill(s)", more.size());
    for (auto& s : more) skills.push_back(std::move(s));
  }
  // Opening also creates absent tables, so the query below works on a new database.
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  auto st = conn.prepare(
      "SELECT dir_path, enabled, source_id, source_ref, source_url, source_owner, source_repo, skill_path, package_ref, "
      "installed_at, updated_at FROM skills_installed_metadata");
  if (!st) return fail("Failed to load installed skill metadata: " + st.error());
  std::map<std::string, InstalledSkill> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("Failed to load installed skill metadata: " + row.error());
    if (!*row) break;
    // NULL and values of other types become "no value" and do not fail the listing.
    auto text_at = [&](int i) -> std::optional<std::string> {
      if (st->column_type(i) != db::ValueType::Text) return std::nullopt;
      return st->column_string(i);
    };
    InstalledSkill m;
    // Only a stored integer 0 disables a skill. The indexes here and below follow the SELECT's
    // column order.
    m.enabled = st->column_type(1) == db::ValueType::Integer ? st->column_int64(1) != 0 : true;
    m.source_id = text_at(2);
    m.source_ref = text_at(3);
    m.source_url = text_at(4);
    m.source_owner = text_at(5);
    m.source_repo = text_at(6);
    m.skill_path = text_at(7);
    m.package_ref = text_at(8);
    m.installed_at = text_at(9);
    m.updated_at = text_at(10);
    // A row without a text path lands under "", which no canonical path equals.
    rows[text_at(0).value_or("")] = std::move(m);
  }
  for (auto& s : skills) {
    std::error_code ec;
    const auto canonical = fs::canonical(fs::path(s.dir_path), ec);
    // The skill stays listed, enabled and without source details, as it does when no row matches.
    if (ec) continue;
    const auto found = rows.find(path_to_slash_string(canonical));
    if (found == rows.end()) continue;
    const auto& m = found->second;
    // Copied member by member because `m` holds metadata only; assigning it whole would wipe the
    // path, content and front matter. Copying also leaves the row intact for a second folder that
    // resolves to the same path.
    s.enabled = m.enabled;
    s.source_id = m.source_id;
    s.source_ref = m.source_ref;
    s.source_url = m.source_url;
    s.source_owner = m.source_owner;
    s.source_repo = m.source_repo;
    s.skill_path = m.skill_path;
    s.package_ref = m.package_ref;
    s.installed_at = m.installed_at;
    s.updated_at = m.updated_at;
  }
  VF_LOG_DEBUG(kTarget, "[skills] returning {} installed skill(s)", skills.size());
  return skills;
}

}  // namespace vf::skills_catalog
