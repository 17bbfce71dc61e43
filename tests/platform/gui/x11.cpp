/*
 * Talks to the X server over one connection of its own, to read a window's size hints and to send
 * it a close request.
 */
#include "platform/gui/x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vk::gui_test {

namespace {

Display* display() {
  // Opened on the first call and then kept; with no reachable display it stays null, which both
  // callers check.
  static Display* d = XOpenDisplay(nullptr);
  return d;
}

}  // namespace

std::optional<MinSize> window_min_size(unsigned long window) {
  if (display() == nullptr) return std::nullopt;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(display(), window, &hints, &supplied)) return std::nullopt;
  if (!(hints.flags & PMinSize)) return std::nullopt;
  return MinSize{hints.min_width, hints.min_height};
}

bool send_delete_window(unsigned long window) {
  Display* d = display();
  if (d == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(d, window, False, NoEventMask, &event);
  // XSendEvent only queues the event; without the flush it could stay in this process's buffer.
  XFlush(d);
  return sent != 0;
}

}  // namespace vk::gui_test
