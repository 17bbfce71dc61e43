// File actions stay inside the synced folders and the inbox, and a rename
// stays inside its folder.
#include <gtest/gtest.h>

#include "ai_engine/actions/actions_fixture.h"
#include "storage/db.h"
#include "storage/rules.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;
using Type = PendingActionType;

// Checks where file actions may reach, on a real tree of folders and symbolic links. Some tests
// put paths straight to the allowed checks; others send whole actions through run and then read
// the disk, so a refusal has to show in the text and in files left as they were. run hands over
// the fixture's allowed member, which SetUp fills from the data folder and one rule, so a test
// that needs another scope assigns it before its first run. A bad destination or rename fails the
// whole Result, while a bad entry in a list becomes a line of a Result that has a value.
class AllowedFoldersTest : public ActionsTest {};

TEST_F(AllowedFoldersTest, PathsAreJudgedAsTheSystemResolvesThem) {
  // One link leads out of the rule and one leads into it, so a check that only compared the text
  // with the rule's path would be wrong in both directions.
  fs::create_symlink(away, rule / "escape");
  fs::create_symlink(rule, away / "into-rule");
  const std::string r = rule.string();
  const std::string o = away.string();
  struct Case {
    std::string path;
    bool entry;   // may be acted on
    bool folder;  // may receive entries or be created
  };
  // An entry is judged by the folder it lies in, a folder by where the whole path leads. So escape
  // passes as an entry of the rule but may not receive files, and into-rule gives the reverse.
  // rule/sub is not created here, yet /sub/deeper/f passes, so a path need not exist to be
  // allowed.
  const Case cases[] = {
      {r + "/f", true, true},
      {r + "/sub/deeper/f", true, true},
      {r + "/", false, true},  // the rule's folder itself is no entry of it
      {r, false, true},
      {r + "/.", false, true},
      {r + "/sub/..", false, true},
      {r + "/../outside/f", false, false},
      {r + "/./../outside/f", false, false},
      {"/" + r + "/f", true, true},  // a doubled separator changes nothing
      {"/" + o + "/f", false, false},
      {r + "/escape", true, false},  // the link itself lies in the rule; where it leads does not
      {r + "/escape/f", false, false},
      {o + "/into-rule/f", true, true},
      {o + "/into-rule", false, true},
      {"//usr/x", false, false},
      {"/./etc/x", false, false},
      {"/home/../etc/x", false, false},
      {"/", false, false},
      {"", false, false},
      {"rule/f", false, false},  // relative
      {(inbox / "f").string(), true, true},
      {inbox.string(), false, true},
      {(data / "veltrimak.db").string(), false, false},
      {data.string(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(entry_allowed(allowed, c.path), c.entry);
    EXPECT_EQ(folder_allowed(allowed, c.path), c.folder);
  }
  // The length 5 counts the slash, f, the NUL, the slash and x. Without it the string would end at
  // the NUL as /f, which the table above allows, and the test would show nothing about embedded
  // NULs.
  const std::string with_nul = r + std::string("/f\0/x", 5);
  EXPECT_FALSE(entry_allowed(allowed, with_nul));
  EXPECT_FALSE(folder_allowed(allowed, with_nul));
}

// Puts the data folder inside a rule, so that the two areas overlap: its own files must stay
// refused although the rule covers them, and the inbox inside it must stay usable.
TEST_F(AllowedFoldersTest, TheDataFolderStaysOutOfBoundsUnderARuleOnTheHome) {
  allowed = allowed_folders_from(data, {dir().string()});  // the rule is the whole "home"
  write(data / "veltrimak.db", "db");
  write(data / ".config_key", "key");
  write(inbox / "received.pdf");
  write(dir() / "notes.txt");
  const std::string db_file = (data / "veltrimak.db").string();
  const std::string key = (data / ".config_key").string();
  // The database and the key are refused, the inbox file and notes.txt go, hence 2 and 2. Refused
  // entries do not stop later ones, and their lines keep the order of the list. Delete quotes them
  // without the space that follows each comma.
  auto result =
      run(Type::Delete, {{"paths", db_file + ", " + key + ", " + (inbox / "received.pdf").string() +
                                       ", " + (dir() / "notes.txt").string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->files_affected, 2u);
  EXPECT_EQ(result->message, "2 eliminado(s), 2 error(es): " + db_file +
                                 ": ruta fuera de las carpetas sincronizadas; " + key +
                                 ": ruta fuera de las carpetas sincronizadas");
  EXPECT_EQ(read(data / "veltrimak.db"), "db");
  EXPECT_EQ(read(data / ".config_key"), "key");
  EXPECT_FALSE(present(inbox / "received.pdf"));
  EXPECT_FALSE(present(dir() / "notes.txt"));

  // The empty source list leaves the destination as the only thing that can fail, and it is judged
  // even with nothing to move.
  auto into_data =
      run(Type::Move, {{"source_paths", ""}, {"destination", (data / "models").string()}});
  ASSERT_FALSE(into_data.has_value());
  EXPECT_EQ(into_data.error(),
            "Ruta fuera de las carpetas sincronizadas: " + (data / "models").string());
}

// A refused entry costs one line, while a path that does not exist costs none, even outside the
// allowed folders. That is why three listed paths give two errors.
TEST_F(AllowedFoldersTest, ListedPathsOutsideAreLinesAndMissingOnesAreSkipped) {
  write(away / "secret", "s");
  write(rule / "mine");
  fs::create_symlink(away, rule / "escape");
  const std::string dotted = (rule / ".." / "outside" / "secret").string();
  // The leading space belongs to the list entry. Copy and move look the path up without it but
  // quote the entry with it, which the expected text relies on.
  const std::string through_link = " " + (rule / "escape" / "secret").string();
  const std::string missing = (away / "missing").string();
  struct Case {
    Type type;
    const char* name;
  };
  for (const Case& c : {Case{Type::Copy, "copiado(s)"}, Case{Type::Move, "movido(s)"}}) {
    SCOPED_TRACE(c.name);
    auto result = run(c.type, {{"source_paths", dotted + "," + through_link + "," + missing},
                               {"destination", (rule / "dest").string()}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->message,
              fmt::format("0 {}, 2 error(es): {}: ruta fuera de las carpetas "
                          "sincronizadas; {}: ruta fuera de las carpetas sincronizadas",
                          c.name, dotted, through_link));
    EXPECT_EQ(read(away / "secret"), "s");
    EXPECT_FALSE(present(rule / "dest" / "secret"));
  }
  auto deleted = run(Type::Delete, {{"paths", dotted + "," + missing}});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->message, "0 eliminado(s), 1 error(es): " + dotted +
                                  ": ruta fuera de las carpetas sincronizadas");
  EXPECT_EQ(read(away / "secret"), "s");
}

TEST_F(AllowedFoldersTest, AnOutsideDestinationIsRefusedBeforeItIsCreated) {
  write(rule / "f");
  fs::create_symlink(away, rule / "escape");
  // Three spellings of one folder: direct, through the link and through the dots. Each is tried
  // with copy, move and create folder, so one look after the loop covers all nine attempts.
  for (const std::string& dest : {(away / "new").string(), (rule / "escape" / "new").string(),
                                  (rule / ".." / "outside" / "new").string()}) {
    SCOPED_TRACE(dest);
    for (Type type : {Type::Copy, Type::Move}) {
      auto result = run(type, {{"source_paths", (rule / "f").string()}, {"destination", dest}});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Ruta fuera de las carpetas sincronizadas: " + dest);
    }
    auto created = run(Type::CreateFolder, {{"path", dest}});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "Ruta fuera de las carpetas sincronizadas: " + dest);
  }
  EXPECT_FALSE(present(away / "new"));
  EXPECT_TRUE(present(rule / "f"));
}

// The destination folder itself is allowed; only the name inside it is a link leading out. Writing
// to that name would follow the link and overwrite the outside file, so a name already taken, even
// by a link, has to end the copy of that entry.
TEST_F(AllowedFoldersTest, ACopyDoesNotWriteThroughALinkAtItsTarget) {
  write(rule / "f", "new");
  write(away / "f", "outside");
  fs::create_directories(rule / "dest");
  fs::create_symlink(away / "f", rule / "dest" / "f");
  auto result = run(Type::Copy, {{"source_paths", (rule / "f").string()},
                                 {"destination", (rule / "dest").string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->message,
            "0 copiado(s), 1 error(es): " + (rule / "f").string() + ": ya existe en el destino");
  EXPECT_EQ(read(away / "f"), "outside");
}

// A listed path whose last name is a link is neither followed nor acted on,
// wherever the link leads: the data folder, beyond every rule, the inbox, a
// file or a folder of the rule, nowhere.
TEST_F(AllowedFoldersTest, ALinkIsNeitherFollowedNorTouched) {
  allowed = allowed_folders_from(data, {dir().string()});  // a rule on the whole "home"
  write(data / "veltrimak.db", "db");
  write(inbox / "received.pdf", "pdf");
  write(rule / "own.txt", "own");
  fs::create_directories(rule / "own-folder");
  // A sibling of the test's own folder, so it lies beyond even a rule on the whole home, and the
  // test has to remove it itself at the end.
  const fs::path beyond = dir().parent_path() / (dir().filename().string() + "-beyond");
  write(beyond / "secret", "secret");
  const std::pair<const char*, fs::path> links[] = {
      {"to-db", data / "veltrimak.db"},     {"to-beyond", beyond / "secret"},
      {"to-inbox", inbox / "received.pdf"}, {"to-own", rule / "own.txt"},
      {"to-folder", rule / "own-folder"},   {"dangling", rule / "nowhere"},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, rule / name);
  const std::string dest = (rule / "dest").string();
  const std::pair<Type, const char*> kinds[] = {
      {Type::Copy, "copiado(s)"}, {Type::Move, "movido(s)"}, {Type::Delete, "eliminado(s)"}};
  for (const auto& [type, verb] : kinds) {
    for (const auto& [name, target] : links) {
      SCOPED_TRACE(std::string(verb) + " " + name);
      const std::string source = (rule / name).string();
      const Json params = type == Type::Delete
                              ? Json{{"paths", source}}
                              : Json{{"source_paths", source}, {"destination", dest}};
      auto result = run(type, params);
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_FALSE(result->success);
      EXPECT_EQ(
          result->message,
          fmt::format("0 {}, 1 error(es): {}: es un enlace, se deja sin tocar", verb, source));
      // The link must still be there with the same target, also because the next kind of action
      // runs on the same six links.
      EXPECT_EQ(fs::read_symlink(rule / name), target);
    }
  }
  auto renamed = run(Type::Rename, {{"source", (rule / "to-own").string()}, {"new_name", "x"}});
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), "Error renombrando: es un enlace, se deja sin tocar");
  EXPECT_TRUE(fs::is_symlink(rule / "to-own"));
  // The test never creates dest itself, and is_empty throws on a missing path, so this also shows
  // that copy and move made the folder although they refused every link.
  EXPECT_TRUE(fs::is_empty(rule / "dest"));
  EXPECT_EQ(read(data / "veltrimak.db"), "db");
  EXPECT_EQ(read(beyond / "secret"), "secret");
  EXPECT_EQ(read(rule / "own.txt"), "own");
  fs::remove_all(beyond);
}

// Source and destination both lie inside the rule, so only what the source is or holds can refuse
// it: taking local along would carry off the data folder below it.
TEST_F(AllowedFoldersTest, NoActionTakesAFolderThatHoldsTheDataFolder) {
  // The rule is on the "home"; the data folder lies two levels below it.
  const fs::path home = dir();
  const fs::path local = home / "local";
  const fs::path app_data = local / "Veltrimak";
  fs::create_directories(app_data / "inbox");
  write(app_data / "veltrimak.db", "db");
  write(app_data / ".config_key", "key");
  allowed = allowed_folders_from(app_data, {home.string()});
  fs::create_directories(home / "elsewhere");
  const std::string outside_line = ": ruta fuera de las carpetas sincronizadas";
  for (const fs::path& source : {local, app_data}) {
    SCOPED_TRACE(source);
    const std::string s = source.string();
    auto moved =
        run(Type::Move, {{"source_paths", s}, {"destination", (home / "elsewhere").string()}});
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->message, "0 movido(s), 1 error(es): " + s + outside_line);
    auto copied =
        run(Type::Copy, {{"source_paths", s}, {"destination", (home / "elsewhere").string()}});
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_EQ(copied->message, "0 copiado(s), 1 error(es): " + s + outside_line);
    auto deleted = run(Type::Delete, {{"paths", s}});
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(deleted->message, "0 eliminado(s), 1 error(es): " + s + outside_line);
    auto renamed = run(Type::Rename, {{"source", s}, {"new_name", "gone"}});
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "Ruta fuera de las carpetas sincronizadas: " + s);
    // The same folder written with a trailing separator or through a dot.
    auto dotted = run(Type::Rename,
                      {{"source", (source.parent_path() / "." / source.filename()).string() + "/"},
                       {"new_name", "gone"}});
    EXPECT_FALSE(dotted.has_value());
  }
  EXPECT_EQ(read(app_data / "veltrimak.db"), "db");
  EXPECT_EQ(read(app_data / ".config_key"), "key");
  EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
  EXPECT_FALSE(present(local.parent_path() / "gone"));

  // A sibling of the data folder's ancestors is still the user's to move.
  write(home / "notes" / "a.txt");
  // The refusal goes no wider than the path down to the data folder: notes shares its parent with
  // local but holds nothing of the data folder.
  auto sibling = run(Type::Rename, {{"source", (home / "notes").string()}, {"new_name", "notas"}});
  ASSERT_TRUE(sibling.has_value()) << sibling.error();
  EXPECT_TRUE(present(home / "notas" / "a.txt"));
}

// Each row has one thing wrong: the bad names go with a source that may be renamed, the bad
// sources with the plain name h. A new name has to be one path component, so a separator, a dot
// name, an empty text or a NUL is refused.
TEST_F(AllowedFoldersTest, RenameKeepsANameInsideItsFolder) {
  write(rule / "f", "content");
  write(away / "g", "outside");
  struct Case {
    std::string source;
    std::string new_name;
    std::string error;
  };
  const std::string f = (rule / "f").string();
  const Case cases[] = {
      {f, "../x", "Nombre no válido: ../x"},
      {f, "a/b", "Nombre no válido: a/b"},
      {f, "/etc/x", "Nombre no válido: /etc/x"},
      {f, ".", "Nombre no válido: ."},
      {f, "..", "Nombre no válido: .."},
      {f, "", "Nombre no válido: "},
      {f, std::string("a\0b", 3), "Nombre no válido: " + std::string("a\0b", 3)},
      {(away / "g").string(), "h",
       "Ruta fuera de las carpetas sincronizadas: " + (away / "g").string()},
      {(rule / ".." / "outside" / "g").string(), "h",
       "Ruta fuera de las carpetas sincronizadas: " + (rule / ".." / "outside" / "g").string()},
      {"relative", "h", "Ruta fuera de las carpetas sincronizadas: relative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_name);
    auto result = run(Type::Rename, {{"source", c.source}, {"new_name", c.new_name}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(read(rule / "f"), "content");
  EXPECT_EQ(read(away / "g"), "outside");
  // With the source in rule, the name ../x would have ended up here, one level above it.
  EXPECT_FALSE(present(dir() / "x"));
}

// Only enabled rules open their folders: a disabled one (a restored rule
// waiting for the user) widens nothing.
TEST_F(AllowedFoldersTest, StoredRulesAndAFailedRead) {
  ::setenv("APPDATA", dir().c_str(), 1);
  const fs::path app_data = dir() / "Veltrimak";
  auto db = open_database(app_data / "veltrimak.db");
  ASSERT_TRUE(db.has_value()) << db.error();
  // r1 names the rule folder with enabled 1 and r2 the outside folder with enabled 0, so the flag
  // is what separates the checks that pass below from those that do not.
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO sync_rules (id, name, source_path, targets, enabled) "
                   "VALUES ('r1', 'one', '" +
                       rule.string() + "', '[]', 1), ('r2', 'off', '" + away.string() +
                       "', '[]', 0)")
                  .has_value());
  AllowedFolders stored = read_allowed_folders(*db);
  EXPECT_TRUE(entry_allowed(stored, (rule / "f").string()));
  EXPECT_TRUE(entry_allowed(stored, (app_data / "inbox" / "f").string()));
  EXPECT_FALSE(entry_allowed(stored, (away / "g").string()));
  EXPECT_FALSE(content_allowed(stored, (away / "g").string()));
  EXPECT_FALSE(folder_allowed(stored, away.string()));

  auto bare = Database::open(dir() / "bare.db");  // no tables: the read fails
  ASSERT_TRUE(bare.has_value());
  // A failed read narrows the scope to the inbox instead of failing the call. This database lies
  // in another folder than the first, yet the inbox is the same one, so the inbox does not follow
  // the database file.
  AllowedFolders inbox_only = read_allowed_folders(*bare);
  EXPECT_FALSE(entry_allowed(inbox_only, (rule / "f").string()));
  EXPECT_TRUE(entry_allowed(inbox_only, (app_data / "inbox" / "f").string()));
  ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace vk::test
