#pragma once

#include <gtk/gtk.h>

#include "shell/window/window.hpp"

namespace shell::window::detail {
// The GTK window behind a shell window, or null for another kind (a fake). Main thread only.
GtkWindow* gtk_window_of(Window& window);
}  // namespace shell::window::detail
