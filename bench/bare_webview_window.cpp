// The floor of the idle benchmarks: one GTK window holding one WebKitGTK view with a small page,
// nothing else. Started and measured by bench/idle_memory.py and bench/window_data.py beside the
// application. With --field the page is a text field at the top left (20, 20 to 420, 120), for a
// click to give it the focus.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool field = argc > 1 && std::strcmp(argv[1], "--field") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare view");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            field ? "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare view</title></head>"
                                    "<body style=\"margin:0\"><textarea style=\"position:fixed;left:20px;top:20px;"
                                    "width:400px;height:100px;margin:0\"></textarea></body></html>"
                                  : "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare view</title></head>"
                                    "<body><p>Idle.</p></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
