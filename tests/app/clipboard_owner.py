"""Owns the X clipboard with one target through GTK, as a desktop program offering a copied image
does, until it is ended or another owner takes the clipboard. Serves any number of requests at once
(GTK's own selection handling). Usage: /usr/bin/python3 clipboard_owner.py <target> <file>; prints
"owned" once it owns the clipboard, then the target of each request it answers."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

target_name, path = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    data = f.read()
clipboard = Gdk.Atom.intern("CLIPBOARD", False)
target = Gdk.Atom.intern(target_name, False)
owner = Gtk.Invisible()


def answer(widget, selection, info, time):
    selection.set(target, 8, data)
    print(selection.get_target().name(), flush=True)


owner.connect("selection-get", answer)
owner.connect("selection-clear-event", lambda *_: Gtk.main_quit())
Gtk.selection_add_target(owner, clipboard, target, 0)
if not Gtk.selection_owner_set(owner, clipboard, Gdk.CURRENT_TIME):
    sys.exit("could not own the clipboard")
print("owned", flush=True)
Gtk.main()
