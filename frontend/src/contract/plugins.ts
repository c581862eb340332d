// The framework-module calls the page may make (`plugin:<module>|<command>`): exactly the keys the
// window's access rules allow. The calls the page makes are declared in full; the others take any
// JSON object and answer any JSON value until a screen uses them.
import * as P from "./records";
import { cmd, Done, Nullable, NoArgs, Obj, Opt, type Declared } from "./schema";
import { Type as T } from "@sinclair/typebox";

const allowed = {
  app: ["bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener", "version"],
  clipboard: ["read_image"],
  "deep-link": ["get_current"],
  dialog: ["ask", "confirm", "message", "open", "save"],
  event: ["emit", "emit_to", "listen", "unlisten"],
  fs: [
    "copy_file",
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
    "stat",
    "truncate",
    "unwatch",
    "watch",
    "write",
    "write_file",
    "write_text_file",
    "scope-app-index",
    "scope-app-recursive",
  ],
  http: ["fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"],
  image: ["from_bytes", "from_path", "new", "rgba", "size"],
  menu: [
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
  ],
  notification: [
    "batch",
    "cancel",
    "check_permissions",
    "create_channel",
    "delete_channel",
    "get_active",
    "get_pending",
    "is_permission_granted",
    "list_channels",
    "notify",
    "permission_state",
    "register_action_types",
    "register_listener",
    "remove_active",
    "request_permission",
    "show",
  ],
  path: ["basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"],
  process: ["exit", "restart"],
  resources: ["close"],
  shell: ["open"],
  tray: [
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
  ],
  updater: ["check", "download", "download_and_install", "install"],
  webview: ["get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position", "webview_size"],
  window: [
    "available_monitors",
    "close",
    "current_monitor",
    "cursor_position",
    "get_all_windows",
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
    "scale_factor",
    "set_focus",
    "set_title",
    "show",
    "start_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
  ],
} as const;

type Allowed = typeof allowed;
export type PluginKey = { [M in keyof Allowed]: `plugin:${M}|${Allowed[M][number]}` }[keyof Allowed];

// Every allowed key, for the checks that compare them with the window's rules.
export const pluginKeys: readonly PluginKey[] = Object.entries(allowed).flatMap(([m, list]) =>
  (list as readonly string[]).map((c) => `plugin:${m}|${c}` as PluginKey),
);

const rid = T.Object({ rid: T.Number() });
const label = T.Object({ label: Opt(T.String()) });

// The module calls the page makes.
const declared = {
  "plugin:event|listen": cmd(T.Object({ event: T.String(), target: Opt(T.Unknown()) }), T.Number()),
  "plugin:event|unlisten": cmd(T.Object({ event: T.String(), eventId: T.Number() }), Done),
  "plugin:event|emit": cmd(T.Object({ event: T.String(), payload: T.Unknown() }), Done),
  "plugin:window|start_dragging": cmd(label, Done),
  "plugin:window|internal_toggle_maximize": cmd(label, Done),
  "plugin:window|show": cmd(label, Done),
  "plugin:window|unminimize": cmd(label, Done),
  "plugin:window|set_focus": cmd(label, Done),
  "plugin:webview|set_webview_zoom": cmd(T.Object({ value: T.Number() }), Done),
  "plugin:notification|permission_state": cmd(NoArgs, P.NotificationPermission),
  "plugin:notification|notify": cmd(
    T.Object({ options: T.Object({ title: T.String(), body: Opt(T.String()) }, { additionalProperties: true }) }),
    Done,
  ),
  "plugin:http|fetch": cmd(T.Object({ clientConfig: Obj }), T.Number()),
  "plugin:http|fetch_send": cmd(rid, P.HttpHead),
  "plugin:http|fetch_read_body": cmd(rid, T.String()),
  "plugin:http|fetch_cancel": cmd(rid, Done),
  "plugin:http|fetch_cancel_body": cmd(rid, Done),
  "plugin:deep-link|get_current": cmd(NoArgs, Nullable(T.Array(T.String()))),
  // The clipboard's image as base64 PNG, or null when it holds none.
  "plugin:clipboard|read_image": cmd(NoArgs, Nullable(T.Object({ mimeType: T.String(), data: T.String() }))),
  "plugin:shell|open": cmd(T.Object({ path: T.String(), with: Opt(T.String()) }), Done),
  // The file chooser: a path, several paths (with `multiple`), or null when the user cancels.
  "plugin:dialog|open": cmd(
    T.Object({
      options: T.Object({
        title: Opt(T.String()),
        directory: Opt(T.Boolean()),
        multiple: Opt(T.Boolean()),
        defaultPath: Opt(T.String()),
        filters: Opt(T.Array(T.Object({ name: T.String(), extensions: T.Array(T.String()) }))),
      }),
    }),
    Nullable(T.Union([T.String(), T.Array(T.String())])),
  ),
} satisfies Partial<Record<PluginKey, Declared>>;

type Loose = Declared<typeof Obj, ReturnType<typeof T.Unknown>>;
const loose: Loose = cmd(Obj, T.Unknown());

export type PluginCalls = typeof declared & { [K in Exclude<PluginKey, keyof typeof declared>]: Loose };
export const pluginCalls = Object.fromEntries(
  pluginKeys.map((k) => [k, (declared as Record<string, Declared>)[k] ?? loose]),
) as PluginCalls;
