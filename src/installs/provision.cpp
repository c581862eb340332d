/*
 * Turns a package folder into a command with arguments by running the user's tools in it. Both
 * provisioning coroutines check that their tools answer, install dependencies, then confirm that
 * the file to be launched exists before they return it. They stop at the first failure and leave
 * whatever was created in the folder, so undoing is up to the caller. relocate_package_dir lets
 * the caller name the same package under the staging folder and under the final one.
 */
#include "installs/internal/provision.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "installs/github.hpp"
#include "installs/internal/host_tool.hpp"

namespace vf::installs {

namespace stdfs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kVenvBin = "Scripts";
constexpr const char* kExe = ".exe";
#else
constexpr const char* kVenvBin = "bin";
constexpr const char* kExe = "";
#endif

// weakly_canonical accepts paths whose last parts don't exist. On an error the path is used as
// written.
stdfs::path canonical_or_self(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::weakly_canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::vector<std::string> node_install_args(PackageManager) { return {"install"}; }
std::vector<std::string> node_build_args(PackageManager) { return {"run", "build"}; }

// The order matters: built output under dist is preferred to a file at the top of the package.
std::optional<std::string> find_node_entry(const stdfs::path& folder) {
  for (const char* e : {"dist/index.js", "dist/index.mjs", "index.js", "index.mjs", "server.js"})
    if (path_exists(folder / e)) return std::string(e);
  return std::nullopt;
}

stdfs::path venv_pip_path(const stdfs::path& package_dir) {
  return package_dir / ".venv" / kVenvBin / (std::string("pip") + kExe);
}
stdfs::path venv_python_path(const stdfs::path& package_dir) {
  return package_dir / ".venv" / kVenvBin / (std::string("python") + kExe);
}
// For a script "serve" this gives .venv/bin/serve, or .venv/Scripts/serve.exe on Windows.
stdfs::path venv_script_path(const stdfs::path& package_dir, const std::string& script) {
  return package_dir / ".venv" / kVenvBin / (script + kExe);
}

stdfs::path relocate_package_dir(const stdfs::path& target_root, const stdfs::path& source_root,
                                 const std::optional<stdfs::path>& package_dir) {
  if (!package_dir) return target_root;
  stdfs::path root = canonical_or_self(source_root);
  stdfs::path pkg = canonical_or_self(*package_dir);
  // A package outside the source root has no counterpart below the target, so the target root
  // stands in for it.
  if (!path_starts_with(pkg, root)) return target_root;
  // Source /tmp/w/repo and package /tmp/w/repo/packages/a give "packages/a", which is then joined
  // to the target root. A package that is the root itself gives ".".
  stdfs::path rel = pkg.lexically_relative(root);
  if (rel.empty() || rel == ".") return target_root;
  return target_root / rel;
}

async::Task<Result<ProvisionedLaunch>> provision_node_server(stdfs::path repo_root, stdfs::path package_dir,
                                                             NodePackage node, std::chrono::milliseconds timeout) {
  std::string pm(package_manager_program(node.package_manager));
  // Arguments go in as named values: g++ 12 mishandles temporaries inside a co_await operand.
  std::string node_program = "node";
  VF_CO_TRY_VOID(co_await require_host_tool(pm));
  VF_CO_TRY_VOID(co_await require_host_tool(node_program));
  // A workspace member's dependencies are installed from the repository root; the build below
  // still runs in the member's own folder.
  stdfs::path install_dir = node.in_workspace ? repo_root : package_dir;
  auto install_args = node_install_args(node.package_manager);
  auto installed = co_await run_host_tool(pm, std::move(install_args), install_dir, timeout);
  if (!installed) co_return fail("Failed to install Node dependencies: " + installed.error());

  std::optional<std::string> entry = node.entry ? node.entry : find_node_entry(package_dir);
  // The build is skipped when the entry file is already there. A declared dist/index.js that is
  // absent triggers it, as does finding no entry at all.
  if (node.has_build_script && (!entry || !path_exists(package_dir / *entry))) {
    auto build_args = node_build_args(node.package_manager);
    auto built = co_await run_host_tool(pm, std::move(build_args), package_dir, timeout);
    if (!built)
      co_return fail(
          fmt::format("Failed to build Node MCP server '{}': {}", node.package_name.value_or("server"), built.error()));
  }
  // Looks again because the build may just have created one of the known files. A declared entry
  // is kept and not replaced by a guess.
  if (!entry) entry = find_node_entry(package_dir);
  if (!entry) co_return fail("Could not determine a runnable Node entrypoint after install");
  // Catches a declared entry that is still absent, for example when there is no build script to
  // produce it.
  if (!path_exists(package_dir / *entry))
    co_return fail(fmt::format("Expected Node entrypoint '{}' was not created after install/build", *entry));
  co_return ProvisionedLaunch{"node", {*entry}};
}

async::Task<Result<std::string>> find_python() {
  for (const char* candidate : {"python3", "python"}) {
    std::string name = candidate;
    if (co_await host_tool_available(name)) co_return name;
  }
  co_return fail("Python is not installed or not on PATH. Install Python to use Python-based MCP servers.");
}

async::Task<Result<ProvisionedLaunch>> provision_python_server(stdfs::path package_dir, PythonPackage py,
                                                               std::chrono::milliseconds timeout) {
  VF_CO_TRY(auto python, co_await find_python());
  std::vector<std::string> venv_args = {"-m", "venv", ".venv"};
  auto venv = co_await run_host_tool(python, std::move(venv_args), package_dir, timeout);
  if (!venv) co_return fail("Failed to create Python virtual environment: " + venv.error());
  // Using the environment's own pip puts the project in .venv and not in the user's Python. The
  // "." argument is the project in package_dir, the working folder of the run.
  std::string pip_program = fs::path_to_string_lossy(venv_pip_path(package_dir));
  std::vector<std::string> pip_args = {"install", "."};
  auto pip = co_await run_host_tool(std::move(pip_program), std::move(pip_args), package_dir, timeout);
  if (!pip) co_return fail("Failed to install Python MCP server into virtual environment: " + pip.error());
  // A console script takes precedence over server.py. Its file is checked because pip can succeed
  // without creating a script of that name.
  if (py.script) {
    stdfs::path p = venv_script_path(package_dir, *py.script);
    if (!path_exists(p))
      co_return fail(fmt::format("Python entry script '{}' was not created in the virtual environment", *py.script));
    co_return ProvisionedLaunch{fs::path_to_string_lossy(p), {}};
  }
  if (py.has_server_py) {
    // Runs server.py with the environment's python so that it sees the packages installed there.
    stdfs::path p = venv_python_path(package_dir);
    if (!path_exists(p)) co_return fail("Python virtual environment was created without a python executable");
    co_return ProvisionedLaunch{fs::path_to_string_lossy(p), {"server.py"}};
  }
  co_return fail("Could not determine how to run the installed Python MCP server");
}

}  // namespace vf::installs
