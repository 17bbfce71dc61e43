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

// The fake API is built with this token and start_bot saves the same one in the settings, so the
// bot and the fake agree on it.
constexpr const char* kToken = "4242:inbox-token";
// The one allowed user, and the one who presses every button in these tests.
constexpr std::int64_t kAna = 55;

// SetUp prepares the disk and the database, and start_bot then launches the driver. A test can
// therefore add files, rules or queued updates in between, which the bot finds in place on its
// first poll.
class InvokeTelegramInbox : public vk::test::InvokeLineHome {
 protected:
  void SetUp() override {
    InvokeLineHome::SetUp();
    // Set here because the driver is launched later, by start_bot, and has to find the fake's
    // address in its environment.
    env_ = "VELTRIMAK_LOG=warn VELTRIMAK_TELEGRAM_API_URL='" + api_.url() + "'";
    inbox_ = data() / "inbox";
    fotos_ = home_ / "Fotos";
    fs::create_directories(inbox_);
    fs::create_directories(fotos_);
    // Numbering from 10 keeps the names at two digits, so name order is number order: viaje_10 to
    // viaje_20. Eleven files are one more than the ten an explorer page holds, which gives the
    // paging something to turn to.
    for (int i = 0; i < 11; ++i) std::ofstream(fotos_ / ("viaje_" + std::to_string(10 + i) + ".jpg")) << i;
    auto db = vk::open_database(data() / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(vk::exec(*db, "INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r1', 'Fotos', '" +
                                  fotos_.string() + "', '[]')"));
  }
  // The next request of `method` whose text starts with `prefix`, waited for.
  json wait_for_text(const std::string& method, const std::string& prefix) {
    // Polls for up to 20 seconds, because the bot runs in another process and answers in its own
    // time.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      auto calls = api_.calls(method);
      // The search resumes after the last match for this method; a method not asked about before
      // starts at 0.
      for (std::size_t i = seen_[method]; i < calls.size(); ++i)
        if (calls[i].params.value("text", "").starts_with(prefix)) {
          // Calls passed over on the way to the match are consumed with it: a match at index 4
          // moves the cursor to 5, and a later wait cannot find calls 0 to 4. Waits on one method
          // must therefore follow the order in which the bot makes the calls.
          seen_[method] = i + 1;
          json params = calls[i].params;
          // The fake numbers the messages it is sent from 2000 on.
          if (method == "sendMessage") params["message_id"] = 2000 + static_cast<std::int64_t>(i);
          return params;
        }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << method << " starting with " << prefix;
    // The empty keyboard and zero id let a caller go on to button() and press() without an
    // exception. There is no "text" here, so a caller that reads it with at() still throws.
    return json::object({{"message_id", 0}, {"reply_markup", {{"inline_keyboard", json::array()}}}});
  }
  // The data of the first button whose label starts with `label`.
  static std::string button(const json& params, const std::string& label) {
    // Matching by prefix lets a label carry a varying ending. If several labels fit, the first in
    // row order wins, so a folder called Fotos2 listed ahead of Fotos would be taken for it.
    for (auto& row : params.at("reply_markup").at("inline_keyboard"))
      for (auto& b : row)
        if (b.at("text").get<std::string>().starts_with(label)) return b.at("callback_data");
    ADD_FAILURE() << "no button " << label << " in " << params.dump();
    return {};
  }
  // The driver with the bot's token and user stored and the bot started;
  // the settings as saved.
  json start_bot() {
    // The settings can be read and saved only through a running driver, and the token and user
    // must be stored before the bot is started.
    start_driver();
    const std::string settings = ask("get_settings");
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and this
    // method returns json.
    EXPECT_TRUE(settings.starts_with("ok ")) << settings;
    // Drops the three characters of "ok " to leave the JSON.
    json s = json::parse(settings.substr(3));
    // Only two fields are changed in the object just read, so the other settings go back as they
    // came.
    s["telegram_bot_token"] = kToken;
    s["telegram_allowed_ids"] = json::array({kAna});
    EXPECT_EQ(ask("save_settings " + json{{"settings", s}}.dump()), "ok null");
    EXPECT_EQ(ask("start_telegram_bot"), kBotRuns);
    return s;
  }
  void send(json content) { send_as(kAna, std::move(content)); }
  void send_as(std::int64_t user, json content) {
    // The update is queued in the fake and waits for a poll, so it may be pushed before the bot
    // runs.
    api_.push_update(vk::test::FakeBotApi::message_from(user, std::move(content)));
  }
  // The data goes out as given, whether or not a button ever carried it; tests use this for
  // navigation without a keyboard and for a forged value.
  void press(const std::string& data, std::int64_t message_id) {
    api_.push_update(vk::test::FakeBotApi::press_from(kAna, data, message_id));
  }
  // A file sent as `content`, whose status message begins with `received`,
  // analysed from its button: the suggestion, and the status message's id.
  std::pair<json, std::int64_t> suggestion_for(json content, const std::string& received) {
    // The status and the suggestion are both awaited as edits. An edit's own parameters name the
    // message, so the id needs no working out as it does for sendMessage.
    send(std::move(content));
    json status = wait_for_text("editMessageText", received);
    press(button(status, "🤖 Analizar con IA"), status.at("message_id"));
    return {wait_for_text("editMessageText", "🤖 *Sugerencia de la IA*"),
            status.at("message_id")};
  }

  // A rule as save_sync_rule takes it, with no targets.
  static json rule_json(const std::string& id, const std::string& name, const fs::path& folder,
                        bool enabled) {
    // Spells out the whole rule, because switch_rule saves it complete even when only the enabled
    // flag differs.
    return {{"id", id},
            {"name", name},
            {"source_path", folder.string()},
            {"targets", json::array()},
            {"sync_mode", "realtime"},
            {"interval_minutes", nullptr},
            {"cron_expression", nullptr},
            {"strategy", "copy"},
            {"filter_preset", "none"},
            {"custom_excludes", json::array()},
            {"encryption_enabled", false},
            {"enabled", enabled},
            {"conflict_strategy", "keep_local"}};
  }
  // Saving under the id of a rule seeded in the database changes that rule while the bot runs. The
  // name and folder must repeat the seeded ones, or they would change too.
  void switch_rule(const std::string& id, const std::string& name, const fs::path& folder,
                   bool enabled) {
    EXPECT_EQ(ask("save_sync_rule " + json{{"rule", rule_json(id, name, folder, enabled)}}.dump()),
              "ok null");
  }

  fs::path inbox_, fotos_;
  vk::test::FakeBotApi api_{kToken};
  // One cursor for each Bot API method, moved by wait_for_text. gtest builds a new fixture for
  // each test, so they start again at 0.
  std::map<std::string, std::size_t> seen_;
};

// The steps share one home and their order matters. Paging comes first, while Fotos holds just the
// eleven seeded files: the photo moved in later sorts ahead of them and would shift what the
// second page begins with.
TEST_F(InvokeTelegramInbox, ExploreClassifyOrganizeAndSettings) {
  start_bot();
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));

  // /explore pages through the rule's folder.
  send({{"text", "/explore"}});
  json selector = wait_for_text("sendMessage", "📂 *Selector de ubicaciones*");
  press(button(selector, "📁 Fotos"), selector.at("message_id"));
  json page = wait_for_text("editMessageText", "📂 *📁 Fotos*");
  // The button carries the entry's position in the listing, not its name.
  EXPECT_EQ(button(page, "📄 viaje_10.jpg"), R"({"ToggleSelect":0})");
  press(button(page, "➡️"), page.at("message_id"));
  // Turning the page replaces only the keyboard. No such edit has been made before in this test,
  // so the first one to appear is the answer.
  ASSERT_TRUE(wait_until([&] { return !api_.calls("editMessageReplyMarkup").empty(); }));
  const json second = api_.calls("editMessageReplyMarkup").back().params;
  // Ten entries fill the first page, so the eleventh, viaje_20.jpg, leads the second.
  EXPECT_EQ(second.at("reply_markup").at("inline_keyboard")[0][0].at("text"), "📄 viaje_20.jpg");
  EXPECT_EQ(button(second, "2/2"), "ignore");

  // A photo is classified into the rule's folder and moved there.
  api_.add_file("ph", "photos/file_9.jpg", "the photo's bytes");
  const auto [suggestion, status] =
      suggestion_for({{"photo", json::array({{{"file_id", "ph"}}})}}, "🖼️ *Foto recibida*");
  EXPECT_NE(suggestion.at("text").get<std::string>().find("📁 `" + fotos_.string() + "`\n🎯 Confianza: 69%"),
            std::string::npos)
      << suggestion.dump();
  press(button(suggestion, "📁 Mover a carpeta"), status);
  wait_for_text("editMessageText", "✅ *Archivo organizado*");
  // The test fixes only the start of the name the photo was given, so it looks for the file by
  // that prefix.
  std::vector<fs::path> photos;
  for (auto& e : fs::directory_iterator(fotos_))
    if (e.path().filename().string().starts_with("foto_")) photos.push_back(e.path());
  // Fatal, because the next line indexes the vector.
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(vk::test::slurp(photos[0]), "the photo's bytes");
  // Shows a move rather than a copy, and leaves the inbox empty so that the plan below counts
  // exactly the two files added next.
  EXPECT_TRUE(fs::is_empty(inbox_));

  // /organize moves what is in the inbox.
  std::ofstream(inbox_ / "IMG_1.png") << "uno";
  std::ofstream(inbox_ / "IMG_2.jpeg") << "dos";
  send({{"text", "/organize"}});
  json plan = wait_for_text("editMessageText", "📋 *Plan de organización*");
  // The label includes the count, so finding the button also checks that the plan covers both
  // files and nothing else.
  press(button(plan, "✅ Ejecutar todo (2 archivos)"), plan.at("message_id"));
  json summary = wait_for_text("editMessageText", "✅ *Organización completada*");
  EXPECT_EQ(summary.at("text"), "✅ *Organización completada*\n\n📁 Archivos movidos: 2\n❌ Errores: 0");
  EXPECT_EQ(vk::test::slurp(fotos_ / "IMG_1.png"), "uno");
  EXPECT_EQ(vk::test::slurp(fotos_ / "IMG_2.jpeg"), "dos");

  // /settings changes a setting, which the program then reads back.
  send({{"text", "/settings"}});
  json panel = wait_for_text("sendMessage", "⚙️ *Configuración de Veltrimak*");
  // Counted before the press, so that the wait below needs an edit newer than those of the earlier
  // steps. That edit shows the press was handled before the settings are read.
  const std::size_t panels = api_.calls("editMessageText").size();
  press(button(panel, "🌐 BW"), panel.at("message_id"));
  ASSERT_TRUE(wait_until([&] { return api_.calls("editMessageText").size() > panels; }));
  const std::string after = ask("get_settings");
  ASSERT_TRUE(after.starts_with("ok ")) << after;
  EXPECT_EQ(json::parse(after.substr(3)).at("bandwidth_limit_kbps"), 100);

  EXPECT_EQ(finish(), 0);
}

// Each case lists or marks something while it is allowed, changes the folder or the rule, and only
// then presses the button. The expected refusals show that the check made at listing time does not
// carry over to the action.
TEST_F(InvokeTelegramInbox, ExplorerActionsAndMovesJudgeEachPathAsTheFoldersAreWhenTheyRun) {
  const fs::path swap = fotos_ / "Swap", fuera = home_ / "fuera", vol = home_ / "Vol",
                 year = fotos_ / "2024";
  for (const fs::path& dir : {swap, fuera, vol, year}) fs::create_directories(dir);
  // Both folders hold a victim.txt with different contents. Once Swap is a link to fuera,
  // Swap/victim.txt still exists but is the other file, so a missing file cannot explain the
  // refusal.
  std::ofstream(swap / "victim.txt") << "mine";
  std::ofstream(fuera / "victim.txt") << "theirs";
  // Exists only in fuera, so its name in a reply would show that the link had been listed.
  std::ofstream(fuera / "otro.txt") << "otro";
  std::ofstream(vol / "desact.txt") << "vol";
  for (const char* name : {"presupuesto_a.pdf", "presupuesto_b.pdf"})
    std::ofstream(year / name) << name;
  {
    // Beside Fotos, a disabled rule whose name Fotos begins, its index rows kept.
    auto db = vk::open_database(data() / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    // The path of r3 begins with the same characters as that of Fotos, so a plain string
    // comparison would place Fotos_priv/sub inside Fotos.
    std::string rows =
        "INSERT INTO sync_rules (id, name, source_path, targets, enabled) VALUES ('r2', 'Vol', '" +
        vol.string() + "', '[]', 1), ('r3', 'FotosPriv', '" + home_.string() +
        "/Fotos_priv', '[]', 0);";
    for (const char* name : {"presupuesto_a.pdf", "presupuesto_b.pdf"})
      rows += "INSERT INTO file_index (filename, full_path, rule_id) VALUES ('" +
              std::string(name) + "', '" + (year / name).string() + "', 'r1');";
    // Three rows against the two for 2024: if the disabled rule's rows counted, its folder would
    // have more similar names than the expected one.
    for (const char* name : {"presupuesto_1.pdf", "presupuesto_2.pdf", "presupuesto_3.pdf"})
      rows += "INSERT INTO file_index (filename, full_path, rule_id) VALUES ('" +
              std::string(name) + "', '" + home_.string() + "/Fotos_priv/sub/" + name + "', 'r3');";
    ASSERT_TRUE(vk::exec(*db, rows));
  }
  // The folder keeps its contents under the name with ".real", while its old path leads to fuera.
  // Each call needs a swap_back before the same folder is used normally or swapped again.
  const auto swap_out = [&](const fs::path& folder) {
    fs::rename(folder, folder.string() + ".real");
    fs::create_directory_symlink(fuera, folder);
  };
  const auto swap_back = [&](const fs::path& folder) {
    // Removing a symbolic link leaves its target alone, so fuera keeps its files.
    fs::remove(folder);
    fs::rename(folder.string() + ".real", folder);
  };
  const auto outside = [](const fs::path& path) {
    return "\n⚠️ " + path.string() + ": ruta fuera de las carpetas sincronizadas";
  };
  start_bot();
  ASSERT_TRUE(api_.wait_for("getUpdates", 1));

  // Marked in Swap, Swap swapped for a link out of the rules before the
  // confirmation: named, nothing deleted, and no page drawn from the link.
  send({{"text", "/explore"}});
  json selector = wait_for_text("sendMessage", "📂 *Selector de ubicaciones*");
  // The explorer redraws this one message, so later presses are addressed to its id.
  const std::int64_t explorer = selector.at("message_id");
  press(button(selector, "📁 Fotos"), explorer);
  json fotos_page = wait_for_text("editMessageText", "📂 *📁 Fotos*");
  press(button(fotos_page, "📁 Swap"), explorer);
  json swap_page = wait_for_text("editMessageText", "📂 Explorador:\n`" + swap.string());
  const auto mark_and_open_actions = [&](const json& page, const std::string& file) {
    press(button(page, "📄 " + file), explorer);
    // Keyboard edits have no text, so the empty prefix accepts the next one. One wait after each
    // press keeps the cursor in step; without this one, the wait below would return the keyboard
    // that came before the action menu.
    json marked = wait_for_text("editMessageReplyMarkup", "");
    press(button(marked, "⚡ Acciones"), explorer);
    return wait_for_text("editMessageReplyMarkup", "");
  };
  json menu = mark_and_open_actions(swap_page, "victim.txt");
  press(button(menu, "🗑 Eliminar"), explorer);
  json prompt =
      wait_for_text("editMessageText", "⚠️ ¿Estás seguro de eliminar 1 archivo(s)?");
  // Swapped after the prompt named the file and before the confirmation, the last moment at which
  // the path can change under the user.
  swap_out(swap);
  press(button(prompt, "⚠️ SÍ, ELIMINAR"), explorer);
  json deleted = wait_for_text("editMessageText", "✅ Eliminados");
  EXPECT_EQ(deleted.at("text"),
            "✅ Eliminados 0 de 1 archivo(s)." + outside(swap / "victim.txt") + "\n📂 Explorador:");
  EXPECT_TRUE(deleted.at("reply_markup").at("inline_keyboard").empty()) << deleted.dump();
  // The first file is the one the link reaches, the second the one that was marked, now under
  // Swap.real. Neither may be gone.
  EXPECT_EQ(vk::test::slurp(fuera / "victim.txt"), "theirs");
  EXPECT_EQ(vk::test::slurp(fotos_ / "Swap.real" / "victim.txt"), "mine");

  // The same for sending it to the phone.
  swap_back(swap);
  // The refusal left the message without buttons, so the data is pressed directly. It is a JSON
  // string, hence the quotes inside the literal.
  press(R"("NavUp")", explorer);
  fotos_page = wait_for_text("editMessageText", "📂 Explorador:\n`" + fotos_.string() + "`");
  press(button(fotos_page, "📁 Swap"), explorer);
  swap_page = wait_for_text("editMessageText", "📂 Explorador:\n`" + swap.string());
  menu = mark_and_open_actions(swap_page, "victim.txt");
  // Sending has no confirmation prompt, so the swap falls between the open menu and the press.
  swap_out(swap);
  press(button(menu, "📤 Enviar al móvil"), explorer);
  json sending = wait_for_text("editMessageText", "📤 Enviando 1 archivo(s)...\n");
  EXPECT_EQ(sending.at("text"), "📤 Enviando 1 archivo(s)..." + outside(swap / "victim.txt"));
  EXPECT_TRUE(api_.calls("sendDocument").empty());

  // A folder listed before the swap is not entered after it.
  swap_back(swap);
  press(R"("NavUp")", explorer);
  fotos_page = wait_for_text("editMessageText", "📂 Explorador:\n`" + fotos_.string() + "`");
  swap_out(swap);
  press(button(fotos_page, "📁 Swap"), explorer);
  // The refused folder press has no reply the test could wait for. Closing afterwards gives it
  // one, and the edits are examined once that has arrived.
  press(R"("Close")", explorer);
  wait_for_text("editMessageText", "Navegador cerrado.");
  // Goes through the edits of the whole run so far, buttons included, and so covers the deletion
  // and sending cases as well.
  for (const auto& edit : api_.calls("editMessageText"))
    EXPECT_EQ(edit.params.dump().find("otro.txt"), std::string::npos) << edit.params.dump();
  swap_back(swap);

  // Marked in Vol, Vol switched off before the press: neither sent nor deleted.
  for (const char* action : {"📤 Enviar al móvil", "🗑 Eliminar"}) {
    // The second round needs this, since the first one ends with Vol switched off.
    switch_rule("r2", "Vol", vol, true);
    send({{"text", "/explore"}});
    selector = wait_for_text("sendMessage", "📂 *Selector de ubicaciones*");
    press(button(selector, "📁 Vol"), selector.at("message_id"));
    json vol_page = wait_for_text("editMessageText", "📂 *📁 Vol*");
    press(button(vol_page, "📄 desact.txt"), selector.at("message_id"));
    json marked = wait_for_text("editMessageReplyMarkup", "");
    press(button(marked, "⚡ Acciones"), selector.at("message_id"));
    menu = wait_for_text("editMessageReplyMarkup", "");
    // The two actions differ in when Vol is switched off: deleting has a prompt, so it happens
    // after that, while sending has only the menu before it.
    if (std::string(action) == "🗑 Eliminar") {
      press(button(menu, action), selector.at("message_id"));
      prompt = wait_for_text("editMessageText", "⚠️ ¿Estás seguro de eliminar 1 archivo(s)?");
      switch_rule("r2", "Vol", vol, false);
      press(button(prompt, "⚠️ SÍ, ELIMINAR"), selector.at("message_id"));
      deleted = wait_for_text("editMessageText", "✅ Eliminados");
      EXPECT_EQ(deleted.at("text"), "✅ Eliminados 0 de 1 archivo(s)." +
                                        outside(vol / "desact.txt") + "\n📂 Explorador:");
    } else {
      switch_rule("r2", "Vol", vol, false);
      press(button(menu, action), selector.at("message_id"));
      sending = wait_for_text("editMessageText", "📤 Enviando 1 archivo(s)...\n");
      EXPECT_EQ(sending.at("text"), "📤 Enviando 1 archivo(s)..." + outside(vol / "desact.txt"));
    }
  }
  EXPECT_EQ(vk::test::slurp(vol / "desact.txt"), "vol");
  EXPECT_TRUE(api_.calls("sendDocument").empty());

  // A received document: the suggestion is a folder of Fotos, not of the
  // disabled FotosPriv; the move into it is judged again when pressed.
  api_.add_file("doc", "documents/file_3.pdf", "presupuesto");
  const auto [suggestion, status] =
      suggestion_for({{"document", {{"file_id", "doc"}, {"file_name", "presupuesto_c.pdf"}}}},
                     "📥 *Archivo recibido*");
  EXPECT_NE(
      suggestion.at("text").get<std::string>().find("📁 `" + year.string() + "`\n🎯 Confianza: 20%"),
      std::string::npos)
      << suggestion.dump();
  // Kept because the same button is pressed twice, once for each reason to refuse: first the
  // folder is a link, then it is real again but its rule is disabled.
  const std::string move = button(suggestion, "📁 Mover a carpeta");
  swap_out(year);
  press(move, status);
  json refused = wait_for_text("editMessageText", "❌ Error al mover:");
  EXPECT_EQ(refused.at("text"),
            "❌ Error al mover:\nRuta fuera de las carpetas sincronizadas: " + year.string());
  swap_back(year);
  // Left until last, since the steps above need Fotos enabled.
  switch_rule("r1", "Fotos", fotos_, false);
  press(move, status);
  refused = wait_for_text("editMessageText", "❌ Error al mover:");
  EXPECT_EQ(refused.at("text"),
            "❌ Error al mover:\nRuta fuera de las carpetas sincronizadas: " + year.string());
  // After two refusals the document is still in the inbox, so a refused move loses nothing.
  EXPECT_EQ(vk::test::slurp(inbox_ / "presupuesto_c.pdf"), "presupuesto");
  // By now 2024 is the real folder again, so this line and the next look at two different places:
  // the link's target and the folder itself.
  EXPECT_FALSE(fs::exists(fuera / "presupuesto_c.pdf"));
  EXPECT_FALSE(fs::exists(year / "presupuesto_c.pdf"));

  EXPECT_EQ(finish(), 0);
}

TEST_F(InvokeTelegramInbox, AReplyTooLongToReadIsFetchedOneUpdateAtATimeAndTheOwnerIsAnswered) {
  // A hundred long messages of a stranger, each a reply to another: the API
  // escapes every "ñ" into six bytes, so together they pass the reply bound.
  std::string text;
  // In UTF-8 "ñ" takes two bytes, but its JSON escape takes six, so one text comes to 24,000
  // bytes. Each update carries it twice, which makes 48,000, and a hundred updates pass 4.8
  // million.
  for (int i = 0; i < 4000; ++i) text += "ñ";
  for (int i = 0; i < 100; ++i) {
    // Only the inner message is taken, since a reply quotes a message and not a whole update.
    json quoted = vk::test::FakeBotApi::message_from(66, {{"text", text}})["message"];
    send_as(66, {{"text", text}, {"reply_to_message", quoted}});
  }
  // Queued behind the hundred and before the bot starts, so the whole backlog is pending at the
  // first poll and the owner's answer depends on getting through it.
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
  // Without this, the loop below would pass even if no poll had ever been limited.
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
  // Kept to compare the language with after the forged press.
  const json s = start_bot();
  const auto read = [&](const std::string& command) {
    const std::string answer = ask(command);
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    // An answer of three characters or fewer has no value to parse and is read as null, which also
    // keeps substr from being asked to start past the end.
    return json::parse(answer.size() > 3 ? answer.substr(3) : "null");
  };

  send({{"text", "/settings"}});
  json panel = wait_for_text("sendMessage", "⚙️ *Configuración de Veltrimak*");
  // The first press only asks; the confirmation stays in force meanwhile.
  press(button(panel, "🛡 Confirmación OFF"), panel.at("message_id"));
  // Waiting for the caution makes sure the first press was handled before the flag is read;
  // otherwise the old value would prove nothing.
  json caution = wait_for_text("editMessageText", "⚠️ Los movimientos");
  // The flag is read through both commands, here and after each change of it where they could
  // disagree.
  EXPECT_EQ(read("get_ai_status").at("config").at("require_confirmation"), true);
  EXPECT_EQ(read("get_settings").at("ai_require_confirmation"), true);
  press(button(caution, "⚠️ Desactivar confirmaciones"), panel.at("message_id"));
  // The redrawn panel replaces the old one because its button now offers to switch the
  // confirmation on, which is pressed further down.
  panel = wait_for_text("editMessageText", "⚙️ *Configuración de Veltrimak*");
  EXPECT_NE(panel.at("text").get<std::string>().find("🛡 Confirmar acciones IA: ❌"), std::string::npos);
  // The flag the assistant enforces changed, and get_settings shows it.
  EXPECT_EQ(read("get_ai_status").at("config").at("require_confirmation"), false);
  EXPECT_EQ(read("get_settings").at("ai_require_confirmation"), false);

  // A forged value is not stored: the panel stays as it was.
  const std::size_t edits = api_.calls("editMessageText").size();
  press(R"({"SetSetting":["language","../../etc/passwd"]})", panel.at("message_id"));
  // A genuine press follows the forged one, and its redrawn panel is the sign that both were
  // handled.
  press(button(panel, "🛡 Confirmación ON"), panel.at("message_id"));
  wait_for_text("editMessageText", "⚙️ *Configuración de Veltrimak*");
  // One edit for two presses: the genuine one redrew the panel and the forged one changed nothing
  // on screen.
  EXPECT_EQ(api_.calls("editMessageText").size(), edits + 1);
  EXPECT_EQ(read("get_settings").at("language"), s.at("language"));
  // Switching the confirmation back on took a single press, with no caution in between.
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
