#include "desktop/internal/caret_rest.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace vf::desktop {
namespace {

// The page's own part of a rest, in a script world of its own. The engine takes the blink interval
// when a caret starts blinking: a caret already blinking when the setting went off blinks on. So once
// the host has turned blinking off (the same timeout after the last input, which the page meets a
// moment after the host does), the focused field gives up the focus for one drawn frame and takes it
// back, caret where it was; twice, a second apart, as a loaded machine may hand the setting on late.
// A blur and a focus in the same task leave the engine's selection as it was when it next draws,
// and the caret blinked on (after a click; once the user has typed, the engine starts the caret over
// on each draw). The page's own handlers never see that: the focus events of the nudge's blur and
// focus, and the selection changes that come between them, stop at the window in this world's
// listeners, which run before any of the page's (they are placed before its scripts). A list that
// keeps the focused row drawn let the row go, and a rename typed into it with it, when it saw the
// field leave. An edited field still commits its value (a change event) as it gives up the focus:
// held back, the page would never learn of those edits. A key or a press of the pointer in that
// frame brings the focus back first, so a key reaches the field and a press moves the focus from it
// as it would have. Should the page move the focus meanwhile, the nudge leaves it there and hands on
// a selection change it held back. A one-line field scrolls back to its start as it gives up the
// focus: the nudge puts its scroll back in the same task, so no frame shows it moved. A field with a
// suggestion list (a `list` attribute) is never nudged, as its blur closes the list's popup: while it
// has the focus, its caret blinks on. The focus comes back a second on at the latest (a hidden page
// draws no frames). The page counts its own time: a script the host evaluated at the rest cost each
// process a wake ten seconds on, when the engine tore down the context its value went through.
constexpr const char* kWorld = "vf-caret-rest";
constexpr const char* kPageScript = R"js(
let restMs = 0;
let timer = 0;
// While the nudge's own blur or focus runs, and between its blur and its end.
let moving = false;
let nudging = false;
let held = false;
const hush = (event) => { if (moving) event.stopImmediatePropagation(); };
for (const type of ['blur', 'focusout', 'DOMFocusOut', 'focus', 'focusin', 'DOMFocusIn']) addEventListener(type, hush, true);
addEventListener('selectionchange', (event) => {
  if (!nudging) return;
  held = true;
  event.stopImmediatePropagation();
}, true);
const quietly = (move) => {
  moving = true;
  try { move(); } finally { moving = false; }
};
const NUDGES = 2;
const nudge = (left) => {
  timer = 0;
  const a = document.activeElement;
  if (!a || typeof a.setSelectionRange !== 'function' || a.selectionStart === null) return;
  // Its blur would close the suggestion list's popup: that field's caret blinks on.
  if (a.hasAttribute('list')) return;
  const [s, e, d] = [a.selectionStart, a.selectionEnd, a.selectionDirection];
  const [x, y] = [a.scrollLeft, a.scrollTop];
  const keep = () => {
    if (a.scrollLeft !== x) a.scrollLeft = x;
    if (a.scrollTop !== y) a.scrollTop = y;
  };
  let done = false;
  const end = () => {
    if (done) return;
    done = true;
    removeEventListener('keydown', end, true);
    removeEventListener('pointerdown', end, true);
    clearTimeout(late);
    nudging = false;
    const now = document.activeElement;
    if (!a.isConnected || (now && now !== document.body)) {
      if (held) document.dispatchEvent(new Event('selectionchange'));
      return;
    }
    quietly(() => a.focus({preventScroll: true}));
    a.setSelectionRange(s, e, d);
    keep();
    if (left > 1 && timer === 0) timer = setTimeout(() => nudge(left - 1), 1000);
  };
  addEventListener('keydown', end, true);
  addEventListener('pointerdown', end, true);
  const late = setTimeout(end, 1000);
  nudging = true;
  held = false;
  quietly(() => a.blur());
  keep();
  requestAnimationFrame(() => requestAnimationFrame(end));
};
// Whatever wakes the host's rest wakes this one: keys, presses, the window taking the focus back; and
// a field focused by script, which starts its caret over (the nudge's own focus never gets here).
const arm = () => {
  clearTimeout(timer);
  timer = restMs > 0 ? setTimeout(() => nudge(NUDGES), restMs + 1000) : 0;
};
globalThis.restAfter = (ms) => { restMs = ms; arm(); };
addEventListener('keydown', arm, true);
addEventListener('pointerdown', arm, true);
addEventListener('focusin', arm, true);
addEventListener('focus', (event) => { if (event.target === window) arm(); });
)js";

// The page's call that sets its timeout: at the end of the placed script, and for the page shown.
std::string rest_after(int ms) { return "restAfter(" + std::to_string(ms) + ");"; }

struct CaretRest {
  GtkSettings* settings = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  WebKitUserScript* script = nullptr;
  guint timer = 0;
  int rest_ms = -1;      // what the page was last told
  bool resting = false;  // blinking is off because of us
  bool setting = false;  // the setting is changing because of us
};

// How long after the last input the page nudges its field: never when the desktop does not blink
// (while resting, blinking is off because of us, and the desktop's own setting blinks).
int rest_ms(const CaretRest& r) {
  gboolean blink = FALSE;
  gint seconds = 0;
  g_object_get(r.settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &seconds, nullptr);
  return (blink || r.resting) && seconds > 0 ? seconds * 1000 : 0;
}

// The page's script for the desktop's settings as they are: for pages loaded from now on, and for the
// page shown, which a script then tells (a change of the desktop's settings, rare).
void tell_page(CaretRest& r) {
  const int ms = rest_ms(r);
  if (ms == r.rest_ms) return;
  const bool loaded = r.rest_ms >= 0;
  r.rest_ms = ms;
  const std::string source = kPageScript + rest_after(ms);
  if (r.script) {
    webkit_user_content_manager_remove_script(r.ucm, r.script);
    webkit_user_script_unref(r.script);
  }
  r.script = webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(r.ucm, r.script);
  if (loaded) {
    webkit_web_view_evaluate_javascript(r.view, rest_after(ms).c_str(), -1, kWorld, nullptr, nullptr, nullptr, nullptr);
  }
}

void set_blink(CaretRest& r, bool rest) {
  r.setting = true;
  // Waking hands the setting back to what the desktop (XSETTINGS, settings.ini) says rather than a
  // value of our own.
  if (rest) {
    g_object_set(r.settings, "gtk-cursor-blink", FALSE, nullptr);
  } else {
    gtk_settings_reset_property(r.settings, "gtk-cursor-blink");
  }
  r.setting = false;
}

gboolean on_rest(gpointer data) {
  auto& r = *static_cast<CaretRest*>(data);
  r.timer = 0;
  gboolean blink = FALSE;
  g_object_get(r.settings, "gtk-cursor-blink", &blink, nullptr);
  if (blink) {
    r.resting = true;
    set_blink(r, true);
  }
  return G_SOURCE_REMOVE;
}

void wake(CaretRest& r) {
  if (r.resting) {
    r.resting = false;
    set_blink(r, false);
  }
  if (r.timer != 0) g_source_remove(r.timer);
  r.timer = 0;
  gint seconds = 0;
  g_object_get(r.settings, "gtk-cursor-blink-timeout", &seconds, nullptr);
  // To the millisecond, as the page counts the same timeout (a timer of whole seconds may fire up to
  // a second late, after the page's first nudge).
  if (seconds > 0) r.timer = g_timeout_add(static_cast<guint>(seconds) * 1000, on_rest, &r);
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer data) {
  wake(*static_cast<CaretRest*>(data));
  return FALSE;  // the event goes on to the page
}

// The desktop changed the setting: the rest starts over from its new values.
void on_setting(GObject*, GParamSpec*, gpointer data) {
  auto& r = *static_cast<CaretRest*>(data);
  if (r.setting) return;
  wake(r);
  tell_page(r);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* r = static_cast<CaretRest*>(data);
  if (r->timer != 0) g_source_remove(r->timer);
  g_signal_handlers_disconnect_by_data(r->settings, r);
  if (r->resting) set_blink(*r, false);
  g_object_unref(r->settings);
  if (r->script) webkit_user_script_unref(r->script);
  g_object_unref(r->ucm);
  delete r;
}

}  // namespace

void attach_caret_rest(GtkWindow* window, GtkWidget* view) {
  auto* r = new CaretRest;
  r->settings = GTK_SETTINGS(g_object_ref(gtk_widget_get_settings(GTK_WIDGET(window))));
  r->view = WEBKIT_WEB_VIEW(view);
  r->ucm = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(r->view)));
  tell_page(*r);
  // Keys reach the window before its focused child; presses reach the view first.
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_input), r);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_input), r);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_input), r);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), r);
  g_signal_connect(r->settings, "notify::gtk-cursor-blink", G_CALLBACK(on_setting), r);
  g_signal_connect(r->settings, "notify::gtk-cursor-blink-timeout", G_CALLBACK(on_setting), r);
  wake(*r);
}

}  // namespace vf::desktop
