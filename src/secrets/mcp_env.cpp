/*
 * Keeps MCP secret maps as JSON text in the secret store and prepares server settings around them.
 * Loading, saving and deleting work on an account built by mcp_secret_account. Redaction reduces a
 * config to names and marks, and require_secure_env_values goes the other way, filling values back
 * in from a loaded map. Blocking work can be wrapped in run_secure_storage_task, which turns
 * exceptions into failed results.
 */
#include "secrets/mcp_env.hpp"

#include <algorithm>
#include <exception>

#include "core/text.hpp"

namespace vf::secrets {

namespace {

// Merges the names from env_keys and env into one trimmed, sorted list without blanks or repeats:
// env_keys {"B", " A "} with env {"A": "1"} gives {"A", "B"}. Sorting must come first, as
// std::unique drops only adjacent equals.
std::vector<std::string> folded_env_names(const records::McpServerConfig& config) {
  std::vector<std::string> names;
  auto add = [&names](std::string_view name) {
    auto t = text::trim(name);
    if (!t.empty()) names.emplace_back(t);
  };
  for (const auto& n : config.env_keys) add(n);
  for (const auto& [n, _] : config.env) add(n);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string bad_name_text(std::string_view name) {
  return "Invalid MCP env var name '" + std::string(name) +
         "'. Use letters, numbers, and underscores, starting with a letter or underscore.";
}

}  // namespace

Result<std::string> mcp_secret_account(std::string_view server_id, std::string_view suffix) {
  auto id = text::trim(server_id);
  if (id.empty()) return fail("MCP server id is required");
  return std::string(id) + std::string(suffix);
}

Result<SecretMap> load_mcp_secret_map(std::string_view account, std::string_view label, SecretStore& store) {
  VF_TRY(auto stored, store.read_secret(SecureStorageKind::Mcp, account));
  // No entry reads as an empty map, the counterpart of saving an empty map by deleting its entry.
  if (!stored) return SecretMap{};
  auto map = json::from_text<SecretMap>(*stored);
  if (!map) return fail("Failed to parse stored MCP " + std::string(label) + ": " + map.error());
  return std::move(*map);
}

Status save_mcp_secret_map(std::string_view account, const SecretMap& map, std::string_view label, SecretStore& store) {
  // Emptying a map goes through deletion, so a failure here carries the delete message, not the
  // save one.
  if (map.empty()) return delete_mcp_secret_map(account, label, store);
  auto text = json::to_text(map);
  auto saved = store.save_secret(SecureStorageKind::Mcp, account, text);
  if (!saved) return fail("Failed to save MCP server " + std::string(label) + ": " + saved.error());
  return {};
}

Status delete_mcp_secret_map(std::string_view account, std::string_view label, SecretStore& store) {
  auto removed = store.delete_value(SecureStorageKind::Mcp, account);
  if (!removed) return fail("Failed to delete MCP server " + std::string(label) + ": " + removed.error());
  return {};
}

bool is_valid_env_var_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

Status validate_mcp_env(const SecretMap& env) {
  for (const auto& [name, value] : env) {
    if (!is_valid_env_var_name(name)) return fail(bad_name_text(name));
    // Process environments consist of NUL-terminated strings, so a value with a NUL inside would
    // be cut short. The message gives the name but not the value.
    if (value.find('\0') != std::string::npos) return fail("Invalid MCP env value for '" + name + "'.");
  }
  return {};
}

// Works on a copy and leaves the input as it was. The marks are only ever raised here: one already
// set in the input stays set even when its map is empty.
records::McpServerConfig redact_mcp_server_config(const records::McpServerConfig& config) {
  records::McpServerConfig out = config;
  out.env_keys = folded_env_names(config);
  if (!config.env.empty()) {
    out.env.clear();
    out.has_secure_env = true;
  } else if (!out.env_keys.empty()) {
    out.has_secure_env = true;
  }
  if (!config.headers.empty()) {
    out.headers.clear();
    out.has_secure_headers = true;
  }
  return out;
}

Status require_secure_env_values(records::McpServerConfig& config, const SecretMap& loaded) {
  config.env_keys = folded_env_names(config);
  std::vector<std::string> missing;
  for (const auto& name : config.env_keys) {
    if (!is_valid_env_var_name(name)) return fail(bad_name_text(name));
    // A value already in the config wins over the stored one.
    if (config.env.contains(name)) continue;
    if (auto it = loaded.find(name); it != loaded.end()) {
      config.env.emplace(name, it->second);
    } else {
      // Missing names are collected to report them together, whereas a malformed name ends the
      // loop at once. Values filled in before a failure stay in the config.
      missing.push_back(name);
    }
  }
  if (!missing.empty()) {
    std::string joined;
    for (const auto& n : missing) joined += (joined.empty() ? "" : ", ") + n;
    return fail("Missing secure env values for MCP server '" + config.name + "': " + joined);
  }
  config.has_secure_env = !config.env_keys.empty();
  return {};
}

async::Task<Result<json::Json>> run_secure_storage_task(std::string label, std::function<Result<json::Json>()> work) {
  // Exceptions are caught inside the callable, on the side that runs the work, and travel back as
  // text. An empty first member marks that case; an ordinary failure returned by the work passes
  // through unchanged.
  auto guarded = [work = std::move(work)]() -> std::pair<std::optional<Result<json::Json>>, std::string> {
    try {
      return {work(), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    } catch (...) {
      return {std::nullopt, "unknown failure"};
    }
  };
  auto outcome = co_await async::run_blocking(std::move(guarded));
  if (!outcome.first) co_return fail("Secure storage task failed for " + label + ": " + outcome.second);
  co_return std::move(*outcome.first);
}

}  // namespace vf::secrets
