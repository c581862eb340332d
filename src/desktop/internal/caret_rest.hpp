#pragma once

#include <gtk/gtk.h>

namespace vf::desktop {

// A GTK entry stops blinking its caret once gtk-cursor-blink-timeout seconds pass without input and
// shows it steadily; the engine ignores that setting and repaints a focused field's caret twice a
// second for as long as it keeps the focus (a web process otherwise asleep then wakes some 200
// times a second). The engine does follow gtk-cursor-blink, live, so once the window has had no
// key or button input for the timeout, blinking is turned off on the screen's settings (the caret
// stays shown), and the next input hands the setting back to its own source; a script placed in the
// page restarts the focused field's caret just after, so that it takes the setting. Call before the
// view loads its page. Lives as long as `window`.
void attach_caret_rest(GtkWindow* window, GtkWidget* view);

}  // namespace vf::desktop
