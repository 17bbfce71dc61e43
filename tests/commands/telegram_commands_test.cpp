/*
 * Runs the Telegram commands against a local Bot API whose address is passed in an environment
 * variable, so a start makes real requests that the tests can count. The loop a start hands over
 * is kept by the fixture, and clearing that list stops and joins the bot. The tests follow a start
 * through its outcomes: no token, a malformed or blank one, an API out of reach, a refused token
 * and a running bot. The last one covers the list of approved users.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commands/telegram_commands.h"
#include "command_fixture.h"
#include "crypto/log_capture.h"
#include "inbox/telegram_adapter/fake_bot_api.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "network/local_port.h"
#include "storage/settings.h"

namespace vk::testing_support {
namespace {

using namespace std::chrono_literals;

// Checks up to 500 times, 10 ms apart, so it gives up after about five seconds. The condition is
// evaluated once more for the result, so it must stay true once it has become true.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 500 && !check(); ++i) std::this_thread::sleep_for(10ms);
  return check();
}

class TelegramCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    ::setenv("VELTRIMAK_TELEGRAM_API_URL", api_.url().c_str(), 1);
    auto loops = std::make_shared<BackgroundLoops>();
    // The lambda holds `this` and moves the loop into `loops_`, so a test can see whether a start
    // handed one over.
    loops->add = [this](std::string, ThreadWork loop) { loops_.emplace_back(std::move(loop)); };
    dispatcher_.managed.manage(loops);
  }
  void TearDown() override {
    // Done before the base teardown, so no loop is still running while the fixture is taken down.
    loops_.clear();  // the program's exit: every loop stopped and joined
    CommandFixture::TearDown();
  }
  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(set_setting(db(), key, value).has_value());
  }

  // Declared before `loops_`, so it is destroyed after them and outlives the threads that send it
  // requests.
  test::FakeBotApi api_{"77:tok"};
  std::vector<OwnedThread> loops_;
};

TEST_F(TelegramCommands, StartNeedsAToken) {
  auto r = call("start_telegram_bot");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No hay token de Telegram configurado");
  EXPECT_FALSE(telegram::bot_running());
  EXPECT_TRUE(api_.calls().empty());
}

TEST_F(TelegramCommands, StartsTheBotWithTheStoredToken) {
  store("telegram_bot_token", "77:tok");
  // Opened before the start, so the search for the token in the log covers the whole start.
  test::LogCapture log;
  auto r = call("start_telegram_bot");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Answered once Telegram answered: the bot runs.
  EXPECT_EQ(*r, R"({"error":null,"state":"running","username":"viraz_bot"})");
  EXPECT_EQ(*call("get_telegram_bot_status"), *r);
  // Waits until the bot asks for updates, which shows that it went on past the first check of the
  // token.
  EXPECT_TRUE(api_.wait_for("getUpdates", 1));
  EXPECT_TRUE(telegram::bot_running());
  const std::string text = log.text();
  EXPECT_NE(text.find("Bot de Telegram iniciado correctamente"), std::string::npos);
  EXPECT_EQ(text.find("77:tok"), std::string::npos) << text;
  // Stored encrypted, like the other secrets.
  auto raw = list_stored_settings(db());
  ASSERT_TRUE(raw.has_value());
  for (const auto& [key, value] : *raw)
    if (key == "telegram_bot_token") {
      EXPECT_TRUE(value.starts_with("ENC:")) << value;
    }
}

TEST_F(TelegramCommands, ATokenNotOfATokensFormIsRefusedBeforeAnyRequest) {
  // Characters such as "/", "?" and "#" would change the request's address. The others lack a
  // part, have a second colon, or hold a space, a line break or a non-ASCII letter.
  for (const char* token :
       {"123:ABC/../../admin?x=", "77:tok/getMe#", "77:tok?x=1", "abc:def", ":tok", "77:", "77",
        "77:to k", " 77:tok", "77:tok\n", "77:tòk", "7 7:tok", "77::tok"}) {
    store("telegram_bot_token", token);
    auto r = call("start_telegram_bot");
    ASSERT_FALSE(r.has_value()) << token;
    EXPECT_EQ(r.error(), "Token de Telegram no válido") << token;
    EXPECT_FALSE(telegram::bot_running());
  }
  EXPECT_TRUE(loops_.empty());
  EXPECT_TRUE(api_.calls().empty());
  EXPECT_EQ(api_.foreign_token_requests(), 0);
}

TEST_F(TelegramCommands, ABlankTokenIsASuccessThatStartsNothing) {
  // Unlike a missing token, which is an error, a token of blanks gives a normal answer with the
  // state "stopped".
  store("telegram_bot_token", "   ");
  auto r = call("start_telegram_bot");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(Json::parse(*r)["state"], "stopped") << *r;
  EXPECT_FALSE(telegram::bot_running());
  EXPECT_TRUE(loops_.empty());
}

// The answer says whether the bot runs: not while the Bot API cannot be
// reached (the bot goes on trying), nor once Telegram refused the token.
TEST_F(TelegramCommands, TheAnswerSaysWhenTheBotDoesNotRun) {
  store("telegram_bot_token", "77:tok");
  {
    test::LocalPort closed(false);
    ::setenv("VELTRIMAK_TELEGRAM_API_URL", ("http://" + closed.address()).c_str(), 1);
    auto r = call("start_telegram_bot");
    ASSERT_TRUE(r.has_value()) << r.error();
    const Json answer = Json::parse(*r);
    EXPECT_EQ(answer["state"], "connecting") << *r;
    EXPECT_FALSE(answer["error"].get<std::string>().empty()) << *r;
    EXPECT_TRUE(answer["username"].is_null()) << *r;
    EXPECT_TRUE(telegram::bot_running()) << "it keeps trying";
    // A second start while it tries says the same.
    EXPECT_EQ(Json::parse(*call("start_telegram_bot"))["state"], "connecting");
  }
  // Ends the loop that is still trying. Without this the next start would meet a running bot and
  // not try the new address.
  loops_.clear();
  EXPECT_FALSE(telegram::bot_running());
  EXPECT_EQ(Json::parse(*call("get_telegram_bot_status"))["state"], "stopped");

  ::setenv("VELTRIMAK_TELEGRAM_API_URL", api_.url().c_str(), 1);
  api_.get_me_unauthorized = true;
  auto r = call("start_telegram_bot");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(Json::parse(*r)["state"], "refused") << *r;
  // The answer can arrive shortly before the loop has ended, so the end is waited for.
  ASSERT_TRUE(eventually([] { return !telegram::bot_running(); }));
  EXPECT_EQ(Json::parse(*call("get_telegram_bot_status"))["state"], "refused");
  // A refused token is not tried again. The earlier starts went to the other address and are not
  // counted here.
  EXPECT_EQ(api_.calls("getMe").size(), 1u);
}

TEST_F(TelegramCommands, ApproveUser) {
  // The list is tidied when it is rewritten: blanks are trimmed, and the empty entry and "abc" are
  // dropped, which leaves 123 and 456 before 789 is added.
  store("telegram_allowed_ids", " 123 ,, abc, 456");
  test::LogCapture log;
  auto r = call("approve_telegram_user", R"({"userId":789})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_NE(log.text().find("Usuario de Telegram 789 añadido a la whitelist"), std::string::npos);
  EXPECT_EQ(*get_setting(db(), "telegram_allowed_ids"), "123,456,789");

  // 456 is already listed, so the command succeeds and the list gains no duplicate.
  EXPECT_TRUE(call("approve_telegram_user", R"({"userId":456})").has_value());
  EXPECT_EQ(*get_setting(db(), "telegram_allowed_ids"), "123,456,789");

  // The last value is 2^63, one more than a signed 64-bit integer can hold.
  for (const char* bad : {"{}", R"({"userId":"789"})", R"({"userId":1.5})", R"({"userId":null})",
                          R"({"userId":9223372036854775808})"}) {
    auto refused = call("approve_telegram_user", bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_NE(refused.error().find("userId"), std::string::npos) << refused.error();
  }
  EXPECT_EQ(*get_setting(db(), "telegram_allowed_ids"), "123,456,789");
}

}  // namespace
}  // namespace vk::testing_support
