// What the window tests share: a throw-away home folder per program start,
// finding windows on the X server, screenshots, and driving a page through
// WebKitWebDriver.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gui/process.h"
#include "platform/gui/webdriver.h"

namespace vk::gui_test {

// A fresh home folder, so nothing of the machine's own user leaks in or out.
struct Home {
  std::filesystem::path dir;
  std::map<std::string, std::string> env;

  Home();
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  std::filesystem::path data_dir() const { return dir / ".config" / "Veltrimak"; }
};

// The whole screen, as `<artefact dir>/<name>.png`.
void screenshot(const std::string& name);

std::vector<unsigned long> windows_titled(const std::string& title, bool only_visible);
// A visible window with that title (visible=true), or 0 once none is shown.
std::optional<unsigned long> wait_for_window(const std::string& title, bool visible,
                                             std::chrono::seconds timeout);

// The window "main" as the program builds it: 1100 x 750, at least 900 x 600.
void expect_main_window_size(unsigned long window);

// WebKitWebDriver on a free port, with a session on `program --automation`.
struct DriverSession {
  std::string program;
  std::unique_ptr<Child> driver;
  std::unique_ptr<WebDriver> webdriver;
  std::string error;  // empty once the session runs

  DriverSession(const Home& home, const std::string& program,
                const std::map<std::string, std::string>& extra_env = {});
  ~DriverSession() { finish(); }

  // Ends the session, the driver and the program it started (which may
  // outlive the driver, keeping the output open); their output.
  std::string finish();

  // A bridge call made by the page; the settled reply, or "ERR <text>".
  nlohmann::json page_call(const nlohmann::json& message);
  // Runs `body` until it returns `expected` or the time is up; the last value.
  nlohmann::json wait_for_script(const std::string& body, const nlohmann::json& expected,
                                 std::chrono::seconds timeout);
};

}  // namespace vk::gui_test
