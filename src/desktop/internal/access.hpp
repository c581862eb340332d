// Access rules for module ("plugin:") calls: permission manifests, their resolution into the
// allowed-command table, the admission check and the scope tests of the HTTP and file-system modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vf::desktop {

using Json = nlohmann::json;

// ---- permission manifests ----

struct Permission {
  std::string id;
  std::vector<std::string> allow;  // command names (may name scope permissions, see fs defaults)
  std::vector<std::string> deny;
  std::vector<Json> scope_allow;
  std::vector<Json> scope_deny;
};

struct PermissionSet {
  std::string id;
  std::vector<std::string> members;
};

struct Manifest {
  std::string key;                    // "core:window", "fs", ...
  std::vector<std::string> commands;  // sorted
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  std::vector<std::string> default_set;

  bool has_command(std::string_view name) const;
};

// The framework's manifests, keyed by component.
const std::map<std::string, Manifest>& permission_manifests();

// ---- resolved rules ----

struct CommandGrant {
  bool local = true;               // local: only the application's own origin
  std::string remote_url_pattern;  // for remote grants
  std::vector<std::string> windows{"*"};
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope;
};

struct ScopeRules {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct FrontendAccessRules {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeRules> command_scopes;
  std::map<std::string, ScopeRules> global_scopes;
  bool check_app_commands = false;
};

// One granted permission (or set) of a manifest, optionally with a scope attached to its commands.
struct Grant {
  std::string manifest;
  std::string permission;
  std::vector<Json> scope_allow;
};

Result<FrontendAccessRules> resolve_access_rules(const std::map<std::string, Manifest>& manifests,
                                                 const std::vector<Grant>& grants);

// The grants of the application's front-end, and the rules they resolve to.
const std::vector<Grant>& frontend_grants();
const FrontendAccessRules& frontend_access_rules();

// ---- admission ----

struct CallOrigin {
  bool local = false;
  std::string url;
};

// The grants admitting the call, or an empty list (refusal: "Command <key> not allowed by ACL").
std::vector<const CommandGrant*> check_plugin_call(const FrontendAccessRules& rules, std::string_view key,
                                                   std::string_view window, std::string_view webview,
                                                   const CallOrigin& origin);

// A module call admitted by the rules: its module, command and the grants that admit it.
struct PluginRoute {
  std::string module;
  std::string command;
  std::vector<const CommandGrant*> grants;
};

// Admits `key` ("plugin:<module>|<command>") for a page of `label`; the error is the text the page
// gets ("Command <key> not allowed by ACL").
Result<PluginRoute> route_plugin_call(const FrontendAccessRules& rules, std::string_view key, std::string_view label,
                                      const CallOrigin& origin);

bool glob_match(std::string_view pattern, std::string_view text);

// ---- scope tests ----

// HTTP module: data addresses pass without a test, other schemes than http/https fail.
Status http_scope_check(const FrontendAccessRules& rules, const std::vector<const CommandGrant*>& grants,
                        std::string_view url);
bool url_pattern_match(std::string_view pattern, std::string_view url);

// File-system module: the path, normalised (".." resolved, symbolic links of existing parts followed),
// must fall inside the global fs scope; "$HOME" is `home`.
Status fs_scope_check(const FrontendAccessRules& rules, const std::filesystem::path& home, std::string_view path);

}  // namespace vf::desktop
