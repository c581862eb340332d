// Finding the MCP server package inside an unpacked repository: a Node package (package.json) or
// a Python one (pyproject.toml, server.py), judged and scored; the caller may name its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vf::installs {

enum class PackageManager { Npm, Yarn, Pnpm, Bun };
std::string_view package_manager_program(PackageManager pm);

struct NodePackage {
  std::optional<std::string> package_name;
  std::optional<std::string> entry;
  bool has_build_script = false;
  bool in_workspace = false;
  PackageManager package_manager = PackageManager::Npm;
};

struct PythonPackage {
  std::optional<std::string> script;
  bool has_server_py = false;
};

struct McpPackageCandidate {
  std::filesystem::path dir;
  std::string name;
  std::variant<NodePackage, PythonPackage> kind;
  std::int32_t score = 0;

  const NodePackage* node() const { return std::get_if<NodePackage>(&kind); }
  const PythonPackage* python() const { return std::get_if<PythonPackage>(&kind); }
};

// Letters and digits only, ASCII letters lower-cased: "@scope/My-Server_2" -> "scopemyserver2".
std::string normalize_match_text(std::string_view text);
bool mentions_mcp(std::string_view text);
// A component equal to one of the pruned folder names (.git, dist, venv, build, .venv, target,
// __pycache__, node_modules).
bool is_ignored_discovery_path(const std::filesystem::path& path);
bool readme_mentions_mcp(const std::filesystem::path& folder);
std::optional<nlohmann::json> read_package_json(const std::filesystem::path& folder);
int name_match_score(const std::optional<std::string>& name_hint, const std::filesystem::path& folder,
                     const std::optional<std::string>& a, const std::optional<std::string>& b,
                     const std::optional<std::string>& c);

std::optional<McpPackageCandidate> evaluate_package_dir(const std::filesystem::path& repo_root,
                                                        const std::filesystem::path& folder,
                                                        const std::optional<std::string>& name_hint);

// With a non-blank `server_path`: that folder (or a file's folder), which must stay inside the
// repository; otherwise a walk of at most 5 levels that picks the best-scored package.
Result<McpPackageCandidate> discover_mcp_server_package(const std::filesystem::path& repo_root,
                                                        const std::optional<std::string>& server_path,
                                                        const std::optional<std::string>& name_hint);

}  // namespace vf::installs
