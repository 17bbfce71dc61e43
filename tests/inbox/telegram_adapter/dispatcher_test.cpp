/*
 * Checks how Telegram updates get from the long poll to their handlers. The first tests drive
 * ChatWorkers and StrangerGate directly, with latches and handed-in times, and pin down the order
 * within a chat, the bounded queue and the limit on unknown senders. The Dispatcher tests run the
 * whole bot against a fake Bot API: updates pushed into it are fetched by the bot's polls, and the
 * recorded calls, the captured log and bot_status() show what came of them. The running bot is
 * shared by the whole process, so a test must leave it stopped for the next one.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "crypto/log_capture.h"
#include "inbox/telegram_adapter/bot_fixture.h"

namespace vk::telegram {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- the workers on their own ----------------------------------------------------

TEST(ChatWorkers, OneChatInOrderChatsSideBySide) {
  std::mutex mutex;
  std::vector<int> seen_a;
  std::atomic<int> running{0}, most{0};
  // The handler counts itself in and out, so the peak of `running` shows how many ran together.
  // Four workers for two chats leave threads to spare: a peak above 2 would mean one chat was
  // handled twice at once.
  ChatWorkers workers(
      [&](const Json& u) {
        const int now = ++running;
        int m = most.load();
        // Raises `most` to `now` without a lock. A failed exchange reloads m, so the loop ends as
        // soon as another thread has stored a peak at least as high.
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        // Holds each handler open long enough for the other chat's handler to overlap it; without
        // the pause a peak of 2 would depend on luck.
        std::this_thread::sleep_for(20ms);
        if (u.at("chat") == 1) {
          std::lock_guard lock(mutex);
          seen_a.push_back(u.at("n"));
        }
        --running;
      },
      4);
  for (int n = 0; n < 10; ++n) {
    ASSERT_TRUE(workers.push(1, Json{{"chat", 1}, {"n", n}}, {}));
    ASSERT_TRUE(workers.push(2, Json{{"chat", 2}, {"n", n}}, {}));
  }
  // finish(false) lets the queued updates run before it returns, which is why seen_a can then be
  // read without the mutex.
  workers.finish(false);
  EXPECT_EQ(seen_a, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(most.load(), 2);  // never two of one chat at once, the two chats together
}

// Uses a single chat, so the second worker must stay idle. If it took an update of chat 7 too, a
// queue place would come free and the extra push would not wait.
TEST(ChatWorkers, AFullQueueHoldsThePoller) {
  std::latch release(1);
  std::atomic<int> handled{0};
  ChatWorkers workers(
      [&](const Json&) {
        release.wait();
        ++handled;
      },
      2);
  // One running, 64 queued: the next push waits.
  for (std::size_t i = 0; i < kChatQueueDepth + 1; ++i) ASSERT_TRUE(workers.push(7, Json(i), {}));
  std::atomic<bool> pushed{false};
  // The blocked push needs its own thread, because the test thread is the one that has to open the
  // latch.
  std::thread poller([&] {
    workers.push(7, Json("one more"), {});
    pushed = true;
  });
  // A wait to show that nothing happens: a slow machine can make this check miss a fault, but
  // cannot make it fail wrongly.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(pushed.load());
  // Must come before the join: the poller waits for a queue place, and none comes free until the
  // first handler gets past the latch.
  release.count_down();
  poller.join();
  EXPECT_TRUE(pushed.load());
  workers.finish(false);
  // The first kChatQueueDepth + 1 updates plus the late one: 64 + 1 + 1 = 66, so the push that
  // waited was not lost.
  EXPECT_EQ(handled.load(), static_cast<int>(kChatQueueDepth + 2));
}

// Updates without a chat share one bounded queue as well; otherwise the late push here would not
// wait. A push ended by its stop token returns false and its update is not queued.
TEST(ChatWorkers, AStopEndsAWaitingPushAndFinishCanDrop) {
  std::latch release(1);
  std::atomic<int> handled{0};
  ChatWorkers workers(
      [&](const Json&) {
        release.wait();
        ++handled;
      },
      1);
  for (std::size_t i = 0; i < kChatQueueDepth + 1; ++i) ASSERT_TRUE(workers.push(std::nullopt, Json(i), {}));
  std::stop_source stop;
  std::thread poller([&] { EXPECT_FALSE(workers.push(std::nullopt, Json("late"), stop.get_token())); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  poller.join();
  // finish(true) waits for the handler in progress, which itself waits on the latch. Called on the
  // test thread it would never reach count_down().
  std::thread ender([&] { workers.finish(true); });
  // Gives finish(true) time to drop the queue before the latch opens. Opened earlier, the worker
  // could take a second update and `handled` would pass 1.
  std::this_thread::sleep_for(50ms);
  release.count_down();
  ender.join();
  EXPECT_EQ(handled.load(), 1);  // only the one that had begun
}

// Both readers give nullopt instead of failing on an update that lacks the field. The chat is not
// looked for under edited_message, and a sender id given as the string "9" does not count as a
// number.
TEST(ChatWorkers, ChatAndSenderOfAnUpdate) {
  EXPECT_EQ(update_chat_id(test::FakeBotApi::message_from(5, {{"text", "x"}})), 5);
  EXPECT_EQ(update_chat_id(test::FakeBotApi::press_from(9, "ignore")), 9);
  EXPECT_EQ(update_chat_id(json{{"callback_query", {{"id", "q"}}}}), std::nullopt);
  EXPECT_EQ(update_chat_id(json{{"edited_message", {{"chat", {{"id", 3}}}}}}), std::nullopt);
  EXPECT_EQ(update_sender_id(test::FakeBotApi::message_from(5, {{"text", "x"}})), 5);
  EXPECT_EQ(update_sender_id(test::FakeBotApi::press_from(9, "ignore")), 9);
  EXPECT_EQ(update_sender_id(json{{"message", {{"chat", {{"id", 3}}}}}}), std::nullopt);
  EXPECT_EQ(update_sender_id(json{{"callback_query", {{"from", {{"id", "9"}}}}}}), std::nullopt);
}

// Messages and presses have separate windows for each sender, and a window runs from the update
// that passed. The first repeat in it warns and later ones drop silently. Sender 66 passes at 0 s,
// so 599 s is still dropped and 600 s passes; the repeat at 601 s warns again because the window
// is new. Sender 77 passed at 5 s, so 604 s is its first repeat and 605 s passes.
TEST(StrangerGate, OneMessageAndOnePressAWindow) {
  using V = StrangerGate::Verdict;
  StrangerGate gate;
  // Times are handed to admit(), so ten minutes of windows are checked without any waiting.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::int64_t sender;
    bool press;
    std::chrono::steady_clock::duration at;
    V verdict;
  };
  const std::vector<Step> steps = {
      {66, false, 0s, V::Pass},          {66, false, 1s, V::DropAndWarn},
      {66, false, 2s, V::Drop},          {66, true, 3s, V::Pass},
      {66, true, 4s, V::DropAndWarn},    {77, false, 5s, V::Pass},
      {66, false, 599s, V::Drop},        {66, false, 600s, V::Pass},
      {66, false, 601s, V::DropAndWarn}, {77, false, 604s, V::DropAndWarn},
      {77, false, 605s, V::Pass},
  };
  for (const Step& s : steps)
    EXPECT_EQ(gate.admit(s.sender, s.press, t0 + s.at), s.verdict)
        << s.sender << (s.press ? " press " : " message ")
        << std::chrono::duration_cast<std::chrono::seconds>(s.at).count();
}

TEST(StrangerGate, ManySendersStayBounded) {
  StrangerGate gate;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (std::int64_t id = 0; id < 5000; ++id)
    ASSERT_EQ(gate.admit(id, false, t0), StrangerGate::Verdict::Pass);
  // Their windows have ended: each may ask once more, and the old ones are swept.
  for (std::int64_t id = 0; id < 5000; ++id)
    ASSERT_EQ(gate.admit(id, false, t0 + kStrangerWindow), StrangerGate::Verdict::Pass);
  // The second round opened new windows, so a repeat one second later is a first repeat and warns.
  EXPECT_EQ(gate.admit(4999, false, t0 + kStrangerWindow + 1s), StrangerGate::Verdict::DropAndWarn);
  EXPECT_LE(gate.size(), kStrangerWindowsKept);
}

TEST(StrangerGate, WithinOneWindowTheTableStaysBoundedAndTheOldestGoFirst) {
  StrangerGate gate;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // Twice as many senders as the table keeps, so the first half has to make room while the windows
  // are still open.
  const auto senders = static_cast<std::int64_t>(2 * kStrangerWindowsKept);
  for (std::int64_t id = 0; id < senders; ++id) {
    // Even ids press and odd ids write, one millisecond apart, which gives the windows a clear age
    // order across both kinds. The checks below must use the same kind for an id, or they would
    // ask about a window that was not opened.
    ASSERT_EQ(gate.admit(id, id % 2 == 0, t0 + id * 1ms), StrangerGate::Verdict::Pass) << id;
    ASSERT_LE(gate.size(), kStrangerWindowsKept) << id;
  }
  // All of it well inside one window: the newest still have theirs, the
  // oldest made room and are let through once more.
  const auto later = t0 + 5s;
  EXPECT_EQ(gate.admit(senders - 1, false, later), StrangerGate::Verdict::DropAndWarn);
  EXPECT_EQ(gate.admit(senders - 2, true, later), StrangerGate::Verdict::DropAndWarn);
  EXPECT_EQ(gate.admit(0, true, later), StrangerGate::Verdict::Pass);
  EXPECT_EQ(gate.admit(1, false, later), StrangerGate::Verdict::Pass);
  // Exactly full: letting 0 and 1 in again pushed out two others and did not grow the table.
  EXPECT_EQ(gate.size(), kStrangerWindowsKept);
}

// ---- the running bot ----------------------------------------------------------------

class Dispatcher : public test::BotTest {
 protected:
  // The check follows the base teardown, so each test of this fixture also fails if a bot outlives
  // it and could disturb the next test.
  void TearDown() override {
    BotTest::TearDown();
    EXPECT_FALSE(bot_running());
  }
  void start() { start_bot(host_, *config_); }
  // Returns the state at the end of the wait, not whether time ran out, so a bot that stops at the
  // very limit still counts as stopped.
  bool wait_stopped(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (bot_running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return !bot_running();
  }
};

// Both tokens are turned down before any request is made. The first is blank although it holds
// U+3000, a space outside ASCII; the second would change the request's path if it were put into a
// URL.
TEST_F(Dispatcher, ABlankTokenOrOneNotOfATokensFormStartsNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {" \t\u3000", "Telegram bot token is empty, skipping bot startup."},
      {"123:ABC/../../admin?x=", "Token de Telegram no válido"},
  };
  for (const auto& [token, line] : cases) {
    test::LogCapture log;
    start_bot(host_, TelegramConfig{token, config_->inbox_dir});
    EXPECT_NE(log.text().find(line), std::string::npos) << token;
    EXPECT_FALSE(bot_running());
  }
  EXPECT_TRUE(api_.calls().empty());
  EXPECT_EQ(api_.foreign_token_requests(), 0);
}

TEST_F(Dispatcher, PollsWithItsParametersAndConfirmsByOffset) {
  store("telegram_allowed_ids", "55");
  // Sent while no bot ran: handled once the bot starts.
  api_.push_update(test::FakeBotApi::message_from(55, {{"text", "/status"}}));
  // A webhook that is set has to be deleted first, because Telegram refuses getUpdates while one
  // is active. Hence the order of the first three calls below.
  api_.webhook_url = "https://example.invalid/hook";
  start();
  EXPECT_TRUE(bot_running());
  ASSERT_TRUE(api_.wait_for("sendMessage", 1));
  // The confirmation is visible in the next poll and not in the one that fetched the update, so
  // two polls are needed. The first carries no offset; the second asks for 500 + 1.
  ASSERT_TRUE(api_.wait_for("getUpdates", 2));

  const auto calls = api_.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "getWebhookInfo");
  EXPECT_EQ(calls[1].method, "deleteWebhook");
  EXPECT_EQ(calls[2].method, "getMe");
  const auto polls = api_.calls("getUpdates");
  EXPECT_EQ(polls[0].params, (json{{"timeout", 10}, {"allowed_updates", {"message", "callback_query"}}}));
  EXPECT_EQ(polls[1].params.at("offset"), 501);  // the first update was 500
  EXPECT_EQ(api_.calls("sendMessage")[0].params.at("text"),
            "📊 Sincronización activa. Usa la app para ver detalles completos.");
  EXPECT_EQ(api_.foreign_token_requests(), 0);
}

TEST_F(Dispatcher, ASecondStartIsIgnored) {
  start();
  // Makes sure the first bot is already polling, so that the second start meets a running bot and
  // not one that is still starting.
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));
  test::LogCapture log;
  start_bot(host_, TelegramConfig{"77:other-token", config_->inbox_dir});
  EXPECT_NE(log.text().find("Bot de Telegram ya está corriendo, ignorando start_bot duplicado."),
            std::string::npos);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(api_.calls("getMe").size(), 1u);
  EXPECT_EQ(api_.foreign_token_requests(), 0);  // the running bot kept its token
}

// A token Telegram refuses is said, and not tried again; a later start (a
// new token) works.
TEST_F(Dispatcher, ARefusedTokenEndsTheBotUntriedAgainAndALaterStartWorks) {
  api_.get_me_unauthorized = true;
  {
    test::LogCapture log;
    start();
    ASSERT_TRUE(wait_stopped());
    const std::string text = log.text();
    EXPECT_NE(text.find("Unauthorized"), std::string::npos) << text;
    EXPECT_NE(text.find("Telegram rechaza el token"), std::string::npos) << text;
    EXPECT_NE(text.find("Bot de Telegram detenido."), std::string::npos) << text;
  }
  const BotStatus refused = bot_status();
  EXPECT_EQ(refused.state, BotState::Refused);
  EXPECT_NE(refused.error.find("Unauthorized"), std::string::npos) << refused.error;
  // Longer than the first back-off step of about a second, so a retry of getMe would show up in
  // the count.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(api_.calls("getMe").size(), 1u);
  EXPECT_TRUE(api_.calls("getUpdates").empty());
  api_.get_me_unauthorized = false;
  start();
  EXPECT_TRUE(api_.wait_for("getUpdates", 1));
  EXPECT_EQ(bot_status().state, BotState::Running);
  EXPECT_EQ(bot_status().username, "viraz_bot");
}

// A start that cannot reach the Bot API goes on trying, with the polls'
// back-off, saying meanwhile that it is not connected; then it runs.
TEST_F(Dispatcher, AStartTheBotApiDoesNotAnswerKeepsTryingUntilItDoes) {
  // Two getMe calls fail and the third succeeds, which gives three calls with waits of about 1 s
  // and 2 s between them. The limits below leave 100 ms of slack.
  api_.get_me_unavailable = 2;
  test::LogCapture log;
  start();
  EXPECT_TRUE(bot_running());
  // Returns with the first failure while the bot goes on trying, so a caller gets an answer before
  // the connection is made.
  const BotStatus first = wait_bot_started(5s);
  EXPECT_EQ(first.state, BotState::Connecting);
  EXPECT_NE(first.error.find("Bad Gateway"), std::string::npos) << first.error;
  ASSERT_TRUE(api_.wait_for("getUpdates", 1, 10s));
  const auto asked = api_.calls("getMe");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_GE(asked[1].at - asked[0].at, 900ms);
  EXPECT_GE(asked[2].at - asked[1].at, 1900ms);
  const BotStatus running = bot_status();
  EXPECT_EQ(running.state, BotState::Running);
  EXPECT_EQ(running.username, "viraz_bot");
  EXPECT_TRUE(running.error.empty());
  EXPECT_NE(log.text().find("no pudo conectar (getMe)"), std::string::npos) << log.text();
  // Stopped while it runs, it is shown stopped.
  ASSERT_TRUE(interrupt_telegram_bot());
  ASSERT_TRUE(wait_stopped());
  EXPECT_EQ(bot_status().state, BotState::Stopped);
}

// Polls that fail say the bot is not connected until one works; a token
// revoked while it runs ends it, said as refused.
TEST_F(Dispatcher, ALostConnectionIsShownAndARevokedTokenEndsTheBot) {
  start();
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));
  EXPECT_EQ(bot_status().state, BotState::Running);
  // The first poll is already held by the fake, so the conflict meets the one after it. The pushed
  // update only serves to end the held poll: it has neither a message nor a press.
  api_.get_updates_conflicts = 1;
  api_.push_update(json{{"poll", "ends"}});
  ASSERT_TRUE(api_.wait_for("getUpdates", 3, 10s));
  // The third poll has been sent but not answered. Sending a poll does not restore Running; an
  // answer does, which is what the next push brings.
  EXPECT_EQ(bot_status().state, BotState::Connecting);
  // The poll after it answers: connected again.
  api_.push_update(json{{"poll", "ends"}});
  ASSERT_TRUE(api_.wait_for("getUpdates", 4, 10s));
  EXPECT_EQ(bot_status().state, BotState::Running);
  // Again set before the push: the held fourth poll ends normally and the fifth is the one
  // refused.
  api_.get_updates_unauthorized = true;
  api_.push_update(json{{"poll", "ends"}});
  ASSERT_TRUE(wait_stopped(10s));
  EXPECT_EQ(bot_status().state, BotState::Refused);
}

TEST_F(Dispatcher, FailedPollsBackOffInPowersOfTwo) {
  // Polls 0 and 1 fail and poll 2 is held. The push then ends poll 2 well, poll 3 fails and poll 4
  // follows.
  api_.get_updates_conflicts = 2;
  test::LogCapture log;
  start();
  ASSERT_TRUE(api_.wait_for("getUpdates", 3, 10s));
  // A good poll resets the wait: answer it, then fail once more.
  api_.get_updates_conflicts = 1;
  api_.push_update(json{{"poll", "ends"}});
  ASSERT_TRUE(api_.wait_for("getUpdates", 5, 10s));
  const auto polls = api_.calls("getUpdates");
  // gap(2) is not checked, since it depends on when the test pushed its update. gap(3) is back at
  // the one-second step, which shows that the good poll reset the back-off; without the reset it
  // would be about 4 s.
  const auto gap = [&](std::size_t i) { return polls[i + 1].at - polls[i].at; };
  // Each wait is at least its step, and short of the step after it.
  EXPECT_GE(gap(0), 900ms);
  EXPECT_LT(gap(0), 1900ms);
  EXPECT_GE(gap(1), 1900ms);
  EXPECT_LT(gap(1), 3900ms);
  EXPECT_GE(gap(3), 900ms);
  EXPECT_LT(gap(3), 1900ms);
  EXPECT_TRUE(bot_running());
  EXPECT_NE(log.text().find("Conflict: terminated by other getUpdates request"), std::string::npos);
}

// The interrupt reports whether there was a bot to stop: false before the start and again after
// the stop.
TEST_F(Dispatcher, TheConsoleInterruptStopsAndANewStartBeginsAfresh) {
  EXPECT_FALSE(interrupt_telegram_bot());
  start();
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));
  {
    test::LogCapture log;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(interrupt_telegram_bot());
    ASSERT_TRUE(wait_stopped(8s));
    // The held poll (10 s) does not keep it.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
    EXPECT_NE(log.text().find("Bot de Telegram detenido."), std::string::npos);
  }
  EXPECT_FALSE(interrupt_telegram_bot());
  const std::size_t before = api_.calls().size();
  start();
  // A second getMe shows that the new start goes through the whole connection again and does not
  // resume the old polling.
  ASSERT_TRUE(api_.wait_for("getMe", 2));
  EXPECT_GT(api_.calls().size(), before);
}

// Every sendMessage to `chat`, in the order they arrived.
std::vector<std::size_t> positions_of(const std::vector<test::BotCall>& sent, std::int64_t chat) {
  // The default is an int64 because value() converts to the type of its default, and chat ids can
  // exceed 32 bits. Calls without a chat_id count as chat 0.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (sent[i].params.value("chat_id", std::int64_t{0}) == chat) out.push_back(i);
  return out;
}

TEST_F(Dispatcher, AStrangersFloodIsAnsweredOnceAndDelaysNobody) {
  store("telegram_allowed_ids", "55");
  test::LogCapture log;
  start();
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));
  // Updates are numbered from 500, so the flood takes 500 to 1499 and the approved /status is
  // 1500. A poll with offset 1501 therefore confirms them all.
  for (int i = 0; i < 1000; ++i)
    api_.push_update(test::FakeBotApi::message_from(66, {{"text", fmt::format("hola {}", i)}}));
  api_.push_update(test::FakeBotApi::message_from(55, {{"text", "/status"}}));
  const bool answered = api_.wait_for_call(
      [](const test::BotCall& c) {
        return c.method == "sendMessage" && c.params.value("chat_id", 0) == 55;
      },
      2s);
  EXPECT_TRUE(answered) << "the approved /status waited behind the stranger";
  // Every update confirmed, the bot stopped: the queued handlers have run.
  ASSERT_TRUE(api_.wait_for_call([](const test::BotCall& c) {
    return c.method == "getUpdates" && c.params.value("offset", 0) == 1501;
  }));
  // Stopped before counting, so that no handler can add an answer, event or warning while the
  // totals are read.
  ASSERT_TRUE(interrupt_telegram_bot());
  ASSERT_TRUE(wait_stopped());
  const auto sent = api_.calls("sendMessage");
  EXPECT_EQ(positions_of(sent, 66).size(), 1u);
  // One answer to the stranger and one to the approved chat.
  EXPECT_EQ(sent.size(), 2u);
  std::size_t requests = 0;
  for (const auto& [name, payload] : host_->events()) requests += name == "telegram_auth_request";
  EXPECT_EQ(requests, 1u);
  const std::string text = log.text();
  std::size_t warnings = 0;
  for (auto at = text.find("usuario no autorizado 66 insiste"); at != std::string::npos;
       at = text.find("usuario no autorizado 66 insiste", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << text.substr(0, 2000);
}

TEST_F(Dispatcher, EachChatHasItsOwnQueue) {
  store("telegram_allowed_ids", "55,77");
  // Chat 55 needs about 5 × 300 ms for its answers. With one queue for all, 77 would be answered
  // at position 5, behind the last slow answer at 4; with its own queue it comes earlier.
  api_.slow_chat = 55;
  api_.slow_for = 300ms;
  for (int i = 0; i < 5; ++i)
    api_.push_update(test::FakeBotApi::message_from(55, {{"text", "/status"}}));
  api_.push_update(test::FakeBotApi::message_from(77, {{"text", "/status"}}));
  start();
  ASSERT_TRUE(api_.wait_for("sendMessage", 6));
  const auto sent = api_.calls("sendMessage");
  const auto slow = positions_of(sent, 55);
  const auto other = positions_of(sent, 77);
  ASSERT_EQ(slow.size(), 5u);
  ASSERT_EQ(other.size(), 1u);
  // The other chat did not wait for the slow one's five answers.
  EXPECT_LT(other[0], slow.back());
}

TEST_F(Dispatcher, AnEmptyPollThatReturnsAtOnceWaitsASecond) {
  // The fake now answers with an empty list at once instead of holding the poll. Without a pause
  // of its own the bot would ask again in a tight loop.
  api_.instant_polls = true;
  store("telegram_allowed_ids", "55");
  start();
  ASSERT_TRUE(api_.wait_for("getUpdates", 4));
  const auto polls = api_.calls("getUpdates");
  for (std::size_t i = 0; i + 1 < 4; ++i) EXPECT_GE(polls[i + 1].at - polls[i].at, 950ms) << i;
  // An update still goes through.
  api_.push_update(test::FakeBotApi::message_from(55, {{"text", "/status"}}));
  EXPECT_TRUE(api_.wait_for("sendMessage", 1, 3s));
}

TEST_F(Dispatcher, AButtonFromBeforeARestartSaysItHasExpired) {
  store("telegram_allowed_ids", "55");
  api_.add_file("doc", "documents/file_1.pdf", "bytes");
  start();
  api_.push_update(test::FakeBotApi::message_from(
      55, {{"document", {{"file_id", "doc"}, {"file_name", "a.pdf"}}}}));
  ASSERT_TRUE(api_.wait_for("editMessageText", 1));
  const json received = api_.calls("editMessageText")[0].params;
  // rfind with position 0 tries the start of the text alone, so this is a prefix test.
  ASSERT_EQ(received.value("text", "").rfind("📥 *Archivo recibido*", 0), 0u) << received.dump();
  // The button carries a short "t:" reference and not the action itself. What it refers to does
  // not outlive the bot's run, so after the restart the same data can only be answered as expired.
  const std::string data =
      received.at("reply_markup").at("inline_keyboard")[0][0].at("callback_data");
  ASSERT_TRUE(data.starts_with("t:"));

  ASSERT_TRUE(interrupt_telegram_bot());
  ASSERT_TRUE(wait_stopped());
  start();
  ASSERT_TRUE(api_.wait_for("getMe", 2));
  api_.push_update(test::FakeBotApi::press_from(55, data));
  ASSERT_TRUE(api_.wait_for("answerCallbackQuery", 1));
  EXPECT_EQ(api_.calls("answerCallbackQuery")[0].params.value("text", ""),
            "Este botón ha caducado; vuelve a enviar el archivo o usa /organize");
  // Still the one edit from before the restart: the expired press leaves the old message alone.
  EXPECT_EQ(api_.calls("editMessageText").size(), 1u);
}

TEST_F(Dispatcher, AtExitNoRequestFollows) {
  store("telegram_allowed_ids", "55");
  start();
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));
  const auto asked = std::chrono::steady_clock::now();
  // stop_loops() returns with the bot already stopped, so there is no wait_stopped() here, unlike
  // after an interrupt.
  host_->stop_loops();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);  // not the held poll's 10 s
  EXPECT_FALSE(bot_running());
  const std::size_t after = api_.calls().size();
  // An update the bot would answer if it were still polling, so the unchanged call count means
  // something.
  api_.push_update(test::FakeBotApi::message_from(55, {{"text", "/status"}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(api_.calls().size(), after);
}

}  // namespace
}  // namespace vk::telegram
