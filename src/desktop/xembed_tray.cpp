/*
 * Detects an X11 system tray, either by asking who owns the screen's tray selection now or by
 * recognizing the message a new tray sends. Both checks need atoms that were filled in
 * successfully first.
 */
#include "desktop/internal/xembed_tray.hpp"

#include <string>

#include <gdk/gdkx.h>

namespace vf::desktop {

bool xembed_tray_atoms(GdkDisplay* display, XembedTrayAtoms& atoms) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  // Each screen has its own selection: screen 0 gives _NET_SYSTEM_TRAY_S0.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  atoms.selection = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  atoms.manager = gdk_x11_get_xatom_by_name_for_display(display, "MANAGER");
  return true;
}

bool xembed_tray_present(GdkDisplay* display, const XembedTrayAtoms& atoms) {
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display), atoms.selection) != None;
}

bool is_xembed_tray_announcement(const void* xevent, const XembedTrayAtoms& atoms) {
  const auto* event = static_cast<const XEvent*>(xevent);
  // Managers of other selections send MANAGER messages too; data.l[1] names the selection that was
  // taken.
  return event->type == ClientMessage && event->xclient.message_type == atoms.manager &&
         static_cast<unsigned long>(event->xclient.data.l[1]) == atoms.selection;
}

}  // namespace vf::desktop
