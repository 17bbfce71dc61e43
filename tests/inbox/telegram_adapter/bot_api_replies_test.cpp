// The Bot API's JSON replies from a fake server on 127.0.0.1: a reply too
// large or nested too deep is that method's failure, and the process goes on.
#include <gtest/gtest.h>

#include "inbox/telegram_adapter/telegram_adapter.h"
#include "network/fake_http.h"
#include "network/reply_limits.h"

namespace vk::telegram {
namespace {

constexpr const char* kToken = "123:abc";

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(BotApiReplies, OversizedAndDeepRepliesAreTheMethodsFailure) {
  const std::string path = std::string("/bot") + kToken + "/getUpdates";
  const std::string big_text(kBotApiReplyMaxBytes, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // none: the call reads the result
  };
  const Case cases[] = {
      {"nested 100000 deep", R"({"ok":true,"result":)" + nested(100000) + "}",
       "getUpdates: respuesta no válida de la API de Telegram"},
      {"nested 129 deep", R"({"ok":true,"result":)" + nested(128) + "}",
       "getUpdates: respuesta no válida de la API de Telegram"},
      {"nested 128 deep", R"({"ok":true,"result":)" + nested(127) + "}", std::nullopt},
      {"larger than a reply may be", R"({"ok":true,"result":")" + big_text + R"("})",
       "getUpdates: respuesta demasiado grande (más de " + std::to_string(kBotApiReplyMaxBytes) +
           " bytes)"},
      {"an ordinary reply", R"({"ok":true,"result":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeHttpServer server;
    server.reply("POST", path, 200, c.body);
    BotApi api(kToken, server.url());
    auto result = api.call("getUpdates", Json{{"timeout", 0}});
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

}  // namespace
}  // namespace vk::telegram
