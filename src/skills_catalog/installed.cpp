#include "skills_catalog/installed.hpp"

#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "paths/paths.hpp"
#include "skills_catalog/internal/storage.hpp"

namespace vf::skills_catalog {
namespace fs = std::filesystem;

namespace {

bool strictly_inside(const fs::path& folder, const fs::path& root) {
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == folder.end() || *f != *r) return false;
  }
  return f != folder.end();
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

Result<fs::path> personal_skills_root() {
  auto home = paths::user_home_dir();
  if (!home) return fail("Cannot determine home directory");
  return *home / ".agents" / "skills";
}

std::string path_to_slash_string(const fs::path& path) {
  std::string s = text::utf8_lossy(path.string());
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

namespace {

// `outside` is the refusal of a folder outside the installed skill roots, which each use words
// for itself.
Result<fs::path> resolve_skill_dir(std::string_view dir_path, const std::optional<std::string>& workspace_path,
                                   std::string_view outside) {
  const auto trimmed = text::trim(dir_path);
  if (trimmed.empty()) return fail("Skill directory path is required.");
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return fail("Failed to resolve the skill path: " + ec.message());
  if (!fs::is_directory(folder, ec)) return fail("The selected skill directory was not found.");

  std::vector<fs::path> roots;
  if (auto personal = personal_skills_root()) {
    if (auto c = canonical_or_none(*personal)) roots.push_back(*c);
  }
  if (workspace_path && !text::blank(*workspace_path)) {
    const fs::path project = fs::path(std::string(text::trim(*workspace_path))) / ".agents" / "skills";
    if (auto c = canonical_or_none(project)) roots.push_back(*c);
  }
  for (const auto& root : roots) {
    if (strictly_inside(folder, root)) return folder;
  }
  return fail(std::string(outside));
}

}  // namespace

Result<fs::path> resolve_installed_skill_dir(std::string_view dir_path,
                                             const std::optional<std::string>& workspace_path) {
  return resolve_skill_dir(dir_path, workspace_path,
                           "Refusing to manage a skill outside the installed skill directories.");
}

Status enable_installed_skill(std::string_view dir_path, const std::optional<std::string>& workspace_path,
                              bool enabled) {
  VF_TRY(auto folder, resolve_installed_skill_dir(dir_path, workspace_path));
  return set_installed_skill_enabled(path_to_slash_string(folder), enabled);
}

Status remove_installed_skill(std::string_view dir_path, const std::optional<std::string>& workspace_path) {
  auto folder = resolve_skill_dir(dir_path, workspace_path,
                                  "Refusing to remove a skill outside the installed skill directories.");
  if (!folder) return fail(folder.error());
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) return fail("Failed to remove the skill directory: " + ec.message());
  VF_TRY(auto conn, ensure_skills_catalog_schema());
  if (auto done = conn.execute("DELETE FROM skills_installed_metadata WHERE dir_path = ?1",
                               path_to_slash_string(*folder));
      !done) {
    return fail("Failed to delete installed skill metadata: " + done.error());
  }
  return {};
}

}  // namespace vf::skills_catalog
