// The window layer in a real X server and session bus (the test command
// runs this under dbus-run-session and xvfb-run): the probe program's
// window, its page bridge, tray, single instance and exit, seen from
// outside with xdotool, Xlib, HTTP and WebKitWebDriver.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "platform/gui/desktop_session.h"
#include "platform/gui/process.h"
#include "platform/gui/webdriver.h"
#include "platform/gui/x11.h"

#include "platform/file_helpers.h"

namespace vk::gui_test {
namespace {

namespace fs = std::filesystem;
using vk::test_files::read_file;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- the tray, as a StatusNotifier host sees it on the bus -----------------

constexpr const char* kTrayItem = "/org/ayatana/NotificationItem/veltrimak";

Ran tray_call(const std::string& path, const std::string& method, std::vector<std::string> args = {}) {
  // The closing "--" ends gdbus's options, so an argument such as the "-1" of GetLayout is not
  // taken for one.
  std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", "com.veltrimak.app",
                                   "--object-path", path, "--method", method, "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The menu item id dbusmenu gives the entry labelled `label`, or -1.
int tray_menu_id(const std::string& layout, const std::string& label) {
  std::smatch match;
  // Takes the number in front of an entry whose first listed property is the label: `(3, {'label':
  // <'Open'>` gives 3 for "Open".
  std::regex entry("\\((\\d+), \\{'label': <'" + label + "'>");
  return std::regex_search(layout, match, entry) ? std::stoi(match[1]) : -1;
}

// ---- the probe ------------------------------------------------------------

struct Probe {
  Home home;
  // Chosen once per probe, so the address given to the program in env() and the one bridge()
  // connects to agree.
  int bridge_port = free_port();
  std::unique_ptr<Child> child;

  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    auto out = home.env;
    out["VELTRIMAK_TEST_BRIDGE"] = fmt::format("127.0.0.1:{}", bridge_port);
    // Applied last, so a caller's value wins over both the home folder's and the bridge address.
    for (const auto& [k, v] : extra) out[k] = v;
    return out;
  }
  // Reads the file on each call; as long as it does not exist, the result is an empty string.
  std::string token() const { return read_file(home.data_dir() / "test-bridge-token"); }
  httplib::Client bridge() const {
    httplib::Client client("127.0.0.1", bridge_port);
    // The limit is 30 seconds, which bounds how long a command that never answers can hold up a
    // test.
    client.set_read_timeout(30, 0);
    return client;
  }
  // Looks at the body and not at the HTTP status. A failed connection becomes an object with the
  // key "transport", and a body that is not JSON becomes a discarded value instead of an
  // exception, so neither equals an expected reply.
  json invoke(const std::string& cmd, const json& args = json::object()) const {
    auto res = bridge().Post("/ipc/invoke", {{"Authorization", "Bearer " + token()}},
                             json({{"cmd", cmd}, {"args", args}}).dump(), "application/json");
    if (!res) return {{"transport", httplib::to_string(res.error())}};
    return json::parse(res->body, nullptr, false);
  }
};

// One probe process serves the whole suite, and the tests build on each other in the order they
// are written: closing hides the window, the second start brings it back, and the tray test
// finally ends the process. A new test has to leave the window and the process as the next one
// needs them.
class ShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    probe = new Probe();
    probe->child = std::make_unique<Child>(std::vector<std::string>{VK_PROBE}, probe->env());
  }
  static void TearDownTestSuite() {
    // A timeout of zero only asks whether the process has ended. After a full run the tray test
    // has already stopped it; the kill is for runs that ended earlier or were filtered.
    if (!probe->child->wait_exit(0ms)) probe->child->signal(SIGKILL);
    std::cerr << "---- probe output ----\n" << probe->child->output();
    delete probe;
  }
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so a probe that never started or has died is
    // reported here with its output.
    ASSERT_TRUE(probe->child->wait_for("PROBE ready", 60s)) << probe->child->output();
    ASSERT_TRUE(probe->child->alive()) << probe->child->output();
  }

  static Probe* probe;
};

Probe* ShellWindow::probe = nullptr;

TEST_F(ShellWindow, ShowsTheWindowMainWithItsTitleSizeAndMinimum) {
  // `automation=false` belongs to a start without `--automation`; the driven page further down
  // expects true.
  EXPECT_TRUE(probe->child->saw("PROBE ready automation=false tray=ok")) << probe->child->output();
  auto window = wait_for_window("Veltrimak", true, 30s);
  ASSERT_TRUE(window) << "no visible window titled Veltrimak";
  expect_main_window_size(*window);
}

TEST_F(ShellWindow, ThePageCallsTheCoreThroughTheWebKitBridge) {
  // No test of this suite sends get_app_status, so this line can only stem from the page's own
  // call.
  ASSERT_TRUE(probe->child->wait_for("PROBE get_app_status", 60s)) << probe->child->output();
  std::this_thread::sleep_for(1500ms);  // let the answer be painted
  screenshot("platform-gui-window");
}

TEST_F(ShellWindow, TheTestBridgeServesThePageCommandsAndEvents) {
  fs::path token_file = probe->home.data_dir() / "test-bridge-token";
  struct stat st {};
  ASSERT_EQ(stat(token_file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What is left has to be exactly read and write
  // for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = probe->token();
  // The suite prints the probe's output when it ends, so a token in there would land in the test
  // log.
  EXPECT_FALSE(probe->child->saw(token));

  // The same page is asked for twice, first without the token and then with it in the query, so
  // the differing status can only come from the token.
  auto refused = probe->bridge().Get("/index.html");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto page = probe->bridge().Get(("/index.html?token=" + token).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/main.js"), std::string::npos);

  json echoed = probe->invoke("echo_async", {{"n", 5}});
  EXPECT_EQ(echoed, json::parse(R"({"ok":true,"value":{"args":{"n":5},"on_pool":true}})"));
  // A failing command is still a regular JSON reply with `ok` false, which is why invoke can parse
  // it like any other.
  EXPECT_EQ(probe->invoke("nope"), json::parse(R"({"ok":false,"error":"Command nope not found"})"));

  EXPECT_EQ(probe->invoke("emit", {{"name", "translation_progress"}, {"payload", {{"current", 2}}}}),
            json::parse(R"({"ok":true,"value":null})"));
  auto events = probe->bridge().Get("/ipc/events?after=0", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(events);
  // `next` is 1 because this is the first event the shared probe sends out. A test placed earlier
  // that emits one would shift the number and lengthen the list.
  EXPECT_EQ(json::parse(events->body),
            json::parse(R"({"next":1,"events":[{"name":"translation_progress","payload":{"current":2}}]})"));
}

// The order matters: the failing call comes first, while nobody serves notifications, and the same
// running process must then succeed once the daemon is there.
TEST_F(ShellWindow, NotificationsFailCleanlyWithoutADaemonAndShowWithOne) {
  json without = probe->invoke("notify");
  EXPECT_EQ(without["ok"], false) << without.dump();
  EXPECT_TRUE(probe->child->alive());

  fs::path log = probe->home.dir / "notifications.log";
  Child daemon({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log.string()},
               {});
  json with;
  // The daemon needs time to appear on the bus, so the call is repeated up to 50 times, 200 ms
  // apart, about ten seconds plus the calls themselves. A reply without `ok` counts as another
  // failed try.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    with = probe->invoke("notify");
    if (with["ok"] == true) break;
  }
  EXPECT_EQ(with, json::parse(R"({"ok":true,"value":null})")) << daemon.output();
  // The search text stops in the middle of a word, so the match does not depend on how the log
  // writes the letters that follow.
  EXPECT_NE(read_file(log).find("Prueba de notificaci"), std::string::npos) << read_file(log);
  daemon.signal(SIGTERM);
  daemon.wait_exit(5s);
}

TEST_F(ShellWindow, AutostartWritesAndRemovesTheXdgEntry) {
  fs::path entry = probe->home.dir / ".config" / "autostart" / "veltrimak.desktop";
  // The reply carries the new state, true here and false after switching off, while the file
  // checks show that the state was really put on disk.
  EXPECT_EQ(probe->invoke("autostart", {{"enabled", true}}), json::parse(R"({"ok":true,"value":true})"));
  std::string text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec="), std::string::npos) << text;
  EXPECT_EQ(probe->invoke("autostart", {{"enabled", false}}), json::parse(R"({"ok":true,"value":false})"));
  EXPECT_FALSE(fs::exists(entry));
}

// Leaves the window hidden, which is the starting point the next test needs to show that a second
// start brings it back.
TEST_F(ShellWindow, ClosingHidesTheWindowAndTheProcessLives) {
  auto window = wait_for_window("Veltrimak", true, 10s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(send_delete_window(*window));
  EXPECT_TRUE(wait_for_window("Veltrimak", false, 10s)) << "the window is still shown";
  // Gives a mistaken exit time to happen; without the pause the checks could pass while the
  // process was still shutting down.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(probe->child->alive());
  EXPECT_FALSE(probe->child->saw("PROBE exit"));
  // Still there, only unmapped.
  EXPECT_FALSE(windows_titled("Veltrimak", false).empty());
}

TEST_F(ShellWindow, ASecondStartHandsOverShowsTheWindowAndExitsZero) {
  // Taken before the second start, so the search below skips older output and finds only a line
  // this start has caused.
  std::size_t from = probe->child->line_count();
  // Uses the same environment as the first start, so both share one home folder and one session
  // bus.
  Child second({VK_PROBE, "--from-second-start"}, probe->env());
  auto status = second.wait_exit(30s);
  // An empty status means the second start was still running after 30 seconds, so it must be ruled
  // out before the value is read.
  ASSERT_TRUE(status) << second.output();
  EXPECT_EQ(*status, 0) << second.output();
  EXPECT_TRUE(second.saw("PROBE handing over")) << second.output();
  EXPECT_FALSE(second.saw("PROBE ready"));
  auto handed = probe->child->wait_for("PROBE second_instance", 10s, from);
  ASSERT_TRUE(handed) << probe->child->output();
  // The argument given to the second process has to turn up in the first one's output, which
  // proves that the command line was handed over too.
  EXPECT_NE(handed->find("--from-second-start"), std::string::npos) << *handed;
  EXPECT_TRUE(wait_for_window("Veltrimak", true, 10s)) << "the window did not come back";
}

TEST_F(ShellWindow, TheTrayShowsTheWindowAndExits) {
  Ran props = tray_call(kTrayItem, "org.freedesktop.DBus.Properties.GetAll", {"org.kde.StatusNotifierItem"});
  EXPECT_NE(props.out.find("'Title': <'Veltrimak'>"), std::string::npos) << props.out;
  EXPECT_NE(props.out.find("'Status': <'Active'>"), std::string::npos) << props.out;
  // Asks for the children of the root entry 0, at any depth (-1) and with no filter on the
  // properties, so the labels are included.
  Ran layout = tray_call(std::string(kTrayItem) + "/Menu", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "@as []"});
  int open = tray_menu_id(layout.out, "Open");
  int exit = tray_menu_id(layout.out, "Exit");
  // tray_menu_id gives -1 for a missing entry, and 0 is the menu's root, so a usable id is above
  // 0.
  ASSERT_GT(open, 0) << layout.out;
  ASSERT_GT(exit, 0) << layout.out;
  // Compares positions in the printed layout: "Open" has to come before "Exit".
  EXPECT_LT(layout.out.find("'Open'"), layout.out.find("'Exit'")) << "menu order";

  // The icon's secondary activation and the menu's "Open" each bring the
  // hidden window back.
  for (int round = 0; round < 2; ++round) {
    // Each round first hides a visible window and waits until it is gone. Otherwise the check at
    // the end could pass on a window that had never been away.
    auto window = wait_for_window("Veltrimak", true, 10s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(send_delete_window(*window));
    ASSERT_TRUE(wait_for_window("Veltrimak", false, 10s));
    if (round == 0) {
      tray_call(kTrayItem, "org.kde.StatusNotifierItem.SecondaryActivate", {"0", "0"});
    } else {
      tray_call(std::string(kTrayItem) + "/Menu", "com.canonical.dbusmenu.Event",
                {std::to_string(open), "clicked", "<0>", "0"});
    }
    EXPECT_TRUE(wait_for_window("Veltrimak", true, 10s)) << "round " << round;
  }

  // Ends the shared probe, so this has to stay the last test of the suite; a later one would fail
  // in SetUp.
  tray_call(std::string(kTrayItem) + "/Menu", "com.canonical.dbusmenu.Event",
            {std::to_string(exit), "clicked", "<0>", "0"});
  auto status = probe->child->wait_exit(30s);
  ASSERT_TRUE(status) << probe->child->output();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(probe->child->saw("PROBE tray tray_exit"));
  EXPECT_TRUE(probe->child->saw("PROBE exit"));
}

TEST(ShellExit, SigtermTakesTheExitPath) {
  Home home;
  // Starts with the plain home environment, without the variable that Probe::env adds for the
  // bridge, so no token file may appear.
  Child probe({VK_PROBE}, home.env);
  ASSERT_TRUE(probe.wait_for("PROBE ready", 60s)) << probe.output();
  EXPECT_FALSE(fs::exists(home.data_dir() / "test-bridge-token")) << "the test bridge runs unasked";
  probe.signal(SIGTERM);
  auto status = probe.wait_exit(30s);
  ASSERT_TRUE(status) << probe.output();
  EXPECT_EQ(*status, 0);
  // 15 is the number of SIGTERM. Together with the two lines below it shows that the signal led
  // through the normal exit and a return of 0, not to a sudden end.
  EXPECT_TRUE(probe.saw("PROBE signal 15"));
  EXPECT_TRUE(probe.saw("PROBE exit"));
  EXPECT_TRUE(probe.saw("PROBE returned 0"));
}

TEST(ShellExit, AFailedSetupEndsTheProgramWithItsError) {
  Home home;
  Child probe({VK_PROBE, "--fail-setup"}, home.env);
  auto status = probe.wait_exit(60s);
  ASSERT_TRUE(status) << probe.output();
  // The exit code and the error text are checked together, and the missing ready line shows that
  // the failure came before the start was complete.
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(probe.saw("Error de prueba en el arranque: bandeja no disponible")) << probe.output();
  EXPECT_FALSE(probe.saw("PROBE ready"));
}

// No session bus: no single-instance check, but the program still runs.
TEST(ShellExit, WithoutASessionBusEveryStartRunsOnItsOwn) {
  Home home;
  auto env = home.env;
  // Names a socket inside the fresh home folder that nothing creates, so connecting to the bus
  // fails.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.dir / "no-bus").string();
  Child first({VK_PROBE}, env);
  ASSERT_TRUE(first.wait_for("PROBE ready", 60s)) << first.output();
  // Shares the home folder with the first, which is still running, so the two run side by side
  // although their data folder is the same.
  Child second({VK_PROBE}, env);
  ASSERT_TRUE(second.wait_for("PROBE ready", 60s)) << second.output();
  EXPECT_FALSE(second.saw("PROBE handing over"));
  for (Child* child : {&first, &second}) {
    child->signal(SIGTERM);
    // wait_exit returns an optional, and an empty one is not equal to 0, so a timeout fails this
    // check just like a wrong exit code.
    EXPECT_EQ(child->wait_exit(30s), 0) << child->output();
  }
}

// ---- WebKitWebDriver ------------------------------------------------------

// A local server that counts every request: the page must never reach it.
struct Outside {
  httplib::Server server;
  // Atomic because the server's threads raise it while the test thread reads it.
  std::atomic<int> hits{0};
  int port = 0;
  std::thread thread;

  Outside() {
    // The pattern matches every path, so a GET request is counted whatever address the page tries.
    server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("outside", "text/plain");
    });
    // Binding happens before the thread starts, so the port is known and url() is usable as soon
    // as the constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~Outside() {
    // stop() has to come first: it makes listen_after_bind return, and join would wait forever
    // without it.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

// One driver session and one page are shared by the suite, so a test that navigates away has to
// return to the start page, and whatever a test adds to the page stays visible to later ones.
class DrivenPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new Home();
    session = new DriverSession(*home, VK_PROBE);
  }
  static void TearDownTestSuite() {
    // finish() is called here to obtain the output. The delete below calls it again through the
    // destructor, which then has nothing left to do. The home folder goes last, after the program
    // using it has ended.
    std::cerr << "---- driver and probe output ----\n" << session->finish();
    delete session;
    delete home;
  }
  void SetUp() override {
    // A session that did not start leaves its reason in `error`, so each test fails here with that
    // text before it touches the page.
    ASSERT_EQ(session->error, "") << session->driver->output();
    // Borrowed pointers; the session keeps ownership until the suite is torn down.
    driver = session->driver.get();
    webdriver = session->webdriver.get();
  }

  json page_call(const json& message) { return session->page_call(message); }
  json wait_for_script(const std::string& body, const json& expected, std::chrono::seconds timeout) {
    return session->wait_for_script(body, expected, timeout);
  }

  static Home* home;
  static DriverSession* session;
  Child* driver = nullptr;
  WebDriver* webdriver = nullptr;
};

Home* DrivenPage::home = nullptr;
DriverSession* DrivenPage::session = nullptr;

TEST_F(DrivenPage, ThePageShowsWhatTheCoreAnswered) {
  EXPECT_EQ(wait_for_script("return document.getElementById('status')?.dataset.state ?? null;",
                            "answered", 60s),
            "answered");
  auto text = webdriver->execute("return document.getElementById('status').textContent;");
  ASSERT_TRUE(text) << text.error();
  json shown = json::parse(text->get<std::string>(), nullptr, false);
  EXPECT_EQ(shown.value("probe", ""), "pong") << text->dump();
  EXPECT_EQ(webdriver->url().value_or(""), "veltrimak://app/index.html");
  EXPECT_EQ(webdriver->title().value_or(""), "Veltrimak");
  EXPECT_TRUE(driver->saw("PROBE ready automation=true tray=ok")) << driver->output();
  std::this_thread::sleep_for(1500ms);  // let the answer be painted
  screenshot("platform-gui-webdriver");
}

TEST_F(DrivenPage, BridgeCallsAnswerInTheAgreedShape) {
  struct Case {
    const char* name;
    json message;
    // A null reply means that the full answer is not fixed; only `ok` and the "probe" value inside
    // it are then compared.
    json reply;
  } cases[] = {
      {"async command", {{"kind", "invoke"}, {"cmd", "echo_async"}, {"args", {{"x", {1, "ü"}}}}},
       json::parse(R"({"ok":true,"value":{"args":{"x":[1,"ü"]},"on_pool":true}})")},
      {"no arguments", {{"kind", "invoke"}, {"cmd", "echo_async"}},
       json::parse(R"({"ok":true,"value":{"args":{},"on_pool":true}})")},
      {"sync command", {{"kind", "invoke"}, {"cmd", "get_app_status"}, {"args", json::object()}}, nullptr},
      {"unknown command", {{"kind", "invoke"}, {"cmd", "nope"}},
       json::parse(R"({"ok":false,"error":"Command nope not found"})")},
  };
  for (const Case& c : cases) {
    json reply = page_call(c.message);
    if (c.reply.is_null()) {
      // The default is the opposite of what is expected, so a reply without `ok` fails too. The
      // check on the bad message below uses true for the same reason.
      EXPECT_EQ(reply.value("ok", false), true) << c.name << reply.dump();
      EXPECT_EQ(reply["value"].value("probe", ""), "pong") << c.name << reply.dump();
    } else {
      EXPECT_EQ(reply, c.reply) << c.name;
    }
  }
  // An unknown kind is turned down before any command is looked up, so its error differs from the
  // "not found" of an unknown command.
  json bad = page_call({{"kind", "format_disk"}});
  EXPECT_EQ(bad.value("ok", true), false) << bad.dump();
  EXPECT_NE(bad.value("error", "").find("Mensaje del puente no válido"), std::string::npos) << bad.dump();
}

TEST_F(DrivenPage, EventsReachThePageListeners) {
  json reply = page_call({{"kind", "invoke"}, {"cmd", "emit"},
                          {"args", {{"name", "telegram_auth_request"}, {"payload", {{"user_id", 7}}}}}});
  EXPECT_EQ(reply, json::parse(R"({"ok":true,"value":null})"));
  // The list has to match as a whole, so this must stay the only event the shared page has
  // received by now.
  EXPECT_EQ(wait_for_script("return [...document.querySelectorAll('#events li')].map((li) => li.textContent);",
                            json::array({R"(telegram_auth_request: {"user_id":7})"}), 10s),
            json::array({R"(telegram_auth_request: {"user_id":7})"}));
}

TEST_F(DrivenPage, ThePolicyKeepsThePageFromReachingOutside) {
  Outside outside;
  // "blocked" alone does not prove that nothing left the page: the server sends no cross-origin
  // header, so a fetch that reached it would be rejected as well. The hit counter at the end tells
  // the two apart.
  auto fetched = webdriver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "fetch(arguments[0]).then(() => done('fetched'), () => done('blocked'));",
      json::array({outside.url("/data")}));
  EXPECT_EQ(fetched.value_or("?"), "blocked");
  // The same holds for the image, as the server answers with plain text, which also ends in
  // onerror.
  auto image = webdriver->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const img = new Image(); img.onload = () => done('loaded'); img.onerror = () => done('blocked');"
      "img.src = arguments[0];",
      json::array({outside.url("/logo.png")}));
  EXPECT_EQ(image.value_or("?"), "blocked");
  EXPECT_EQ(outside.hits.load(), 0);
}

TEST_F(DrivenPage, OtherAddressesGoToTheOpenerInsteadOfTheView) {
  Outside outside;
  // Remembers where the output stands, so the waits below react only to lines printed after this
  // point.
  std::size_t from = driver->line_count();
  (void)webdriver->execute("location.href = arguments[0]; return null;", json::array({outside.url("/page")}));
  EXPECT_TRUE(driver->wait_for("PROBE open_external " + outside.url("/page"), 10s, from)) << driver->output();
  (void)webdriver->execute("window.open(arguments[0]); return null;", json::array({"https://example.invalid/help"}));
  EXPECT_TRUE(driver->wait_for("PROBE open_external https://example.invalid/help", 10s, from)) << driver->output();
  // Leaves time for an unwanted navigation or new window to show up before the checks that neither
  // took place.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(webdriver->url().value_or(""), "veltrimak://app/index.html");
  EXPECT_EQ(webdriver->window_count().value_or(0), 1u);
  EXPECT_EQ(outside.hits.load(), 0);
}

TEST_F(DrivenPage, TheFolderPickerAnswersNullWhenCancelled) {
  // The call returns only once the dialog is closed, so it waits on another thread while this one
  // operates the dialog.
  auto pending = std::async(std::launch::async, [&] {
    return page_call({{"kind", "pick_folder"}, {"title", "Carpeta de origen"}});
  });
  auto dialog = wait_for_window("Carpeta de origen", true, 20s);
  ASSERT_TRUE(dialog) << "no folder dialog";
  screenshot("platform-gui-folder-picker");
  // `--sync` waits until the dialog has the focus before Escape is sent; otherwise the key could
  // go to another window.
  Ran key = run({"xdotool", "windowfocus", "--sync", std::to_string(*dialog), "key", "Escape"});
  EXPECT_EQ(key.status, 0) << key.out;
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  // Cancelling counts as success with a null value, so the page can tell it from an error.
  EXPECT_EQ(pending.get(), json::parse(R"({"ok":true,"value":null})"));
}

TEST_F(DrivenPage, TheFolderPickerAnswersTheChosenFolder) {
  // The spaces in the name show that the path survives both the typing and the reply unchanged.
  fs::path chosen = home->dir / "Fotos de 2024";
  fs::create_directories(chosen);
  auto pending = std::async(std::launch::async, [&] {
    return page_call({{"kind", "pick_folder"}, {"title", "Carpeta elegida"}});
  });
  auto dialog = wait_for_window("Carpeta elegida", true, 20s);
  ASSERT_TRUE(dialog) << "no folder dialog";
  // Ctrl+L opens the path field of the GTK dialog, and the path is then typed with 20 ms between
  // the keys.
  Ran typed = run({"xdotool", "windowfocus", "--sync", std::to_string(*dialog), "key", "ctrl+l", "type",
                   "--delay", "20", chosen.string()});
  EXPECT_EQ(typed.status, 0) << typed.out;
  // Lets the dialog take in the typed path before Return confirms it.
  std::this_thread::sleep_for(500ms);
  run({"xdotool", "key", "Return"});
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get(), json({{"ok", true}, {"value", chosen.string()}}));
}

TEST_F(DrivenPage, APageOutsideTheSchemeCannotCallTheCore) {
  ASSERT_TRUE(webdriver->go("about:blank"));
  json reply = page_call({{"kind", "invoke"}, {"cmd", "get_app_status"}});
  // The page's promise is rejected, and page_call turns that into the "ERR " prefix. The call is
  // the same one that succeeds from the program's own page.
  EXPECT_EQ(reply, "ERR Origen no permitido");
  ASSERT_TRUE(webdriver->go("veltrimak://app/index.html"));
  // Going back restores the shared page. The "not found" error is the wanted answer here: it shows
  // that the call got as far as the command lookup again.
  EXPECT_EQ(page_call({{"kind", "invoke"}, {"cmd", "nope"}}).value("error", ""), "Command nope not found");
}

}  // namespace
}  // namespace vk::gui_test
