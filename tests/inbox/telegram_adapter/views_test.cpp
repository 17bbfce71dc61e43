// The explorer and the settings panel through the bot's handlers, against
// the fake Bot API, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "inbox/telegram_adapter/explorer.h"
#include "inbox/telegram_adapter/inbox_fixture.h"

namespace vk::telegram {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kAna = test::kApprovedUser;

// Presses go through the bot's real callback handler, with actions serialized as the buttons carry
// them, so the tests also cover reading the data back. Results are seen in the fake API's recorded
// calls and in the stored session.
class Views : public test::InboxBotTest {
 protected:
  // Telegram marks a message that the bot can no longer reach with date 0, so passing 0 tests a
  // press without a message to edit.
  void press(const CallbackAction& action, std::int64_t date = 1700000000) {
    handle_callback_query(deps_,
                          test::FakeBotApi::press_from(kAna, serialize_callback_action(action), 77, date)["callback_query"]);
  }
  // Returns a copy made under the lock, so a test can look at it freely, but must call again after
  // a press to see the new state. It throws if there is no session.
  ExplorerSession session() {
    std::lock_guard lock(deps_.explorer_sessions->mutex);
    return deps_.explorer_sessions->sessions.at(kAna);
  }
  bool has_session() {
    std::lock_guard lock(deps_.explorer_sessions->mutex);
    return deps_.explorer_sessions->sessions.contains(kAna);
  }
};

TEST_F(Views, BrowsingARuleFolder) {
  const fs::path fotos = dir_ / "fotos";
  // Eleven files are one more than a page holds, and the two-digit numbers make name order equal
  // number order.
  for (int i = 0; i < 11; ++i) touch(fotos / "viaje" / fmt::format("img{:02}.jpg", i));
  touch(fotos / "portada.jpg");
  add_rule("r1", "Fotos", fotos);
  // This rule's folder does not exist, so the selector below leaves it out.
  add_rule("r2", "Borrada", dir_ / "deleted");

  command("/explore");
  json sent = last("sendMessage");
  EXPECT_EQ(sent.at("text"), kSelectorText);
  EXPECT_EQ(sent.at("parse_mode"), "MarkdownV2");
  // The inbox comes first and the rules after it, which makes Fotos root number 1.
  EXPECT_EQ(labels(sent), (std::vector<std::string>{"📥 Inbox (Archivos Telegram)",
                                                    "📁 Fotos\n   `" + fotos.string() + "`", "❌ Cerrar Explorador"}));
  EXPECT_TRUE(session().showing_roots);

  press(cb::SelectRoot{1});
  json edit = last("editMessageText");
  // A root is headed by its label, while a folder below it gets the general "Explorador" heading.
  EXPECT_EQ(edit.at("text"), "📂 *📁 Fotos*\n\n`" + fotos.string() + "`");
  EXPECT_EQ(edit.at("parse_mode"), "MarkdownV2");
  EXPECT_EQ(edit.at("message_id"), 77);
  EXPECT_EQ(labels(edit), (std::vector<std::string>{"📁 viaje", "📄 portada.jpg", "↩️ Raíces | 1/1",
                                                    "❌ Cerrar Explorador"}));

  // Entry 0 is the sub-folder: folders are listed before files, although "portada" sorts before
  // "viaje".
  press(cb::NavEnterDir{0});
  edit = last("editMessageText");
  EXPECT_EQ(edit.at("text"), "📂 Explorador:\n`" + (fotos / "viaje").string() + "`");
  auto rows = labels(edit);
  // Ten entries, the row for moving about and the closing button.
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[10], "⬆️ Subir | 1/2 | ➡️");

  // Pages count from 0 in the action and from 1 on the button. Turning a page edits the keyboard
  // alone, as the text stays the same.
  press(cb::SetPage{1});
  EXPECT_EQ(labels(last("editMessageReplyMarkup")),
            (std::vector<std::string>{"📄 img10.jpg", "⬆️ Subir | ⬅️ | 2/2", "❌ Cerrar Explorador"}));
  press(cb::SetPage{99});
  EXPECT_EQ(labels(last("editMessageReplyMarkup"))[1], "⬆️ Subir | ⬅️ | 2/2");
  // The page asked for is stored as it came and is held to the last page only when drawn, so code
  // that reads it must not take it as an index within range.
  EXPECT_EQ(session().page, 99u);

  press(cb::NavUp{});  // from a sub-folder: its parent
  edit = last("editMessageText");
  EXPECT_EQ(edit.at("text"), "📂 Explorador:\n`" + fotos.string() + "`");
  EXPECT_EQ(labels(edit)[2], "↩️ Raíces | 1/1");

  // Entry 1 of the folder now shown is portada.jpg, since indexes refer to the current listing.
  press(cb::ToggleSelect{1});
  press(cb::NavUp{});  // from a root: the selector, the mark kept
  edit = last("editMessageText");
  EXPECT_EQ(edit.at("text"), kSelectorText);
  // The same three rows as at the start: the selector offers no actions for marks, even though one
  // is kept.
  EXPECT_EQ(labels(edit).size(), 3u);
  EXPECT_TRUE(session().showing_roots);
  EXPECT_TRUE(session().entries.empty());
  EXPECT_EQ(session().selected, std::vector<fs::path>{fotos / "portada.jpg"});

  const std::size_t edits = count("editMessageText");
  // Both presses would be possible from buttons of an older message. With the selector showing
  // there is no parent, and with no entries index 5 points at nothing.
  press(cb::NavUp{});  // the selector already shows: nothing
  press(cb::NavEnterDir{5});
  EXPECT_EQ(count("editMessageText"), edits);

  press(cb::Close{}, 0);  // an inaccessible message: the session stays
  EXPECT_TRUE(has_session());
  press(cb::Close{});
  EXPECT_EQ(last("editMessageText").at("text"), "Navegador cerrado.");
  EXPECT_FALSE(last("editMessageText").contains("parse_mode"));
  EXPECT_FALSE(has_session());
  // One answer for each of the eleven presses above, those without effect included; Telegram's
  // clients show a press as pending until it is answered.
  EXPECT_EQ(count("answerCallbackQuery"), 11u);
  for (auto& answer : api_.calls("answerCallbackQuery")) EXPECT_FALSE(answer.params.contains("text"));
}

TEST_F(Views, ADeletedRootKeepsItsNewState) {
  const fs::path fotos = dir_ / "fotos";
  fs::create_directories(fotos);
  add_rule("r1", "Fotos", fotos);
  command("/explore");
  // The folder disappears after the selector was drawn, so the session still offers it as root 1.
  fs::remove_all(fotos);
  press(cb::SelectRoot{1});
  // Nothing can be listed, so the message stays as it is, yet the session has already moved to the
  // missing folder. A later press starts from that state.
  EXPECT_EQ(count("editMessageText"), 0u);
  EXPECT_EQ(session().current_path, fotos);
  EXPECT_FALSE(session().showing_roots);
  press(cb::SelectRoot{0});  // the inbox exists: opens
  EXPECT_EQ(last("editMessageText").at("text"), "📂 *📥 Inbox*\n\n`" + config_->inbox_dir.string() + "`");
  // The command replaces the session instead of resuming it, so the folder opened above is
  // forgotten.
  command("/explore");  // a new session at the selector
  EXPECT_TRUE(session().showing_roots);
  EXPECT_TRUE(session().current_path.empty());
}

TEST_F(Views, SendingAndDeletingMarkedFiles) {
  const fs::path docs = dir_ / "docs";
  touch(docs / "a.txt", "contenido de a");
  touch(docs / "b.txt", "b");
  fs::create_directories(docs / "sub");
  add_rule("r1", "Docs", docs);
  command("/explore");
  press(cb::SelectRoot{1});
  // Entry 0 is the folder "sub". Only files can be marked, and as nothing changes the keyboard is
  // not redrawn.
  press(cb::ToggleSelect{0});  // a folder: nothing
  EXPECT_EQ(count("editMessageReplyMarkup"), 0u);
  press(cb::ToggleSelect{1});
  press(cb::ToggleSelect{2});
  // With marks present a row for clearing them and for the actions appears between the entries and
  // the navigation.
  EXPECT_EQ(labels(last("editMessageReplyMarkup")),
            (std::vector<std::string>{"📁 sub", "✅ a.txt", "✅ b.txt", "❌ Quitar 2 sel. | ⚡ Acciones",
                                      "↩️ Raíces | 1/1", "❌ Cerrar Explorador"}));
  press(cb::ShowActions{});
  EXPECT_EQ(labels(last("editMessageReplyMarkup")),
            (std::vector<std::string>{"📤 Enviar al móvil | 🗑 Eliminar", "✂️ Mover | 📋 Copiar", "⬅️ Volver"}));

  // The file goes after being marked, which the session does not notice.
  fs::remove(docs / "b.txt");
  press(cb::ActionSendToPhone{});
  // The count is that of the marks. The missing file is passed over without a warning, so this
  // progress text remains the last edit.
  EXPECT_EQ(last("editMessageText").at("text"), "📤 Enviando 2 archivo(s)...");
  EXPECT_TRUE(last("editMessageText").at("reply_markup").at("inline_keyboard").empty());
  ASSERT_EQ(count("sendDocument"), 1u);
  EXPECT_EQ(last("sendDocument").at("chat_id"), std::to_string(kAna));
  EXPECT_EQ(last("sendDocument").at("document").at("filename"), "a.txt");
  EXPECT_EQ(last("sendDocument").at("document").at("bytes"), "contenido de a");
  // Sending uses up the marks; a second press would not send the files again.
  EXPECT_TRUE(session().selected.empty());

  touch(docs / "b.txt", "b");
  // The sending left the message without buttons. Showing page 0 brings the listing back, where
  // a.txt and b.txt are entries 1 and 2.
  press(cb::SetPage{0});
  press(cb::ToggleSelect{1});
  press(cb::ToggleSelect{2});
  // This press only asks. The marks must outlive the question, because the confirmation carries no
  // paths and works from the session.
  press(cb::ActionDelete{});
  json prompt = last("editMessageText");
  EXPECT_EQ(prompt.at("text"), "⚠️ ¿Estás seguro de eliminar 2 archivo(s)?\nEsta acción no se puede deshacer.");
  EXPECT_EQ(labels(prompt), (std::vector<std::string>{"⚠️ SÍ, ELIMINAR | ❌ Cancelar"}));
  EXPECT_EQ(session().selected.size(), 2u);

  fs::remove(docs / "b.txt");
  press(cb::ActionConfirmDelete{});
  json result = last("editMessageText");
  // A marked file that is already gone counts among the 2 but not among the deleted, and gets no
  // line of its own.
  EXPECT_EQ(result.at("text"), "✅ Eliminados 1 de 2 archivo(s).\n📂 Explorador:");
  EXPECT_FALSE(result.contains("parse_mode"));
  // The listing is read again after the deletion, so neither file appears and no marks are left.
  EXPECT_EQ(labels(result), (std::vector<std::string>{"📁 sub", "↩️ Raíces | 1/1", "❌ Cerrar Explorador"}));
  EXPECT_FALSE(fs::exists(docs / "a.txt"));
  // A second confirmation finds no marks: it reports 0 of 0 and draws the folder again.
  press(cb::ActionConfirmDelete{});
  EXPECT_EQ(last("editMessageText").at("text"), "✅ Eliminados 0 de 0 archivo(s).\n📂 Explorador:");
  EXPECT_EQ(labels(last("editMessageText")).size(), 3u);

  const std::size_t edits = count("editMessageText");
  press(cb::ActionDelete{});  // nothing marked: only the answer
  press(cb::ActionSendToPhone{});
  EXPECT_EQ(count("editMessageText"), edits);
}

// The rule covers dir_, and with it the data folder, but being under a rule is not enough:
// entering, sending and deleting must each refuse what lies in the data folder.
TEST_F(Views, TheDataFolderStaysClosed) {
  // A rule on the folder that holds the data folder.
  touch(data_ / "veltrimak.db", "db");
  touch(data_ / ".config_key", "key");
  touch(config_->inbox_dir / "recibido.pdf", "pdf");
  add_rule("home", "Casa", dir_);
  command("/explore");
  press(cb::SelectRoot{1});
  const ExplorerSession s = session();
  // The size serves as "not found", which the assertion below turns into a failure. The data
  // folder is thus listed; it is the entering that is refused.
  std::size_t data_entry = s.entries.size();
  for (std::size_t i = 0; i < s.entries.size(); ++i)
    if (s.entries[i].path == data_) data_entry = i;
  ASSERT_LT(data_entry, s.entries.size());
  const std::size_t edits = count("editMessageText");
  press(cb::NavEnterDir{data_entry});
  // The refusal is silent: no edit, and the session stays in the folder it was in.
  EXPECT_EQ(count("editMessageText"), edits);
  EXPECT_EQ(session().current_path, dir_);

  {
    // Marks that could only have come from a listing of the data folder.
    std::lock_guard lock(deps_.explorer_sessions->mutex);
    deps_.explorer_sessions->sessions[kAna].selected = {data_ / ".config_key", config_->inbox_dir / "recibido.pdf"};
  }
  press(cb::ActionSendToPhone{});
  // One refused mark does not stop the rest: the inbox file is still sent, and the other is named
  // in the closing text.
  ASSERT_EQ(count("sendDocument"), 1u);
  EXPECT_EQ(last("sendDocument").at("document").at("filename"), "recibido.pdf");
  EXPECT_EQ(last("editMessageText").at("text"), "📤 Enviando 2 archivo(s)...\n⚠️ " +
                                                    (data_ / ".config_key").string() +
                                                    ": ruta fuera de las carpetas sincronizadas");
  {
    std::lock_guard lock(deps_.explorer_sessions->mutex);
    deps_.explorer_sessions->sessions[kAna].selected = {data_ / "veltrimak.db", data_ / ".config_key"};
  }
  press(cb::ActionConfirmDelete{});
  // Each refused path gets its line with the reason, between the count and the heading of the
  // listing.
  EXPECT_EQ(last("editMessageText").at("text"),
            "✅ Eliminados 0 de 2 archivo(s).\n⚠️ " + (data_ / "veltrimak.db").string() +
                ": ruta fuera de las carpetas sincronizadas\n⚠️ " +
                (data_ / ".config_key").string() +
                ": ruta fuera de las carpetas sincronizadas\n📂 Explorador:");
  EXPECT_TRUE(fs::exists(data_ / "veltrimak.db"));
  EXPECT_TRUE(fs::exists(data_ / ".config_key"));
}

// Each marked path stands for one outcome. Whether it may be deleted is decided from the disk and
// the rules at the moment of the confirmation, not from what held when it was marked.
TEST_F(Views, ADeletionJudgesEachMarkedPathAsTheFoldersAreWhenItRuns) {
  // docs and vol get a rule each; fuera gets none and holds what must survive.
  const fs::path docs = dir_ / "docs", vol = dir_ / "vol", fuera = dir_ / "fuera";
  touch(docs / "borrar.txt");
  touch(docs / "swap" / "victim.txt", "mine");
  touch(docs / "dentro.txt", "dentro");
  touch(vol / "desact.txt");
  touch(fuera / "victim.txt", "theirs");
  touch(config_->inbox_dir / "recibido.pdf");
  // One link leads out of the allowed folders and one stays inside. Deletion leaves both alone,
  // unlike sending, which follows a link whose target is allowed.
  fs::create_symlink(fuera / "victim.txt", docs / "enlace.txt");
  fs::create_symlink(docs / "dentro.txt", docs / "enlace_dentro.txt");
  ::mkfifo((docs / "tubo").c_str(), 0600);
  add_rule("r1", "Docs", docs);
  add_rule("r2", "Vol", vol);
  command("/explore");
  // The root is looked up by its rule's id, so the test does not depend on the order in which the
  // rules are listed.
  const auto roots = session().roots;
  const auto docs_root =
      std::find_if(roots.begin(), roots.end(), [](const ExplorerRoot& r) { return r.id == "r1"; });
  ASSERT_NE(docs_root, roots.end());
  press(cb::SelectRoot{static_cast<std::size_t>(docs_root - roots.begin())});
  // "swap" is the only folder in docs and so its first entry. Going into it makes it the page that
  // would be drawn again after the deletion.
  press(cb::NavEnterDir{0});
  ASSERT_EQ(session().current_path, docs / "swap");
  {
    std::lock_guard lock(deps_.explorer_sessions->mutex);
    // Eight marks: a plain file, one in the folder to be swapped, two links, a pipe, one under the
    // rule to be switched off, one that never existed and one in the inbox.
    deps_.explorer_sessions->sessions[kAna].selected = {
        docs / "borrar.txt", docs / "swap" / "victim.txt",
        docs / "enlace.txt", docs / "enlace_dentro.txt",
        docs / "tubo",       vol / "desact.txt",
        docs / "ya_no.txt",  config_->inbox_dir / "recibido.pdf"};
  }
  // Between the marks and the confirmation: the folder is swapped for a link
  // out of the rules' folders, and rule Vol is switched off.
  fs::rename(docs / "swap", docs / "swap.real");
  // From here on the marked docs/swap/victim.txt names the file in fuera. A check of the path's
  // text alone would let it be deleted.
  fs::create_directory_symlink(fuera, docs / "swap");
  // The rule is changed in the database behind the session's back, so the confirmation has to read
  // the rules anew.
  ASSERT_TRUE(with_db(*db_, [](Database& db) {
    return exec(db, "UPDATE sync_rules SET enabled = 0 WHERE id = 'r2'");
  }));
  press(cb::ActionConfirmDelete{});

  const json result = last("editMessageText");
  const auto left = [](const fs::path& path, const char* why) {
    return "\n⚠️ " + path.string() + ": " + why;
  };
  // borrar.txt and recibido.pdf are the 2 deleted. Five paths are named with a reason, and
  // ya_no.txt, which is simply absent, gets no line: 2 + 5 + 1 = 8.
  EXPECT_EQ(result.at("text"),
            "✅ Eliminados 2 de 8 archivo(s)." +
                left(docs / "swap" / "victim.txt", "ruta fuera de las carpetas sincronizadas") +
                left(docs / "enlace.txt", "es un enlace, no un archivo") +
                left(docs / "enlace_dentro.txt", "es un enlace, no un archivo") +
                left(docs / "tubo", "no es un archivo normal") +
                left(vol / "desact.txt", "ruta fuera de las carpetas sincronizadas") +
                "\n📂 Explorador:");
  // The page is not drawn again from where the swapped folder now leads.
  EXPECT_TRUE(result.at("reply_markup").at("inline_keyboard").empty());
  EXPECT_FALSE(fs::exists(docs / "borrar.txt"));
  EXPECT_FALSE(fs::exists(config_->inbox_dir / "recibido.pdf"));
  // Both victim files must survive: the one moved aside with the real folder and the one the link
  // now leads to.
  for (const fs::path& kept : {docs / "swap.real" / "victim.txt", fuera / "victim.txt",
                               docs / "dentro.txt", vol / "desact.txt", docs / "tubo"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  // is_symlink looks at the link itself, whereas exists would follow it and say nothing about
  // whether the link remains.
  for (const fs::path& link : {docs / "enlace.txt", docs / "enlace_dentro.txt"})
    EXPECT_TRUE(fs::is_symlink(link)) << link;
}

TEST_F(Views, NoSessionNoChange) {
  // No /explore was sent, so there is no session. Each press must still be answered, but none may
  // create a view or fail.
  for (const CallbackAction& a : std::vector<CallbackAction>{cb::NavEnterDir{0}, cb::NavUp{}, cb::SetPage{1},
                                                             cb::ToggleSelect{0}, cb::ClearSelection{},
                                                             cb::SelectRoot{0}, cb::ActionDelete{}})
    press(a);
  EXPECT_EQ(count("editMessageText") + count("editMessageReplyMarkup"), 0u);
  EXPECT_EQ(count("answerCallbackQuery"), 7u);
}

TEST_F(Views, TheSettingsPanel) {
  command("/config");
  json sent = last("sendMessage");
  EXPECT_EQ(sent.at("parse_mode"), "MarkdownV2");
  EXPECT_NE(sent.at("text").get<std::string>().find("⚡ Workers: 4\n"), std::string::npos);

  // Nothing is stored yet, so the step starts from the default: 4 + 1 = 5 is written and the same
  // message redrawn.
  press(cb::AdjustSetting{"max_workers", 1});
  EXPECT_EQ(stored("max_workers"), "5");
  json edit = last("editMessageText");
  EXPECT_EQ(edit.at("parse_mode"), "MarkdownV2");
  EXPECT_NE(edit.at("text").get<std::string>().find("⚡ Workers: 5\n"), std::string::npos);
  EXPECT_EQ(labels(edit)[2], "⚡ Workers -1 | 5 workers | ⚡ Workers +1");

  // From no limit the cycle goes to its first step, 100.
  press(cb::CycleBandwidth{});
  EXPECT_EQ(stored("bandwidth_limit_kbps"), "100");
  EXPECT_EQ(labels(last("editMessageText"))[3], "🌐 BW: 100 KB/s");
  press(cb::SetSetting{"language", "en"});
  EXPECT_EQ(stored("language"), "en");
  // This equals the default, but a press stores it all the same.
  press(cb::SetSetting{"notification_level", "errors_only"});
  EXPECT_EQ(stored("notification_level"), "errors_only");
  EXPECT_NE(last("editMessageText")
                .at("text")
                .get<std::string>()
                .find("🔔 Notificaciones: errors\\_only\n"),
            std::string::npos);
  const std::size_t edits = count("editMessageText");
  // One redraw for each of the four accepted presses; the count is the baseline for the refused
  // ones below.
  EXPECT_EQ(edits, 4u);

  // Keys outside the panel's, and values its buttons never offer: nothing
  // read, written or drawn.
  store("telegram_bot_token", "kept");
  // Callback data comes from outside, so the key is checked as well as the value. Without that, a
  // press could rewrite who may use the bot or its token.
  press(cb::ToggleSetting{"telegram_allowed_ids"});
  press(cb::SetSetting{"telegram_bot_token", "forged"});
  // The panel shows the debounce but has no button for it, so an adjustment of that key is not
  // taken.
  press(cb::AdjustSetting{"debounce_ms", 1});
  press(cb::SetSetting{"language", "../../etc/passwd"});
  press(cb::SetSetting{"notification_level", std::string(3000, 'x')});
  press(cb::SetSetting{"notification_level", "a b_c"});
  EXPECT_EQ(stored("telegram_allowed_ids"), "55");
  EXPECT_EQ(stored("telegram_bot_token"), "kept");
  EXPECT_EQ(stored("debounce_ms"), std::nullopt);
  EXPECT_EQ(stored("language"), "en");
  EXPECT_EQ(stored("notification_level"), "errors_only");
  EXPECT_EQ(count("editMessageText"), edits);

  press(cb::AdjustSetting{"max_workers", -1}, 0);  // no message to redraw: still written
  EXPECT_EQ(stored("max_workers"), "4");
  EXPECT_EQ(count("editMessageText"), edits);
  // All eleven presses are answered, the refused ones too.
  EXPECT_EQ(count("answerCallbackQuery"), 11u);
  // No press touched start_with_os, so the host was never asked to change the start with the
  // session.
  EXPECT_TRUE(host_->autostarts().empty());
}

TEST_F(Views, TogglesOnAFreshDatabaseDoWhatTheirButtonsSay) {
  command("/settings");
  // Three stored toggles show off; the confirmation is the AI
  // configuration's, on by default.
  EXPECT_EQ(labels(last("sendMessage"))[0], "🤖 IA ON | 🛡 Confirmación OFF");
  EXPECT_EQ(labels(last("sendMessage"))[1], "💾 Backup ON | ▶️ Auto-inicio ON");
  struct Case {
    std::string key;
    std::string written;
    std::size_t row;
    std::string shown;
  };
  // The cases run in order on one database, so each row shown also carries the earlier presses:
  // "Backup OFF" in the third comes from the second.
  const std::vector<Case> cases = {
      {"ai_enabled", "true", 0, "🤖 IA OFF | 🛡 Confirmación OFF"},
      {"config_backup_enabled", "true", 1, "💾 Backup OFF | ▶️ Auto-inicio ON"},
      {"start_with_os", "true", 1, "💾 Backup OFF | ▶️ Auto-inicio OFF"},
      {"start_with_os", "false", 1, "💾 Backup OFF | ▶️ Auto-inicio ON"},
      {"ai_enabled", "false", 0, "🤖 IA ON | 🛡 Confirmación OFF"},
  };
  for (const Case& c : cases) {
    press(cb::ToggleSetting{c.key});
    EXPECT_EQ(stored(c.key), c.written) << c.key;
    EXPECT_EQ(labels(last("editMessageText"))[c.row], c.shown) << c.key;
  }
  // The entry follows the stored switch each time.
  EXPECT_EQ(host_->autostarts(), (std::vector<bool>{true, false}));
}

// Another program's file at the entry's place stays: the switch stores
// nothing, and the panel keeps showing the start as it is.
TEST_F(Views, AStartWithTheSessionThatIsRefusedStaysOffInTheSettings) {
  host_->autostart_refusal = "no es la entrada de este programa";
  command("/settings");
  press(cb::ToggleSetting{"start_with_os"});
  // The host is asked before anything is written, so a refusal leaves the key absent, not set to
  // "false".
  EXPECT_EQ(stored("start_with_os"), std::nullopt);
  EXPECT_EQ(labels(last("editMessageText"))[1], "💾 Backup ON | ▶️ Auto-inicio ON");
  // The fake host records the request although it refused it, which shows that the press did try.
  EXPECT_EQ(host_->autostarts(), (std::vector<bool>{true}));
}

// Switching the confirmation off takes two presses, the switch and then the button under the
// caution; switching it on takes one. The AI configuration decides what is in force, and the
// separate key is written along with it.
TEST_F(Views, TheConfirmationGoesOffOnlyThroughTheCautionAndOnAtOnce) {
  // No engine runs: the stored configuration is the one in force. Its
  // other fields stay as they were.
  AIConfig config;
  // This field and the next are set so that required() can tell whether a switch rewrites the
  // configuration without losing the rest of it.
  config.provider = AIProvider::OpenAI;
  config.cloud_privacy_acknowledged = true;
  store("ai_config", serialize_ai_config(config));
  store("ai_require_confirmation", "false");  // disagrees: not what the panel shows
  command("/settings");
  // The panel shows the confirmation on, as in the configuration, although the separate key says
  // "false".
  EXPECT_NE(
      last("sendMessage").at("text").get<std::string>().find("🛡 Confirmar acciones IA: ✅\n"),
      std::string::npos);
  // Reads the stored configuration anew at each call and checks the untouched fields along the
  // way, so every use also guards against their loss.
  const auto required = [&] {
    auto read = parse_ai_config(stored("ai_config").value_or(""));
    EXPECT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->provider, AIProvider::OpenAI);
    EXPECT_TRUE(read->cloud_privacy_acknowledged);
    return read->require_confirmation;
  };

  // The switch asks first, and its "Cancelar" keeps the confirmation on.
  for (const char* answer : {"true", "false"}) {
    // The value differs by round: "false" from the set-up in the first, "true" from the cancel in
    // the second. The caution must leave either as it was.
    const auto key_before = stored("ai_require_confirmation");
    press(cb::ToggleSetting{"ai_require_confirmation"});
    const json caution = last("editMessageText");
    EXPECT_EQ(caution.at("text"),
              "⚠️ Los movimientos, copias, renombrados y borrados que proponga el asistente se "
              "harán al "
              "instante, sin confirmación.");
    EXPECT_FALSE(caution.contains("parse_mode"));
    EXPECT_EQ(caution.at("message_id"), 77);
    const json& buttons = caution.at("reply_markup").at("inline_keyboard");
    ASSERT_EQ(buttons.size(), 1u);
    // Both buttons set an explicit value and do not toggle, so pressing one twice, or late, cannot
    // turn the setting the wrong way.
    EXPECT_EQ(buttons[0],
              (json::array({
                  {{"text", "⚠️ Desactivar confirmaciones"},
                   {"callback_data", R"({"SetSetting":["ai_require_confirmation","false"]})"}},
                  {{"text", "❌ Cancelar"},
                   {"callback_data", R"({"SetSetting":["ai_require_confirmation","true"]})"}},
              })));
    EXPECT_TRUE(required()) << "nothing is switched by the caution itself";
    EXPECT_EQ(stored("ai_require_confirmation"), key_before);

    press(cb::SetSetting{"ai_require_confirmation", answer});
    const bool on = std::string_view(answer) == "true";
    EXPECT_EQ(required(), on) << answer;
    // Either answer writes the separate key too, which ends the disagreement made in the set-up.
    EXPECT_EQ(stored("ai_require_confirmation"), answer);
    const json panel = last("editMessageText");
    EXPECT_EQ(panel.at("parse_mode"), "MarkdownV2");
    EXPECT_NE(panel.at("text").get<std::string>().find(on ? "🛡 Confirmar acciones IA: ✅\n"
                                                          : "🛡 Confirmar acciones IA: ❌\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(labels(panel)[0],
              on ? "🤖 IA ON | 🛡 Confirmación OFF" : "🤖 IA ON | 🛡 Confirmación ON");
  }

  // Switching it on again is one press.
  press(cb::ToggleSetting{"ai_require_confirmation"});
  // Going to the stricter setting needs no caution: the press writes it and redraws the panel at
  // once.
  EXPECT_TRUE(required());
  EXPECT_EQ(stored("ai_require_confirmation"), "true");
  EXPECT_EQ(labels(last("editMessageText"))[0], "🤖 IA ON | 🛡 Confirmación OFF");

  // No other value of the key is taken, and without a message to edit the
  // switch shows nothing and so changes nothing.
  const std::size_t edits = count("editMessageText");
  // Only the exact "true" and "false" are taken for this key, so neither "no" nor "False" can
  // switch the confirmation off.
  press(cb::SetSetting{"ai_require_confirmation", "no"});
  press(cb::SetSetting{"ai_require_confirmation", "False"});
  // With date 0 the caution cannot be shown, and without it the confirmation must not go off.
  press(cb::ToggleSetting{"ai_require_confirmation"}, 0);
  EXPECT_TRUE(required());
  EXPECT_EQ(count("editMessageText"), edits);
}

}  // namespace
}  // namespace vk::telegram
