/*
 * Sets how a GTK window appears to the desktop: the application identity that docks group it by,
 * and the light or dark frame variant. The backend of the window's native window decides how this
 * is done. Before the window is realized, the class goes through GTK. After that, X11 windows get
 * their WM_CLASS hint written directly and Wayland windows get their application id.
 */
#include "platform/window_identity.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro, not our type
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string>

namespace platform {

core::Status set_window_app_identity(GtkWindow* window, std::string_view app_id) {
  if (!window) return core::err("the window does not exist");
  // Copied into an owned string because the X11 and GTK calls need a null-terminated text, which a
  // string_view does not guarantee.
  std::string id(app_id);
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!native) {
    // Not realized yet: GTK writes the class when it creates the native window.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(window, id.c_str(), id.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {};
  }
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(native)) {
    // The same class again changes nothing: no property change for a dock to react to.
    XClassHint current{nullptr, nullptr};
    // XGetClassHint returns zero when the window has no class hint yet; then the comparison is
    // skipped and the hint is written.
    if (XGetClassHint(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), &current)) {
      const bool same = current.res_name && current.res_class && id == current.res_name && id == current.res_class;
      if (current.res_name) XFree(current.res_name);
      if (current.res_class) XFree(current.res_class);
      if (same) return {};
    }
    // Name and class both take the same id, so a later call with that id matches on both and
    // returns early.
    XClassHint hint;
    hint.res_name = id.data();
    hint.res_class = id.data();
    XSetClassHint(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), &hint);
    return {};
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_WINDOW(native)) {
    gdk_wayland_window_set_application_id(native, id.c_str());
    return {};
  }
#endif
  // Reached by any backend that is neither X11 nor Wayland, and by builds with neither enabled.
  return core::err("this display has no per-window application identity");
}

void set_window_theme_variant(GtkWindow* window, bool dark) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* native = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  // Only realized X11 windows get the variant. The const_cast exists because the GDK function
  // takes a non-const char*.
  if (native && GDK_IS_X11_WINDOW(native)) gdk_x11_window_set_theme_variant(native, const_cast<char*>(dark ? "dark" : "light"));
#else
  (void)window;
  (void)dark;
#endif
}

}  // namespace platform
