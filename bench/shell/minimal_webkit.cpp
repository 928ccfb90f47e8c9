// The reference side of shell_bench: the least a WebKitGTK program does to show one tiny page in
// one window (a fresh web context, no scripts of its own). The page is a gradient, so that it
// passes the same "painted" colour count as the real pages.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;height:100vh;"
    "background:linear-gradient(135deg,#1d3557,#e63946 40%,#f1faee 70%,#457b9d)\">"
    "<h1 style=\"font:32px sans-serif;color:#fff;padding:40px\">Minimal page</h1></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Minimal WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebContext* context = webkit_web_context_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
