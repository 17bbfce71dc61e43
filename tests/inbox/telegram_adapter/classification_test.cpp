// Received files classified into the rules' folders and the inbox organised,
// through the bot's handlers against the fake Bot API, on real folders. No
// model: on an empty index the folder tool's category rules decide.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "inbox/telegram_adapter/inbox_fixture.h"
#include "lib/files.h"

namespace vk::telegram {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kAna = test::kApprovedUser;

class Classification : public test::InboxBotTest {
 protected:
  void SetUp() override {
    InboxBotTest::SetUp();
    fotos_ = dir_ / "Fotos";
    fs::create_directories(fotos_);
  }
  void add_rule(const std::string& id, const fs::path& folder) {
    InboxBotTest::add_rule(id, folder.filename().string(), folder);
  }
  fs::path received(const std::string& name, const std::string& bytes = "jpeg") {
    const fs::path p = config_->inbox_dir / name;
    touch(p, bytes);
    return p;
  }
  void press_data(const std::string& data, std::int64_t date = 1700000000) {
    handle_callback_query(deps_, test::FakeBotApi::press_from(kAna, data, 77, date)["callback_query"]);
  }
  void press(const CallbackAction& action, std::int64_t date = 1700000000) {
    press_data(button_data(*buttons_, action), date);
  }
  std::string last_text() { return last("editMessageText").value("text", ""); }
  // The data of the button labelled `label` in a sent keyboard.
  static std::string button(const json& params, const std::string& label) {
    for (auto& row : params.at("reply_markup").at("inline_keyboard"))
      for (auto& b : row)
        if (b.at("text") == label) return b.at("callback_data");
    ADD_FAILURE() << "no button " << label << " in " << params.dump();
    return {};
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (auto& c : api_.calls("answerCallbackQuery")) out.push_back(c.params.value("text", ""));
    return out;
  }

  fs::path fotos_;
};

TEST_F(Classification, AReceivedPhotoIsClassifiedAndMovedFromItsButtons) {
  add_rule("r1", dir_ / "Documentos");
  add_rule("r2", fotos_);
  api_.add_file("p1", "photos/p1.jpg", "bytes of the photo");
  handle_message(deps_, test::FakeBotApi::message_from(
                            kAna, {{"document", {{"file_id", "p1"}, {"file_name", "IMG_2024.JPG"}}}})["message"]);
  const fs::path photo = config_->inbox_dir / "IMG_2024.JPG";
  ASSERT_TRUE(fs::exists(photo));

  press_data(button(last("editMessageText"), "🤖 Analizar con IA"));
  EXPECT_EQ(notices(), std::vector<std::string>{"🤖 Analizando archivo..."});
  json suggestion = last("editMessageText");
  EXPECT_EQ(suggestion.at("parse_mode"), "MarkdownV2");
  // A 32-bit 0.7 widened shows 69.
  EXPECT_EQ(suggestion.at("text"), "🤖 *Sugerencia de la IA*\n\n📄 `IMG_2024.JPG`\n📁 `" + fotos_.string() +
                                       "`\n🎯 Confianza: 69%\n\n💡 Image file, found photo folder");
  EXPECT_EQ(labels(suggestion),
            (std::vector<std::string>{"📁 Mover a carpeta", "📂 Elegir otra carpeta | ❌ Dejar en Inbox"}));

  press_data(button(suggestion, "📁 Mover a carpeta"));
  EXPECT_EQ(notices(), (std::vector<std::string>{"🤖 Analizando archivo...", "📁 Moviendo archivo..."}));
  EXPECT_EQ(last_text(), "✅ *Archivo organizado*\n\n📄 `IMG_2024.JPG`\n📁 `" + fotos_.string() +
                             "`\n\n1 archivo\\(s\\) movido\\(s\\) a " + escape_markdown_v2(fotos_.string()));
  EXPECT_TRUE(labels(last("editMessageText")).empty());
  EXPECT_FALSE(fs::exists(photo));
  EXPECT_EQ(*read_file(fotos_ / "IMG_2024.JPG"), "bytes of the photo");
  // The move was confirmed at once: nothing waits.
  EXPECT_EQ(api_.calls("answerCallbackQuery").size(), 2u);
}

TEST_F(Classification, SuggestionTexts) {
  const fs::path a = received("notas");
  // No rule: the tool has no folder to offer.
  press(cb::ClassifyFile{a.string()});
  EXPECT_EQ(last_text(),
            "🤔 *No pude determinar la mejor carpeta*\n\n`notas`\n\nEl archivo se quedará en el Inbox\\.");
  EXPECT_TRUE(labels(last("editMessageText")).empty());

  // No category fits: the first folder at 0.3; a path ending in ".." has no name.
  add_rule("r1", dir_ / "Varios");
  press(cb::ClassifyFile{(config_->inbox_dir / "..").string()});
  EXPECT_EQ(last_text(), "🤖 *Sugerencia de la IA*\n\n📄 `archivo`\n📁 `" + (dir_ / "Varios").string() +
                             "`\n🎯 Confianza: 30%\n\n💡 No strong match found, using first available folder");

  // A message no longer reachable is not edited, the press still answered.
  const std::size_t edits = api_.calls("editMessageText").size();
  press(cb::ClassifyFile{a.string()}, 0);
  EXPECT_EQ(api_.calls("editMessageText").size(), edits);
  EXPECT_EQ(notices().size(), 3u);
}

TEST_F(Classification, MovesThatDoNotHappen) {
  add_rule("r1", fotos_);
  const fs::path kept = received("a.jpg");
  fs::create_directories(data_);
  std::ofstream(data_ / ".config_key") << "secret";
  struct Case {
    std::string file;
    std::string destination;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      // Removed meanwhile: nothing to move, which is no failure.
      {(config_->inbox_dir / "gone.jpg").string(), fotos_.string(),
       "✅ *Archivo organizado*\n\n📄 `gone.jpg`\n📁 `" + fotos_.string() + "`\n\n0 archivo\\(s\\) movido\\(s\\)"},
      {kept.string(), (dir_ / "outside").string(),
       "❌ Error al mover:\nRuta fuera de las carpetas sincronizadas: " + (dir_ / "outside").string()},
  };
  for (const Case& c : cases) {
    press(cb::ConfirmClassify{c.file, c.destination});
    EXPECT_TRUE(last_text().starts_with(c.text_start)) << last_text();
  }
  // A rule above the data folder does not open it: neither its files nor
  // the folder itself take part in a move.
  add_rule("r2", dir_);
  press(cb::ConfirmClassify{(data_ / ".config_key").string(), fotos_.string()});
  EXPECT_TRUE(last_text().starts_with("❌ Error al mover:\n0 movido(s), 1 error(es): ")) << last_text();
  press(cb::ConfirmClassify{kept.string(), data_.string()});
  EXPECT_EQ(last_text(), "❌ Error al mover:\nRuta fuera de las carpetas sincronizadas: " + data_.string());
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(data_ / ".config_key"));
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  EXPECT_EQ(notices(), std::vector<std::string>(cases.size() + 2, "📁 Moviendo archivo..."));
}

TEST_F(Classification, LeftInTheInboxOrOpenedInTheExplorer) {
  const fs::path a = received("a.pdf");
  received("b.pdf");
  press(cb::CancelClassify{a.string()});
  EXPECT_EQ(last_text(), "✅ Archivo guardado en Inbox.");
  EXPECT_FALSE(last("editMessageText").contains("parse_mode"));
  EXPECT_TRUE(fs::exists(a));

  press(cb::OpenInExplorer{a.string()});
  const json page = last("editMessageText");
  EXPECT_EQ(page.at("text"), "📂 *Explorador*\n\nUbicación: `" + config_->inbox_dir.string() +
                                 "`\n\nSelecciona una carpeta destino y pulsa Acciones → Mover");
  EXPECT_EQ(labels(page), (std::vector<std::string>{"✅ a.pdf", "📄 b.pdf", "❌ Quitar 1 sel. | ⚡ Acciones",
                                                    "↩️ Raíces | 1/1", "❌ Cerrar Explorador"}));

  // A folder outside every allowed one (the data folder above the inbox)
  // is refused and the presser's session stays as it was.
  press(cb::OpenInExplorer{(data_ / "veltrimak.db").string()});
  EXPECT_EQ(last_text(), "❌ No se pudo abrir el explorador.");
  {
    std::lock_guard lock(deps_.explorer_sessions->mutex);
    EXPECT_EQ(deps_.explorer_sessions->sessions.at(kAna).selected, std::vector<fs::path>{a});
  }
  // These presses only get the frame's plain answer.
  for (const auto& c : api_.calls("answerCallbackQuery")) EXPECT_FALSE(c.params.contains("text"));
}

TEST_F(Classification, OrganizingTheInbox) {
  add_rule("r1", fotos_);
  command("/organize");
  auto sent = api_.calls("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params.at("text"), "📂 Analizando archivos en Inbox...");
  EXPECT_EQ(sent[1].params.at("text"), "📂 El Inbox está vacío. No hay archivos para organizar.");
  EXPECT_TRUE(api_.calls("editMessageText").empty());

  received("IMG_1.jpg", "uno");
  received("IMG_2.png", "dos");
  fs::create_directories(config_->inbox_dir / "carpeta");  // not listed
  fs::create_symlink(config_->inbox_dir / "IMG_1.jpg", config_->inbox_dir / "enlace.jpg");  // not listed
  command("/organize");
  const json plan = last("editMessageText");
  EXPECT_EQ(plan.at("message_id"), 2002);  // the second status message
  const std::string text = plan.at("text");
  EXPECT_TRUE(text.starts_with("📋 *Plan de organización*\n\n📥 Archivos en Inbox: 2\n📤 A organizar: 2\n\n📁 `" +
                               fotos_.string() + "`\n"))
      << text;
  EXPECT_NE(text.find("⚠️ IMG\\_1\\.jpg \\(69%\\)"), std::string::npos) << text;
  EXPECT_EQ(labels(plan),
            (std::vector<std::string>{"✅ Ejecutar todo (2 archivos)", "📂 Ver en Explorador | ❌ Cancelar"}));
  EXPECT_EQ(button(plan, "❌ Cancelar"), "cancel");
  const std::string run = button(plan, "✅ Ejecutar todo (2 archivos)");
  const std::string open = button(plan, "📂 Ver en Explorador");
  EXPECT_TRUE(run.starts_with("t:"));
  EXPECT_TRUE(open.starts_with("t:"));

  fs::remove(config_->inbox_dir / "IMG_2.png");  // vanished before the run
  press_data(run);
  EXPECT_EQ(notices(), std::vector<std::string>{"📁 Organizando archivos..."});
  EXPECT_EQ(last_text(), "✅ *Organización completada*\n\n📁 Archivos movidos: 1\n❌ Errores: 0");
  EXPECT_EQ(*read_file(fotos_ / "IMG_1.jpg"), "uno");

  // The plan's explorer button carries the inbox itself: a root opens as
  // itself, with nothing marked.
  press_data(open);
  const json page = last("editMessageText");
  EXPECT_EQ(page.at("text"), "📂 *Explorador*\n\nUbicación: `" + config_->inbox_dir.string() +
                                 "`\n\nSelecciona una carpeta destino y pulsa Acciones → Mover");
  const auto rows = labels(page);
  EXPECT_EQ(rows.front(), "📁 carpeta");
  for (const std::string& row : rows) EXPECT_FALSE(row.starts_with("✅")) << row;
  std::lock_guard lock(deps_.explorer_sessions->mutex);
  const ExplorerSession& session = deps_.explorer_sessions->sessions.at(kAna);
  EXPECT_EQ(session.current_path, config_->inbox_dir);
  EXPECT_TRUE(session.selected.empty());
}

TEST_F(Classification, NothingClassified) {
  received("a.txt");
  command("/organize");  // no rule, so no folder for anything
  const json plan = last("editMessageText");
  EXPECT_EQ(plan.at("text"),
            "📋 *Plan de organización*\n\n📥 Archivos en Inbox: 1\n📤 A organizar: 0\n\n"
            "❌ No se pudieron clasificar archivos\\. Verifica que hayas creado reglas de sync\\.");
  EXPECT_EQ(labels(plan), std::vector<std::string>{"📂 Ver en Explorador | ❌ Cancelar"});
}

TEST_F(Classification, BatchCounts) {
  add_rule("r1", fotos_);
  const fs::path docs = dir_ / "Docs";
  add_rule("r2", docs);
  const fs::path a = received("a.jpg"), b = received("b.jpg"), c = received("c.pdf");
  const fs::path gone = config_->inbox_dir / "gone.pdf";
  struct Case {
    std::string plan;
    std::string summary;
  };
  auto entry = [](const fs::path& p) { return json::array({p.string(), p.filename().string(), 0.7}); };
  const std::vector<Case> cases = {
      // Two folders of two files, one vanished: it counts as no error.
      {json{{fotos_.string(), {entry(a), entry(b)}}, {docs.string(), {entry(c), entry(gone)}}}.dump(),
       "✅ *Organización completada*\n\n📁 Archivos movidos: 3\n❌ Errores: 0"},
      // A folder outside the allowed ones fails its move.
      {json{{(dir_ / "fuera").string(), {entry(fotos_ / "a.jpg")}}}.dump(),
       "✅ *Organización completada*\n\n📁 Archivos movidos: 0\n❌ Errores: 1"},
      {"not a plan", "✅ *Organización completada*\n\n📁 Archivos movidos: 0\n❌ Errores: 0"},
  };
  for (const Case& k : cases) {
    press(cb::OrganizeBatch{k.plan});
    EXPECT_EQ(last_text(), k.summary) << k.plan;
  }
  EXPECT_TRUE(fs::exists(fotos_ / "a.jpg"));
  EXPECT_TRUE(fs::exists(fotos_ / "b.jpg"));
  EXPECT_TRUE(fs::exists(docs / "c.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "fuera"));
}

// Camera names collide: a synced photo of the same name stays as it is,
// from the file's button and from the plan alike.
TEST_F(Classification, OrganisingKeepsASameNamedFileInTheFolder) {
  add_rule("r1", fotos_);
  const std::regex stored_name(R"(IMG_0001_\d{8}_\d{6}(_2)?\.JPG)");
  touch(fotos_ / "IMG_0001.JPG", "sincronizada");
  const fs::path first = received("IMG_0001.JPG", "primera");
  press(cb::ConfirmClassify{first.string(), fotos_.string()});
  const std::string text = last_text();
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(text, shown, stored_name)) << text;
  EXPECT_EQ(text, "✅ *Archivo organizado*\n\n📄 `" + shown.str() + "`\n📁 `" + fotos_.string() +
                      "`\n\n1 archivo\\(s\\) movido\\(s\\) a " +
                      escape_markdown_v2(fotos_.string()));
  EXPECT_EQ(*read_file(fotos_ / shown.str()), "primera");

  const fs::path second = received("IMG_0001.JPG", "segunda");
  const auto entry = json::array({second.string(), "IMG_0001.JPG", 0.9});
  press(cb::OrganizeBatch{json{{fotos_.string(), {entry}}}.dump()});
  EXPECT_EQ(last_text(), "✅ *Organización completada*\n\n📁 Archivos movidos: 1\n❌ Errores: 0");

  EXPECT_EQ(*read_file(fotos_ / "IMG_0001.JPG"), "sincronizada");
  std::vector<std::string> contents;
  for (const auto& e : fs::directory_iterator(fotos_)) {
    const std::string name = e.path().filename().string();
    if (name == "IMG_0001.JPG") continue;
    EXPECT_TRUE(std::regex_match(name, stored_name)) << name;
    contents.push_back(*read_file(e.path()));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"primera", "segunda"}));
  EXPECT_TRUE(fs::is_empty(config_->inbox_dir));
}

// A tmpfs of its own at a folder of the test (as root), unmounted when the
// guard goes.
class Tmpfs {
 public:
  Tmpfs(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size;
    mounted_ =
        ::geteuid() == 0 && ::mount("vk_tarjeta", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

class ClassificationMoves : public Classification {
 protected:
  // "📁 Mover a carpeta" of a received file into the rule folder `folder`,
  // with a folder outside every rule holding a file of the same name: a
  // folder on either side swapped for a link to it between the judgement and
  // the move, a received link, and the move itself.
  void moves_into(const fs::path& folder) {
    add_rule("r1", folder);
    const fs::path fuera = dir_ / "fuera";
    touch(fuera / "IMG_1.JPG", "canary");
    const fs::path album = folder / "Album";
    fs::create_directories(album);
    const fs::path inbox = config_->inbox_dir;
    const fs::path photo = inbox / "IMG_1.JPG";
    const fs::path link = inbox / "enlace.jpg";
    fs::create_symlink(fuera / "IMG_1.JPG", link);
    // `at` moved aside, a link to the outside folder in its place; undone.
    const auto swap_out = [&](const fs::path& at) {
      fs::rename(at, at.string() + ".real");
      fs::create_directory_symlink(fuera, at);
    };
    const auto swap_back = [&](const fs::path& at) {
      if (!fs::is_symlink(at)) return;
      fs::remove(at);
      fs::rename(at.string() + ".real", at);
    };
    const std::string refused = "❌ Error al mover:\n0 movido(s), 1 error(es): ";
    struct Case {
      const char* name;
      fs::path file;
      fs::path swapped;  // the folder swapped once the path below is judged
      std::string judged;
      std::string text;
    };
    const Case cases[] = {
        {"the destination swapped", photo, album, album.string(),
         "❌ Error al mover:\nRuta fuera de las carpetas sincronizadas: " + album.string()},
        {"the inbox swapped", photo, inbox, photo.string(),
         refused + photo.string() + ": ruta fuera de las carpetas sincronizadas"},
        {"a received link",
         link,
         {},
         "",
         refused + link.string() + ": es un enlace, se deja sin tocar"},
        {"moved",
         photo,
         {},
         "",
         "✅ *Archivo organizado*\n\n📄 `IMG_1.JPG`\n📁 `" + album.string() +
             "`\n\n1 archivo\\(s\\) movido\\(s\\) a " + escape_markdown_v2(album.string())},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      touch(photo, "received");
      bool swapped = false;
      set_judged_hook([&](const std::string& path) {
        if (!swapped && !c.judged.empty() && path == c.judged) {
          swapped = true;
          swap_out(c.swapped);
        }
      });
      press(cb::ConfirmClassify{c.file.string(), album.string()});
      set_judged_hook(nullptr);
      if (!c.swapped.empty()) swap_back(c.swapped);
      EXPECT_EQ(swapped, !c.judged.empty());
      EXPECT_EQ(last_text(), c.text);
      EXPECT_EQ(read_file(fuera / "IMG_1.JPG").value_or(""), "canary");
      EXPECT_EQ(std::distance(fs::directory_iterator(fuera), fs::directory_iterator()), 1);
      EXPECT_TRUE(fs::is_symlink(link));
      const bool moved = c.text.starts_with("✅");
      EXPECT_EQ(fs::exists(photo), !moved);
      EXPECT_EQ(read_file(moved ? album / "IMG_1.JPG" : photo).value_or(""), "received");
      if (!moved) {
        EXPECT_TRUE(fs::is_empty(album));
      }
    }
  }
};

TEST_F(ClassificationMoves, ActInTheFoldersTheyJudged) { moves_into(fotos_); }

// The rule's folder on another file system: the file is copied through the
// folders judged, whole, before its removal from the inbox.
TEST_F(ClassificationMoves, ToAnotherVolumeCopyThroughTheFoldersTheyJudged) {
  const fs::path card = dir_ / "Tarjeta";
  Tmpfs tmpfs(card, "1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (and a system that allows it)";
  moves_into(card);

  // More than the card holds: nothing of it stays there, the file stays whole.
  const std::string big(2 << 20, 'b');
  const fs::path file = config_->inbox_dir / "grande.bin";
  touch(file, big);
  press(cb::ConfirmClassify{file.string(), card.string()});
  EXPECT_EQ(last_text(), "❌ Error al mover:\n0 movido(s), 1 error(es): " + file.string() +
                             ": No space left on device");
  EXPECT_EQ(read_file(file).value_or(""), big);
  EXPECT_FALSE(fs::exists(card / "grande.bin"));
}

}  // namespace
}  // namespace vk::telegram
