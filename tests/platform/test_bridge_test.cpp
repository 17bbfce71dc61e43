/*
 * Tests the HTTP bridge that lets a page or a test call the program's commands. The fixture starts
 * a real bridge on a free loopback port, with a small dispatcher, placeholder assets and a thread
 * that plays the window thread. Requests go in through an HTTP client, are posted to that thread
 * for dispatch, and come back as JSON; events pushed to the hub come back through the long poll.
 * The token is read from the file the bridge writes, so it has to be read again after each start.
 * The last tests cover the token file and the address parser without the fixture.
 */
#include "platform/test_bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "platform/assets.h"

#include "platform/file_helpers.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using namespace std::chrono_literals;

fs::path make_temp_dir() { return test_files::make_temp_dir("vk-bridge"); }

// A stand-in for the window thread: runs posted calls one by one.
class MainThread {
 public:
  // The thread runs loop at once, so it is declared as the last member: the mutex, condition and
  // queue are built before it starts.
  MainThread() : thread_([this] { loop(); }) {}
  ~MainThread() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so the change cannot fall between the loop's test of the condition and
      // its sleep, where the notification would be missed.
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> call) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      // The wait ends with an empty queue only when done_ is set. Calls still queued at that point
      // are run first, so none that was posted is dropped.
      if (queue_.empty()) return;
      auto call = std::move(queue_.front());
      queue_.pop_front();
      // The call runs without the lock, so it may post further calls itself and other threads can
      // post meanwhile.
      lock.unlock();
      call();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;
  std::thread thread_;
};

class TestBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    dispatcher.runtime = std::make_shared<Runtime>(2);
    dispatcher.table.add("echo", RunMode::Sync, [](const CallContext& call) -> Answer {
      return call.args.dump();
    });
    // Answers true only if the bridge handed the call to the MainThread object; run directly on an
    // HTTP thread it would answer false.
    dispatcher.table.add("on_main", RunMode::Sync, [this](const CallContext&) -> Answer {
      return Json(std::this_thread::get_id() == main.id()).dump();
    });
    dispatcher.table.add("later", RunMode::Async, [](const CallContext& call) -> Answer {
      // The pause makes the answer come well after the dispatch, so the bridge has to wait for it.
      std::this_thread::sleep_for(50ms);
      return Json({{"got", call.args}}).dump();
    });
    auto assets = build_asset_table(placeholder_assets());
    ASSERT_TRUE(assets) << assets.error();
    this->assets = *assets;
    events = std::make_shared<EventHub>();
    start_bridge(300ms);
  }
  void TearDown() override {
    // The bridge goes first: it holds a bare pointer to the dispatcher and posts to main. Then the
    // pool is joined, and only then is the folder removed.
    bridge.reset();
    dispatcher.runtime->join();
    fs::remove_all(dir);
  }

  // Port 0 lets the system choose, so the tests ask bridge->address() for the real port. The poll
  // time is a parameter because one test needs a long poll and the others a short one.
  void start_bridge(std::chrono::milliseconds poll) {
    auto started = TestBridge::start(TestBridgeOptions{
        .address = {"127.0.0.1", 0},
        .assets = assets,
        .dispatcher = &dispatcher,
        .events = events,
        .token_file = dir / "data" / "test-bridge-token",
        .post_to_main = [this](std::function<void()> call) { main.post(std::move(call)); },
        .poll_timeout = poll,
    });
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
    token = read_file(dir / "data" / "test-bridge-token");
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge->address().port);
    c.set_read_timeout(10, 0);
    return c;
  }
  std::string authority() const { return bridge->address().authority(); }
  httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token}}; }

  // A request that gets no reply is recorded as a failure and gives an empty Json, so the caller's
  // comparison fails too instead of reading a missing response.
  Json invoke(const std::string& body, const httplib::Headers& headers, int expect = 200) {
    auto res = client().Post("/ipc/invoke", headers, body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, expect) << res->body;
    return Json::parse(res->body, nullptr, false);
  }

  fs::path dir;
  MainThread main;
  Dispatcher dispatcher;
  AssetTablePtr assets;
  EventHubPtr events;
  std::unique_ptr<TestBridge> bridge;
  std::string token;
};

TEST_F(TestBridgeTest, WritesARandomTokenReadableOnlyByTheUser) {
  // 64 characters from 0-9 and a-f, which is 32 bytes written in hex.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "data" / "test-bridge-token").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = token;
  // The old bridge is gone before the new one writes the same file, so a different text means the
  // token is made anew at each start.
  bridge.reset();
  start_bridge(300ms);
  EXPECT_NE(token, first);
}

TEST_F(TestBridgeTest, RefusesRequestsWithoutTheTokenOrFromAnotherAddress) {
  // The right token as a query. Some cases below use it to show that it is not enough: it does not
  // open a POST call, and it does not make up for a wrong Host.
  const std::string good = "?token=" + token;
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"page without token", "GET", "/index.html", {}, 401},
      {"asset without token", "GET", "/main.js", {}, 401},
      {"missing asset without token", "GET", "/nothing.js", {}, 401},
      {"invoke without token", "POST", "/ipc/invoke", {}, 401},
      {"events without token", "GET", "/ipc/events?after=0", {}, 401},
      {"wrong query token", "GET", "/index.html?token=" + std::string(64, '0'), {}, 401},
      {"empty query token", "GET", "/index.html?token=", {}, 401},
      {"query token on a call", "POST", "/ipc/invoke" + good, {}, 401},
      {"wrong bearer", "POST", "/ipc/invoke", {{"Authorization", "Bearer nope"}}, 401},
      {"wrong cookie", "POST", "/ipc/invoke", {{"Cookie", "vk_token=nope"}}, 401},
      {"token in another cookie", "POST", "/ipc/invoke", {{"Cookie", "other=" + token}}, 401},
      {"other host", "GET", "/index.html" + good, {{"Host", "evil.example:80"}}, 403},
      {"localhost name", "GET", "/index.html" + good,
       {{"Host", "localhost:" + std::to_string(bridge->address().port)}}, 403},
      {"other origin", "POST", "/ipc/invoke", {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", "POST", "/ipc/invoke", {{"Authorization", "Bearer " + token}, {"Origin", "null"}}, 403},
      {"https origin", "POST", "/ipc/invoke",
       {{"Authorization", "Bearer " + token}, {"Origin", "https://" + authority()}}, 403},
  };
  // The expected codes follow one rule: a missing or wrong token gives 401, and a foreign Host or
  // Origin gives 403 even when the token is right. No refusal may set the cookie or repeat the
  // token in its body.
  for (const Case& c : cases) {
    auto cli = client();
    auto res = c.method == "GET" ? cli.Get(c.path.c_str(), c.headers)
                                 : cli.Post(c.path.c_str(), c.headers, R"({"cmd":"echo"})", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << c.name;
    EXPECT_EQ(res->body.find(token), std::string::npos) << c.name;
  }
}

TEST_F(TestBridgeTest, APageLoadWithTheTokenSetsTheCookieThatLaterRequestsUse) {
  auto page = client().Get(("/index.html?token=" + token).c_str());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body, assets->find("/index.html")->bytes);
  EXPECT_EQ(page->get_header_value("Set-Cookie"),
            "vk_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");

  // Another cookie comes first, so the bridge has to find its own among several and not compare
  // the whole header.
  httplib::Headers cookie = {{"Cookie", "theme=dark; vk_token=" + token}};
  auto script = client().Get("/main.js", cookie);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // Only the page load with the query token hands out the cookie; a request that already carries
  // it gets none.
  EXPECT_FALSE(script->has_header("Set-Cookie"));

  // What the page's own fetch sends: the cookie and its own origin.
  httplib::Headers from_page = cookie;
  // Has to equal the bridge's own address with http; the test above shows the same authority with
  // https being refused.
  from_page.emplace("Origin", "http://" + authority());
  EXPECT_EQ(invoke(R"({"cmd":"echo","args":{"n":1}})", from_page), Json::parse(R"({"ok":true,"value":{"n":1}})"));

  auto root = client().Get("/", bearer());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, page->body);
  auto missing = client().Get("/nothing.js", cookie);
  ASSERT_TRUE(missing);
  // With the token a missing asset gives 404, without it 401 as tested above, so a caller without
  // the token cannot learn which assets exist.
  EXPECT_EQ(missing->status, 404);
}

TEST_F(TestBridgeTest, InvokeAnswersThroughTheDispatcherOnTheMainThread) {
  EXPECT_EQ(invoke(R"({"cmd":"echo","args":{"a":[1,"x"]}})", bearer()),
            Json::parse(R"({"ok":true,"value":{"a":[1,"x"]}})"));
  // A call without "args" reaches the command with an empty object, not with null.
  EXPECT_EQ(invoke(R"({"cmd":"echo"})", bearer()), Json::parse(R"({"ok":true,"value":{}})"));
  EXPECT_EQ(invoke(R"({"cmd":"on_main"})", bearer()), Json::parse(R"({"ok":true,"value":true})"));
  EXPECT_EQ(invoke(R"({"cmd":"later","args":{"k":2}})", bearer()),
            Json::parse(R"({"ok":true,"value":{"got":{"k":2}}})"));
  // An unknown command is still a well-formed call: status 200 with ok false. The bodies below are
  // not calls at all, being empty, not JSON, without "cmd" or not an object, and they get 400.
  EXPECT_EQ(invoke(R"({"cmd":"no_such_command"})", bearer()),
            Json::parse(R"({"ok":false,"error":"Command no_such_command not found"})"));
  for (const char* body : {"", "not json", R"({"args":{}})", "[]"}) {
    Json reply = invoke(body, bearer(), 400);
    EXPECT_EQ(reply["ok"], false) << body;
  }
}

TEST_F(TestBridgeTest, PickFolderAnswersTheConfiguredFolderOrNull) {
  // Cleared first, so a value from the developer's own environment cannot decide the result.
  unsetenv("VELTRIMAK_TEST_PICK_FOLDER");
  auto none = client().Post("/ipc/pick_folder", bearer(), R"({"title":"Origen"})", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(Json::parse(none->body), Json::parse(R"({"ok":true,"value":null})"));
  // Set while the bridge is already running, so the variable has to be read at each request. The
  // quotes in the name check that the reply is escaped as JSON.
  setenv("VELTRIMAK_TEST_PICK_FOLDER", "/home/ana/Fotos \"2024\"", 1);
  auto chosen = client().Post("/ipc/pick_folder", bearer(), R"({"title":"Origen"})", "application/json");
  // Unset before the assertion, which would leave the function early and let the variable leak
  // into later tests.
  unsetenv("VELTRIMAK_TEST_PICK_FOLDER");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(Json::parse(chosen->body), Json({{"ok", true}, {"value", "/home/ana/Fotos \"2024\""}}));
}

TEST_F(TestBridgeTest, EventsLongPollReturnsNewEventsAndTimesOutEmpty) {
  // The number in "after" is the last event the client has seen: asking after 0 returns event 1
  // and next 1, and the next request then asks after 1.
  events->push("translation_progress", R"({"current":1})");
  auto first = client().Get("/ipc/events?after=0", bearer());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(Json::parse(first->body),
            Json::parse(R"({"next":1,"events":[{"name":"translation_progress","payload":{"current":1}}]})"));

  // Nothing lies after event 1 yet, so this request hangs on its own thread. The push comes about
  // 100 ms into the 300 ms poll; had the poll simply run out, the list of events would be empty.
  auto waiting = std::async(std::launch::async, [&] { return client().Get("/ipc/events?after=1", bearer()); });
  std::this_thread::sleep_for(100ms);
  events->push("telegram_auth_request", R"({"user_id":7})");
  auto woken = waiting.get();
  ASSERT_TRUE(woken);
  EXPECT_EQ(Json::parse(woken->body),
            Json::parse(R"({"next":2,"events":[{"name":"telegram_auth_request","payload":{"user_id":7}}]})"));

  // No event comes, so the reply takes the full 300 ms and repeats the number it was given, from
  // which the client can go on asking.
  auto empty = client().Get("/ipc/events?after=2", bearer());
  ASSERT_TRUE(empty);
  EXPECT_EQ(Json::parse(empty->body), Json::parse(R"({"next":2,"events":[]})"));

  // The number is required and read strictly: missing, empty, negative and followed by a letter
  // are all refused, and none is taken as 0.
  for (const char* bad : {"/ipc/events", "/ipc/events?after=", "/ipc/events?after=-1", "/ipc/events?after=1x"}) {
    auto res = client().Get(bad, bearer());
    ASSERT_TRUE(res) << bad;
    EXPECT_EQ(res->status, 400) << bad;
  }
}

TEST_F(TestBridgeTest, StoppingReleasesAWaitingPollAtOnce) {
  bridge.reset();
  // The fixture's 300 ms poll would end by itself too soon to show anything, hence 25 seconds
  // here.
  start_bridge(25s);
  auto waiting = std::async(std::launch::async, [&] { return client().Get("/ipc/events?after=0", bearer()); });
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  // Stopping has to wake the waiting request; if it waited the poll out, the reset would take
  // nearly the whole 25 seconds.
  bridge.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the poll would hold 25 s
  waiting.wait();
}

TEST_F(TestBridgeTest, ASecondBridgeOnATakenPortFailsToStart) {
  auto second = TestBridge::start(TestBridgeOptions{
      .address = bridge->address(),
      .assets = assets,
      .dispatcher = &dispatcher,
      .events = events,
      .token_file = dir / "other" / "test-bridge-token",
      .post_to_main = nullptr,
  });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find(authority()), std::string::npos) << second.error();
}

TEST(TestBridgeStart, NeverLogsTheToken) {
  fs::path dir = make_temp_dir();
  Dispatcher dispatcher;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto bridge = TestBridge::start(TestBridgeOptions{
      .address = {"127.0.0.1", 0},
      .assets = std::make_shared<AssetTable>(),
      .dispatcher = &dispatcher,
      .events = nullptr,
      .token_file = dir / "test-bridge-token",
      .post_to_main = nullptr,
  });
  std::string token = read_file(dir / "test-bridge-token");
  if (bridge) {
    httplib::Client cli("127.0.0.1", (*bridge)->address().port);
    cli.Get(("/index.html?token=" + token).c_str());
  }
  // Both captures end before the first assertion, so that its message is not swallowed by them.
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bridge) << bridge.error();
  // Finding the address proves that the capture holds the bridge's log; without it, the missing
  // token below would prove nothing.
  EXPECT_NE(out.find("127.0.0.1"), std::string::npos) << out;
  EXPECT_EQ(out.find(token), std::string::npos);
  bridge->reset();
  fs::remove_all(dir);
}

TEST(WriteTokenFile, ReplacesALooserEarlierFileWhole) {
  fs::path dir = make_temp_dir();
  fs::path path = dir / "test-bridge-token";
  {
    // Longer than the new token, so a write that did not replace the whole content would leave a
    // visible tail behind "abc".
    std::ofstream(path) << "an older, longer token text";
  }
  // Readable by everyone, so the check for 0600 below shows that an earlier file's permissions are
  // not carried over.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_token_file(path, "abc"));
  EXPECT_EQ(read_file(path), "abc");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file with a copy of the token may stay behind.
  EXPECT_FALSE(fs::exists(dir / "test-bridge-token.tmp"));
  // A folder in the way cannot be replaced by a file.
  fs::create_directories(dir / "blocked" / "test-bridge-token");
  EXPECT_FALSE(write_token_file(dir / "blocked" / "test-bridge-token", "abc"));
  fs::remove_all(dir);
}

TEST(TestBridgeAddressParse, AcceptsOnlyTheLoopbackAddressWithAPort) {
  auto ok = parse_test_bridge_address("127.0.0.1:8765");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 8765);
  EXPECT_EQ(ok->authority(), "127.0.0.1:8765");
  EXPECT_EQ(ok->origin(), "http://127.0.0.1:8765");
  EXPECT_TRUE(parse_test_bridge_address("127.0.0.1:1"));
  EXPECT_TRUE(parse_test_bridge_address("127.0.0.1:65535"));
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:80x", "127.0.0.1:+80", "127.0.0.1:-80", " 127.0.0.1:80",
                          "127.0.0.1:8080 ", "0.0.0.0:8080", "localhost:8080", "127.0.0.2:8080",
                          "[::1]:8080", "192.168.1.5:8080", "127.0.0.1:123456"}) {
    EXPECT_FALSE(parse_test_bridge_address(bad)) << bad;
  }
}

// There are three outcomes: not set gives a success holding no address, a bad value gives an
// error, and a good one gives the address. A mistyped address is therefore told apart from a
// bridge that was never asked for.
TEST(TestBridgeAddressParse, TheEnvironmentVariableIsOffUnlessSet) {
  unsetenv("VELTRIMAK_TEST_BRIDGE");
  auto unset = test_bridge_address_from_env();
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->has_value());
  setenv("VELTRIMAK_TEST_BRIDGE", "0.0.0.0:9000", 1);
  // This looks at the Result itself, unlike the check above, which looks at the optional inside
  // it.
  EXPECT_FALSE(test_bridge_address_from_env());
  setenv("VELTRIMAK_TEST_BRIDGE", "127.0.0.1:9000", 1);
  auto set = test_bridge_address_from_env();
  unsetenv("VELTRIMAK_TEST_BRIDGE");
  ASSERT_TRUE(set && set->has_value());
  EXPECT_EQ((*set)->port, 9000);
}

}  // namespace
}  // namespace vk
