/*
 * Two X clients, each on its own connection: one sends a window the WM_DELETE_WINDOW client
 * message a window manager's close button sends, then disconnects; MapWatcher listens on the root
 * for child creation and mapping, and its background thread records, per window, whether it was
 * mapped and whether WM_CLASS changed afterwards. The thread and seen() share the window map under
 * a mutex, and the destructor stops and joins the thread before closing the connection.
 */
#include "x_close.hpp"

#include <X11/Xlib.h>

namespace e2e {

bool request_window_close(const std::string& display, unsigned long window) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &e);
  XFlush(x);
  XCloseDisplay(x);
  return true;
}

}  // namespace e2e

#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace e2e {

struct MapWatcher::Impl {
  ::Display* x = nullptr;
  Atom wm_class = 0;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<unsigned long, Seen> windows;
  std::thread thread;

  void run() {
    while (!stop) {
      pollfd p{ConnectionNumber(x), POLLIN, 0};
      ::poll(&p, 1, 100);
      while (XPending(x) > 0) {
        XEvent e;
        XNextEvent(x, &e);
        std::lock_guard lock(mu);
        if (e.type == CreateNotify) {
          // Root events report only structure; a new window's own property changes need a
          // selection on that window.
          XSelectInput(x, e.xcreatewindow.window, PropertyChangeMask);
        } else if (e.type == MapNotify) {
          windows[e.xmap.window].mapped = true;
        } else if (e.type == PropertyNotify && e.xproperty.atom == wm_class) {
          auto& w = windows[e.xproperty.window];
          if (w.mapped) w.class_changed_after_map = true;
        }
      }
    }
  }
};

MapWatcher::MapWatcher(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->x = XOpenDisplay(display.c_str());
  if (!impl_->x) return;
  impl_->wm_class = XInternAtom(impl_->x, "WM_CLASS", False);
  XSelectInput(impl_->x, DefaultRootWindow(impl_->x), SubstructureNotifyMask);
  // Syncing makes the server apply the selection before the constructor returns, so windows
  // created afterwards are reported.
  XSync(impl_->x, False);
  impl_->thread = std::thread([this] { impl_->run(); });
}

MapWatcher::~MapWatcher() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->x) XCloseDisplay(impl_->x);
}

bool MapWatcher::connected() const { return impl_->x != nullptr; }

MapWatcher::Seen MapWatcher::seen(unsigned long window) {
  std::lock_guard lock(impl_->mu);
  // An unknown window gets a default entry here, read as neither mapped nor changed.
  return impl_->windows[window];
}

}  // namespace e2e
