// Just enough of the W3C WebDriver protocol to drive the program through
// WebKitWebDriver: a session, scripts, the address, the windows.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace vk::gui_test {

class WebDriver {
 public:
  explicit WebDriver(int port) : port_(port) {}

  // Starts `binary` with `args` through the driver; `browser_name` must be
  // what the program announces.
  Result<void> start_session(const std::string& browser_name, const std::string& binary,
                             const nlohmann::json& args);
  Result<void> end_session();

  // The script's return value ("return …" in a function body).
  Result<nlohmann::json> execute(const std::string& body, nlohmann::json args = nlohmann::json::array());
  // The value the script hands to its last argument, the callback.
  Result<nlohmann::json> execute_async(const std::string& body,
                                       nlohmann::json args = nlohmann::json::array());
  Result<std::string> url();
  Result<void> go(const std::string& url);
  Result<std::string> title();
  Result<std::size_t> window_count();

 private:
  Result<nlohmann::json> call(const std::string& method, const std::string& path,
                              const nlohmann::json& body = nullptr);
  int port_;
  std::string session_;
};

}  // namespace vk::gui_test
