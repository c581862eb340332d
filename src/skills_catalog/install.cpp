#include "skills_catalog/internal/install.hpp"

#include <system_error>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "installs/github.hpp"
#include "paths/paths.hpp"
#include "skills/locate.hpp"
#include "skills/names.hpp"
#include "skills_catalog/installed.hpp"
#include "skills_catalog/internal/github_source.hpp"
#include "skills_catalog/internal/repositories.hpp"
#include "skills_catalog/internal/storage.hpp"
#include "skills_catalog/internal/tree.hpp"

namespace vf::skills_catalog {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallTarget = "rovodo_zozuv_oro::commands::skills_catalog::install";

Result<fs::path> install_skills_root(const std::optional<std::string>& workspace) {
  if (workspace && !text::blank(*workspace)) {
    return fs::path(std::string(text::trim(*workspace))) / ".agents" / "skills";
  }
  return personal_skills_root();
}

// Moves `staging` to `target`; an existing target is set aside first and put back when the move
// fails, so a failed swap never loses the installed files.
Status swap_into_place(const fs::path& staging, const fs::path& target, const std::string& name,
                       std::string_view set_aside_error, std::string_view finish_error,
                       std::string_view finish_and_restore_error) {
  std::error_code ec;
  std::optional<fs::path> backup;
  if (installs::path_exists(target)) {
    backup = target.parent_path() / ("." + name + ".backup-" + ids::uuid_v4());
    fs::rename(target, *backup, ec);
    if (ec) return fail(std::string(set_aside_error) + ec.message());
  }
  fs::rename(staging, target, ec);
  if (ec) {
    const std::string error = ec.message();
    if (!backup) return fail(std::string(finish_error) + error);
    std::error_code restore;
    fs::rename(*backup, target, restore);
    installs::remove_all_quietly(staging);
    if (restore) {
      return fail(std::string(finish_and_restore_error) + error + "; restore error: " + restore.message());
    }
    return fail(std::string(finish_error) + error);
  }
  if (backup) installs::remove_all_quietly(*backup);
  return {};
}

std::string folder_name(const fs::path& folder) {
  const std::string n = folder.filename().string();
  return text::is_valid_utf8(n) && !n.empty() ? n : "skill";
}

}  // namespace

std::string install_name_slug(std::string_view s) { return text::ascii_slug(s, "-_"); }

Result<SkillInstallResult> install_skill_from_catalog(const SkillsCatalogSettings& settings,
                                                      const InstallCatalogSkillInput& input) {
  const std::string repo_text = !text::blank(input.repo) ? input.repo : input.package_ref.value_or("");
  VF_TRY(auto source, resolve_github_skill_source(repo_text, input.source_ref, settings.github_host()));
  std::optional<std::string> hint;
  if (input.skill_path && !text::blank(*input.skill_path)) {
    hint = std::string(text::trim(*input.skill_path));
  } else if (input.package_ref && input.package_ref->find('@') != std::string::npos) {
    const std::string tail = input.package_ref->substr(input.package_ref->rfind('@') + 1);
    if (const auto after = text::trim(tail); !after.empty()) hint = std::string(after);
  }

  const auto download = skills::unique_name_with_uuid("skill-install");
  auto result = [&]() -> Result<SkillInstallResult> {
    VF_TRY(auto root, fetch_skill_repository(settings, source, download));
    VF_TRY(auto located, skills::locate_skill_in_repo(root, hint));
    if (input.skill_name && !text::blank(*input.skill_name) && *input.skill_name != located.name) {
      VF_LOG_DEBUG(kInstallTarget, "[skills-hub] selected skill '{}' resolved to '{}'", *input.skill_name,
                   located.name);
    }
    VF_TRY(auto skills_root, install_skills_root(input.workspace_path));
    std::error_code ec;
    fs::create_directories(skills_root, ec);
    if (ec) return fail("Failed to create skills directory: " + ec.message());
    const std::string wanted = input.install_name && !text::blank(*input.install_name) ? *input.install_name
                                                                                       : located.name;
    const std::string name = install_name_slug(wanted);
    if (name.empty()) return fail("Install name is required.");
    const fs::path target = skills_root / name;
    if (installs::path_exists(target) && input.overwrite != true) {
      return fail("A skill already exists at that path. Choose reinstall to replace it.");
    }
    const fs::path staging = skills_root / ("." + name + ".staging-" + ids::uuid_v4());
    if (installs::path_exists(staging)) {
      fs::remove_all(staging, ec);
      if (ec) return fail("Failed to reset staging directory: " + ec.message());
    }
    fs::create_directories(staging, ec);
    if (ec) return fail("Failed to create staging directory: " + ec.message());
    if (auto copied = copy_skill_tree(located.dir, staging); !copied) {
      installs::remove_all_quietly(staging);
      return fail(copied.error());
    }
    if (auto swapped = swap_into_place(staging, target, name, "Failed to replace existing skill: ",
                                       "Failed to finish skill install: ", "Failed to finish skill install: ");
        !swapped) {
      installs::remove_all_quietly(staging);
      return fail(swapped.error());
    }
    VF_TRY(auto fp, compute_skill_tree_fingerprint(target));
    const fs::path canonical = fs::canonical(target, ec);
    if (ec) return fail("Failed to resolve the skill path: " + ec.message());
    const std::string dir_text = path_to_slash_string(canonical);
    const bool project = input.workspace_path && !text::blank(*input.workspace_path);
    VF_TRY(auto conn, ensure_skills_catalog_schema());
    const std::string now = time::now_rfc3339_millis();
    auto done = conn.execute(
        "INSERT INTO skills_installed_metadata (id, name, scope, dir_path, source_id, source_ref, source_url, "
        "source_owner, source_repo, skill_path, package_ref, installed_tree_sha, installed_at, updated_at, enabled, "
        "managed_by, install_mode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, 1, "
        "'skills_hub', 'copy') ON CONFLICT(dir_path) DO UPDATE SET name = excluded.name, scope = excluded.scope, "
        "source_id = excluded.source_id, source_ref = excluded.source_ref, source_url = excluded.source_url, "
        "source_owner = excluded.source_owner, source_repo = excluded.source_repo, skill_path = excluded.skill_path, "
        "package_ref = excluded.package_ref, installed_tree_sha = excluded.installed_tree_sha, "
        "updated_at = excluded.updated_at, enabled = 1, managed_by = excluded.managed_by, "
        "install_mode = excluded.install_mode",
        ids::uuid_v4(), name, std::string(project ? "project" : "personal"), dir_text, input.source_id, source.ref,
        "https://" + settings.github_host() + "/" + source.owner + "/" + source.repo, source.owner, source.repo,
        located.skill_path, source.owner + "/" + source.repo + "@" + located.skill_path, fp.tree_sha, now);
    if (!done) return fail("Failed to record installed skill metadata: " + done.error());
    const std::string shown = path_to_slash_string(target);
    return SkillInstallResult{true, "Installed skill '" + located.name + "' to " + shown, shown, name};
  }();
  installs::remove_all_quietly(download);
  return result;
}

Result<SkillUpdateResult> update_installed_skill(const SkillsCatalogSettings& settings,
                                                 const InstalledUpdateInput& input) {
  VF_TRY(auto folder, resolve_installed_skill_dir(input.dir_path, input.workspace_path));
  VF_TRY(auto status, compute_skill_update_status(settings, folder));
  if (!status.can_update) return SkillUpdateResult{false, status.reason, status};
  if (!status.update_available) return SkillUpdateResult{true, "Skill is already up to date.", status};
  const std::string key = path_to_slash_string(folder);
  VF_TRY(auto row, load_installed_update_metadata(key));
  if (!row) return fail("This skill is local-only and cannot be updated automatically.");
  if (!row->source_owner || !row->source_repo) return fail("This skill is missing source metadata for updates.");
  const GithubSkillSource source{*row->source_owner, *row->source_repo, row->source_ref};
  const std::string name = folder_name(folder);
  if (!folder.has_parent_path() || folder.parent_path() == folder) {
    return fail("Failed to resolve installed skill parent directory.");
  }
  const auto download = skills::unique_name_with_uuid("skill-update");
  const fs::path staging = folder.parent_path() / ("." + name + ".update-" + ids::uuid_v4());
  auto swapped = [&]() -> Status {
    VF_TRY(auto root, fetch_skill_repository(settings, source, download));
    VF_TRY(auto located, skills::locate_skill_in_repo(root, row->skill_path.value_or(".")));
    std::error_code ec;
    if (installs::path_exists(staging)) {
      fs::remove_all(staging, ec);
      if (ec) return fail("Failed to reset update staging directory: " + ec.message());
    }
    fs::create_directories(staging, ec);
    if (ec) return fail("Failed to create update staging directory: " + ec.message());
    VF_TRY_VOID(copy_skill_tree(located.dir, staging));
    VF_TRY(auto fp, compute_skill_tree_fingerprint(staging));
    VF_TRY_VOID(swap_into_place(staging, folder, name,
                                "Failed to stage existing skill for update: ", "Failed to finish skill update: ",
                                "Failed to finish update and restore the previous skill: "));
    VF_TRY(auto conn, ensure_skills_catalog_schema());
    auto done = conn.execute(
        "UPDATE skills_installed_metadata SET installed_tree_sha = ?2, updated_at = ?3 WHERE dir_path = ?1", key,
        fp.tree_sha, time::now_rfc3339_millis());
    if (!done) return fail("Failed to update installed skill metadata: " + done.error());
    return {};
  }();
  installs::remove_all_quietly(download);
  installs::remove_all_quietly(staging);
  VF_TRY_VOID(swapped);
  VF_TRY(auto after, compute_skill_update_status(settings, folder));
  return SkillUpdateResult{true, "Updated skill '" + row->name.value_or(name) + "'.", std::move(after)};
}

}  // namespace vf::skills_catalog
