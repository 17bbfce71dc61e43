// The real program in a real X server and session bus (the test command runs
// this under dbus-run-session and xvfb-run): its window and page, the first
// start's rows, closing, a second start, the test bridge, and the page in
// its own WebKitGTK window driven through WebKitWebDriver.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/file_helpers.h"
#include "platform/gui/desktop_session.h"
#include "platform/gui/process.h"
#include "platform/gui/x11.h"

namespace vk::gui_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vk::test_files::read_file;
using namespace std::chrono_literals;

// Nothing the program would reach outside this machine is reachable.
std::map<std::string, std::string> offline_env() {
  // Program and the start test copy these over the Home environment, so they win over entries of
  // the same name. NO_COLOR is the common request to leave out colour codes, which could split the
  // texts the tests search for.
  return {{"VELTRIMAK_PROBE_ADDR", "127.0.0.1:9"},
          {"VELTRIMAK_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/latest.json"},
          {"VELTRIMAK_GOOGLE_TOKEN_URL", "http://127.0.0.1:9/token"},
          {"VELTRIMAK_DRIVE_API_URL", "http://127.0.0.1:9/drive"},
          {"VELTRIMAK_GRAPH_API_URL", "http://127.0.0.1:9/graph"},
          {"VELTRIMAK_DROPBOX_API_URL", "http://127.0.0.1:9/dropbox"},
          {"NO_COLOR", "1"}};
}

std::string sql(const Home& home, const std::string& query) {
  // Runs the sqlite3 command-line tool on the program's database file. Child merges standard error
  // into the output, so an error message from sqlite3 ends up in the compared text and shows in
  // the failed expectation. The trailing newlines are cut, so a row printed as "true" and a
  // newline compares equal to "true".
  Ran ran = run({"sqlite3", (home.data_dir() / "veltrimak.db").string(), query});
  while (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
  return ran.out;
}

// One program for the suite, started as a user would, with the test bridge.
struct Program {
  // Members are destroyed in reverse order, so the child is killed and waited for before home goes
  // away. The port is also chosen before the constructor body writes it into the environment.
  Home home;
  int bridge_port = free_port();
  std::map<std::string, std::string> env;
  std::unique_ptr<Child> child;

  Program() {
    env = home.env;
    for (const auto& [k, v] : offline_env()) env[k] = v;
    env["VELTRIMAK_TEST_BRIDGE"] = fmt::format("127.0.0.1:{}", bridge_port);
    child = std::make_unique<Child>(std::vector<std::string>{VK_PROGRAM}, env);
  }
  // Gives one of three shapes: {"transport": …} when no reply came, {"status": 401} or the like
  // for any status but 200, and otherwise the parsed body. A body that is not JSON becomes a
  // discarded value instead of an exception. An empty token sends no Authorization header.
  json invoke(const std::string& cmd, const std::string& token, const json& args = json::object()) const {
    httplib::Client client("127.0.0.1", bridge_port);
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto res = client.Post("/ipc/invoke", headers, json({{"cmd", cmd}, {"args", args}}).dump(),
                           "application/json");
    if (!res) return {{"transport", httplib::to_string(res.error())}};
    if (res->status != 200) return {{"status", res->status}};
    return json::parse(res->body, nullptr, false);
  }
};

// The tests share one running program and so depend on their order: GoogleTest runs them as
// written, by default. The first one expects the untouched first start, and the SIGTERM test has
// to stay last, because SetUp demands a living program.
class RealProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { program = new Program(); }
  static void TearDownTestSuite() {
    if (program->child->alive()) program->child->signal(SIGKILL);
    // Printed whether the tests passed or not, so the program's own log stands next to the
    // results.
    std::cerr << "---- program output ----\n" << program->child->output();
    delete program;
  }
  void SetUp() override {
    ASSERT_TRUE(program->child->wait_for("=== Veltrimak operativo ===", 90s)) << program->child->output();
    ASSERT_TRUE(program->child->alive()) << program->child->output();
  }

  static Program* program;
};

Program* RealProgram::program = nullptr;

TEST_F(RealProgram, FirstStartMakesTheDefaultPoolAndShowsTheWindow) {
  // Joins both columns into one string, so the comparison also fails when there is a second row,
  // which would add a line.
  EXPECT_EQ(sql(program->home, "SELECT id || ' ' || name FROM jbods"), "jbod_1 JBOD 1");
  auto window = wait_for_window("Veltrimak", true, 30s);
  ASSERT_TRUE(window) << "no visible window titled Veltrimak";
  expect_main_window_size(*window);
}

// The page's own update check is the first thing it asks of the core that
// leaves a trace: the manifest host is unreachable here, so it is logged.
TEST_F(RealProgram, ThePageInTheWindowAsksTheCore) {
  EXPECT_TRUE(program->child->wait_for("Autoupdate desktop:", 60s)) << program->child->output();
  std::this_thread::sleep_for(2s);  // let the wizard be painted
  screenshot("program-window-first-start");
}

TEST_F(RealProgram, TheTestBridgeAnswersAPageCallOnlyWithItsToken) {
  const std::string token = read_file(program->home.data_dir() / "test-bridge-token");
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(program->child->saw(token)) << "the token was logged";
  // The 401 comes from the HTTP status, which invoke turns into this small object without looking
  // at the body.
  EXPECT_EQ(program->invoke("get_jbods", ""), json({{"status", 401}}));
  json pools = program->invoke("get_jbods", token);
  ASSERT_EQ(pools.value("ok", false), true) << pools.dump();
  ASSERT_EQ(pools["value"].size(), 1u) << pools.dump();
  EXPECT_EQ(pools["value"][0]["id"], "jbod_1");
  json missing = program->invoke("rename_jbod", token, {{"jbodId", "jbod_1"}});
  // The default is true on purpose: a reply without "ok", such as a bare status or transport
  // error, fails the expectation and does not pass for a refusal by the command.
  EXPECT_EQ(missing.value("ok", true), false) << missing.dump();
}

TEST_F(RealProgram, ClosingHidesTheWindowAndASecondStartBringsItBack) {
  auto window = wait_for_window("Veltrimak", true, 10s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(send_delete_window(*window));
  EXPECT_TRUE(wait_for_window("Veltrimak", false, 10s)) << "the window is still shown";
  // Gives a program that would end on closing its window the time to do so before alive is asked.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(program->child->alive());

  // Started with the same environment, so it has the same home as the running program. It has to
  // end by itself with 0 and never print the ready line; the visible window must then come from
  // the first process.
  Child second({VK_PROGRAM}, program->env);
  auto status = second.wait_exit(60s);
  ASSERT_TRUE(status) << second.output();
  EXPECT_EQ(*status, 0) << second.output();
  EXPECT_FALSE(second.saw("=== Veltrimak operativo ===")) << second.output();
  EXPECT_TRUE(wait_for_window("Veltrimak", true, 10s)) << "the first window did not come back";
  EXPECT_TRUE(program->child->alive());
}

TEST_F(RealProgram, SigtermEndsTheProgramThroughTheShutdown) {
  program->child->signal(SIGTERM);
  auto status = program->child->wait_exit(30s);
  ASSERT_TRUE(status) << program->child->output();
  // A process killed by an unhandled SIGTERM would show as 128 + 15 = 143, so 0 tells that the
  // program caught the signal and left by its own exit.
  EXPECT_EQ(*status, 0) << program->child->output();
  EXPECT_TRUE(program->child->saw("Graceful shutdown completado")) << program->child->output();
}

TEST(RealProgramStart, ADatabaseThatCannotBeOpenedStopsTheStart) {
  Home home;
  // SQLite cannot open a directory as a database, so the start fails whatever user runs the test;
  // removing permissions would not stop root.
  fs::create_directories(home.data_dir() / "veltrimak.db");  // a folder where the file belongs
  auto env = home.env;
  for (const auto& [k, v] : offline_env()) env[k] = v;
  Child program({VK_PROGRAM}, env);
  auto status = program.wait_exit(60s);
  ASSERT_TRUE(status) << program.output();
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(program.saw("Error crítico: no se pudo inicializar SQLite")) << program.output();
  EXPECT_FALSE(program.saw("=== Veltrimak operativo ===")) << program.output();
  EXPECT_TRUE(wait_for_window("Veltrimak", false, 1s)) << "a window was shown";
}

// ---- the page inside the program's own window ---------------------------

TEST(RealProgramPage, TheWizardRunsInTheWindowAndClosingItIsRemembered) {
  // Has its own home and its own program, so it sees a first start again whatever the suite above
  // did.
  Home home;
  auto env = offline_env();
  DriverSession session(home, VK_PROGRAM, env);
  ASSERT_EQ(session.error, "") << session.driver->output();

  EXPECT_EQ(session.wait_for_script("return document.querySelector('.wizard')?.dataset.step ?? null;",
                                    "welcome", 60s),
            "welcome");
  EXPECT_EQ(session.webdriver->title().value_or(""), "Veltrimak");
  EXPECT_EQ(session.webdriver->url().value_or(""), "veltrimak://app/index.html");

  // The style sheet applies (a sheet served without its type is dropped).
  EXPECT_EQ(session.wait_for_script(
                "return document.styleSheets.length > 0 &&"
                "  [...document.styleSheets].every((s) => s.cssRules.length > 0);",
                true, 10s),
            true);
  // The last argument is the callback WebDriver adds. Both outcomes of the fetch call it, so a
  // failed fetch arrives as readable text and not as a script timeout.
  auto type = session.webdriver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "fetch(document.styleSheets[0].href).then((r) => done(r.headers.get('content-type')), (e) => done(String(e)));");
  // Only the beginning is compared, because a charset may follow the type.
  EXPECT_TRUE(type.value_or("?").get<std::string>().starts_with("text/css")) << type.value_or("?").dump();

  // A call made by the page itself, through the window's bridge.
  json pools = session.page_call({{"kind", "invoke"}, {"cmd", "get_jbods"}, {"args", json::object()}});
  ASSERT_EQ(pools.value("ok", false), true) << pools.dump();
  EXPECT_EQ(pools["value"][0]["name"], "JBOD 1") << pools.dump();

  // The rclone step shows what the core found: Debian's rclone.
  (void)session.webdriver->execute("document.querySelector('[data-action=start]').click(); return null;");
  // The digit is part of the pattern: "rclone v1" matches, while the bare word rclone in the
  // step's text does not.
  json version = session.wait_for_script(
      "return /rclone v\\d/.test(document.querySelector('.wizard')?.textContent ?? '');", true, 30s);
  EXPECT_EQ(version, true);
  std::this_thread::sleep_for(1s);
  screenshot("program-webkit-wizard");

  (void)session.webdriver->execute(
      "document.querySelector('[data-action=close-wizard]').click(); return null;");
  EXPECT_EQ(session.wait_for_script("return document.querySelector('.wizard') === null;", true, 20s), true);
  // The wizard can leave the page before the setting is in the database, so the row is polled: up
  // to 50 rounds of 200 ms, about 10 seconds plus the time of the queries.
  for (int i = 0; i < 50 && sql(home, "SELECT value FROM app_settings WHERE key = 'wizard_completed'") != "true";
       ++i) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(sql(home, "SELECT value FROM app_settings WHERE key = 'wizard_completed'"), "true");
  // The dashboard shows the status the core keeps.
  EXPECT_EQ(session.wait_for_script("return document.querySelector('[data-status]') !== null;", true, 20s),
            true);
  std::this_thread::sleep_for(1s);
  screenshot("program-webkit-dashboard");
  std::cerr << "---- driver and program output ----\n" << session.finish();
}

}  // namespace
}  // namespace vk::gui_test
