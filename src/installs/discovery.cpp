/*
 * Finds the folder of a repository that holds a runnable MCP server and works out how it could be
 * started. discover_mcp_server_package judges the one folder given by server_path, or walks the
 * tree for folders with a marker file. Each folder goes through evaluate_package_dir, which yields
 * a scored candidate or nothing. Hints, folder names and manifest texts are compared in the form
 * normalize_match_text gives. Scores decide only between several candidates: with a hint, a sole
 * top score wins; otherwise the caller gets an error that lists choices.
 */
#include "installs/internal/discovery.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include <toml++/toml.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "installs/github.hpp"

namespace vf::installs {

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

// One of these directly inside a folder gets the folder evaluated, no more: setup.py, for example,
// earns no points in evaluate_python.
constexpr std::array<std::string_view, 4> kMarkers = {"package.json", "pyproject.toml", "server.py", "setup.py"};
// Compared with whole path components, so `build` is skipped while `build-tools` is still walked.
constexpr std::array<std::string_view, 8> kPruned = {".git",  "dist",   "venv",        "build",
                                                     ".venv", "target", "__pycache__", "node_modules"};
// Order is priority: the first one present on disk wins, so built output in dist is preferred to a
// top-level index.js.
constexpr std::array<std::string_view, 5> kDefaultEntries = {"dist/index.js", "dist/index.mjs", "index.js", "index.mjs",
                                                             "server.js"};
// Order is priority here too: with both yarn.lock and package-lock.json present, Yarn is chosen.
constexpr std::array<std::pair<std::string_view, PackageManager>, 5> kLockfiles = {{
    {"pnpm-lock.yaml", PackageManager::Pnpm},
    {"yarn.lock", PackageManager::Yarn},
    {"bun.lockb", PackageManager::Bun},
    {"bun.lock", PackageManager::Bun},
    {"package-lock.json", PackageManager::Npm},
}};

std::optional<std::string> string_key(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Matches in either direction: hint `files` fits key `mcp-files`, and hint `acmefiles` fits key
// `files`. The caller must pass hint_match already normalised, as only the key is normalised here.
// Empty texts are refused first because an empty string is found in every string.
bool hint_matches(const std::string& hint_match, std::string_view key) {
  std::string k = normalize_match_text(key);
  if (hint_match.empty() || k.empty()) return false;
  return k == hint_match || k.find(hint_match) != std::string::npos || hint_match.find(k) != std::string::npos;
}

// Gives empty text for a name that is not valid UTF-8; callers take that as having no folder name.
std::string folder_name_text(const stdfs::path& folder) {
  std::string raw = folder.filename().string();
  if (raw.empty()) raw = folder.parent_path().filename().string();  // a trailing separator
  return text::is_valid_utf8(raw) ? raw : std::string();
}

// Keeps the last non-blank piece between slashes, then strips prefixes: `@acme/server-mcp-files`
// becomes `files`. `server-` is stripped before `mcp-`, so `mcp-server-git` becomes `server-git`.
// Without a usable package name the folder name is taken unchanged.
std::string suggested_name(const std::optional<std::string>& name, const stdfs::path& folder) {
  if (name) {
    std::optional<std::string> piece;
    std::size_t start = 0;
    while (start <= name->size()) {
      std::size_t end = name->find('/', start);
      if (end == std::string::npos) end = name->size();
      std::string p = name->substr(start, end - start);
      if (!text::trim(p).empty()) piece = p;
      start = end + 1;
    }
    if (piece) {
      std::string s = *piece;
      while (s.starts_with("server-")) s.erase(0, 7);
      while (s.starts_with("mcp-")) s.erase(0, 4);
      return s;
    }
  }
  std::string own = folder_name_text(folder);
  if (!own.empty()) return own;
  return "mcp-server";
}

// Looks at `bin`, then `main`, then the default files. Entries from `bin` and `main` are returned
// as written, without a check that they exist; only the defaults are looked up on disk.
std::optional<std::string> node_entry(const json& pkg, const stdfs::path& folder,
                                      const std::optional<std::string>& name_hint) {
  if (pkg.is_object()) {
    auto bin = pkg.find("bin");
    if (bin != pkg.end() && bin->is_string()) return bin->get<std::string>();
    if (bin != pkg.end() && bin->is_object()) {
      bool decided = false;
      if (name_hint) {
        std::string h = normalize_match_text(*name_hint);
        // nlohmann::json keeps object keys sorted, so with several matching commands the first by
        // key order is taken, not the first in the file.
        for (auto it = bin->begin(); it != bin->end(); ++it)
          if (it->is_string() && hint_matches(h, it.key())) return it->get<std::string>();
      }
      // A single command needs no hint. If its value is not a string the search ends here with no
      // entry, while several commands without a match fall through to `main`.
      if (bin->size() == 1) {
        decided = true;
        if (bin->begin()->is_string()) return bin->begin()->get<std::string>();
      }
      if (decided) return std::nullopt;
    }
    if (auto main = string_key(pkg, "main")) return main;
  }
  for (auto e : kDefaultEntries)
    if (path_exists(folder / e)) return std::string(e);
  return std::nullopt;
}

PackageManager package_manager_for(const json& pkg, const std::optional<json>& root_pkg, const stdfs::path& folder,
                                   const stdfs::path& root) {
  std::optional<std::string> value = string_key(pkg, "packageManager");
  if (!value && root_pkg) value = string_key(*root_pkg, "packageManager");
  if (value) {
    if (value->starts_with("pnpm@")) return PackageManager::Pnpm;
    if (value->starts_with("yarn@")) return PackageManager::Yarn;
    if (value->starts_with("bun@")) return PackageManager::Bun;
  }
  // Folder and root are checked together for each lockfile, so a pnpm-lock.yaml at the root
  // outranks a package-lock.json in the folder.
  for (const auto& [file, pm] : kLockfiles)
    if (path_exists(folder / file) || path_exists(root / file)) return pm;
  return PackageManager::Npm;
}

// A candidate must pass two gates: something to run (an entry or a build script), and some sign of
// MCP or a match with the hint.
std::optional<McpPackageCandidate> evaluate_node(const stdfs::path& root, const stdfs::path& folder,
                                                 const std::optional<std::string>& name_hint) {
  auto pkg = read_package_json(folder);
  if (!pkg) return std::nullopt;
  auto name = string_key(*pkg, "name");
  auto description = string_key(*pkg, "description");
  auto mcp_name = string_key(*pkg, "mcpName");
  auto entry = node_entry(*pkg, folder, name_hint);
  bool has_build = false;
  if (pkg->is_object()) {
    auto scripts = pkg->find("scripts");
    if (scripts != pkg->end() && scripts->is_object()) {
      auto build = scripts->find("build");
      has_build = build != scripts->end() && build->is_string();
    }
  }
  bool readme = readme_mentions_mcp(folder);
  int name_score = name_match_score(name_hint, folder, name, description, mcp_name);
  if (!entry && !has_build) return std::nullopt;
  bool name_mcp = name && mentions_mcp(*name);
  bool desc_mcp = description && mentions_mcp(*description);
  if (!mcp_name && !name_mcp && !desc_mcp && !readme && name_score == 0) return std::nullopt;
  // Example without a hint: package `mcp-files` with a `main` and a build script, and no other
  // sign of MCP, scores 140 + 80 + 20 = 240. Entry and build script add points but do not count as
  // signs of MCP above.
  int score = name_score + (mcp_name ? 240 : 0) + (name_mcp ? 140 : 0) + (desc_mcp ? 60 : 0) + (readme ? 30 : 0) +
              (entry ? 80 : 0) + (has_build ? 20 : 0);
  auto root_pkg = read_package_json(root);
  NodePackage node;
  node.package_name = name;
  node.entry = entry;
  node.has_build_script = has_build;
  node.package_manager = package_manager_for(*pkg, root_pkg, folder, root);
  // Both paths are normalised so that spellings such as `repo/./a` and `repo/a` compare equal; the
  // root package itself is never marked as being inside the workspace.
  bool same = folder.lexically_normal() == root.lexically_normal();
  bool workspace_root = path_exists(root / "pnpm-workspace.yaml") ||
                        (root_pkg && root_pkg->is_object() && root_pkg->contains("workspaces"));
  node.in_workspace = !same && workspace_root;
  return McpPackageCandidate{folder, suggested_name(name, folder), node, score};
}

// Runs on either a script from pyproject.toml or a server.py. `script` holds the command's key in
// [project.scripts], not the function it points to, and it also serves as a name when the hint is
// scored.
std::optional<McpPackageCandidate> evaluate_python(const stdfs::path& folder,
                                                   const std::optional<std::string>& name_hint) {
  std::optional<std::string> name, description, script;
  if (auto text = fs::read_file(folder / "pyproject.toml"); text && text::is_valid_utf8(*text)) {
    try {
      toml::table doc = toml::parse(*text);
      if (auto project = doc["project"].as_table()) {
        if (auto v = (*project)["name"].value<std::string>()) name = *v;
        if (auto v = (*project)["description"].value<std::string>()) description = *v;
        if (auto scripts = (*project)["scripts"].as_table()) {
          std::vector<std::string> keys;
          for (const auto& [k, v] : *scripts) keys.emplace_back(k.str());
          std::sort(keys.begin(), keys.end());
          if (name_hint) {
            std::string h = normalize_match_text(*name_hint);
            for (const auto& k : keys)
              if (hint_matches(h, k)) {
                script = k;
                break;
              }
          }
          // A lone script is taken even when the hint does not match it; with several and no
          // match, `script` stays empty and server.py must carry the candidate.
          if (!script && keys.size() == 1) script = keys[0];
        }
      }
    } catch (const std::exception&) {
      // A malformed pyproject.toml does not reject the folder: it is then judged by server.py, the
      // README and the folder name alone.
      name.reset(), description.reset(), script.reset();
    }
  }
  bool server_py = path_exists(folder / "server.py");
  bool readme = readme_mentions_mcp(folder);
  int name_score = name_match_score(name_hint, folder, name, description, script);
  if (!script && !server_py) return std::nullopt;
  bool name_mcp = name && mentions_mcp(*name);
  bool desc_mcp = description && mentions_mcp(*description);
  if (!name_mcp && !desc_mcp && !readme && name_score == 0) return std::nullopt;
  int score = name_score + (name_mcp ? 140 : 0) + (desc_mcp ? 60 : 0) + (readme ? 30 : 0) + (script ? 80 : 0) +
              (server_py ? 40 : 0);
  return McpPackageCandidate{folder, suggested_name(name, folder), PythonPackage{script, server_py}, score};
}

std::string relative_text(const stdfs::path& folder, const stdfs::path& root) {
  stdfs::path rel = folder.lexically_relative(root);
  if (rel == ".") return {};
  return fs::path_to_string_lossy(rel);
}

}  // namespace

std::string_view package_manager_program(PackageManager pm) {
  switch (pm) {
    case PackageManager::Npm: return "npm";
    case PackageManager::Yarn: return "yarn";
    case PackageManager::Pnpm: return "pnpm";
    case PackageManager::Bun: return "bun";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "npm";
}

// Keeps ASCII letters and digits in lower case and drops all else, so `Model Context-Protocol`
// becomes `modelcontextprotocol`. Text with no such characters becomes empty, which callers must
// handle before using find.
std::string normalize_match_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // The unsigned cast and the 0x80 limit keep bytes of multi-byte UTF-8 characters away from
    // isalnum, which is undefined for negative values.
    if (u < 0x80 && std::isalnum(u)) out.push_back(text::ascii_lower(c));
  }
  return out;
}

bool mentions_mcp(std::string_view text) {
  std::string m = normalize_match_text(text);
  return m.find("mcp") != std::string::npos || m.find("modelcontextprotocol") != std::string::npos;
}

// Pass a path relative to the repository; an absolute one would be refused if the checkout itself
// lay below a folder named `build`.
bool is_ignored_discovery_path(const stdfs::path& path) {
  for (const auto& part : path)
    if (std::find(kPruned.begin(), kPruned.end(), part.string()) != kPruned.end()) return true;
  return false;
}

// Reads only the first 12 lines, so a mention further down earns nothing. The text is lowercased
// but not normalised, hence `M.C.P.` does not count here although mentions_mcp accepts it.
bool readme_mentions_mcp(const stdfs::path& folder) {
  auto text = fs::read_file(folder / "README.md");
  if (!text || !text::is_valid_utf8(*text)) return false;
  std::string head;
  std::size_t start = 0;
  for (int line = 0; line < 12 && start < text->size(); ++line) {
    std::size_t end = text->find('\n', start);
    std::string_view l = std::string_view(*text).substr(start,
                                                        end == std::string::npos ? std::string::npos : end - start);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (line > 0) head += '\n';
    head += l;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return text::ascii_lower(head).find("mcp") != std::string::npos;
}

// The last argument makes parse return a discarded value instead of throwing. Valid JSON that is
// not an object is still returned, so callers must test is_object before looking up keys.
std::optional<json> read_package_json(const stdfs::path& folder) {
  auto text = fs::read_file(folder / "package.json");
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The folder name is judged first, and any overlap there returns at once. For hint `files`, folder
// `files` gives 180 and `mcp-files` gives 120. Only when the folder has no overlap are a, b and c
// tried in turn, 160 for equal and 100 for partial, and the first that overlaps decides.
int name_match_score(const std::optional<std::string>& name_hint, const stdfs::path& folder,
                     const std::optional<std::string>& a, const std::optional<std::string>& b,
                     const std::optional<std::string>& c) {
  if (!name_hint || text::trim(*name_hint).empty()) return 0;
  std::string h = normalize_match_text(*name_hint);
  if (h.empty()) return 0;
  std::string d = normalize_match_text(folder_name_text(folder));
  if (d == h) return 180;
  if (!d.empty() && (d.find(h) != std::string::npos || h.find(d) != std::string::npos)) return 120;
  for (const auto* n : {&a, &b, &c}) {
    if (!*n) continue;
    std::string m = normalize_match_text(**n);
    if (m.empty()) continue;
    if (m == h) return 160;
    if (m.find(h) != std::string::npos || h.find(m) != std::string::npos) return 100;
  }
  return 0;
}

// Node takes precedence: a folder that passes as both is reported as Node whatever Python would
// score. A package.json that fails its gates still leaves the Python check to run.
std::optional<McpPackageCandidate> evaluate_package_dir(const stdfs::path& repo_root, const stdfs::path& folder,
                                                        const std::optional<std::string>& name_hint) {
  if (auto node = evaluate_node(repo_root, folder, name_hint)) return node;
  return evaluate_python(folder, name_hint);
}

Result<McpPackageCandidate> discover_mcp_server_package(const stdfs::path& repo_root,
                                                        const std::optional<std::string>& server_path,
                                                        const std::optional<std::string>& name_hint) {
  if (server_path && !text::trim(*server_path).empty()) {
    std::string trimmed(text::trim(*server_path));
    std::error_code ec;
    // Root and candidate are both made canonical before the prefix check. That resolves `..` and
    // symbolic links, so a link inside the repository that leads elsewhere is refused, as is an
    // absolute server_path outside it.
    stdfs::path root = stdfs::canonical(repo_root, ec);
    if (ec) return fail("Failed to resolve repository root: " + fs::os_error_text(ec));
    stdfs::path candidate = stdfs::canonical(root / trimmed, ec);
    if (ec) return fail(fmt::format("server_path '{}' not found", trimmed));
    if (!path_starts_with(candidate, root))
      return fail(fmt::format("server_path '{}' must stay within the cloned repository", trimmed));
    stdfs::path folder = candidate;
    // A path to a file stands for its folder: `packages/files/package.json` evaluates
    // `packages/files`.
    if (!stdfs::is_directory(candidate, ec)) folder = candidate.has_parent_path() ? candidate.parent_path() : repo_root;
    if (auto found = evaluate_package_dir(root, folder, name_hint)) return *found;
    return fail(fmt::format("server_path '{}' does not look like a runnable MCP server package", *server_path));
  }

  // The set evaluates a folder once even if it holds several markers, and its path order makes the
  // later results repeatable.
  std::set<stdfs::path> folders;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(repo_root, stdfs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    stdfs::path rel = it->path().lexically_relative(repo_root);
    // Level = depth + 1; the walk reports levels 1 to 5.
    if (is_ignored_discovery_path(rel) || it.depth() >= 4) it.disable_recursion_pending();
    // Stopping the descent does not hide the entry itself, so pruned entries are skipped here as
    // well.
    if (is_ignored_discovery_path(rel)) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a marker that is itself a symbolic link is not
    // counted.
    auto st = it->symlink_status(sec);
    if (sec || !stdfs::is_regular_file(st)) continue;
    std::string name = it->path().filename().string();
    if (std::find(kMarkers.begin(), kMarkers.end(), name) != kMarkers.end()) folders.insert(it->path().parent_path());
  }

  std::vector<McpPackageCandidate> found;
  for (const auto& folder : folders)
    if (auto c = evaluate_package_dir(repo_root, folder, name_hint)) found.push_back(std::move(*c));
  if (found.empty())
    return fail("No runnable MCP server package found. Retry with server_path or provide command explicitly.");
  // A sole candidate is accepted whether or not it fits the hint.
  if (found.size() == 1) return std::move(found[0]);
  // The stable sort keeps path order among equal scores, and the error text below lists at most
  // the six best.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  std::string list;
  for (std::size_t i = 0; i < found.size() && i < 6; ++i) {
    if (i) list += ", ";
    list += relative_text(found[i].dir, repo_root);
  }
  if (name_hint) {
    // Index 1 exists because sizes 0 and 1 have returned above. Scores of 420 and 240 pick the
    // first; 420 and 420 are a tie that the caller must settle. Without a hint, even a clear lead
    // is not enough.
    if (found[0].score != found[1].score) return std::move(found[0]);
    return fail("Multiple MCP server packages matched equally well. Retry with server_path set to one of: " + list);
  }
  return fail("Multiple runnable MCP server packages found. Retry with server_path set to one of: " + list);
}

}  // namespace vf::installs
