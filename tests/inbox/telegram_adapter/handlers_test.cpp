/*
 * Feeds hand-built messages and button presses straight to handle_message and
 * handle_callback_query, then checks what reached the fake Bot API, the host, the log and the
 * inbox folder. Nothing goes through getUpdates: the static builders of FakeBotApi only make the
 * JSON, and the test passes the inner object to the handler itself. Recorded calls are read as
 * soon as a handler returns, so the tests rely on its requests being finished by then. The fake
 * numbers messages and keeps calls in order of arrival, which lets a test match replies and edits
 * to inputs by index. One test uses BotApi alone, with addresses it must refuse.
 */
#include <gtest/gtest.h>

#include "crypto/log_capture.h"
#include "inbox/telegram_adapter/bot_fixture.h"
#include "lib/files.h"

namespace vk::telegram {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Second entry of the list SetUp stores, "11, 55", so the handlers serve this user; 66 below is
// not on it.
constexpr std::int64_t kAna = 55;
constexpr std::int64_t kStranger = 66;
const std::string kAccessReply =
    "⏳ Solicitud de acceso enviada al PC. Esperando autorización en Veltrimak...";

// Ties the handlers to the base fixture's database, button store, host and fake API, and turns
// recorded calls back into texts and actions.
class Handlers : public test::BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    deps_ = deps();
    // The space after the comma matters: kAna is let in only if " 55" is still read as 55. The
    // list is stored after deps_ is built, and some tests change it later, so the handlers have to
    // look it up for each message.
    store("telegram_allowed_ids", "11, 55");
  }
  // message_from returns a whole update, while the handler takes only the object under "message".
  // Passing std::nullopt as username leaves the field out altogether.
  void message(std::int64_t user, json content, std::optional<std::string> username = "ana") {
    handle_message(deps_, test::FakeBotApi::message_from(user, std::move(content), username)["message"]);
  }
  void press(std::int64_t user, std::string data, std::int64_t date = 1700000000) {
    handle_callback_query(deps_, test::FakeBotApi::press_from(user, std::move(data), 77, date)["callback_query"]);
  }
  // Includes texts the fake refused, because it records a call before deciding on its answer.
  std::vector<std::string> texts_sent() {
    std::vector<std::string> out;
    for (auto& c : api_.calls("sendMessage")) out.push_back(c.params.value("text", ""));
    return out;
  }
  // The actions behind a sent keyboard, each button checked against the size limit.
  std::vector<std::pair<std::string, CallbackAction>> buttons_of(const json& params) {
    // Buttons that resolve to no action are left out, so a caller's check on the count fails too.
    std::vector<std::pair<std::string, CallbackAction>> out;
    for (auto& row : params.at("reply_markup").at("inline_keyboard"))
      for (auto& button : row) {
        const std::string data = button.at("callback_data");
        EXPECT_GE(data.size(), 1u);
        // The limit is in bytes, not characters, and matches the one for which the fake refuses a
        // keyboard.
        EXPECT_LE(data.size(), 64u) << data;
        // Data starting with "t:" is a key into the button store; other data spells out the action
        // itself and is parsed directly.
        auto action = data.starts_with("t:") ? buttons_->find(data) : std::optional(*parse_callback_action(data));
        EXPECT_TRUE(action.has_value()) << data;
        if (action) out.emplace_back(button.at("text"), *action);
      }
    return out;
  }

  BotDependencies deps_;
};

TEST_F(Handlers, AStrangerAsksEveryTimeUntilApproved) {
  // Text, a command and a document must all end in the same access request.
  for (json content : {json{{"text", "hola"}}, json{{"text", "/status"}},
                       json{{"document", {{"file_id", "f"}, {"file_name", "a.pdf"}}}}}) {
    message(kStranger, content);
  }
  message(kStranger, {{"text", "sin usuario"}}, std::nullopt);
  EXPECT_EQ(texts_sent(), std::vector<std::string>(4, kAccessReply));
  for (auto& c : api_.calls("sendMessage")) EXPECT_FALSE(c.params.contains("parse_mode"));
  // A stranger's document is not even looked up, let alone downloaded.
  EXPECT_TRUE(api_.calls("getFile").empty());
  const auto events = host_->events();
  ASSERT_EQ(events.size(), 4u);
  // The payload is compared as a string, so the order of its keys counts as well.
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{
                           "telegram_auth_request", R"({"user_id":66,"username":"ana","first_name":"Ana"})"}));
  // A missing username is reported as null, not dropped from the payload.
  EXPECT_EQ(events[3].second, R"({"user_id":66,"username":null,"first_name":"Ana"})");

  // Approval changes only the database. deps_ stays as it was, so the next message passes only if
  // the list is read again.
  auto added = with_db(*db_, [](Database& db) { return add_allowed_user(db, kStranger); });
  ASSERT_TRUE(added.has_value() && *added);
  message(kStranger, {{"text", "/status"}});
  EXPECT_EQ(texts_sent().back(), "📊 Sincronización activa. Usa la app para ver detalles completos.");
  // Still the four from before: an approved user raises no further request.
  EXPECT_EQ(host_->events().size(), 4u);
}

// A host that cannot take the event must not cost the user the reply.
TEST_F(Handlers, AFailedEventIsLoggedAfterTheReply) {
  host_->emit_fails = true;
  test::LogCapture log;
  message(kStranger, {{"text", "hola"}});
  const std::string text = log.text();
  EXPECT_NE(text.find("Telegram: intento de conexión de usuario no autorizado (ID: 66)"), std::string::npos);
  EXPECT_NE(text.find("Error emitiendo telegram_auth_request: sin ventana"), std::string::npos) << text;
  EXPECT_EQ(texts_sent(), std::vector<std::string>{kAccessReply});
}

TEST_F(Handlers, NobodyIsLetInWithoutAList) {
  // Removes the row SetUp stored: a missing list means nobody is allowed, not everybody, even for
  // /help.
  with_db(*db_, [](Database& db) { return delete_settings(db, {"telegram_allowed_ids"}); });
  message(kAna, {{"text", "/help"}});
  EXPECT_EQ(texts_sent(), std::vector<std::string>{kAccessReply});
}

TEST_F(Handlers, TextCommands) {
  struct Case {
    std::string text;
    std::string reply;
  };
  // Order matters, since replies are matched by index and pauses() must read true, then false.
  // "/RESUME" shows that case is ignored, while the dotted capital in "/fİles" does not fold to a
  // plain i and stays unknown. A command with the bot's name attached is not recognised either.
  const std::vector<Case> cases = {
      {"/pause", "⏸ Sync paused."},
      {"/RESUME", "▶️ Sync resumed."},
      {"/forzar", "⚡ Forcing sync now..."},
      {"/estado", "📊 Sincronización activa. Usa la app para ver detalles completos."},
      {"/start", command_reply_text(BotCommand::Help)},  // every client's first message
      {"/fİles", "❌ Comando no reconocido. Usa /help."},
      {"/status@viraz_bot", "❌ Comando no reconocido. Usa /help."},
      {"/espacio", "💾 No se pudo obtener información del espacio. Verifica que rclone esté configurado."},
      {"/ayuda", command_reply_text(BotCommand::Help)},
  };
  for (const Case& c : cases) message(kAna, {{"text", c.text}});
  const auto sent = api_.calls("sendMessage");
  // One reply per command; the loop below indexes both lists, so a mismatch has to stop the test
  // here.
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].params.at("chat_id"), kAna);
    EXPECT_EQ(sent[i].params.at("text"), cases[i].reply) << cases[i].text;
    EXPECT_FALSE(sent[i].params.contains("parse_mode")) << cases[i].text;
    EXPECT_FALSE(sent[i].params.contains("reply_markup")) << cases[i].text;
  }
  EXPECT_EQ(host_->pauses(), (std::vector<bool>{true, false}));
  EXPECT_EQ(host_->forces(), 1);
}

TEST_F(Handlers, DocumentsAndPhotosLandInTheInbox) {
  api_.add_file("doc1", "documents/file_1.pdf", "uno");
  api_.add_file("doc2", "documents/file_2.pdf", "dos");
  api_.add_file("small", "photos/s.jpg", "s");
  api_.add_file("large", "photos/l.jpg", "LARGE");

  message(kAna, {{"document", {{"file_id", "doc1"}, {"file_name", "informe_2024.pdf"}}}});
  // Same name as the message before, but different bytes, to force a clash in the inbox.
  message(kAna, {{"document", {{"file_id", "doc2"}, {"file_name", "informe_2024.pdf"}}}});
  message(kAna, {{"photo", json::array({{{"file_id", "small"}}, {{"file_id", "large"}}})}});
  // Without a file_name, the fallback name documento_recibido is expected.
  message(kAna, {{"document", {{"file_id", "doc1"}}}});
  // A photo with no sizes gets no answer, so five messages give four status texts.
  message(kAna, {{"photo", json::array()}});

  EXPECT_EQ(texts_sent(), (std::vector<std::string>{
                              "📥 Recibido documento. Descargando...", "📥 Recibido documento. Descargando...",
                              "🖼️ Recibida foto. Descargando...", "📥 Recibido documento. Descargando..."}));
  const auto edits = api_.calls("editMessageText");
  ASSERT_EQ(edits.size(), 4u);
  // The name sits inside a code entity, where "_" and "." need no escape; outside one the fake
  // would refuse the bare "." with a 400.
  EXPECT_EQ(edits[0].params.at("text"), "📥 *Archivo recibido*\n\n`informe_2024.pdf`\n\n¿Qué quieres hacer?");
  EXPECT_EQ(edits[0].params.at("parse_mode"), "MarkdownV2");
  // The fake numbers sent messages from 2000, so the first status message is 2000 and the second
  // 2001: each edit must hit its own.
  EXPECT_EQ(edits[0].params.at("message_id"), 2000);
  EXPECT_EQ(edits[1].params.at("message_id"), 2001);
  const std::string photo_text = edits[2].params.at("text");
  // The rest of a photo's name is generated, so only the prefix is fixed here; the full name is
  // compared with the stored file below.
  EXPECT_TRUE(photo_text.starts_with("🖼️ *Foto recibida*\n\n`foto_")) << photo_text;
  EXPECT_EQ(edits[3].params.at("text"), "📥 *Archivo recibido*\n\n`documento_recibido`\n\n¿Qué quieres hacer?");

  std::vector<fs::path> stored;
  for (const auto& edit : edits) {
    const auto buttons = buttons_of(edit.params);
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0].first, "🤖 Analizar con IA");
    EXPECT_EQ(buttons[1].first, "📂 Ver en Explorador");
    EXPECT_EQ(buttons[2].first, "✅ Dejar en Inbox");
    // std::get by type throws if a button holds another action, so this also checks the kind. All
    // three buttons must carry the same path.
    const std::string path = std::get<cb::ClassifyFile>(buttons[0].second).path;
    EXPECT_EQ(std::get<cb::OpenInExplorer>(buttons[1].second).path, path);
    EXPECT_EQ(std::get<cb::CancelClassify>(buttons[2].second).file_path, path);
    stored.emplace_back(path);
  }
  EXPECT_EQ(stored[0], config_->inbox_dir / "informe_2024.pdf");
  EXPECT_NE(stored[1], stored[0]);
  // Read after both downloads, so "uno" proves that the second file did not overwrite the first.
  EXPECT_EQ(*read_file(stored[0]), "uno");
  EXPECT_EQ(*read_file(stored[1]), "dos");
  EXPECT_EQ(*read_file(stored[2]), "LARGE");  // the largest size, the last one
  EXPECT_NE(photo_text.find("`" + stored[2].filename().string() + "`"), std::string::npos) << photo_text;
  EXPECT_EQ(stored[3].filename(), "documento_recibido");
  // Third lookup, after doc1 and doc2.
  EXPECT_EQ(api_.calls("getFile")[2].params.at("file_id"), "large");
}

TEST_F(Handlers, DownloadFailuresEditTheStatusMessage) {
  // With cut_downloads the fake announces 100000 bytes and sends 50000.
  api_.add_file("doc", "documents/d.bin", std::string(100000, 'd'));
  test::LogCapture log;
  api_.get_file_refused = true;
  message(kAna, {{"document", {{"file_id", "doc"}, {"file_name", "d.bin"}}}});
  // Switched off again so that the photo gets past getFile and fails in the download itself.
  api_.get_file_refused = false;
  api_.cut_downloads = true;
  message(kAna, {{"photo", json::array({{{"file_id", "doc"}}})}});
  const std::string logged = log.text();

  const auto edits = api_.calls("editMessageText");
  ASSERT_EQ(edits.size(), 2u);
  const std::string refused = edits[0].params.at("text");
  EXPECT_TRUE(refused.starts_with("❌ Error al descargar: Error getting file info: ")) << refused;
  EXPECT_TRUE(edits[1].params.at("text").get<std::string>().starts_with(
      "❌ Error al descargar: Error downloading file: "));
  for (const auto& edit : edits) {
    EXPECT_FALSE(edit.params.contains("parse_mode"));
    // The empty keyboard leaves no buttons under a failed download.
    EXPECT_EQ(edit.params.at("reply_markup"), (json{{"inline_keyboard", json::array()}}));
  }
  EXPECT_NE(logged.find("Error descargando archivo: Error getting file info: "), std::string::npos);
  EXPECT_NE(logged.find("Error descargando foto: Error downloading file: "), std::string::npos);
  // The refusal named the token: masked in the chat and in the log.
  EXPECT_NE(refused.find("<token>"), std::string::npos);
  EXPECT_EQ(everything_sent().find(test::kBotToken), std::string::npos);
  EXPECT_EQ(logged.find(test::kBotToken), std::string::npos) << logged;
  // The half-received photo must leave nothing behind, not even a partial file.
  EXPECT_TRUE(fs::is_empty(config_->inbox_dir));
}

TEST_F(Handlers, WithoutAStatusMessageTheAnswerIsANewMessage) {
  api_.add_file("doc", "documents/d.txt", "d");
  // Makes the status message fail with a 403, so there is no message id to edit later.
  api_.refused_text = "📥 Recibido documento. Descargando...";
  message(kAna, {{"document", {{"file_id", "doc"}, {"file_name", "d.txt"}}}});
  EXPECT_TRUE(api_.calls("editMessageText").empty());
  const auto sent = api_.calls("sendMessage");
  // The first is the refused status, which is recorded all the same; the second carries the
  // result.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].params.at("text"), "📥 *Archivo recibido*\n\n`d.txt`\n\n¿Qué quieres hacer?");
  EXPECT_EQ(buttons_of(sent[1].params).size(), 3u);

  // A failure then reaches nobody.
  api_.get_file_refused = true;
  message(kAna, {{"document", {{"file_id", "doc"}, {"file_name", "d.txt"}}}});
  // The two from before plus another refused status; no error text follows it.
  EXPECT_EQ(api_.calls("sendMessage").size(), 3u);
  EXPECT_TRUE(api_.calls("editMessageText").empty());
}

TEST_F(Handlers, OtherContentIsIgnored) {
  message(kAna, {{"sticker", {{"file_id", "s"}}}});
  message(kAna, {{"voice", {{"file_id", "v"}}}});
  // Covers every method and the file downloads, so not even an "unknown command" reply is sent.
  EXPECT_TRUE(api_.calls().empty());
}

TEST(BotClient, ErrorTextsNameNoAddress) {
  // Addresses the client refuses before it sends anything.
  for (const std::string base :
       {"http://example.invalid", "ftp://127.0.0.1:9", "http://user:pw@127.0.0.1:9"}) {
    const BotApi bot(test::kBotToken, base);
    std::vector<std::string> errors;
    auto called = bot.call("getMe", json::object());
    // A call that succeeds adds an empty string, which the check below then reports as a failure.
    errors.push_back(called ? std::string() : called.error());
    auto downloaded = bot.download("documents/a.pdf", -1);
    errors.push_back(downloaded ? std::string() : downloaded.error());
    auto uploaded = bot.send_document(5, "/etc/hostname");
    errors.push_back(uploaded ? std::string() : uploaded.error());
    for (const std::string& error : errors) {
      // The list below includes the mask "<token>": its presence would mean that part of the
      // request address had got into the text.
      EXPECT_FALSE(error.empty()) << base;
      for (const std::string_view leak :
           {"example", "127.0.0.1", "pw@", "bot", "<token>", "documents", "getMe/"})
        EXPECT_EQ(error.find(leak), std::string::npos) << base << ": " << error;
    }
  }
}

TEST_F(Handlers, PressesAreAnsweredExactlyOnce) {
  // One key serves two cases: the stranger's press comes first and must not use it up, or kAna's
  // later press would be told that the button has expired.
  const std::string stored = buttons_->put(cb::OpenInExplorer{"/inbox/a.pdf"});
  // No data means a query without that field; no answer means that the press is still
  // acknowledged, but without a text.
  struct Case {
    std::int64_t user;
    std::optional<std::string> data;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {kStranger, R"("Close")", "No autorizado."},
      {kStranger, stored, "No autorizado."},
      {kAna, "ignore", std::nullopt},
      {kAna, "cancel", std::nullopt},
      {kAna, "{}", std::nullopt},
      {kAna, R"("Close" x)", std::nullopt},
      // Forged: a path-carrying action sent as JSON does nothing.
      {kAna, R"({"ClassifyFile":{"path":"/etc/passwd"}})", std::nullopt},
      {kAna, R"({"OrganizeBatch":{"plan":"{\"/tmp\":[[\"/etc/shadow\",\"s\",1]]}"}})",
       std::nullopt},
      // A token the store does not hold: from before a restart.
      {kAna, "t:AAAAAAAAAAAAAAAAAAAAAA",
       "Este botón ha caducado; vuelve a enviar el archivo o usa /organize"},
      {kAna, stored, std::nullopt},
      {kAna, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    json query = test::FakeBotApi::press_from(c.user, c.data.value_or(""))["callback_query"];
    if (!c.data) query.erase("data");
    // c refers into the vector, so the pointer difference is its index. The ids from press_from
    // would repeat for the two presses of the stored key.
    query["id"] = "query-" + std::to_string(&c - cases.data());
    handle_callback_query(deps_, query);
  }
  const auto answers = api_.calls("answerCallbackQuery");
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i].params.at("callback_query_id"), "query-" + std::to_string(i));
    if (cases[i].answer)
      EXPECT_EQ(answers[i].params.at("text"), *cases[i].answer);
    else
      EXPECT_FALSE(answers[i].params.contains("text")) << i;
    EXPECT_FALSE(answers[i].params.contains("show_alert"));
  }
  // Only the stored explorer press edits its message: "/inbox" is outside
  // every allowed folder. Nothing else is edited or sent.
  const auto edits = api_.calls("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].params.at("text"), "❌ No se pudo abrir el explorador.");
  // Eleven answers and one edit make twelve calls, which rules out any other request.
  EXPECT_EQ(api_.calls().size(), cases.size() + 1);
}

}  // namespace
}  // namespace vk::telegram
