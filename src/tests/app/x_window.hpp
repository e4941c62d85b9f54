#pragma once

#include <optional>

#include "shell/icon/image.hpp"

namespace app_test {

// A window's area of the screen, read back from the X server.
std::optional<shell::icon::Image> grab_window(unsigned long window);
// What a window manager sends when the user closes a window (WM_DELETE_WINDOW).
bool send_delete_window(unsigned long window);

}  // namespace app_test
