// What commands ask of the desktop session the program runs in: starting
// with the session, and showing a web address in the user's browser. The
// platform layer provides the one for freedesktop sessions; the window
// program and the command-line driver both register it.
#pragma once

#include <string>

#include "lib/result.h"

namespace vk {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Starts the program with the user's session from the next log-in on, or
  // stops doing so. Either way only what the program itself put in place is
  // replaced or removed; anything else there stays, and the error says so.
  virtual Result<void> set_autostart(bool enabled) = 0;
  // Whether the program's own start with the session is in place.
  virtual Result<bool> autostart_enabled() = 0;
  // Whether the start with the session can be put in place without
  // replacing anything of someone else's: the error says what stands where
  // it goes that is not the program's own.
  virtual Result<void> autostart_can_be_enabled() = 0;
  // Only absolute http and https addresses are shown; anything else is
  // refused with the reason. The browser's own outcome is not waited for.
  virtual Result<void> open_url(const std::string& url) = 0;
};

}  // namespace vk
