// Making a discovered MCP server package runnable: a Node package gets its dependencies (and a
// build when it needs one) with its own package manager; a Python package gets a virtual
// environment ".venv" in its folder with the project installed into it by pip.
//
// A virtual environment's scripts hold absolute paths, so it is made in the folder it will run
// from: the installer moves the package into place first, then provisions Python there.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "installs/internal/discovery.hpp"

namespace vf::installs {

struct ProvisionedLaunch {
  std::string command;
  std::vector<std::string> args;
};

std::vector<std::string> node_install_args(PackageManager pm);  // {"install"}
std::vector<std::string> node_build_args(PackageManager pm);    // {"run", "build"}
// The first of dist/index.js, dist/index.mjs, index.js, index.mjs, server.js that exists.
std::optional<std::string> find_node_entry(const std::filesystem::path& folder);

// Virtual environment programs: ".venv/bin/{pip,python,<script>}" here (".venv/Scripts/*.exe" on
// Windows).
std::filesystem::path venv_pip_path(const std::filesystem::path& package_dir);
std::filesystem::path venv_python_path(const std::filesystem::path& package_dir);
std::filesystem::path venv_script_path(const std::filesystem::path& package_dir, const std::string& script);

// `package_dir`'s place below `source_root`, re-rooted on `target_root`; the target root itself
// when there is none. Both are brought to canonical form first, so a canonical package folder and
// a root written another way still match.
std::filesystem::path relocate_package_dir(const std::filesystem::path& target_root,
                                           const std::filesystem::path& source_root,
                                           const std::optional<std::filesystem::path>& package_dir);

// Installs (in `repo_root` for a workspace member, else in `package_dir`), builds when needed and
// answers "node" with the entry relative to the package folder.
async::Task<Result<ProvisionedLaunch>> provision_node_server(std::filesystem::path repo_root,
                                                             std::filesystem::path package_dir, NodePackage node,
                                                             std::chrono::milliseconds timeout);

// "python3", else "python"; "Python is not installed or not on PATH. ..." when neither answers.
async::Task<Result<std::string>> find_python();

// Creates `package_dir`/.venv, installs the project into it and answers the console script (or the
// environment's python with "server.py") as an absolute path inside `package_dir`.
async::Task<Result<ProvisionedLaunch>> provision_python_server(std::filesystem::path package_dir, PythonPackage py,
                                                               std::chrono::milliseconds timeout);

}  // namespace vf::installs
