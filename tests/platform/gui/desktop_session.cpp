/*
 * Starts programs in a private home folder, looks at their windows through command-line X tools
 * and drives their page over WebDriver. Home supplies the environment that DriverSession passes to
 * the driver, which in turn starts the program under test. A session has to be checked through
 * `error` before the page helpers are used, and finish() takes everything down in a fixed order.
 * Waiting is done by polling every 200 ms up to a deadline.
 */
#include "platform/gui/desktop_session.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/file_helpers.h"
#include "platform/gui/x11.h"

namespace vk::gui_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

Home::Home() {
  dir = vk::test_files::make_temp_dir("vk-gui");
  // The XDG folders are set beside HOME because programs prefer those variables where they exist,
  // and HOME alone would not redirect them.
  env = {{"HOME", dir.string()},
         {"XDG_CONFIG_HOME", (dir / ".config").string()},
         {"XDG_DATA_HOME", (dir / ".local/share").string()},
         {"XDG_CACHE_HOME", (dir / ".cache").string()},
         {"NO_AT_BRIDGE", "1"},
         {"GTK_USE_PORTAL", "0"}};
}

Home::~Home() {
  // The error_code overload reports failure without throwing, which matters in a destructor: an
  // exception there would end the whole test run.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void screenshot(const std::string& name) {
  fs::create_directories(VK_ARTEFACT_DIR);
  std::string path = fmt::format("{}/{}.png", VK_ARTEFACT_DIR, name);
  Ran shot = run({"import", "-window", "root", path});
  EXPECT_EQ(shot.status, 0) << shot.out;
}

std::vector<unsigned long> windows_titled(const std::string& title, bool only_visible) {
  std::vector<std::string> argv = {"xdotool", "search"};
  if (only_visible) argv.push_back("--onlyvisible");
  // The anchors demand the full title, so a longer one that merely contains it does not match. The
  // title is part of a regular expression, so special characters in it keep their meaning.
  argv.insert(argv.end(), {"--name", "^" + title + "$"});
  Ran found = run(argv);
  std::vector<unsigned long> out;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) {
    // Lines that do not start with a digit are skipped, since std::stoul throws on text without a
    // number.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) out.push_back(std::stoul(line));
  }
  return out;
}

std::optional<unsigned long> wait_for_window(const std::string& title, bool visible,
                                             std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    auto found = windows_titled(title, true);
    if (visible && !found.empty()) return found.front();
    // The 0 is wrapped in a filled optional, so callers can test both modes for success alike; an
    // empty optional means the time ran out.
    if (!visible && found.empty()) return 0;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void expect_main_window_size(unsigned long window) {
  Ran geometry = run({"xdotool", "getwindowgeometry", std::to_string(window)});
  EXPECT_NE(geometry.out.find("Geometry: 1100x750"), std::string::npos) << geometry.out;
  auto minimum = window_min_size(window);
  ASSERT_TRUE(minimum) << "no minimum size hint";
  EXPECT_EQ(minimum->width, 900);
  EXPECT_EQ(minimum->height, 600);
}

DriverSession::DriverSession(const Home& home, const std::string& program,
                             const std::map<std::string, std::string>& extra_env)
    : program(program) {
  auto env = home.env;
  // Values from extra_env replace those of the home folder when the names are equal.
  for (const auto& [k, v] : extra_env) env[k] = v;
  int port = free_port();
  driver = std::make_unique<Child>(std::vector<std::string>{"WebKitWebDriver", fmt::format("--port={}", port)},
                                   env);
  webdriver = std::make_unique<WebDriver>(port);
  Result<void> started = fail("not tried");
  // The driver needs a moment before it listens.
  for (int i = 0; i < 50 && !started; ++i) {
    std::this_thread::sleep_for(200ms);
    started = webdriver->start_session("veltrimak", program, json::array({"--automation"}));
    // Only a connection error is worth another try. Any other error came from further along, so
    // the loop ends and keeps its text for `error`.
    if (!started && started.error().find("Connection") == std::string::npos) break;
  }
  error = started ? "" : started.error();
}

// May be called again: the first call resets `driver`, so the destructor's later call returns at
// once with an empty string.
std::string DriverSession::finish() {
  if (!driver) return {};
  if (error.empty()) (void)webdriver->end_session();
  driver->signal(SIGTERM);
  driver->wait_exit(10s);
  // A program whose window the driver closed may still run (closing only
  // hides the window); its output is the driver's, so end it too.
  run({"pkill", "-KILL", "-f", "^" + program + " --automation"});
  // Comes after the kill, because a surviving program would still hold the output open.
  driver->drain();
  std::string output = driver->output();
  driver.reset();
  return output;
}

// Both outcomes of the page's promise go to `done`, so a rejection arrives as an "ERR " string;
// "DRIVER " marks a failure of the WebDriver call itself.
json DriverSession::page_call(const json& message) {
  auto value = webdriver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.veltrimak.postMessage(arguments[0])"
      "  .then(done, (e) => done('ERR ' + (e && e.message ? e.message : e)));",
      json::array({message}));
  return value ? *value : json("DRIVER " + value.error());
}

json DriverSession::wait_for_script(const std::string& body, const json& expected,
                                    std::chrono::seconds timeout) {
  json last;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = webdriver->execute(body);
    last = value ? *value : json("DRIVER " + value.error());
    // On a timeout the last value is returned as it is, so the caller's comparison fails showing
    // what the page really had.
    if (last == expected) break;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

}  // namespace vk::gui_test
