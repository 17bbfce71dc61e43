// What the window test asks of the X server directly (kept apart: Xlib's
// macros clash with GoogleTest and httplib).
#pragma once

#include <optional>

namespace vk::gui_test {

struct MinSize {
  int width = 0;
  int height = 0;
};

// The minimum size the window asks the window manager for, if it set one.
std::optional<MinSize> window_min_size(unsigned long window);
// Sends what a window manager's close button sends: WM_DELETE_WINDOW.
bool send_delete_window(unsigned long window);

}  // namespace vk::gui_test
