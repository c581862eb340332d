/*
 * Installs a skill as one blocking job: the outer function checks the request and fixes every path
 * in a Plan, and fetch_and_place downloads, locates, copies and swaps. The early checks come
 * before the download, so a bad reference, an unusable name or a refused overwrite costs no
 * network traffic. The outer function removes the work and staging folders after either outcome,
 * which leaves fetch_and_place to handle just the target and its backup.
 */
#include "installs/internal/skill_install.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "installs/github.hpp"
#include "paths/paths.hpp"
#include "skills/locate.hpp"
#include "skills/names.hpp"

namespace vf::installs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::commands::github_install_tools";

std::string lossy(const stdfs::path& p) { return fs::path_to_string_lossy(p); }

// Paths of one install, settled before any download. Staging is a sibling of target, so the swap
// can be a plain rename.
struct Plan {
  GithubRepoRef repo;
  stdfs::path target;
  stdfs::path work;
  stdfs::path staging;
};

// Steps after the early checks: fetch, locate, copy into staging, swap into place.
Result<std::string> fetch_and_place(const Plan& plan, const InstallSkillInput& input, const InstallSettings& settings) {
  auto root = fetch_github_repository(plan.repo, plan.work, input.token, settings);
  if (!root) return fail("Failed to fetch repository: " + root.error());
  auto skill = skills::locate_skill_in_repo(*root, input.skill_path);
  if (!skill) return fail("Could not locate skill: " + skill.error());
  if (auto made = fs::create_dirs(plan.staging, 0755); !made)
    return fail("Failed to create destination directory: " + made.error());
  // Copies the skill's own folder, not the whole repository, so the target holds the skill at its
  // top level.
  if (auto copied = copy_repository_folder(skill->dir, plan.staging); !copied)
    return fail("Failed to install skill: " + copied.error());

  std::error_code ec;
  stdfs::path backup;
  // A symlink counts as an existing install even when its target is gone; the rename then moves
  // the link and not the folder behind it.
  if (path_exists(plan.target) || stdfs::is_symlink(plan.target, ec)) {
    VF_LOG_INFO(kTarget, "[skill-install] clearing existing install at {} before overwrite", lossy(plan.target));
    // For a target "notes" the backup is ".notes-backup-" plus a fresh UUID in the same folder, so
    // it can't collide with one left by an earlier run.
    backup = plan.target.parent_path() / ("." + plan.target.filename().string() + "-backup-" + ids::uuid_v4());
    stdfs::rename(plan.target, backup, ec);
    if (ec) return fail("Failed to clear existing skill directory: " + fs::os_error_text(ec));
  }
  stdfs::rename(plan.staging, plan.target, ec);
  if (ec) {
    // The cause is kept apart from the rollback's error code, so the message tells why the move
    // failed.
    std::string cause = fs::os_error_text(ec);
    if (!backup.empty()) {
      std::error_code ignored;
      stdfs::rename(backup, plan.target, ignored);
    }
    return fail("Failed to install skill: " + cause);
  }
  if (!backup.empty()) remove_all_quietly(backup);
  // This is the located skill's name. The folder is named from the request or the repository, so
  // the two can differ in the final message.
  return skill->name;
}

}  // namespace

Result<stdfs::path> skill_install_root(const std::optional<std::string>& workspace_path) {
  stdfs::path base;
  if (workspace_path && !text::trim(*workspace_path).empty()) {
    base = *workspace_path;
  } else {
    auto home = paths::user_home_dir();
    if (!home) return fail("Cannot determine home directory");
    base = *home;
  }
  return base / ".agents/skills";
}

async::Task<Result<json::OrderedJson>> install_skill_from_github(InstallSkillInput input, InstallSettings settings) {
  // The job owns its input and settings, moved into the closure, so it needs nothing from the
  // coroutine's parameters while it runs on the blocking side.
  auto body = [input = std::move(input), settings = std::move(settings)]() -> Result<json::OrderedJson> {
    auto repo = parse_github_repo(input.repo, settings.web_host);
    if (!repo) return fail(invalid_repo_message(settings.web_host));
    VF_TRY(auto skills_root, skill_install_root(input.workspace_path));
    if (auto made = fs::create_dirs(skills_root, 0755); !made)
      return fail("Failed to create skills dir: " + made.error());
    // A blank name falls back to the repository's name, not to that of the skill, which isn't
    // known before the download.
    std::string wanted = input.name && !text::trim(*input.name).empty() ? *input.name : repo->repo;
    std::string slug = slugify_install_name(wanted);
    if (slug.empty()) return fail("Could not derive a safe install name for this skill");
    stdfs::path target = skills_root / slug;
    VF_LOG_INFO(kTarget, "[skill-install] starting install for {}/{} into {} (skill_path={})", repo->owner, repo->repo,
                lossy(target), input.skill_path.value_or("<auto>"));
    std::error_code ec;
    if ((path_exists(target) || stdfs::is_symlink(target, ec)) && !input.overwrite.value_or(false))
      return fail("A skill already exists at that path. Set overwrite=true to replace it.");

    Plan plan{*repo, target, skills::unique_name_with_uuid("skill-install"),
              skills_root / (".skill-install-" + ids::uuid_v4())};
    auto placed = fetch_and_place(plan, input, settings);
    // Both removals come before the result is examined, so the error return below leaves no
    // temporary folders. After a success the staging folder has already become the target.
    remove_all_quietly(plan.work);
    remove_all_quietly(plan.staging);
    if (!placed) {
      VF_LOG_WARN(kTarget, "[skill-install] install failed for {}/{} into {}: {}", repo->owner, repo->repo,
                  lossy(target), placed.error());
      return std::unexpected(placed.error());
    }
    VF_LOG_INFO(kTarget, "[skill-install] installed skill '{}' into {}", *placed, lossy(target));
    json::OrderedJson out = json::OrderedJson::object();
    out["success"] = true;
    out["output"] = fmt::format("Installed skill '{}' to {}", *placed, lossy(target));
    out["installed_path"] = lossy(target);
    return out;
  };
  co_return co_await async::run_blocking(std::move(body));
}

}  // namespace vf::installs
