/*
 * Checks the folder explorer of the bot: which folders may be opened, how their entries are listed
 * and how a session becomes an inline keyboard. The tests build real folders, links and rules in a
 * temporary directory, because access is decided on what a path resolves to.
 * open_directory_checked() fills an ExplorerSession on success and leaves it alone on refusal; the
 * rendering functions then read the session, and the tests compare labels and callback data with
 * fixed values. Rendering tests fill the session by hand and need no folders on disk.
 */
#include "inbox/telegram_adapter/explorer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "crypto/log_capture.h"
#include "inbox/telegram_adapter/keyboard_labels.h"
#include "storage/db.h"
#include "storage/rules.h"

namespace vk::telegram {
namespace {

namespace fs = std::filesystem;

// Each test gets its own tree: a data folder with an inbox, and a docs folder beside it that can
// be opened only when a rule names it or a folder above it.
class Explorer : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vk_explorer_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; dir_ must
    // be set from it afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    data_ = dir_ / "Veltrimak";
    inbox_ = data_ / "inbox";
    fs::create_directories(inbox_);
    fs::create_directories(dir_ / "docs");
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // The inbox under data_ is allowed even with no rules; the rule folders are added to it.
  AllowedFolders allowed(const std::vector<fs::path>& rules = {}) {
    std::vector<std::string> folders;
    for (const fs::path& r : rules) folders.push_back(r.string());
    return allowed_folders_from(data_, folders);
  }
  // Marks folders with a trailing slash, so one comparison checks both the order and the kind of
  // each entry.
  static std::vector<std::string> names(const ExplorerSession& s) {
    std::vector<std::string> out;
    for (auto& e : s.entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
  }
  static std::vector<std::string> labels(const InlineKeyboard& k) { return test::keyboard_labels(k); }

  fs::path dir_, data_, inbox_;
};

TEST_F(Explorer, ListsFoldersFirstThenNamesByLowerCase) {
  const fs::path docs = dir_ / "docs";
  touch(docs / "b.txt");
  touch(docs / "A.txt");
  fs::create_directory(docs / "zeta");
  fs::create_directory_symlink(docs / "zeta", docs / "link");  // a link is no folder
  touch(docs / ".hidden");
  ExplorerSession s;
  // Leftovers from an earlier folder: the page must go back to 0, while the selection has to
  // survive the change of folder.
  s.page = 4;
  s.selected = {docs / "elsewhere.txt"};
  test::LogCapture log;
  ASSERT_TRUE(open_directory_checked(s, docs, allowed({docs})).has_value());
  // The link points to a folder but sorts among the files, without a slash. ".hidden" comes before
  // the letters because a dot sorts lower in ASCII.
  EXPECT_EQ(names(s), (std::vector<std::string>{"zeta/", ".hidden", "A.txt", "b.txt", "link"}));
  EXPECT_EQ(s.current_path, docs);
  EXPECT_EQ(s.page, 0u);
  EXPECT_EQ(s.selected.size(), 1u);  // marks are not tied to the folder
  const std::string text = log.text();
  EXPECT_NE(text.find("Explorando ruta: \"" + docs.string() + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("Encontrados 5 items en \"" + docs.string() + "\""), std::string::npos) << text;
}

TEST_F(Explorer, NamesCompareInFullLowerCase) {
  // "İ" lowers to "i" and a combining dot, which sorts after every ASCII
  // letter; one-for-one lowering would give a plain "i" and the other order.
  const fs::path docs = dir_ / "docs";
  touch(docs / "İnci.txt");
  touch(docs / "ipek.txt");
  ExplorerSession s;
  ASSERT_TRUE(open_directory_checked(s, docs, allowed({docs})).has_value());
  EXPECT_EQ(names(s), (std::vector<std::string>{"ipek.txt", "İnci.txt"}));
}

TEST_F(Explorer, RefusalsLeaveTheSessionAsItWas) {
  const fs::path docs = dir_ / "docs";
  touch(docs / "file.txt");
  fs::create_directories(docs / "sub");
  fs::create_directories(dir_ / "docs2");
  fs::create_directories(data_ / "models");
  touch(data_ / "veltrimak.db");
  fs::create_directory_symlink(data_, docs / "appdata");
  fs::create_directories(inbox_ / "deep");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", docs / "to_outside");
  fs::create_directory_symlink(inbox_ / "deep", docs / "to_inbox");
  struct Case {
    fs::path path;
    std::vector<fs::path> rules;
    std::string error;  // empty: opens
  };
  // Paths are judged after links and ".." are resolved on disk. docs/to_outside/.. shows the
  // difference: cut as text it would be docs, which is allowed, but the link leads to outside,
  // whose parent is dir_, and that is closed. The data folder stays closed even under a rule for
  // its parent, apart from its inbox.
  const std::vector<Case> cases = {
      {docs / "sub" / ".." / ".." / "docs2", {docs}, "Acceso denegado a esta ruta"},
      {dir_ / "docs2", {docs}, "Acceso denegado a esta ruta"},  // "docs" is no prefix of "docs2"
      {docs / "sub" / "..", {docs}, ""},
      {docs / "file.txt", {docs}, "La ruta no es un directorio"},
      {docs / "missing", {docs}, "La ruta no es un directorio"},
      // A rule over the data folder opens neither it nor what lies in it...
      {data_, {dir_}, "Acceso denegado a esta ruta"},
      {data_ / "models", {dir_}, "Acceso denegado a esta ruta"},
      {docs / "appdata", {docs}, "Acceso denegado a esta ruta"},  // ...also through a link
      {inbox_ / ".." / "models", {dir_}, "Acceso denegado a esta ruta"},
      // ...but its inbox stays open.
      {inbox_, {dir_}, ""},
      {inbox_ / "deep", {}, ""},
      {dir_, {dir_}, ""},
      // A folder is what it resolves to: a link out of the allowed folders
      // stays closed, one into another allowed folder opens.
      {docs / "to_outside", {docs}, "Acceso denegado a esta ruta"},
      {docs / "to_outside" / "..", {docs}, "Acceso denegado a esta ruta"},
      {docs / "to_inbox", {docs}, ""},
      {"docs", {docs}, "Acceso denegado a esta ruta"},  // relative
  };
  for (const Case& c : cases) {
    // Recognisable values in each field, so a refusal that changed part of the session would be
    // noticed.
    ExplorerSession s;
    s.current_path = "/before";
    s.entries = {{"x", "/before/x", false}};
    s.page = 3;
    test::LogCapture log;
    auto opened = open_directory_checked(s, c.path, allowed(c.rules));
    const std::string text = log.text();
    if (c.error.empty()) {
      // Streaming error() is fine here, since gtest evaluates the message only when the
      // expectation fails.
      EXPECT_TRUE(opened.has_value()) << c.path << ": " << opened.error();
      // The session keeps the path as it was asked for, not the resolved one: docs/sub/.. stays
      // written that way.
      EXPECT_EQ(s.current_path, c.path);
      continue;
    }
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error(), c.error) << c.path;
    EXPECT_EQ(s.current_path, "/before");
    EXPECT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.page, 3u);
    // The other refusal, for a path that is not a directory, has no log line checked here.
    if (c.error == "Acceso denegado a esta ruta") {
      EXPECT_NE(text.find("Acceso denegado a ruta: \"" + c.path.string() + "\""), std::string::npos) << text;
    }
  }
}

TEST_F(Explorer, AnUnreadableFolderSaysWhy) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  const fs::path closed = dir_ / "docs" / "closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::none);
  ExplorerSession s;
  test::LogCapture log;
  auto opened = open_directory_checked(s, closed, allowed({dir_ / "docs"}));
  // Given back before the first ASSERT, which may leave the test early; TearDown could otherwise
  // fail to read and remove the folder.
  fs::permissions(closed, fs::perms::owner_all);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "No se pudo leer el directorio: Permission denied");
  EXPECT_NE(log.text().find("Error leyendo directorio"), std::string::npos);
  EXPECT_TRUE(s.current_path.empty());
}

// A page holds ten entries. Page 99 of 25 entries is shown as the last one, 3/3, with entries 20
// to 24.
TEST_F(Explorer, Pages) {
  struct Case {
    std::size_t entries;
    std::size_t page;
    std::size_t first_shown;
    std::size_t shown;
    std::string nav;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, "↩️ Raíces | 1/1"},
      {10, 0, 0, 10, "↩️ Raíces | 1/1"},
      {11, 0, 0, 10, "↩️ Raíces | 1/2 | ➡️"},
      {11, 1, 10, 1, "↩️ Raíces | ⬅️ | 2/2"},
      {25, 1, 10, 10, "↩️ Raíces | ⬅️ | 2/3 | ➡️"},
      {25, 99, 20, 5, "↩️ Raíces | ⬅️ | 3/3"},
  };
  for (const Case& c : cases) {
    ExplorerSession s;
    s.current_path = "/r";
    // The current path is the root itself, so the navigation row offers the way back to the list
    // of roots and not a step up.
    s.roots = {{"inbox", "📥 Inbox (Archivos Telegram)", "/r", true}};
    s.page = c.page;
    for (std::size_t i = 0; i < c.entries; ++i)
      s.entries.push_back({"f" + std::to_string(i), "/r/f" + std::to_string(i), false});
    const InlineKeyboard k = render_explorer_page(s);
    const auto rows = labels(k);
    // An empty folder still takes one row for its placeholder; the two rows added below are
    // navigation and close.
    const std::size_t entry_rows = std::max<std::size_t>(c.shown, 1);
    ASSERT_EQ(rows.size(), entry_rows + 2) << c.entries << "/" << c.page;
    if (c.entries == 0) {
      EXPECT_EQ(rows[0], "📂 (Carpeta vacía)");
      EXPECT_EQ(k[0][0].data, "ignore");
    } else {
      EXPECT_EQ(rows[0], "📄 f" + std::to_string(c.first_shown));
      // The button carries the index in the whole list, not on the page: with 11 entries, the
      // first row of the second page carries 10.
      EXPECT_EQ(k[0][0].data, serialize_callback_action(cb::ToggleSelect{c.first_shown}));
    }
    EXPECT_EQ(rows[entry_rows], c.nav);
    EXPECT_EQ(rows.back(), "❌ Cerrar Explorador");
    // Rendering limits the page for display but does not write it back, so 99 stays in the
    // session.
    EXPECT_EQ(s.page, c.page);
  }
}

TEST_F(Explorer, PageRowsMarksAndNavigation) {
  ExplorerSession s;
  s.current_path = "/r/sub";
  s.roots = {{"inbox", "📥 Inbox (Archivos Telegram)", "/r", true}};
  s.entries = {{"carpeta", "/r/sub/carpeta", true},
               {"a.txt", "/r/sub/a.txt", false},
               {"b.txt", "/r/sub/b.txt", false}};
  // One mark lies in another folder: it gets no tick on this page, yet it counts in "Quitar 2
  // sel.".
  s.selected = {"/r/sub/b.txt", "/elsewhere/c.txt"};
  const InlineKeyboard k = render_explorer_page(s);
  EXPECT_EQ(labels(k), (std::vector<std::string>{"📁 carpeta", "📄 a.txt", "✅ b.txt", "❌ Quitar 2 sel. | ⚡ Acciones",
                                                 "⬆️ Subir | 1/1", "❌ Cerrar Explorador"}));
  // Callback data is JSON: an action with an index is an object with one key, one without is a
  // quoted string. The bare word "ignore" is not JSON and marks buttons that only show something.
  EXPECT_EQ(k[0][0].data, R"({"NavEnterDir":0})");
  EXPECT_EQ(k[2][0].data, R"({"ToggleSelect":2})");
  EXPECT_EQ(k[3][0].data, R"("ClearSelection")");
  EXPECT_EQ(k[3][1].data, R"("ShowActions")");
  EXPECT_EQ(k[4][0].data, R"("NavUp")");
  EXPECT_EQ(k[4][1].data, "ignore");
  EXPECT_EQ(k[5][0].data, R"("Close")");
}

// Names over 25 bytes are cut to at most 22 bytes plus three dots, which makes 25 again. The cut
// moves back to the start of a character, so no UTF-8 sequence is split: "ñ" at bytes 20 and 21
// still fits, at 21 and 22 it is dropped whole.
TEST_F(Explorer, LongNamesAreCut) {
  const std::string n25(25, 'a'), n26(26, 'b');
  // "ñ" is two bytes: byte 22 falls inside the one at 21..22.
  const std::string wide = std::string(21, 'c') + "ñ" + "resto.txt";
  EXPECT_EQ(explorer_label_name(n25), n25);
  EXPECT_EQ(explorer_label_name(n26), std::string(22, 'b') + "...");
  EXPECT_EQ(explorer_label_name(wide), std::string(21, 'c') + "...");
  EXPECT_EQ(explorer_label_name(std::string(20, 'c') + "ñ" + "resto.txt"), std::string(20, 'c') + "ñ...");
}

TEST_F(Explorer, RootsAndAllowedFolders) {
  auto opened = open_database(dir_ / "veltrimak.db");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Database& db = *opened;
  SyncRule rule;
  rule.id = "r1";
  rule.name = "Fotos";
  rule.source_path = (dir_ / "docs").string();
  rule.sync_mode = "realtime";
  rule.strategy = "copy";
  rule.filter_preset = "none";
  rule.conflict_strategy = "keep_local";
  rule.enabled = true;
  ASSERT_TRUE(insert_sync_rule(db, rule).has_value());
  // The folder of this rule is not created, which separates the two lists: the selector leaves it
  // out, while the allowed folders keep it.
  SyncRule gone = rule;
  gone.id = "r2";
  gone.name = "Borrada";
  gone.source_path = (dir_ / "deleted").string();
  ASSERT_TRUE(insert_sync_rule(db, gone).has_value());
  // A disabled rule's folder is neither offered nor opened.
  SyncRule off = rule;
  off.id = "r3";
  off.name = "Apagada";
  off.source_path = (dir_ / "off").string();
  off.enabled = false;
  fs::create_directories(off.source_path);
  ASSERT_TRUE(insert_sync_rule(db, off).has_value());

  // Does not exist either, yet the inbox is offered first; unlike a rule's folder, it needs no
  // folder on disk.
  const fs::path inbox = dir_ / "no-inbox-yet";
  const auto roots = build_explorer_roots(db, inbox);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].id, "inbox");
  EXPECT_EQ(roots[0].label, "📥 Inbox (Archivos Telegram)");
  EXPECT_EQ(roots[0].path, inbox);
  EXPECT_TRUE(roots[0].is_inbox);
  EXPECT_EQ(roots[1].id, "r1");
  EXPECT_EQ(roots[1].label, "📁 Fotos");
  EXPECT_FALSE(roots[1].is_inbox);

  ::setenv("APPDATA", dir_.c_str(), 1);
  // The data folder is found through APPDATA, here dir_, so its inbox is the fixture's inbox_. The
  // result is a snapshot, and the variable can be unset right after.
  const AllowedFolders a = read_allowed_folders(db);
  ::unsetenv("APPDATA");
  ASSERT_EQ(a.roots.size(), 3u);  // the missing rule folder stays allowed
  EXPECT_EQ(a.roots[0], fs::canonical(inbox_));
  ExplorerSession s;
  // The two refusals differ: a missing folder of an active rule is allowed but is no directory,
  // while the disabled rule's folder exists and is denied.
  auto missing = open_directory_checked(s, dir_ / "deleted", a);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "La ruta no es un directorio");
  auto closed = open_directory_checked(s, dir_ / "off", a);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "Acceso denegado a esta ruta");
  // Removed after the snapshot was taken: the inbox stays allowed, so the answer is that it is no
  // directory and not that access is denied.
  fs::remove(inbox_);
  auto no_inbox = open_directory_checked(s, inbox_, a);
  ASSERT_FALSE(no_inbox.has_value());
  EXPECT_EQ(no_inbox.error(), "La ruta no es un directorio");

  const InlineKeyboard k = render_root_selector(roots);
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0][0].text, "📥 Inbox (Archivos Telegram)");
  EXPECT_EQ(k[0][0].data, R"({"SelectRoot":0})");
  // Rule folders show their path on a second line, the inbox does not. SelectRoot carries the
  // position in `roots`, so the keyboard and the list must keep the same order.
  EXPECT_EQ(k[1][0].text, "📁 Fotos\n   `" + (dir_ / "docs").string() + "`");
  EXPECT_EQ(k[1][0].data, R"({"SelectRoot":1})");
  EXPECT_EQ(k[2][0].text, "❌ Cerrar Explorador");
}

// A trailing slash does not count as a level, although std::filesystem would give "/a/b" as the
// parent of "/a/b/". The root is its own parent there too, so nullopt is what ends the way up.
TEST_F(Explorer, QuotedPathsAndParents) {
  EXPECT_EQ(quoted_path(R"(/a/"b"\c)"), R"("/a/\"b\"\\c")");
  EXPECT_EQ(parent_folder("/a/b"), fs::path("/a"));
  EXPECT_EQ(parent_folder("/a/b/"), fs::path("/a"));
  EXPECT_EQ(parent_folder("/"), std::nullopt);
  EXPECT_EQ(parent_folder(""), std::nullopt);
}

}  // namespace
}  // namespace vk::telegram
