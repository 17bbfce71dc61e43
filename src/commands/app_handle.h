// What commands may ask of the window program that hosts them: pushing an
// event to the page, ending the process. The window shell provides one; the
// command-line driver has none. Start with the desktop session is
// DesktopServices.
#pragma once

#include <string>
#include <string_view>

namespace vk {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Pushes `payload_json` (compact JSON) to the page as event `name`.
  virtual void emit_event(std::string_view name, std::string payload_json) = 0;
  virtual void request_exit(int code) = 0;
};

}  // namespace vk
