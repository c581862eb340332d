#include "desktop/internal/caret_rest.hpp"

#include <webkit2/webkit2.h>

namespace vf::desktop {
namespace {

// A loaded machine may hand the change on late: the field is nudged twice, a second apart.
constexpr guint kNudgeDelayMs = 1000;
constexpr int kNudges = 2;

struct CaretRest {
  GtkSettings* settings = nullptr;
  WebKitWebView* view = nullptr;
  guint timer = 0;
  guint nudge = 0;
  int nudges = 0;
  bool resting = false;  // blinking is off because of us
};

gboolean on_nudge(gpointer data) {
  auto& r = *static_cast<CaretRest*>(data);
  if (!r.resting || ++r.nudges > kNudges) {
    r.nudge = 0;
    return G_SOURCE_REMOVE;
  }
  // The engine takes the interval when a caret starts blinking: a caret already blinking when the
  // setting went off blinks on. So the focused field gives up the focus for one drawn frame and
  // takes it back, caret where it was. A blur and a focus in the same task leave the engine's
  // selection as it was when it next draws, and the caret blinked on (after a click; once the user
  // has typed, the engine starts the caret over on each draw). A key pressed in that frame brings
  // the focus back first and reaches the field; a press of the pointer leaves the focus to wherever
  // it puts it. The focus comes back a second on at the latest (a hidden page draws no frames).
  // The script costs each process a wake ten seconds on, when the engine tears down the shared
  // context its value went through; run from a module in the page's process, or by a script of the
  // page's own counting the same timeout, it left the host's context to be torn down after the
  // page's own calls, which under a WebDriver session crashed the host inside the engine in one
  // run of the caret test in six (src/desktop/README.md).
  webkit_web_view_call_async_javascript_function(
      r.view,
      "const a = document.activeElement;"
      "if (!a || typeof a.setSelectionRange !== 'function' || a.selectionStart === null) return;"
      "const [s, e, d] = [a.selectionStart, a.selectionEnd, a.selectionDirection];"
      "let done = false;"
      "const end = (back) => {"
      "  if (done) return;"
      "  done = true;"
      "  removeEventListener('keydown', onKey, true);"
      "  removeEventListener('pointerdown', onPointer, true);"
      "  clearTimeout(late);"
      "  const now = document.activeElement;"
      "  if (back && a.isConnected && (!now || now === document.body)) {"
      "    a.focus({preventScroll: true}); a.setSelectionRange(s, e, d); } };"
      "const onKey = () => end(true);"
      "const onPointer = () => end(false);"
      "addEventListener('keydown', onKey, true);"
      "addEventListener('pointerdown', onPointer, true);"
      "const late = setTimeout(() => end(true), 1000);"
      "a.blur();"
      "requestAnimationFrame(() => requestAnimationFrame(() => end(true)));",
      -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_CONTINUE;
}

void stop_nudging(CaretRest& r) {
  if (r.nudge != 0) g_source_remove(r.nudge);
  r.nudge = 0;
}

gboolean on_rest(gpointer data) {
  auto& r = *static_cast<CaretRest*>(data);
  r.timer = 0;
  gboolean blink = FALSE;
  g_object_get(r.settings, "gtk-cursor-blink", &blink, nullptr);
  if (blink) {
    r.resting = true;
    g_object_set(r.settings, "gtk-cursor-blink", FALSE, nullptr);
    // Once the change has reached the page: the engine hands it on from its own handler of the
    // change, and a field nudged before the page has it would go on blinking.
    stop_nudging(r);
    r.nudges = 0;
    r.nudge = g_timeout_add(kNudgeDelayMs, on_nudge, &r);
  }
  return G_SOURCE_REMOVE;
}

void wake(CaretRest& r) {
  stop_nudging(r);
  if (r.resting) {
    r.resting = false;
    // Back to what the desktop (XSETTINGS, settings.ini) says rather than a value of our own.
    gtk_settings_reset_property(r.settings, "gtk-cursor-blink");
  }
  if (r.timer != 0) g_source_remove(r.timer);
  r.timer = 0;
  gint seconds = 0;
  g_object_get(r.settings, "gtk-cursor-blink-timeout", &seconds, nullptr);
  if (seconds > 0) r.timer = g_timeout_add_seconds(static_cast<guint>(seconds), on_rest, &r);
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer data) {
  wake(*static_cast<CaretRest*>(data));
  return FALSE;  // the event goes on to the page
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* r = static_cast<CaretRest*>(data);
  if (r->timer != 0) g_source_remove(r->timer);
  stop_nudging(*r);
  if (r->resting) gtk_settings_reset_property(r->settings, "gtk-cursor-blink");
  g_object_unref(r->settings);
  delete r;
}

}  // namespace

void attach_caret_rest(GtkWindow* window, GtkWidget* view) {
  auto* r = new CaretRest;
  r->settings = GTK_SETTINGS(g_object_ref(gtk_widget_get_settings(GTK_WIDGET(window))));
  r->view = WEBKIT_WEB_VIEW(view);
  // Keys reach the window before its focused child; presses reach the view first.
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_input), r);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_input), r);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_input), r);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), r);
  wake(*r);
}

}  // namespace vf::desktop
