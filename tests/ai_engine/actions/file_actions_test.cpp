// The five file operations on real temp folders: their keys, their texts and
// what they leave on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "ai_engine/actions/actions_fixture.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;
using Type = PendingActionType;

// Runs copy, move, delete, rename and create folder on a real temp tree through the fixture's run,
// then compares the returned text, the count and what is left on disk. A missing key or an
// unusable destination fails the whole Result, and rename and create folder report their failures
// that way too. In a list, a failed entry adds a line and clears success while the others go on,
// and a path that does not exist is passed over in silence.
class FileActionsTest : public ActionsTest {};

TEST_F(FileActionsTest, MissingKeysAreCheckedInOrder) {
  const std::string file = (rule / "f").string();
  struct Case {
    Type type;
    Json params;
    const char* error;
  };
  // The source is asked for before the destination or the new name, so parameters with neither
  // report the source. A value that is no string (an array, 3, null) counts as absent, and so does
  // path given for paths or the reverse.
  const Case cases[] = {
      {Type::Copy, Json::object(), "Faltan rutas de origen"},
      {Type::Copy, {{"destination", rule.string()}}, "Faltan rutas de origen"},
      {Type::Copy,
       {{"source_paths", Json::array({file})}, {"destination", rule.string()}},
       "Faltan rutas de origen"},
      {Type::Copy, {{"source_paths", file}}, "Falta destino"},
      {Type::Move, {{"source_paths", file}, {"destination", 3}}, "Falta destino"},
      {Type::Move, {{"destination", rule.string()}}, "Faltan rutas de origen"},
      {Type::Delete, {{"path", file}}, "Faltan rutas"},
      {Type::Delete, {{"paths", nullptr}}, "Faltan rutas"},
      {Type::Rename, {{"new_name", "g"}}, "Falta ruta de origen"},
      {Type::Rename, Json::object(), "Falta ruta de origen"},
      {Type::Rename, {{"source", file}}, "Falta nuevo nombre"},
      {Type::CreateFolder, {{"paths", file}}, "Falta ruta del directorio"},
      {Type::CreateFolder, Json(nullptr), "Falta ruta del directorio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto result = run(c.type, c.params);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(FileActionsTest, CopySkipsMissingPathsAndKeepsTheFilesTimes) {
  write(rule / "a.txt", "new");
  // Ten days back, so the time of a fresh copy cannot pass for the kept one.
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(240);
  fs::last_write_time(rule / "a.txt", then);
  const std::string dest = (rule / "dest").string();
  // missing.txt adds neither to the count nor an error line, so one file copied out of two listed
  // is still a success.
  auto result =
      run(Type::Copy,
          {{"source_paths", (rule / "a.txt").string() + ", " + (rule / "missing.txt").string()},
           {"destination", dest}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->files_affected, 1u);
  EXPECT_EQ(result->message, "1 archivo(s) copiado(s) a " + dest);
  EXPECT_EQ(read(rule / "dest" / "a.txt"), "new");
  EXPECT_EQ(fs::last_write_time(rule / "dest" / "a.txt"), then);
  EXPECT_EQ(read(rule / "a.txt"), "new");
}

// An empty text is a list with no entries, unlike an absent key, which fails with "Faltan rutas de
// origen". Both missing levels of the destination are made all the same.
TEST_F(FileActionsTest, AnEmptyListStillCreatesTheDestination) {
  const std::string dest = (rule / "x" / "y").string();
  auto result = run(Type::Copy, {{"source_paths", ""}, {"destination", dest}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->files_affected, 0u);
  EXPECT_TRUE(fs::is_directory(dest));
}

TEST_F(FileActionsTest, DestinationThatCannotBeCreated) {
  write(rule / "file");
  // A regular file stands where a parent folder is needed, which the system reports as Not a
  // directory. The empty source list keeps entries out of the outcome.
  auto result =
      run(Type::Move, {{"source_paths", ""}, {"destination", (rule / "file" / "sub").string()}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Error creando directorio destino: Not a directory");
}

TEST_F(FileActionsTest, CopyFailuresAreLinesAndLoseNothing) {
  write(rule / "same.txt", "keep me");
  fs::create_directories(rule / "folder");
  const std::string same = (rule / "same.txt").string();
  const std::string folder = (rule / "folder").string();
  const std::string fifo = (rule / "fifo").string();
  // Opening a FIFO to read normally waits until something opens it to write, so a copy that did
  // not look at the file type first would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Onto itself (the destination is its own folder), a folder and a FIFO.
  auto result = run(Type::Copy, {{"source_paths", " " + same + "," + folder + "," + fifo},
                                 {"destination", rule.string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->files_affected, 0u);
  // For same.txt source and target are one file, and refusing a taken name keeps its content from
  // being overwritten. The entry is quoted with its leading space, hence the two spaces after the
  // colon.
  EXPECT_EQ(result->message, "0 copiado(s), 3 error(es):  " + same + ": ya existe en el destino; " +
                                 folder + ": Is a directory; " + fifo +
                                 ": no es un archivo normal");
  EXPECT_EQ(read(rule / "same.txt"), "keep me");
}

TEST_F(FileActionsTest, MoveGoesOnAfterAFailedEntry) {
  write(rule / "a");
  fs::create_directories(rule / "b" / "inner");
  write(rule / "c");
  write(rule / "dest" / "b");  // what stands at a target is kept
  const std::string dest = (rule / "dest").string();
  const std::string b = (rule / "b").string();
  // The failing entry stands in the middle, so that c shows the list goes on after it: a and c
  // make the 2. b is a folder whose name a file already holds in dest, so both stay.
  auto result =
      run(Type::Move,
          {{"source_paths", (rule / "a").string() + ", " + b + ", " + (rule / "c").string()},
           {"destination", dest}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->files_affected, 2u);
  EXPECT_EQ(result->message, "2 movido(s), 1 error(es):  " + b + ": ya existe en el destino");
  EXPECT_TRUE(present(rule / "dest" / "a"));
  EXPECT_TRUE(present(rule / "dest" / "c"));
  EXPECT_FALSE(present(rule / "a"));
  EXPECT_TRUE(fs::is_directory(rule / "b" / "inner"));
}

// Unlike copy and delete, which answer a folder with Is a directory, move takes it whole.
TEST_F(FileActionsTest, MoveTakesAFolderWithEverythingInIt) {
  write(rule / "album" / "one.jpg");
  const std::string dest = (rule / "dest").string();
  auto result =
      run(Type::Move, {{"source_paths", (rule / "album").string()}, {"destination", dest}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->message, "1 archivo(s) movido(s) a " + dest);
  EXPECT_TRUE(present(rule / "dest" / "album" / "one.jpg"));
}

TEST_F(FileActionsTest, MoveToAnotherVolumeFailsWithoutCopying) {
  // mkdtemp writes the final name over the XXXXXX, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/dev/shm/vk_actions_XXXXXX";
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path other = pattern;
  struct stat here {
  }, there{};
  ::stat(rule.c_str(), &here);
  ::stat(other.c_str(), &there);
  // Equal st_dev values mean one file system, where the move would simply succeed and the test
  // would show nothing.
  if (here.st_dev == there.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same volume";
  }
  allowed = allowed_folders_from(data, {rule.string(), other.string()});
  write(rule / "f", "data");
  auto result =
      run(Type::Move, {{"source_paths", (rule / "f").string()}, {"destination", other.string()}});
  fs::path moved = other / "f";
  // Looked up and cleaned away before the first ASSERT, because a failing ASSERT leaves the test
  // at once and the folder would stay in /dev/shm.
  const bool arrived = present(moved);
  fs::remove_all(other);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->message,
            "0 movido(s), 1 error(es): " + (rule / "f").string() + ": Invalid cross-device link");
  EXPECT_FALSE(arrived);
  EXPECT_EQ(read(rule / "f"), "data");
}

TEST_F(FileActionsTest, DeleteProtectsSystemPathsByTheirText) {
  write(rule / "a");
  write(rule / "b");
  const std::string a = (rule / "a").string();
  const std::string b = (rule / "b").string();
  struct Case {
    std::string paths;
    std::string message;
    bool success;
  };
  // The text is compared without regard to case and before the disk is looked at:
  // /ETC/no-such-file-here gets a line instead of being skipped as missing. The Windows prefix
  // needs no separator after it, so windowsXYZ is caught too, but it needs the backslash. The
  // empty piece after the last comma is dropped, so the last row counts 2.
  const Case cases[] = {
      {"C:\\WINDOWS\\system32\\x.dll",
       "0 eliminado(s), 1 error(es): C:\\WINDOWS\\system32\\x.dll: ruta protegida del sistema",
       false},
      {" c:\\windowsXYZ\\f ",
       "0 eliminado(s), 1 error(es): c:\\windowsXYZ\\f: ruta protegida del sistema", false},
      {"C:/Windows/f", "0 archivo(s) eliminado(s)", true},  // forward slashes: missing, skipped
      {"/ETC/no-such-file-here",
       "0 eliminado(s), 1 error(es): /ETC/no-such-file-here: ruta protegida del sistema", false},
      {"/usr/no/such", "0 eliminado(s), 1 error(es): /usr/no/such: ruta protegida del sistema",
       false},
      {a + ", " + b + ",", "2 archivo(s) eliminado(s)", true},  // trailing comma: an empty piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths);
    auto result = run(Type::Delete, {{"paths", c.paths}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->message, c.message);
    EXPECT_EQ(result->success, c.success);
  }
  EXPECT_FALSE(present(rule / "a"));
  EXPECT_FALSE(present(rule / "b"));
}

TEST_F(FileActionsTest, DeleteRemovesFilesButNoFolderNorLink) {
  write(rule / "readonly", "r");
  // Removing a name needs write permission on its folder, not on the file, so a read-only file
  // goes like any other.
  fs::permissions(rule / "readonly", fs::perms::owner_read);
  fs::create_directories(rule / "folder");
  write(away / "target", "stays");
  fs::create_symlink(away / "target", rule / "link");
  const std::string folder = (rule / "folder").string();
  const std::string link = (rule / "link").string();
  auto result =
      run(Type::Delete, {{"paths", (rule / "readonly").string() + "," + folder + "," + link}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->files_affected, 1u);
  EXPECT_EQ(result->message, "1 eliminado(s), 2 error(es): " + folder + ": Is a directory; " +
                                 link + ": es un enlace, se deja sin tocar");
  EXPECT_FALSE(present(rule / "readonly"));
  EXPECT_TRUE(fs::is_symlink(rule / "link"));
  EXPECT_TRUE(fs::is_directory(rule / "folder"));
  EXPECT_EQ(read(away / "target"), "stays");
}

TEST_F(FileActionsTest, RenameWithinItsFolder) {
  write(rule / "old.txt", "content");
  auto result =
      run(Type::Rename, {{"source", (rule / "old.txt").string()}, {"new_name", "new.txt"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->files_affected, 1u);
  EXPECT_EQ(result->message, "Renombrado a: new.txt");
  EXPECT_EQ(read(rule / "new.txt"), "content");
  EXPECT_FALSE(present(rule / "old.txt"));
}

TEST_F(FileActionsTest, RenameFailures) {
  struct Case {
    std::string source;
    std::string new_name;
    std::string error;
  };
  // The first two fail for lack of a parent before the allowed folders are asked, or their error
  // would be the one about paths outside them. The third lies in the rule and gets as far as the
  // rename itself, where a missing path is an error and not skipped as in a list.
  const Case cases[] = {
      {"/", "x", "No se pudo obtener directorio padre"},
      {"", "x", "No se pudo obtener directorio padre"},
      {(rule / "missing").string(), "x", "Error renombrando: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto result = run(Type::Rename, {{"source", c.source}, {"new_name", c.new_name}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(FileActionsTest, CreateFolderWithItsParents) {
  const std::string path = (rule / "a" / "b").string();
  for (int round = 0; round < 2; ++round) {  // the second time it exists already
    auto result = run(Type::CreateFolder, {{"path", path}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->message, "Directorio creado: " + path);
    // A folder that already stood there counts as 1 as well, so the count does not tell whether
    // anything was made.
    EXPECT_EQ(result->files_affected, 1u);
  }
  EXPECT_TRUE(fs::is_directory(path));
  write(rule / "file");
  auto blocked = run(Type::CreateFolder, {{"path", (rule / "file" / "sub").string()}});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Error creando directorio: Not a directory");
}

}  // namespace
}  // namespace vk::test
