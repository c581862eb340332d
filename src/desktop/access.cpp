/*
 * Decides which plugin commands the front-end may call, and which URLs and file paths are within
 * scope. Grants are expanded through the permission manifests into one rule table, built from
 * built-in data on first use. A call is looked up there by its key, and the grants that admit it
 * travel on with the route, so that the HTTP check can read the URL scopes attached to them; the
 * file check uses scopes kept per module instead. A deny wins over an allow, and a call that no
 * grant admits is refused.
 */
#include "desktop/internal/access.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <set>

namespace vf::desktop {

namespace fs = std::filesystem;

namespace {

// "core:window" becomes "window", while "fs" stays as it is. Command keys and global scopes are
// both filed under this short name, so a lookup by the full manifest key would miss.
std::string module_of(std::string_view manifest_key) {
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return std::string(manifest_key);
}

// The access table's key of a plugin command: "plugin:<module>|<command>".
std::string plugin_command_key(std::string_view module, std::string_view command) {
  std::string key = "plugin:";
  key += module;
  key += '|';
  key += command;
  return key;
}

// Follows names recursively down to single permissions and appends those to `out`; one reached by
// two routes appears twice. The pointers refer into `manifests`, which must stay unchanged while
// `out` is in use.
Status expand(const std::map<std::string, Manifest>& manifests, const std::string& manifest_key, const std::string& id,
              std::vector<std::pair<const Manifest*, const Permission*>>& out, int depth) {
  // Sets can name other sets, and a cycle among them would otherwise recurse without end.
  if (depth > 16) return failf("permission {}:{} expands too deeply", manifest_key, id);
  auto mit = manifests.find(manifest_key);
  if (mit == manifests.end()) return failf("unknown permission manifest {}", manifest_key);
  const Manifest& m = mit->second;
  auto member = [&](const std::string& name) -> Status {
    // The split is at the last colon because manifest keys can contain one:
    // "core:window:allow-close" is allow-close of manifest core:window. A name without a colon
    // belongs to the current manifest.
    auto colon = name.rfind(':');
    if (colon != std::string::npos)
      return expand(manifests, name.substr(0, colon), name.substr(colon + 1), out, depth + 1);
    return expand(manifests, manifest_key, name, out, depth + 1);
  };
  // Tested first, so "default" means default_set even where a set or permission has that name.
  if (id == "default") {
    for (const std::string& name : m.default_set) VF_TRY_VOID(member(name));
    return {};
  }
  if (auto sit = m.sets.find(id); sit != m.sets.end()) {
    for (const std::string& name : sit->second.members) VF_TRY_VOID(member(name));
    return {};
  }
  if (auto pit = m.permissions.find(id); pit != m.permissions.end()) {
    out.emplace_back(&m, &pit->second);
    return {};
  }
  return failf("unknown permission {}:{}", manifest_key, id);
}

// '*' matches any run of characters without `stop` (any run when stop is 0); "**" any run at all; '?' one character.
bool wildcard(std::string_view p, std::string_view t, char stop) {
  // at[j] is true when the pattern consumed so far matches t[0, j).
  std::vector<char> at(t.size() + 1, 0), next(t.size() + 1, 0);
  // The empty pattern matches the empty prefix. Example with stop '/': after the 'a' of "a*" on
  // "ab/c" only at[1] is set; the star then sets 1 and 2 and halts at the '/', so at[4] stays 0
  // and nothing matches. With "a**" it runs on to 4.
  at[0] = 1;
  for (std::size_t i = 0; i < p.size(); ++i) {
    std::fill(next.begin(), next.end(), 0);
    if (p[i] == '*') {
      bool any = (i + 1 < p.size() && p[i + 1] == '*') || stop == 0;
      if (i + 1 < p.size() && p[i + 1] == '*') ++i;
      bool carry = false;
      for (std::size_t j = 0; j <= t.size(); ++j) {
        if (at[j]) carry = true;
        if (carry) next[j] = 1;
        // Comes after next[j] is set, so a star can end right in front of the stop character but
        // not run past it.
        if (j < t.size() && !any && t[j] == stop) carry = false;
      }
    } else {
      for (std::size_t j = 0; j < t.size(); ++j) {
        if (at[j] && (p[i] == t[j] || (p[i] == '?' && !(stop && t[j] == stop)))) next[j + 1] = 1;
      }
    }
    std::swap(at, next);
  }
  return at[t.size()] != 0;
}

struct UrlParts {
  std::string scheme;
  std::string authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<UrlParts> split_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts u;
  u.scheme = text::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  u.authority = text::ascii_lower(rest.substr(0, slash));
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return u;
}

bool any_url_match(const std::vector<Json>& entries, std::string_view url) {
  for (const Json& e : entries) {
    if (e.is_object() && e.contains("url") && e["url"].is_string() &&
        url_pattern_match(e["url"].get<std::string>(), url)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> expand_path_pattern(std::string_view pattern, const fs::path& home) {
  if (pattern == "$HOME") return home.string();
  if (pattern.starts_with("$HOME/")) return home.string() + std::string(pattern.substr(5));
  return std::nullopt;  // no other base folder is granted to the front-end
}

bool any_path_match(const std::vector<Json>& entries, const fs::path& home, const std::string& path) {
  for (const Json& e : entries) {
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
    auto pattern = expand_path_pattern(e["path"].get<std::string>(), home);
    if (pattern && wildcard(*pattern, path, '/')) return true;
  }
  return false;
}

}  // namespace

Result<FrontendAccessRules> resolve_access_rules(const std::map<std::string, Manifest>& manifests,
                                                 const std::vector<Grant>& grants) {
  FrontendAccessRules rules;
  std::uint64_t next_scope = 1;
  for (const Grant& g : grants) {
    std::vector<std::pair<const Manifest*, const Permission*>> perms;
    VF_TRY_VOID(expand(manifests, g.manifest, g.permission, perms, 0));
    for (const auto& [m, p] : perms) {
      std::string module = module_of(m->key);
      for (const std::string& cmd : p->allow) {
        CommandGrant cg;
        // A scope on the grant is bound to each command it allows, under a number of its own
        // counted from 1; http_scope_check follows that number back to the rules.
        if (!g.scope_allow.empty()) {
          cg.scope = next_scope;
          rules.command_scopes[next_scope++] = ScopeRules{g.scope_allow, {}};
        }
        rules.allowed[plugin_command_key(module, cmd)].push_back(cg);
      }
      // Only the key's presence in `denied` counts later, so one deny, from whichever grant,
      // blocks the command for all of them.
      for (const std::string& cmd : p->deny) rules.denied[plugin_command_key(module, cmd)].push_back(CommandGrant{});
      // Scopes written in the permission itself are merged per module, unlike the grant's own
      // scope above; fs_scope_check reads the "fs" entry.
      if (!p->scope_allow.empty() || !p->scope_deny.empty()) {
        ScopeRules& s = rules.global_scopes[module];
        s.allow.insert(s.allow.end(), p->scope_allow.begin(), p->scope_allow.end());
        s.deny.insert(s.deny.end(), p->scope_deny.begin(), p->scope_deny.end());
      }
    }
  }
  return rules;
}

const std::vector<Grant>& frontend_grants() {
  static const std::vector<Grant> grants = [] {
    std::vector<Grant> g;
    for (const char* c : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
      g.push_back({std::string("core:") + c, "default", {}});
    }
    g.push_back({"core:webview", "allow-set-webview-zoom", {}});
    for (const char* p : {"allow-close", "allow-maximize", "allow-minimize", "allow-set-focus", "allow-set-title",
                          "allow-show", "allow-start-dragging", "allow-toggle-maximize", "allow-unmaximize",
                          "allow-unminimize", "allow-is-maximized"}) {
      g.push_back({"core:window", p, {}});
    }
    g.push_back({"clipboard", "default", {}});
    g.push_back({"deep-link", "default", {}});
    g.push_back({"dialog", "default", {}});
    for (const char* p : {"default", "allow-home-read-recursive", "allow-home-write-recursive", "allow-mkdir",
                          "allow-read-dir", "allow-read-file", "allow-remove", "allow-stat", "allow-write-file"}) {
      g.push_back({"fs", p, {}});
    }
    std::vector<Json> urls;
    // This is the one grant with a scope. Without it http_scope_check would find no allow entry
    // and refuse http and https URLs alike.
    for (const char* u : {"https://**", "http://*:*/**", "http://*/**"}) urls.push_back(Json{{"url", u}});
    g.push_back({"http", "default", urls});
    for (const char* m : {"notification", "process", "shell", "updater"}) g.push_back({m, "default", {}});
    return g;
  }();
  return grants;
}

const FrontendAccessRules& frontend_access_rules() {
  // Built once; the reference stays valid for the rest of the program, which matters because
  // check_plugin_call hands out pointers into the rules.
  static const FrontendAccessRules rules = [] {
    auto r = resolve_access_rules(permission_manifests(), frontend_grants());
    if (!r) std::abort();  // built-in data; covered by the tests
    return std::move(*r);
  }();
  return rules;
}

bool glob_match(std::string_view pattern, std::string_view text) { return wildcard(pattern, text, 0); }

// An empty result means refusal and does not tell a denied command from one never granted.
std::vector<const CommandGrant*> check_plugin_call(const FrontendAccessRules& rules, std::string_view key,
                                                   std::string_view window, std::string_view webview,
                                                   const CallOrigin& origin) {
  std::vector<const CommandGrant*> admitted;
  if (rules.denied.contains(std::string(key))) return admitted;
  auto it = rules.allowed.find(std::string(key));
  if (it == rules.allowed.end()) return admitted;
  for (const CommandGrant& g : it->second) {
    // A local grant serves only local origins, and a remote grant only other origins whose URL
    // fits its pattern.
    bool context_ok = g.local ? origin.local : (!origin.local && glob_match(g.remote_url_pattern, origin.url));
    if (!context_ok) continue;
    // One matching label is enough, whether of the webview or the window; two empty lists match
    // nothing.
    bool label_ok = std::any_of(g.webviews.begin(), g.webviews.end(),
                                [&](const std::string& p) { return glob_match(p, webview); }) ||
                    std::any_of(g.windows.begin(), g.windows.end(),
                                [&](const std::string& p) { return glob_match(p, window); });
    if (label_ok) admitted.push_back(&g);
  }
  return admitted;
}

Result<PluginRoute> route_plugin_call(const FrontendAccessRules& rules, std::string_view key, std::string_view label,
                                      const CallOrigin& origin) {
  auto grants = check_plugin_call(rules, key, label, label, origin);
  if (grants.empty()) return fail("Command " + std::string(key) + " not allowed by ACL");
  // "plugin:fs|stat" yields module fs and command stat; 7 is the length of "plugin:". Without a
  // '|' the whole rest becomes the module and the command is empty.
  std::string_view rest = key.substr(key.starts_with("plugin:") ? 7 : 0);
  auto bar = rest.find('|');
  PluginRoute route;
  route.module = std::string(rest.substr(0, bar));
  route.command = std::string(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
  route.grants = std::move(grants);
  return route;
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  auto p = split_url(pattern);
  auto u = split_url(url);
  if (!p || !u) return false;
  if (p->scheme != u->scheme) return false;
  if (!wildcard(p->authority, u->authority, 0)) return false;
  if (p->path != "/" && !p->path.empty() && !wildcard(p->path, u->path, '/')) return false;
  // Query and fragment count only where the pattern has a non-empty one; a URL lacking it is then
  // compared as empty text.
  if (p->query && !p->query->empty() && !wildcard(*p->query, u->query.value_or(""), 0)) return false;
  if (p->fragment && !p->fragment->empty() && !wildcard(*p->fragment, u->fragment.value_or(""), 0)) return false;
  return true;
}

Status http_scope_check(const FrontendAccessRules& rules, const std::vector<const CommandGrant*>& grants,
                        std::string_view url) {
  auto colon = url.find(':');
  std::string scheme = text::ascii_lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (scheme == "data") return {};
  if (scheme != "http" && scheme != "https") return failf("scheme {} not supported", scheme);
  bool allowed = false;
  for (const CommandGrant* g : grants) {
    // A call admitted only by grants without a scope ends in refusal. The loop does not stop at
    // the first allow, because a later grant may still hold a deny.
    if (!g->scope) continue;
    auto it = rules.command_scopes.find(*g->scope);
    if (it == rules.command_scopes.end()) continue;
    if (any_url_match(it->second.deny, url)) return failf("url not allowed on the configured scope: {}", url);
    allowed = allowed || any_url_match(it->second.allow, url);
  }
  if (!allowed) return failf("url not allowed on the configured scope: {}", url);
  return {};
}

Status fs_scope_check(const FrontendAccessRules& rules, const fs::path& home, std::string_view path) {
  auto refuse = [&] { return failf("forbidden path: {}", path); };
  fs::path p(path);
  if (path.empty() || !p.is_absolute()) return refuse();
  std::error_code ec;
  // Resolves links and ".." while accepting a tail that does not exist yet, such as a file about
  // to be created. Compared as raw text, /home/u/../x would look as if it lay below /home/u.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return refuse();
  // Home is resolved the same way; if it were reached through a link, the patterns would otherwise
  // not fit the resolved target.
  fs::path home_resolved = fs::weakly_canonical(home, ec);
  if (ec || home.empty()) return refuse();
  std::string target = resolved.lexically_normal().string();
  // /home/u/ is compared as /home/u, while the root "/" is kept.
  if (target.size() > 1 && target.back() == '/') target.pop_back();
  std::string base = home_resolved.lexically_normal().string();
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  auto it = rules.global_scopes.find("fs");
  if (it == rules.global_scopes.end()) return refuse();
  if (any_path_match(it->second.deny, base, target)) return refuse();
  if (!any_path_match(it->second.allow, base, target)) return refuse();
  return {};
}

}  // namespace vf::desktop
