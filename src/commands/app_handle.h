// What commands may ask of the program that hosts them: pushing an event to
// the page, switching start with the desktop session, ending the process.
// The window shell and the command-line driver each provide one.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace vk {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Pushes `payload_json` (compact JSON) to the page as event `name`.
  virtual void emit_event(std::string_view name, std::string payload_json) = 0;
  virtual Result<void> set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() = 0;
  virtual void request_exit(int code) = 0;
};

}  // namespace vk
