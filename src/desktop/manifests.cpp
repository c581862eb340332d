// The framework's permission manifests, generated from a compact description of each component.
#include <algorithm>

#include "core/text.hpp"
#include "desktop/internal/access.hpp"

namespace vf::desktop {

namespace {

// Builds, for each framework component, the list of its commands and the permissions, sets and
// defaults that name them. standard() derives the uniform part from the command names alone;
// file_system() and opener() start from its result and add path or URL scopes; build() gathers
// everything into one map keyed by component. permission_manifests() makes that map once, on its
// first call, and hands out the same read-only map from then on. Permission ids are spelled with
// hyphens while command names keep their underscores, and the command lists end up sorted because
// Manifest::has_command() depends on it.
std::string hyphenate(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Gives every command a pair of permissions, one allowing and one denying just that command, and
// turns `defaults` into ids of the allow halves. For "remove_at" it makes "allow-remove-at", which
// allows {"remove_at"}, and "deny-remove-at", which denies it. `commands` is taken by value
// because it is sorted and moved below; a caller may therefore pass one list for both arguments,
// as is done with kMenu, without its defaults changing order.
Manifest standard(std::string key, std::vector<std::string> commands, const std::vector<std::string>& defaults) {
  Manifest m;
  m.key = std::move(key);
  for (const std::string& c : commands) {
    std::string id = hyphenate(c);
    // Permission's members are, in order: id, allowed commands, denied commands, then scope
    // entries. The id is hyphenated but the command goes in as `c`, underscores included, since
    // has_command() and the command lists use that spelling. A command listed twice would keep its
    // first permission, as emplace does not overwrite.
    m.permissions.emplace("allow-" + id, Permission{"allow-" + id, {c}, {}, {}, {}});
    m.permissions.emplace("deny-" + id, Permission{"deny-" + id, {}, {c}, {}, {}});
  }
  // Nothing checks that a default is also in `commands`: a misspelled one would put an id in the
  // default set for which no permission exists. The order of `defaults` is kept.
  for (const std::string& d : defaults) m.default_set.push_back("allow-" + hyphenate(d));
  // has_command() runs a binary search over this list, so it must be in std::string order whatever
  // order the caller wrote. The move comes last because the loop above still reads the names.
  std::sort(commands.begin(), commands.end());
  m.commands = std::move(commands);
  return m;
}

// Serves as both the commands and the defaults of core:menu, so a name added here is allowed by
// default as well. Like the other lists below, it is filled during static initialisation and read
// by build(), so permission_manifests() must not be called from the initialiser of a global in
// another source file.
const std::vector<std::string> kMenu = {"new",
                                        "append",
                                        "prepend",
                                        "insert",
                                        "remove",
                                        "remove_at",
                                        "items",
                                        "get",
                                        "popup",
                                        "create_default",
                                        "set_as_app_menu",
                                        "set_as_window_menu",
                                        "text",
                                        "set_text",
                                        "is_enabled",
                                        "set_enabled",
                                        "set_accelerator",
                                        "set_as_windows_menu_for_nsapp",
                                        "set_as_help_menu_for_nsapp",
                                        "is_checked",
                                        "set_checked",
                                        "set_icon"};

// Every window command the manifest knows. A new one added here gets its allow and deny
// permissions but stays out of the default set until it is also put in kWindowDefaults.
const std::vector<std::string> kWindowCommands = {"available_monitors",
                                                  "center",
                                                  "close",
                                                  "create",
                                                  "current_monitor",
                                                  "cursor_position",
                                                  "destroy",
                                                  "get_all_windows",
                                                  "hide",
                                                  "inner_position",
                                                  "inner_size",
                                                  "internal_toggle_maximize",
                                                  "is_always_on_top",
                                                  "is_closable",
                                                  "is_decorated",
                                                  "is_enabled",
                                                  "is_focused",
                                                  "is_fullscreen",
                                                  "is_maximizable",
                                                  "is_maximized",
                                                  "is_minimizable",
                                                  "is_minimized",
                                                  "is_resizable",
                                                  "is_visible",
                                                  "maximize",
                                                  "minimize",
                                                  "monitor_from_point",
                                                  "outer_position",
                                                  "outer_size",
                                                  "primary_monitor",
                                                  "request_user_attention",
                                                  "scale_factor",
                                                  "set_always_on_bottom",
                                                  "set_always_on_top",
                                                  "set_background_color",
                                                  "set_badge_count",
                                                  "set_badge_label",
                                                  "set_closable",
                                                  "set_content_protected",
                                                  "set_cursor_grab",
                                                  "set_cursor_icon",
                                                  "set_cursor_position",
                                                  "set_cursor_visible",
                                                  "set_decorations",
                                                  "set_effects",
                                                  "set_enabled",
                                                  "set_focus",
                                                  "set_focusable",
                                                  "set_fullscreen",
                                                  "set_icon",
                                                  "set_ignore_cursor_events",
                                                  "set_max_size",
                                                  "set_maximizable",
                                                  "set_min_size",
                                                  "set_minimizable",
                                                  "set_overlay_icon",
                                                  "set_position",
                                                  "set_progress_bar",
                                                  "set_resizable",
                                                  "set_shadow",
                                                  "set_simple_fullscreen",
                                                  "set_size",
                                                  "set_size_constraints",
                                                  "set_skip_taskbar",
                                                  "set_theme",
                                                  "set_title",
                                                  "set_title_bar_style",
                                                  "set_visible_on_all_workspaces",
                                                  "show",
                                                  "start_dragging",
                                                  "start_resize_dragging",
                                                  "theme",
                                                  "title",
                                                  "toggle_maximize",
                                                  "unmaximize",
                                                  "unminimize"};

// Must stay a subset of kWindowCommands. These are queries about windows and monitors, with one
// exception, internal_toggle_maximize; commands that move, resize, close or restyle a window, such
// as set_size or close, have to be granted by id.
const std::vector<std::string> kWindowDefaults = {"get_all_windows",    "scale_factor",
                                                  "inner_position",     "outer_position",
                                                  "inner_size",         "outer_size",
                                                  "is_fullscreen",      "is_minimized",
                                                  "is_maximized",       "is_focused",
                                                  "is_decorated",       "is_resizable",
                                                  "is_maximizable",     "is_minimizable",
                                                  "is_closable",        "is_visible",
                                                  "is_enabled",         "title",
                                                  "current_monitor",    "primary_monitor",
                                                  "monitor_from_point", "available_monitors",
                                                  "cursor_position",    "theme",
                                                  "is_always_on_top",   "internal_toggle_maximize"};

// Only four of these are defaults, named where build() adds core:webview; the rest, among them
// create_webview and clear_all_browsing_data, need a grant of their own.
const std::vector<std::string> kWebviewCommands = {"clear_all_browsing_data",
                                                   "create_webview",
                                                   "create_webview_window",
                                                   "get_all_webviews",
                                                   "internal_toggle_devtools",
                                                   "print",
                                                   "reparent",
                                                   "set_webview_auto_resize",
                                                   "set_webview_background_color",
                                                   "set_webview_focus",
                                                   "set_webview_position",
                                                   "set_webview_size",
                                                   "set_webview_zoom",
                                                   "webview_close",
                                                   "webview_hide",
                                                   "webview_position",
                                                   "webview_show",
                                                   "webview_size"};

// Passed as commands and defaults alike, so every command named here is allowed by default.
const std::vector<std::string> kNotification = {"is_permission_granted",
                                                "request_permission",
                                                "notify",
                                                "register_action_types",
                                                "register_listener",
                                                "cancel",
                                                "get_pending",
                                                "remove_active",
                                                "get_active",
                                                "check_permissions",
                                                "show",
                                                "batch",
                                                "list_channels",
                                                "delete_channel",
                                                "create_channel",
                                                "permission_state"};

// One directory the file system scopes can name: `key` goes into the permission ids, `vars` holds
// the path variables those scopes cover. It is a list because the "app" entry spans five
// variables, while the others have one.
struct BaseDir {
  const char* key;
  std::vector<std::string> vars;
};

// Extends the uniform manifest in three layers: groups of commands without paths ("read-all"),
// path scopes without commands ("scope-home"), and sets that join one of each ("allow-home-read").
// Keeping commands and paths apart lets every directory reuse the same groups.
Manifest file_system() {
  std::vector<std::string> commands = {"copy_file",
                                       "create",
                                       "exists",
                                       "fstat",
                                       "ftruncate",
                                       "lstat",
                                       "mkdir",
                                       "open",
                                       "read",
                                       "read_dir",
                                       "read_file",
                                       "read_text_file",
                                       "read_text_file_lines",
                                       "read_text_file_lines_next",
                                       "remove",
                                       "rename",
                                       "seek",
                                       "size",
                                       "stat",
                                       "truncate",
                                       "unwatch",
                                       "watch",
                                       "write",
                                       "write_file",
                                       "write_text_file"};
  // The defaults are left empty here because the default set is assigned whole at the end, from
  // ids that do not have the "allow-<command>" form.
  Manifest m = standard("fs", commands, {});
  // Widens two generated permissions to the commands that work together: reading lines also needs
  // the call that fetches the next line, and writing a file may go through open and write. Only
  // the allow halves change; "deny-write-file" still denies write_file alone. The ids must match
  // generated ones exactly, since operator[] would silently add an empty permission for an unknown
  // id.
  m.permissions["allow-read-text-file-lines"].allow = {"read_text_file_lines", "read_text_file_lines_next"};
  m.permissions["allow-write-file"].allow = {"write_file", "open", "write"};
  // Adds a permission that allows several commands under one id and carries no paths. The ids used
  // below have no "allow-" or "deny-" command form in common with the generated ones, which
  // matters because emplace would keep the existing entry and drop the group.
  auto group = [&](const char* id, std::vector<std::string> allow) {
    m.permissions.emplace(id, Permission{id, std::move(allow), {}, {}, {}});
  };
  group("read-all", {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                     "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"});
  // The commands of "read-all" without read_dir, watch and unwatch: file contents and metadata,
  // but no directory listing.
  group("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                       "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"});
  group("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"});
  // The commands of "read-dirs" plus size, which no other group here includes. The "-meta" sets
  // below are built on this group.
  group("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"});
  // Differs from "write-files" only by mkdir, so a command that changes files belongs in both
  // lists.
  group("write-all", {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                      "write_file", "write_text_file"});
  group("write-files",
        {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file"});
  group("create-app-specific-dirs", {"mkdir", "scope-app-index"});
  group("read-app-specific-dirs-recursive", {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                             "read_text_file_lines_next", "exists", "scope-app-recursive"});
  group("scope", {});
  group("deny-webview-data-linux", {});
  group("deny-webview-data-windows", {});

  // Ends up with 25 entries, 24 from the key list and "app". Each yields three scope permissions
  // and six sets in the loop further down, so one new key adds nine ids.
  std::vector<BaseDir> dirs;
  for (const char* key :
       {"appcache", "appconfig", "appdata",  "applocaldata", "applog",  "audio", "cache",    "config",
        "data",     "desktop",   "document", "download",     "exe",     "font",  "home",     "localdata",
        "log",      "picture",   "public",   "resource",     "runtime", "temp",  "template", "video"}) {
    // The variable is the key in upper case behind a dollar sign: "appdata" becomes "$APPDATA". A
    // directory whose variable does not follow this pattern needs an entry of its own, as "app"
    // has.
    std::string var = "$";
    var += text::ascii_upper(key);
    dirs.push_back({key, {var}});
  }
  // "app" stands for all five application directories at once, so "scope-app" covers what
  // "scope-appconfig", "scope-appdata", "scope-applocaldata", "scope-appcache" and "scope-applog"
  // cover separately.
  dirs.push_back({"app", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}});
  auto paths = [](const std::vector<std::string>& vars, const char* suffix) {
    std::vector<Json> out;
    for (const std::string& v : vars) {
      out.push_back(Json{{"path", v}});
      if (suffix) out.push_back(Json{{"path", v + suffix}});
    }
    return out;
  };
  for (const BaseDir& d : dirs) {
    // `key` is a C string; the copy makes the + expressions below string concatenations.
    std::string k = d.key;
    m.permissions.emplace("scope-" + k, Permission{"scope-" + k, {}, {}, paths(d.vars, "/*"), {}});
    m.permissions.emplace("scope-" + k + "-index",
                          Permission{"scope-" + k + "-index", {}, {}, paths(d.vars, nullptr), {}});
    m.permissions.emplace("scope-" + k + "-recursive",
                          Permission{"scope-" + k + "-recursive", {}, {}, paths(d.vars, "/**"), {}});
    // A set refers to its members by id, so the names below must match the groups and scopes added
    // above. For "home", "allow-home-read" is "read-all" with "scope-home", and
    // "allow-home-read-recursive" is "read-all" with "scope-home-recursive". The plain "-meta" set
    // takes the "-index" scope instead, so it reaches the directory's own path and not the
    // patterns below it.
    auto set = [&](const std::string& id, std::vector<std::string> members) {
      m.sets.emplace(id, PermissionSet{id, std::move(members)});
    };
    set("allow-" + k + "-read", {"read-all", "scope-" + k});
    set("allow-" + k + "-read-recursive", {"read-all", "scope-" + k + "-recursive"});
    set("allow-" + k + "-write", {"write-all", "scope-" + k});
    set("allow-" + k + "-write-recursive", {"write-all", "scope-" + k + "-recursive"});
    set("allow-" + k + "-meta", {"read-meta", "scope-" + k + "-index"});
    set("allow-" + k + "-meta-recursive", {"read-meta", "scope-" + k + "-recursive"});
  }
  m.sets.emplace("deny-default",
                 PermissionSet{"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}});
  // Mixes two kinds of id: the first two are permissions and "deny-default" is a set, so whoever
  // expands a default set has to look in both maps.
  m.default_set = {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"};
  return m;
}

// open_path is known but not a default, so opening a local path needs an explicit grant, while
// opening URLs and revealing an item do not.
Manifest opener() {
  Manifest m = standard("opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"});
  // A permission made of scope entries alone: it allows no command and only lists the URL
  // patterns. Adding it to the default set puts these four patterns beside the default
  // "allow-open-url"; without it the defaults would name the command but no URL.
  std::vector<Json> urls;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back(Json{{"url", u}});
  m.permissions.emplace("allow-default-urls", Permission{"allow-default-urls", {}, {}, urls, {}});
  m.default_set.push_back("allow-default-urls");
  return m;
}

// Adding a component takes one more push_back here. The order of the calls does not matter, as the
// result is a map sorted by key.
std::map<std::string, Manifest> build() {
  std::vector<Manifest> all;
  // "core" has no commands or permissions of its own, so has_command() is false on it for every
  // name. Its default set points at the defaults of the nine "core:" components,
  // "core:path:default" for instance; a new core component therefore needs both a name in this
  // loop and a manifest below.
  Manifest core;
  core.key = "core";
  for (const char* c : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    core.default_set.push_back(std::string("core:") + c + ":default");
  }
  all.push_back(std::move(core));
  // Half of the fourteen commands are defaults: the queries about the application and the two
  // listener calls. Hiding or showing the application, changing its theme and the data store
  // commands are left out.
  all.push_back(standard(
      "core:app",
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
       "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
       "framework_version", "version"},
      {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener"}));
  all.push_back(
      standard("core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}));
  all.push_back(standard("core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
                         {"new", "from_bytes", "from_path", "rgba", "size"}));
  all.push_back(standard("core:menu", kMenu, kMenu));
  all.push_back(
      standard("core:path",
               {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
               {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}));
  all.push_back(standard("core:resources", {"close"}, {"close"}));
  all.push_back(
      standard("core:tray",
               {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
               {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}));
  all.push_back(standard("core:webview", kWebviewCommands,
                         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
  all.push_back(standard("core:window", kWindowCommands, kWindowDefaults));
  all.push_back(standard("clipboard", {"read_image"}, {"read_image"}));
  // Reading the current links is a default; changing or querying the registration of a scheme is
  // not.
  all.push_back(standard("deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}));
  all.push_back(
      standard("dialog", {"ask", "confirm", "message", "open", "save"}, {"ask", "confirm", "message", "save", "open"}));
  all.push_back(file_system());
  all.push_back(standard("http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
                         {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}));
  all.push_back(standard("notification", kNotification, kNotification));
  all.push_back(opener());
  all.push_back(standard("process", {"exit", "restart"}, {"exit", "restart"}));
  // Only open is a default. Commands that start a process, write to its input or kill it must be
  // granted by id.
  all.push_back(standard("shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}));
  all.push_back(standard("updater", {"check", "download", "download_and_install", "install"},
                         {"check", "download", "install", "download_and_install"}));
  std::map<std::string, Manifest> out;
  for (Manifest& m : all) {
    // The key is copied before the manifest is moved, so the stored Manifest keeps its own `key`
    // member. Should two manifests share a key, the first one added stays and the later one is
    // dropped.
    std::string key = m.key;
    out.emplace(std::move(key), std::move(m));
  }
  return out;
}

}  // namespace

// Expects the command's own spelling, matched exactly: "remove_at" is found in core:menu,
// "remove-at" is not. Correct only while `commands` is sorted, which standard() sees to; code that
// appends to the list later must sort it again.
bool Manifest::has_command(std::string_view name) const {
  return std::binary_search(commands.begin(), commands.end(), name);
}

const std::map<std::string, Manifest>& permission_manifests() {
  // A function-local static is initialised once even when several threads make the first call
  // together; the others wait for build() to finish. Later calls only return the reference, which
  // stays valid until static objects are destroyed at exit.
  static const std::map<std::string, Manifest> manifests = build();
  return manifests;
}

}  // namespace vf::desktop
