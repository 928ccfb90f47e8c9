// A thread GLib started and the main thread write one counter without a lock. ThreadSanitizer
// must report it: the suppressions for GLib's own work may not hide a race in our code, wherever
// GLib shows in the stacks.
#include <glib.h>

namespace {

volatile int counter = 0;

gpointer count(gpointer) {
  for (int i = 0; i < 1000; ++i) counter = counter + 1;
  return nullptr;
}

}  // namespace

int main() {
  GThread* worker = g_thread_new("worker", count, nullptr);
  count(nullptr);
  g_thread_join(worker);
  return 0;
}
