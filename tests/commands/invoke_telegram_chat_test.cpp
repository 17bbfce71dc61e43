// The bot as the command-line driver's line mode runs it against the fake
// Bot API and a fake OpenAI-compatible provider: a stranger's access request
// and approval, a received document, a deletion proposed in the chat and
// carried out from its button, and the console interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "commands/invoke_fixture.h"
#include "inbox/telegram_adapter/fake_bot_api.h"
#include "network/fake_http.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/temp_dir.h"

namespace {

// What a start answers once the Bot API answered its getMe.
constexpr const char* kBotRuns = R"(ok {"error":null,"state":"running","username":"viraz_bot"})";

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "4242:chat-SECRET-token";
constexpr std::int64_t kAna = 55;
constexpr std::int64_t kEve = 66;

using vk::test::slurp;

class InvokeTelegramChat : public vk::test::InvokeLineHome {
 protected:
  void SetUp() override {
    InvokeLineHome::SetUp();
    env_ = "VELTRIMAK_LOG=info VELTRIMAK_TELEGRAM_API_URL='" + api_.url() + "' VELTRIMAK_OPENAI_API_URL='" +
           provider_.url() + "'";
    data_ = data();
    rule_ = home_ / "Documentos";
    fs::create_directories(data_);
    fs::create_directories(rule_);
    auto db = vk::open_database(data_ / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(vk::exec(*db, "INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r1', 'docs', '" +
                                  rule_.string() + "', '[]')"));
    provider_.on("POST", "/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      const bool followup = req.body.find("<|im_start|>tool\\n") != std::string::npos;
      const std::string text = followup ? "Pulsa Confirmar para borrarlo." : first_reply_;
      res.set_content(json{{"choices", {{{"message", {{"content", text}}}}}}, {"usage", {{"completion_tokens", 1}}}}.dump(),
                      "application/json");
    });
  }
  // The next request of `method` whose text starts with `prefix`, waited for.
  json wait_for_text(const std::string& method, const std::string& prefix) {
    json found;
    const bool seen = wait_until([&] {
      auto calls = api_.calls(method);
      for (std::size_t i = seen_[method]; i < calls.size(); ++i)
        if (calls[i].params.value("text", "").starts_with(prefix)) {
          seen_[method] = i + 1;
          found = calls[i].params;
          // The fake numbers the messages it is sent from 2000 on.
          if (method == "sendMessage") found["message_id"] = 2000 + static_cast<std::int64_t>(i);
          return true;
        }
      return false;
    });
    EXPECT_TRUE(seen) << "no " << method << " starting with " << prefix;
    return seen ? found : json{{"message_id", 0}, {"reply_markup", {{"inline_keyboard", json::array()}}}};
  }
  // Every button's data, each within Telegram's 64 bytes.
  static std::vector<std::string> buttons(const json& params) {
    std::vector<std::string> out;
    for (auto& row : params.at("reply_markup").at("inline_keyboard"))
      for (auto& b : row) {
        const std::string data = b.at("callback_data");
        EXPECT_GE(data.size(), 1u);
        EXPECT_LE(data.size(), 64u) << data;
        out.push_back(data);
      }
    return out;
  }
  void send(std::int64_t user, json content, std::string username = "ana") {
    auto update = vk::test::FakeBotApi::message_from(user, std::move(content), username);
    update["message"]["from"]["first_name"] = user == kEve ? "Eve" : "Ana";
    api_.push_update(std::move(update));
  }
  void configure(const std::string& allowed) {
    ASSERT_EQ(ask(R"(save_ai_config {"config":{"provider":"openai","cloud_privacy_acknowledged":true}})"), "ok null");
    store_key_and_bot(allowed);
  }
  // The provider's key, the bot's token and the allowed users stored.
  void store_key_and_bot(const std::string& allowed) {
    ASSERT_EQ(ask(R"(save_ai_provider_api_key {"provider":"openai","apiKey":"k"})"), "ok null");
    const std::string settings = ask("get_settings");
    ASSERT_TRUE(settings.starts_with("ok ")) << settings;
    json s = json::parse(settings.substr(3));
    s["telegram_bot_token"] = kToken;
    s["telegram_allowed_ids"] = json::parse(allowed);
    ASSERT_EQ(ask("save_settings " + json{{"settings", s}}.dump()), "ok null");
  }
  std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  fs::path data_, rule_;
  vk::test::FakeBotApi api_{kToken};
  vk::test::FakeHttpServer provider_;
  std::string first_reply_;
  std::map<std::string, std::size_t> seen_;
};

TEST_F(InvokeTelegramChat, AStrangerIsApprovedSendsADocumentAndDeletesItFromTheChat) {
  start_driver();
  configure("[]");
  ASSERT_EQ(ask("start_telegram_bot"), kBotRuns);

  send(kEve, {{"text", "hola"}}, "eve");
  wait_for_text("sendMessage", "⏳ Solicitud de acceso enviada al PC.");
  const std::string request = R"(event telegram_auth_request {"user_id":66,"username":"eve","first_name":"Eve"})";
  ASSERT_TRUE(wait_until([&] { return err().find(request) != std::string::npos; })) << err();
  ASSERT_EQ(ask(R"(approve_telegram_user {"userId":66})"), "ok null");

  // A refusal that names the token reaches the chat and the logs masked.
  api_.get_file_refused = true;
  send(kEve, {{"document", {{"file_id", "doc"}, {"file_name", "informe.pdf"}}}}, "eve");
  const json refused = wait_for_text("editMessageText", "❌ Error al descargar: ");
  EXPECT_NE(refused.at("text").get<std::string>().find("<token>"), std::string::npos) << refused.dump();
  api_.get_file_refused = false;

  api_.add_file("doc", "documents/file_3.pdf", "the document's bytes");
  send(kEve, {{"document", {{"file_id", "doc"}, {"file_name", "informe.pdf"}}}}, "eve");
  const json received = wait_for_text("editMessageText", "📥 *Archivo recibido*");
  EXPECT_EQ(buttons(received).size(), 3u);
  EXPECT_EQ(slurp(data_ / "inbox" / "informe.pdf"), "the document's bytes");

  // The deletion is only proposed; its button carries it out.
  std::ofstream(rule_ / "a.txt") << "borrar";
  first_reply_ = json{{"name", "delete_files"}, {"arguments", {{"paths", (rule_ / "a.txt").string()}}}}.dump();
  first_reply_ = "<tool_call>" + first_reply_ + "</tool_call>";
  send(kEve, {{"text", "borra a.txt"}}, "eve");
  const json proposal = wait_for_text("sendMessage", "⚠️ **La IA solicita confirmación**");
  EXPECT_EQ(proposal.at("parse_mode"), "Markdown");
  const auto data = buttons(proposal);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_TRUE(fs::exists(rule_ / "a.txt"));
  api_.push_update(vk::test::FakeBotApi::press_from(kEve, data[0], proposal.at("message_id")));
  const json done = wait_for_text("editMessageText", "✅ Acción ejecutada:");
  EXPECT_EQ(done.at("text"), "✅ Acción ejecutada:\n1 archivo(s) eliminado(s)");
  EXPECT_FALSE(fs::exists(rule_ / "a.txt"));

  // The desktop chat's history shows the exchange from Telegram.
  const std::string history = ask("get_ai_chat_history");
  EXPECT_NE(history.find("borra a.txt"), std::string::npos) << history;
  EXPECT_NE(history.find("1 archivo(s) eliminado(s)"), std::string::npos) << history;

  EXPECT_EQ(finish(), 0) << "the end of the input ends the run while the bot polls";
  // The token reaches no log line, no event log row and nothing sent.
  EXPECT_EQ(err().find(kToken), std::string::npos);
  EXPECT_EQ(slurp(out_file()).find(kToken), std::string::npos);
  auto db = vk::open_database(data_ / "veltrimak.db");
  ASSERT_TRUE(db.has_value()) << db.error();
  bool masked_row = false;
  for (const std::string& row : vk::test::query_rows(*db, "SELECT * FROM event_logs")) {
    EXPECT_EQ(row.find(kToken), std::string::npos) << row;
    masked_row = masked_row || row.find("<token>") != std::string::npos;
  }
  EXPECT_TRUE(masked_row) << "the download failure is in the event log, masked";
  for (auto& call : api_.calls()) EXPECT_EQ(call.params.dump().find(kToken), std::string::npos);
}

TEST_F(InvokeTelegramChat, WithoutCloudConsentTheChatSaysSoAndNoPromptLeaves) {
  {
    // A cloud provider stored without the consent, as no save would store it.
    auto db = vk::open_database(data_ / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(vk::set_setting(*db, "ai_config",
                                R"({"provider":"openai","cloud_privacy_acknowledged":false})"));
  }
  start_driver();
  store_key_and_bot("[55]");
  ASSERT_EQ(ask("start_telegram_bot"), kBotRuns);

  send(kAna, {{"text", "¿qué archivos tengo?"}});
  const json reply = wait_for_text("sendMessage", "❌ Error en la IA: ");
  std::string shown = reply.at("text");
  std::erase(shown, '\\');  // MarkdownV2 escapes
  EXPECT_EQ(shown, "❌ Error en la IA: AI_CLOUD_PRIVACY_ACK_REQUIRED") << reply.dump();
  EXPECT_TRUE(provider_.requests().empty());
  EXPECT_EQ(finish(), 0);
}

TEST_F(InvokeTelegramChat, AStrangersFloodIsAnsweredOnceAndDelaysNobody) {
  start_driver();
  configure("[55]");
  ASSERT_EQ(ask("start_telegram_bot"), kBotRuns);
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));
  for (int i = 0; i < 1000; ++i) send(kEve, {{"text", "hola " + std::to_string(i)}}, "eve");
  send(kAna, {{"text", "/status"}});
  EXPECT_TRUE(api_.wait_for_call(
      [](const vk::test::BotCall& c) {
        return c.method == "sendMessage" && c.params.value("chat_id", 0) == kAna;
      },
      2s))
      << "the approved /status waited behind the stranger";
  // Every update confirmed (the fake numbers them from 500), the one
  // request raised: nothing of the stranger's is left to run.
  ASSERT_TRUE(api_.wait_for_call([](const vk::test::BotCall& c) {
    return c.method == "getUpdates" && c.params.value("offset", 0) == 1501;
  }));
  const std::string request =
      R"(event telegram_auth_request {"user_id":66,"username":"eve","first_name":"Eve"})";
  ASSERT_TRUE(wait_until([&] { return err().find(request) != std::string::npos; })) << err();
  EXPECT_EQ(finish(), 0);
  std::size_t replies = 0;
  for (auto& call : api_.calls("sendMessage")) replies += call.params.value("chat_id", 0) == kEve;
  EXPECT_EQ(replies, 1u);
  EXPECT_EQ(count(err(), request), 1u);
  EXPECT_EQ(count(err(), "usuario no autorizado 66 insiste"), 1u);
}

TEST_F(InvokeTelegramChat, TheInterruptStopsTheBotAndTheRunReadsOn) {
  start_driver();
  configure("[55]");
  ASSERT_EQ(ask("start_telegram_bot"), kBotRuns);
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  ASSERT_TRUE(wait_until([&] { return err().find("Bot de Telegram detenido.") != std::string::npos; })) << err();

  // The run reads on, and a new start polls afresh.
  EXPECT_TRUE(ask("get_settings").starts_with("ok "));
  const std::size_t polls = api_.calls("getUpdates").size();
  ASSERT_EQ(ask("start_telegram_bot"), kBotRuns);
  EXPECT_TRUE(api_.wait_for("getMe", 2));
  EXPECT_TRUE(api_.wait_for("getUpdates", polls + 1));
  EXPECT_EQ(count(err(), "ya está corriendo"), 0u) << err();
  send(kAna, {{"text", "/status"}});
  wait_for_text("sendMessage", "");

  // A second interrupt stops it again; a third, with no bot, ends the run.
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  ASSERT_TRUE(wait_until([&] { return count(err(), "Bot de Telegram detenido.") == 2; })) << err();
  EXPECT_TRUE(ask("get_settings").starts_with("ok "));
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }));
  pid_ = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // No request after the bot stopped: the last one is long done.
  const auto calls = api_.calls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(api_.calls().size(), calls.size());
}

}  // namespace
