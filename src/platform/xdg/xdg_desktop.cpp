/*
 * Adapts the autostart and browser functions to the DesktopServices interface; each override
 * forwards its call and hands the result back, leaving the program path at its default, the one
 * beside the running executable.
 */
#include "platform/xdg/xdg_desktop.h"

namespace vk {

namespace {

class XdgDesktopServices final : public DesktopServices {
 public:
  Result<void> set_autostart(bool enabled) override { return set_autostart_entry(enabled); }
  Result<bool> autostart_enabled() override { return autostart_entry_is_ours(); }
  Result<void> autostart_can_be_enabled() override { return autostart_entry_can_be_written(); }
  Result<void> open_url(const std::string& url) override { return open_url_in_browser(url); }
};

}  // namespace

std::shared_ptr<DesktopServices> make_xdg_desktop_services() {
  return std::make_shared<XdgDesktopServices>();
}

}  // namespace vk
