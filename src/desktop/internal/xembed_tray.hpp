// Whether an XEmbed system tray can show an icon on an X display. Kept apart from the rest of the
// host so that Xlib's macros (Status, None, Bool) stay out of it.
#pragma once

#include <gdk/gdk.h>

namespace vf::desktop {

struct XembedTrayAtoms {
  unsigned long selection = 0;  // _NET_SYSTEM_TRAY_S<screen>
  unsigned long manager = 0;    // MANAGER
};

// The atoms of the default screen's tray; false when the display is not an X display.
bool xembed_tray_atoms(GdkDisplay* display, XembedTrayAtoms& atoms);
// A tray owns the selection now.
bool xembed_tray_present(GdkDisplay* display, const XembedTrayAtoms& atoms);
// `xevent` (a GdkXEvent from a root-window filter) is a tray announcing that it took the selection.
bool is_xembed_tray_announcement(const void* xevent, const XembedTrayAtoms& atoms);

}  // namespace vf::desktop
