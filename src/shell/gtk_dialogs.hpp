#pragma once
// The desktop's dialogs: GTK's native file chooser and message dialogs, modal to the calling
// window and never blocking the event loop.
#include <functional>
#include <memory>
#include <string>

#include "shell/dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell {

std::unique_ptr<DialogProvider> make_gtk_dialogs(std::function<GtkWindow*(const std::string& label)> window_of);

}  // namespace shell
