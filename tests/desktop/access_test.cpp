/*
 * Pins down which plugin commands the front end may call, and within which scopes, by comparing
 * resolved access rules with fixed expectations. Some tests use the shared rule set behind
 * rules(); others resolve a single permission against the manifests to see how it expands.
 * Admission comes first: the grants it returns are what the HTTP scope check takes next, while the
 * file scope check works from the rules and a home folder. The counts are exact, so a changed
 * manifest or grant usually needs new numbers here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "desktop/internal/access.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::desktop {
namespace {

const FrontendAccessRules& rules() { return frontend_access_rules(); }

// Calls from window "main" and webview "main". The flag sets both the origin's local mark and its
// URL, so the two agree. An empty result means the call is refused.
std::vector<const CommandGrant*> check(std::string_view key, bool local = true) {
  return check_plugin_call(rules(), key, "main", "main",
                           CallOrigin{local, local ? "vfapp://localhost/" : "https://example.test/"});
}

// Cuts each key after its bar, so "plugin:fs|mkdir" becomes "mkdir". The module name is lost, so
// equal command names from two modules would merge. The id must exist in the manifest, because the
// resolved rules are dereferenced without a test.
std::set<std::string> allowed_commands(const Manifest& m, const std::string& id) {
  FrontendAccessRules r = *resolve_access_rules(permission_manifests(), {{m.key, id, {}}});
  std::set<std::string> out;
  for (const auto& [k, g] : r.allowed) out.insert(k.substr(k.find('|') + 1));
  return out;
}

TEST(AccessRules, ResolveToTheAllowedTableOfTheFrontEnd) {
  const FrontendAccessRules& r = rules();
  // Equals the sum of the per-module counts below, so both have to change together.
  EXPECT_EQ(r.allowed.size(), 160u);
  EXPECT_TRUE(r.denied.empty());
  EXPECT_FALSE(r.check_app_commands);
  std::map<std::string, int> per_module;
  for (const auto& [key, grants] : r.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // "plugin:" is 7 characters long. In "plugin:fs|mkdir" the bar is at 9, so substr(7, 2) gives
    // "fs".
    per_module[key.substr(7, key.find('|') - 7)]++;
    for (const CommandGrant& g : grants) {
      EXPECT_TRUE(g.local);
      EXPECT_EQ(g.windows, std::vector<std::string>{"*"});
      EXPECT_TRUE(g.webviews.empty());
    }
  }
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 7},
                                                    {"clipboard", 1},
                                                    {"deep-link", 1},
                                                    {"dialog", 5},
                                                    {"event", 4},
                                                    {"fs", 26},
                                                    {"http", 5},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"notification", 16},
                                                    {"path", 8},
                                                    {"process", 2},
                                                    {"resources", 1},
                                                    {"shell", 1},
                                                    {"tray", 11},
                                                    {"updater", 4},
                                                    {"webview", 5},
                                                    {"window", 36}}));
  // Repeated grants where several granted permissions include a command.
  EXPECT_EQ(r.allowed.at("plugin:fs|mkdir").size(), 3u);
  EXPECT_EQ(r.allowed.at("plugin:fs|read_file").size(), 3u);
  EXPECT_EQ(r.allowed.at("plugin:fs|write").size(), 2u);
  EXPECT_EQ(r.allowed.at("plugin:window|is_maximized").size(), 2u);
  EXPECT_EQ(r.allowed.at("plugin:fs|rename").size(), 1u);
  // HTTP scopes are numbered in the order of the module's default set; fs has the home scope twice.
  const char* http_order[] = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};
  ASSERT_EQ(r.command_scopes.size(), 5u);
  for (std::uint64_t n = 1; n <= 5; ++n) {
    // Scope numbers start at 1 and the array at 0: fetch carries scope 1, fetch_cancel_body scope
    // 5.
    EXPECT_EQ(r.allowed.at(std::string("plugin:http|") + http_order[n - 1]).at(0).scope, n);
    EXPECT_EQ(r.command_scopes.at(n).allow.size(), 3u);
  }
  ASSERT_EQ(r.global_scopes.size(), 1u);
  std::vector<std::string> fs_paths;
  for (const Json& j : r.global_scopes.at("fs").allow) fs_paths.push_back(j["path"]);
  EXPECT_EQ(fs_paths, (std::vector<std::string>{"$HOME", "$HOME/**", "$HOME", "$HOME/**"}));
}

TEST(AccessRules, ManifestSetsExpandAsDeclared) {
  const auto& m = permission_manifests();
  EXPECT_EQ(m.size(), 20u);
  // These totals run over all the manifests, including those from which the front end is granted
  // nothing.
  std::size_t perms = 0, sets = 0;
  for (const auto& [k, man] : m) {
    perms += man.permissions.size();
    sets += man.sets.size();
  }
  EXPECT_EQ(perms, 545u);
  EXPECT_EQ(sets, 151u);
  const Manifest& fs = m.at("fs");
  EXPECT_EQ(
      allowed_commands(fs, "default"),
      (std::set<std::string>{"mkdir", "scope-app-index", "read_dir", "read_file", "read_text_file",
                             "read_text_file_lines", "read_text_file_lines_next", "exists", "scope-app-recursive"}));
  auto app_read = *resolve_access_rules(m, {{"fs", "allow-app-read", {}}});
  EXPECT_EQ(app_read.allowed.size(), 14u);
  EXPECT_EQ(app_read.global_scopes.at("fs").allow.size(), 10u);
  auto app_meta = *resolve_access_rules(m, {{"fs", "allow-app-meta", {}}});
  EXPECT_EQ(app_meta.allowed.size(), 6u);
  EXPECT_EQ(app_meta.global_scopes.at("fs").allow.size(), 5u);
  auto opener = *resolve_access_rules(m, {{"opener", "default", {}}});
  EXPECT_EQ(allowed_commands(m.at("opener"), "default"), (std::set<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_EQ(opener.global_scopes.at("opener").allow.size(), 4u);
  EXPECT_EQ(allowed_commands(m.at("shell"), "default"), std::set<std::string>{"open"});
  auto core = *resolve_access_rules(m, {{"core", "default", {}}});
  EXPECT_TRUE(core.allowed.contains("plugin:window|internal_toggle_maximize"));
  EXPECT_TRUE(core.allowed.contains("plugin:window|is_maximized"));
  // The front end's own rules do admit close in the admission test, so that grant comes from a
  // permission other than this default.
  EXPECT_FALSE(core.allowed.contains("plugin:window|close"));
  EXPECT_FALSE(core.allowed.contains("plugin:window|set_title"));
  // The sum is 88. Its first seven terms equal the app, event, image, menu, path, resources and
  // tray counts of the first test.
  EXPECT_EQ(core.allowed.size(), 7u + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 26);
  // A scope entry has a key in the allowed table just as commands do, yet the manifest does not
  // count it as a command.
  EXPECT_FALSE(fs.has_command("scope-app-index"));
  EXPECT_TRUE(fs.has_command("read_file"));
  // An unknown permission, or an unknown manifest, makes the whole resolution fail instead of
  // being skipped.
  EXPECT_FALSE(resolve_access_rules(m, {{"fs", "allow-nothing", {}}}));
  EXPECT_FALSE(resolve_access_rules(m, {{"nope", "default", {}}}));
}

TEST(AccessRules, AdmissionRefusesWhatTheTableDoesNotAllow) {
  // Covers commands missing from a granted module, a module with a manifest but no grant (opener),
  // an unknown module, and a key with no command at all.
  for (const char* refused : {"plugin:window|hide", "plugin:window|set_size", "plugin:fs|size", "plugin:shell|execute",
                              "plugin:opener|open_url", "plugin:window|destroy", "plugin:nothing|x", "plugin:"}) {
    EXPECT_TRUE(check(refused).empty()) << refused;
  }
  for (const char* admitted : {"plugin:event|listen", "plugin:window|close", "plugin:fs|scope-app-index",
                               "plugin:updater|check", "plugin:webview|set_webview_zoom"}) {
    EXPECT_FALSE(check(admitted).empty()) << admitted;
    EXPECT_TRUE(check(admitted, false).empty()) << admitted;  // remote pages get nothing
  }
  // The grants name window "*" and no webviews, so another window's label and an empty webview
  // label pass too.
  EXPECT_FALSE(check_plugin_call(rules(), "plugin:event|listen", "other-window", "", CallOrigin{true, ""}).empty());
  // Works on a copy, as the other tests share the original. The allowed entry stays in the copy,
  // which shows that a denial wins over a grant.
  FrontendAccessRules denied = rules();
  denied.denied["plugin:event|listen"].push_back({});
  EXPECT_TRUE(check_plugin_call(denied, "plugin:event|listen", "main", "main", CallOrigin{true, ""}).empty());
}

TEST(AccessRules, HttpScopeAdmitsHttpAndHttpsOnly) {
  auto grants = check("plugin:http|fetch");
  ASSERT_EQ(grants.size(), 1u);
  struct Case {
    const char* url;
    const char* error;  // nullptr: admitted
  } cases[] = {
      {"https://api.example.com/v1/chat?x=1#f", nullptr},
      {"https://example.com:8443", nullptr},
      {"http://127.0.0.1:11434/api/tags", nullptr},
      {"http://localhost/", nullptr},
      {"http://example.com", nullptr},
      {"data:text/plain,hi", nullptr},
      {"ftp://example.com/file", "scheme ftp not supported"},
      {"file:///etc/passwd", "scheme file not supported"},
  };
  for (const Case& c : cases) {
    Status s = http_scope_check(rules(), grants, c.url);
    if (c.error) {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error(), c.error);
    } else {
      EXPECT_TRUE(s) << c.url << ": " << s.error();
    }
  }
  // Without grants there is no scope to match, so even an https address is refused.
  EXPECT_FALSE(http_scope_check(rules(), {}, "https://example.com"));
  EXPECT_TRUE(url_pattern_match("http://*:*/**", "http://host:1/a/b"));
  // The pattern asks for a port written in the URL; the matcher does not fill in the default one.
  EXPECT_FALSE(url_pattern_match("http://*:*/**", "http://host/a"));
  // A single star stays within one path segment, while the double star also crosses slashes.
  EXPECT_FALSE(url_pattern_match("https://a.test/x/*", "https://a.test/x/y/z"));
  EXPECT_TRUE(url_pattern_match("https://a.test/x/**", "https://a.test/x/y/z"));
}

TEST(AccessRules, FileScopeKeepsPathsInsideHome) {
  testkit::ScratchDir dir;
  auto home = dir / "home";
  std::filesystem::create_directories(home / ".config" / "app");
  std::filesystem::create_directories(dir / "outside");
  // By its spelling this path lies inside home, but it leads outside, so comparing text alone
  // would admit it.
  std::filesystem::create_symlink(dir / "outside", home / "escape");
  std::string h = home.string();
  // Files that do not exist yet are admitted, and so is a ".." that still ends inside home.
  for (std::string ok :
       {h, h + "/file.txt", h + "/.config/app/settings.json", h + "/new/not/yet.txt", h + "/.config/../file.txt"}) {
    EXPECT_TRUE(fs_scope_check(rules(), home, ok)) << ok;
  }
  // The "-sibling" path begins with the same characters as home, so a plain prefix test would
  // wrongly accept it. Relative and empty paths are refused as well.
  for (std::string bad :
       {h + "/../outside/x", h + "/../../etc/passwd", h + "/escape/secret", std::string("/etc/passwd"),
        std::string("relative/path"), h + "-sibling/file", std::string("")}) {
    Status s = fs_scope_check(rules(), home, bad);
    ASSERT_FALSE(s) << bad;
    // The message repeats the path as it was passed in, not a resolved form.
    EXPECT_EQ(s.error(), "forbidden path: " + bad);
  }
}

TEST(AccessRules, GlobsMatchLabels) {
  EXPECT_TRUE(glob_match("*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("ma?n", "main"));
  EXPECT_FALSE(glob_match("main", "Main"));
  // The pattern has to cover the whole label: the same pattern fails on "axxbyy" because no final
  // c is left to match.
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
}

}  // namespace
}  // namespace vf::desktop
