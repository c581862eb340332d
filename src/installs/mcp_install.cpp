/*
 * Carries an MCP server from a repository reference to a launchable record in two layers. The
 * outer coroutine checks the reference, creates the root and picks fresh folder names;
 * install_flow then runs the steps from download to final move. Since the outer layer removes the
 * work and staging folders whatever the result, install_flow can return at any step and has only
 * the destination and its backup to look after. File work goes through async::run_blocking and is
 * awaited step by step. Removal is a separate path that first narrows the given path to one
 * top-level folder of the root.
 */
#include "installs/internal/mcp_install.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/text/command_line.hpp"
#include "installs/github.hpp"
#include "installs/internal/discovery.hpp"
#include "installs/internal/provision.hpp"
#include "paths/paths.hpp"
#include "skills/names.hpp"

namespace vf::installs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::commands::github_install_tools";

// Places used by one install. Staging sits directly under mcp_root, next to the destination, so
// the final step is a rename between siblings and not a copy.
struct Folders {
  stdfs::path mcp_root;
  stdfs::path work;
  stdfs::path staging;
};

// What a finished install reports. destination is the whole repository copy, while runtime_dir is
// the package folder inside it; the two are equal when the package is the repository root or no
// package was looked for.
struct Installed {
  std::string name;
  stdfs::path destination;
  stdfs::path runtime_dir;
  ProvisionedLaunch launch;
};

std::string lossy(const stdfs::path& p) { return fs::path_to_string_lossy(p); }

// Moves `staging` to `destination`, putting an existing install aside first; answers the backup
// folder (empty when there was none). On failure the earlier install is back in place.
Result<stdfs::path> swap_into_place(const stdfs::path& staging, const stdfs::path& destination,
                                    const stdfs::path& mcp_root, const std::string& name) {
  std::error_code ec;
  stdfs::path backup;
  // The symlink test also catches a link whose target is gone. The rename below moves such a link
  // itself, not what it points to.
  if (path_exists(destination) || stdfs::is_symlink(destination, ec)) {
    backup = mcp_root / ("." + name + "-backup-" + ids::uuid_v4());
    stdfs::rename(destination, backup, ec);
    if (ec) return fail("Failed to stage existing MCP install for replacement: " + fs::os_error_text(ec));
  }
  stdfs::rename(staging, destination, ec);
  if (ec) {
    // The rollback uses its own error code, so the message still names the reason the move failed.
    std::string cause = fs::os_error_text(ec);
    if (!backup.empty()) {
      std::error_code ignored;
      stdfs::rename(backup, destination, ignored);
    }
    return fail("Failed to finalize MCP install into destination: " + cause);
  }
  return backup;
}

// Clears the new folder first, because a directory can't be renamed onto one that still has
// content. An empty backup means this was a first install, and then nothing is left at the
// destination.
void restore_backup(const stdfs::path& destination, const stdfs::path& backup) {
  remove_all_quietly(destination);
  if (backup.empty()) return;
  std::error_code ignored;
  stdfs::rename(backup, destination, ignored);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): coroutine parameters: kept by value so they live in the frame
async::Task<Result<Installed>> install_flow(const GithubRepoRef repo, const InstallMcpServerInput input,
                                            const Folders folders, const InstallSettings settings) {
  // 1. The repository.
  auto fetch = [repo, &folders, &input, &settings] {
    return fetch_github_repository(repo, folders.work, input.token, settings);
  };
  // The callable holds references into this coroutine's frame. They stay valid because the frame
  // is suspended here until the blocking work is done.
  auto fetched = co_await async::run_blocking(std::move(fetch));
  if (!fetched) co_return fail("Failed to fetch repository: " + fetched.error());
  stdfs::path root = *fetched;

  // 2.-3. The package, unless the caller's command alone says how to run the server.
  bool explicit_command = input.command && !text::trim(*input.command).empty();
  std::optional<McpPackageCandidate> candidate;
  // A given server_path is looked up even beside an explicit command, since it decides the folder
  // the command will run in. With a command alone, candidate stays empty and the repository root
  // is used.
  if (!explicit_command || input.server_path) {
    auto discover = [&root, &input] { return discover_mcp_server_package(root, input.server_path, input.name); };
    auto found = co_await async::run_blocking(std::move(discover));
    if (!found) co_return fail("Could not locate MCP server: " + found.error());
    candidate = std::move(*found);
  }

  // 4. Install name.
  std::string wanted;
  // The caller's name wins, then the name of the package found, then the repository's own name.
  if (input.name && !text::trim(*input.name).empty()) wanted = *input.name;
  else if (candidate) wanted = candidate->name;
  else wanted = repo.repo;
  std::string name = slugify_install_name(wanted);
  // An empty name would make mcp_root / name point at the root itself, and the swap would then act
  // on every managed install.
  if (name.empty()) co_return fail("Could not derive a safe install name for this MCP server");

  // 5.-7. Destination check, staging copy.
  stdfs::path destination = folders.mcp_root / name;
  bool overwrite = input.overwrite.value_or(false);
  auto stage = [&]() -> Status {
    // Checked before the copy and any build, so a refused overwrite leaves the existing install
    // untouched.
    if (path_exists(destination) && !overwrite)
      return fail("An MCP server is already installed at that path. Set overwrite=true to replace it.");
    std::error_code ec;
    if (path_exists(folders.staging)) {
      stdfs::remove_all(folders.staging, ec);
      if (ec) return fail("Failed to clear MCP staging directory: " + fs::os_error_text(ec));
    }
    if (auto made = fs::create_dirs(folders.staging, 0755); !made)
      return fail("Failed to create staging directory: " + made.error());
    if (auto copied = copy_repository_folder(root, folders.staging); !copied)
      return fail("Failed to install MCP server: " + copied.error());
    return {};
  };
  VF_CO_TRY_VOID(co_await async::run_blocking(std::move(stage)));

  // 8. Package folders at build time and at run time.
  std::optional<stdfs::path> package_dir;
  if (candidate) package_dir = candidate->dir;
  // The same package seen from two roots: for packages/a in the repository, staged_dir is
  // staging/packages/a and runtime_dir is destination/packages/a. Node builds in the first; Python
  // is set up in the second.
  stdfs::path staged_dir = relocate_package_dir(folders.staging, root, package_dir);
  stdfs::path runtime_dir = relocate_package_dir(destination, root, package_dir);

  // 9. Start command.
  ProvisionedLaunch launch;
  // Non-null only when a virtual environment must be made after the swap. It points into
  // candidate, which lives until the coroutine ends.
  const PythonPackage* python = nullptr;
  // An explicit command is taken as given, with no dependency install or build, even when a
  // package was found. In the other branches candidate is set, because discovery ran and
  // succeeded.
  if (explicit_command) {
    auto parsed = text::parse_command_line(*input.command);
    if (!parsed) co_return fail("Invalid command: " + parsed.error());
    launch = ProvisionedLaunch{parsed->program, parsed->args};
  } else if (const NodePackage* node = candidate->node()) {
    stdfs::path staging_root = folders.staging;
    NodePackage node_copy = *node;
    VF_CO_TRY(launch, co_await provision_node_server(staging_root, staged_dir, node_copy, settings.tool_timeout));
  } else {
    python = candidate->python();
    VF_CO_TRY_VOID(co_await find_python());  // fail before anything is moved
  }

  // 10. Finalize; a Python environment is made where it will run.
  auto swap = [&] { return swap_into_place(folders.staging, destination, folders.mcp_root, name); };
  // From here on the destination holds the new copy, and a non-empty backup is the only copy of
  // the earlier install.
  VF_CO_TRY(auto backup, co_await async::run_blocking(std::move(swap)));
  if (python) {
    PythonPackage py = *python;
    auto provisioned = co_await provision_python_server(runtime_dir, py, settings.tool_timeout);
    // The swap has already happened, so this failure has to be undone here; the outer cleanup
    // knows nothing of destination or backup.
    if (!provisioned) {
      auto undo = [&destination, &backup] { restore_backup(destination, backup); };
      co_await async::run_blocking(std::move(undo));
      co_return fail(provisioned.error());
    }
    launch = std::move(*provisioned);
  }
  // Dropped only when no step that needs a rollback remains.
  if (!backup.empty()) {
    auto drop = [&backup] { remove_all_quietly(backup); };
    co_await async::run_blocking(std::move(drop));
  }
  // The caller's arguments follow those already chosen: {"server.py"} with input.args
  // {"--verbose"} gives {"server.py", "--verbose"}.
  if (input.args) launch.args.insert(launch.args.end(), input.args->begin(), input.args->end());
  co_return Installed{name, destination, runtime_dir, std::move(launch)};
}

}  // namespace

stdfs::path managed_mcp_root() { return paths::app_data_dir_checked() / "mcp_servers"; }

Result<stdfs::path> resolve_managed_removal_path(const stdfs::path& install_path, const stdfs::path& mcp_root) {
  std::error_code ec;
  // Both paths are made canonical before they are compared, so symlinks and ".." parts are
  // resolved and the test is on the real location.
  stdfs::path root = stdfs::canonical(mcp_root, ec);
  if (ec) return fail("Failed to resolve managed MCP root: " + fs::os_error_text(ec));
  stdfs::path target = stdfs::canonical(install_path, ec);
  if (ec) return fail("Failed to resolve install path: " + fs::os_error_text(ec));
  if (target == root) return fail("Refusing to remove the entire managed MCP root");
  if (path_starts_with(target, root)) {
    stdfs::path rel = target.lexically_relative(root);
    // Keeps the first component below the root: with root /data/mcp_servers, the path
    // /data/mcp_servers/foo/packages/a gives /data/mcp_servers/foo. The whole install is removed,
    // not just the package folder inside it.
    if (!rel.empty() && rel != "." && *rel.begin() != "..") return root / *rel.begin();
  }
  return fail("Refusing to remove external path outside managed MCP root: " + lossy(target));
}

async::Task<Result<json::OrderedJson>> install_mcp_server_from_github(InstallMcpServerInput input, stdfs::path mcp_root,
                                                                      InstallSettings settings) {
  auto repo = parse_github_repo(input.repo, settings.web_host);
  if (!repo) co_return fail(invalid_repo_message(settings.web_host));
  auto make_root = [&mcp_root] { return fs::create_dirs(mcp_root); };
  auto made = co_await async::run_blocking(std::move(make_root));
  if (!made) co_return fail("Failed to create mcp dir: " + made.error());

  Folders folders{mcp_root, skills::unique_name_with_uuid("mcp-install"),
                  mcp_root / (".mcp-install-" + ids::uuid_v4())};
  VF_LOG_INFO(kTarget, "[mcp-install] starting install for {}/{} into {}", repo->owner, repo->repo,
              lossy(folders.staging));
  auto installed = co_await install_flow(*repo, input, folders, settings);
  auto cleanup = [&folders] {
    remove_all_quietly(folders.staging);
    remove_all_quietly(folders.work);
  };
  // Runs before the result is looked at, so failed installs are cleaned up too. After a successful
  // swap the staging folder has already been renamed away.
  co_await async::run_blocking(std::move(cleanup));
  if (!installed) co_return fail(std::move(installed.error()));

  records::McpServerConfig server;
  server.id = ids::uuid_v4();
  server.name = installed->name;
  server.transport = records::McpTransport::stdio;
  server.enabled = true;
  server.command = installed->launch.command;
  server.args = installed->launch.args;
  // Launch arguments such as "dist/index.js" or "server.py" are relative to the package folder, so
  // the server has to start there.
  server.cwd = lossy(installed->runtime_dir);
  server.install_path = lossy(installed->destination);
  // The record gets the variable names alone; the values in input.env are not copied into it.
  if (input.env)
    for (const auto& [key, value] : *input.env) server.env_keys.push_back(key);
  server.has_secure_env = !server.env_keys.empty();
  server.auth_type = records::McpHttpAuth::none;

  VF_LOG_INFO(kTarget, "[mcp-install] installed MCP server '{}' into {}", installed->name,
              lossy(installed->destination));
  json::OrderedJson out = json::OrderedJson::object();
  out["success"] = true;
  out["output"] = fmt::format("Installed MCP server '{}' to {} (runtime cwd: {})", installed->name,
                              lossy(installed->destination), lossy(installed->runtime_dir));
  out["server"] = json::to_ordered(server);
  out["install_path"] = lossy(installed->destination);
  co_return out;
}

async::Task<Result<json::OrderedJson>> uninstall_mcp_server(UninstallMcpServerInput input, stdfs::path mcp_root) {
  auto body = [input, mcp_root]() -> Result<json::OrderedJson> {
    json::OrderedJson out = json::OrderedJson::object();
    out["success"] = true;
    std::string path(input.install_path ? text::trim(*input.install_path) : std::string_view());
    // A blank path counts as success with a null removed_path, so a server without a managed
    // install can be uninstalled too.
    if (path.empty()) {
      out["output"] = "No managed install path was provided.";
      out["removed_path"] = nullptr;
      return out;
    }
    std::error_code ec;
    // Tested before the path is resolved, because canonical() fails on a missing path. Repeating
    // an uninstall therefore succeeds.
    if (!path_exists(path)) {
      out["output"] = "Managed install path is already missing: " + path;
      out["removed_path"] = nullptr;
      return out;
    }
    VF_TRY(auto folder, resolve_managed_removal_path(path, mcp_root));
    stdfs::remove_all(folder, ec);
    if (ec) return fail("Failed to remove managed MCP install: " + fs::os_error_text(ec));
    out["output"] = "Removed managed MCP install at " + lossy(folder);
    out["removed_path"] = lossy(folder);
    return out;
  };
  co_return co_await async::run_blocking(std::move(body));
}

}  // namespace vf::installs
