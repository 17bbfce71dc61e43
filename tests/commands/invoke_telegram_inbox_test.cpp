// The bot's views as a user reaches them: the command-line driver's line
// mode starts the bot against the fake Bot API, and the test plays the user,
// sending messages and pressing the buttons the bot sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "commands/invoke_fixture.h"
#include "inbox/telegram_adapter/fake_bot_api.h"
#include "records/json_conventions.h"
#include "storage/db.h"

namespace {

// What a start answers once the Bot API answered its getMe.
constexpr const char* kBotRuns = R"(ok {"error":null,"state":"running","username":"viraz_bot"})";

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "4242:inbox-token";
constexpr std::int64_t kAna = 55;

class InvokeTelegramInbox : public vk::test::InvokeLineHome {
 protected:
  void SetUp() override {
    InvokeLineHome::SetUp();
    env_ = "VELTRIMAK_LOG=warn VELTRIMAK_TELEGRAM_API_URL='" + api_.url() + "'";
    inbox_ = data() / "inbox";
    fotos_ = home_ / "Fotos";
    fs::create_directories(inbox_);
    fs::create_directories(fotos_);
    for (int i = 0; i < 11; ++i) std::ofstream(fotos_ / ("viaje_" + std::to_string(10 + i) + ".jpg")) << i;
    auto db = vk::open_database(data() / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(vk::exec(*db, "INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r1', 'Fotos', '" +
                                  fotos_.string() + "', '[]')"));
  }
  // The next request of `method` whose text starts with `prefix`, waited for.
  json wait_for_text(const std::string& method, const std::string& prefix) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      auto calls = api_.calls(method);
      for (std::size_t i = seen_[method]; i < calls.size(); ++i)
        if (calls[i].params.value("text", "").starts_with(prefix)) {
          seen_[method] = i + 1;
          json params = calls[i].params;
          // The fake numbers the messages it is sent from 2000 on.
          if (method == "sendMessage") params["message_id"] = 2000 + static_cast<std::int64_t>(i);
          return params;
        }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << method << " starting with " << prefix;
    return json::object({{"message_id", 0}, {"reply_markup", {{"inline_keyboard", json::array()}}}});
  }
  // The data of the first button whose label starts with `label`.
  static std::string button(const json& params, const std::string& label) {
    for (auto& row : params.at("reply_markup").at("inline_keyboard"))
      for (auto& b : row)
        if (b.at("text").get<std::string>().starts_with(label)) return b.at("callback_data");
    ADD_FAILURE() << "no button " << label << " in " << params.dump();
    return {};
  }
  // The driver with the bot's token and user stored and the bot started;
  // the settings as saved.
  json start_bot() {
    start_driver();
    const std::string settings = ask("get_settings");
    EXPECT_TRUE(settings.starts_with("ok ")) << settings;
    json s = json::parse(settings.substr(3));
    s["telegram_bot_token"] = kToken;
    s["telegram_allowed_ids"] = json::array({kAna});
    EXPECT_EQ(ask("save_settings " + json{{"settings", s}}.dump()), "ok null");
    EXPECT_EQ(ask("start_telegram_bot"), kBotRuns);
    return s;
  }
  void send(json content) { send_as(kAna, std::move(content)); }
  void send_as(std::int64_t user, json content) {
    api_.push_update(vk::test::FakeBotApi::message_from(user, std::move(content)));
  }
  void press(const std::string& data, std::int64_t message_id) {
    api_.push_update(vk::test::FakeBotApi::press_from(kAna, data, message_id));
  }

  fs::path inbox_, fotos_;
  vk::test::FakeBotApi api_{kToken};
  std::map<std::string, std::size_t> seen_;
};

TEST_F(InvokeTelegramInbox, ExploreClassifyOrganizeAndSettings) {
  start_bot();
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));

  // /explore pages through the rule's folder.
  send({{"text", "/explore"}});
  json selector = wait_for_text("sendMessage", "📂 *Selector de ubicaciones*");
  press(button(selector, "📁 Fotos"), selector.at("message_id"));
  json page = wait_for_text("editMessageText", "📂 *📁 Fotos*");
  EXPECT_EQ(button(page, "📄 viaje_10.jpg"), R"({"ToggleSelect":0})");
  press(button(page, "➡️"), page.at("message_id"));
  ASSERT_TRUE(wait_until([&] { return !api_.calls("editMessageReplyMarkup").empty(); }));
  const json second = api_.calls("editMessageReplyMarkup").back().params;
  EXPECT_EQ(second.at("reply_markup").at("inline_keyboard")[0][0].at("text"), "📄 viaje_20.jpg");
  EXPECT_EQ(button(second, "2/2"), "ignore");

  // A photo is classified into the rule's folder and moved there.
  api_.add_file("ph", "photos/file_9.jpg", "the photo's bytes");
  send({{"photo", json::array({{{"file_id", "ph"}}})}});
  json received = wait_for_text("editMessageText", "🖼️ *Foto recibida*");
  const std::int64_t status = received.at("message_id");
  press(button(received, "🤖 Analizar con IA"), status);
  json suggestion = wait_for_text("editMessageText", "🤖 *Sugerencia de la IA*");
  EXPECT_NE(suggestion.at("text").get<std::string>().find("📁 `" + fotos_.string() + "`\n🎯 Confianza: 69%"),
            std::string::npos)
      << suggestion.dump();
  press(button(suggestion, "📁 Mover a carpeta"), status);
  wait_for_text("editMessageText", "✅ *Archivo organizado*");
  std::vector<fs::path> photos;
  for (auto& e : fs::directory_iterator(fotos_))
    if (e.path().filename().string().starts_with("foto_")) photos.push_back(e.path());
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(vk::test::slurp(photos[0]), "the photo's bytes");
  EXPECT_TRUE(fs::is_empty(inbox_));

  // /organize moves what is in the inbox.
  std::ofstream(inbox_ / "IMG_1.png") << "uno";
  std::ofstream(inbox_ / "IMG_2.jpeg") << "dos";
  send({{"text", "/organize"}});
  json plan = wait_for_text("editMessageText", "📋 *Plan de organización*");
  press(button(plan, "✅ Ejecutar todo (2 archivos)"), plan.at("message_id"));
  json summary = wait_for_text("editMessageText", "✅ *Organización completada*");
  EXPECT_EQ(summary.at("text"), "✅ *Organización completada*\n\n📁 Archivos movidos: 2\n❌ Errores: 0");
  EXPECT_EQ(vk::test::slurp(fotos_ / "IMG_1.png"), "uno");
  EXPECT_EQ(vk::test::slurp(fotos_ / "IMG_2.jpeg"), "dos");

  // /settings changes a setting, which the program then reads back.
  send({{"text", "/settings"}});
  json panel = wait_for_text("sendMessage", "⚙️ *Configuración de Veltrimak*");
  const std::size_t panels = api_.calls("editMessageText").size();
  press(button(panel, "🌐 BW"), panel.at("message_id"));
  ASSERT_TRUE(wait_until([&] { return api_.calls("editMessageText").size() > panels; }));
  const std::string after = ask("get_settings");
  ASSERT_TRUE(after.starts_with("ok ")) << after;
  EXPECT_EQ(json::parse(after.substr(3)).at("bandwidth_limit_kbps"), 100);

  EXPECT_EQ(finish(), 0);
}

TEST_F(InvokeTelegramInbox, AReplyTooLongToReadIsFetchedOneUpdateAtATimeAndTheOwnerIsAnswered) {
  // A hundred long messages of a stranger, each a reply to another: the API
  // escapes every "ñ" into six bytes, so together they pass the reply bound.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "ñ";
  for (int i = 0; i < 100; ++i) {
    json quoted = vk::test::FakeBotApi::message_from(66, {{"text", text}})["message"];
    send_as(66, {{"text", text}, {"reply_to_message", quoted}});
  }
  send({{"text", "/status"}});
  start_bot();

  ASSERT_TRUE(api_.wait_for_call(
      [](const vk::test::BotCall& c) {
        return c.method == "sendMessage" && c.params.value("chat_id", 0) == kAna &&
               c.params.value("text", "").starts_with("📊 Sincronización activa.");
      },
      60s));
  const auto polls = api_.calls("getUpdates");
  const auto single = std::count_if(polls.begin(), polls.end(), [](const vk::test::BotCall& c) {
    return c.params.value("limit", 0) == 1;
  });
  EXPECT_GT(single, 0);
  // After each one-update poll the next asks without a limit again.
  for (std::size_t i = 1; i < polls.size(); ++i) {
    if (polls[i - 1].params.contains("limit")) {
      EXPECT_FALSE(polls[i].params.contains("limit")) << i;
    }
  }
  EXPECT_EQ(finish(), 0);
}

TEST_F(InvokeTelegramInbox,
       ThePanelSwitchesTheConfirmationOffOnlyAfterItsCautionAndStoresNoForgedValue) {
  const json s = start_bot();
  const auto read = [&](const std::string& command) {
    const std::string answer = ask(command);
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    return json::parse(answer.size() > 3 ? answer.substr(3) : "null");
  };

  send({{"text", "/settings"}});
  json panel = wait_for_text("sendMessage", "⚙️ *Configuración de Veltrimak*");
  // The first press only asks; the confirmation stays in force meanwhile.
  press(button(panel, "🛡 Confirmación OFF"), panel.at("message_id"));
  json caution = wait_for_text("editMessageText", "⚠️ Los movimientos");
  EXPECT_EQ(read("get_ai_status").at("config").at("require_confirmation"), true);
  EXPECT_EQ(read("get_settings").at("ai_require_confirmation"), true);
  press(button(caution, "⚠️ Desactivar confirmaciones"), panel.at("message_id"));
  panel = wait_for_text("editMessageText", "⚙️ *Configuración de Veltrimak*");
  EXPECT_NE(panel.at("text").get<std::string>().find("🛡 Confirmar acciones IA: ❌"), std::string::npos);
  // The flag the assistant enforces changed, and get_settings shows it.
  EXPECT_EQ(read("get_ai_status").at("config").at("require_confirmation"), false);
  EXPECT_EQ(read("get_settings").at("ai_require_confirmation"), false);

  // A forged value is not stored: the panel stays as it was.
  const std::size_t edits = api_.calls("editMessageText").size();
  press(R"({"SetSetting":["language","../../etc/passwd"]})", panel.at("message_id"));
  press(button(panel, "🛡 Confirmación ON"), panel.at("message_id"));
  wait_for_text("editMessageText", "⚙️ *Configuración de Veltrimak*");
  EXPECT_EQ(api_.calls("editMessageText").size(), edits + 1);
  EXPECT_EQ(read("get_settings").at("language"), s.at("language"));
  EXPECT_EQ(read("get_ai_status").at("config").at("require_confirmation"), true);

  // The organisation plan's explorer button opens the inbox itself.
  std::ofstream(inbox_ / "IMG_1.png") << "uno";
  send({{"text", "/organize"}});
  json plan = wait_for_text("editMessageText", "📋 *Plan de organización*");
  press(button(plan, "📂 Ver en Explorador"), plan.at("message_id"));
  json page = wait_for_text("editMessageText", "📂 *Explorador*");
  EXPECT_NE(page.at("text").get<std::string>().find("`" + inbox_.string() + "`"), std::string::npos) << page.dump();
  EXPECT_EQ(button(page, "📄 IMG_1.png"), R"({"ToggleSelect":0})");

  EXPECT_EQ(finish(), 0);
}

}  // namespace
