/*
 * Checks how a file sent to the bot gets its name and place on disk: the pure naming functions
 * first, then downloads into the inbox from a fake Bot API, then moves into a folder that may
 * already hold the wanted name. Downloads and moves share one naming order: the wanted name, the
 * name with a time stamp, then the stamped name with _2, _3 and so on. The fixture fixes one
 * moment per test, so the expected stamped names can be worked out beforehand. The move tests swap
 * the system calls for refusing ones to reach the fallbacks, and check that whatever stood in the
 * folder is still there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>

#include "inbox/telegram_adapter/bot_fixture.h"
#include "lib/files.h"
#include "lib/resolved_open.h"

namespace vk::telegram {
namespace {

namespace fs = std::filesystem;

TEST(IntakeNames, OnlyTheLastComponent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"informe.pdf", "informe.pdf"},
      {"../../etc/passwd", "passwd"},
      {"/etc/cron.d/job", "job"},
      {"C:\\Users\\ana\\Documentos\\carta.docx", "carta.docx"},
      {"..\\..\\x.txt", "x.txt"},
      {"a/b/", "b"},
      {"a/.", "a"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"\\", std::nullopt},
      {std::string("x\0y", 3), std::nullopt},
  };
  for (const auto& [requested, name] : cases) EXPECT_EQ(inbox_file_name(requested), name) << requested;
}

// The stamp goes before the last extension, so "copia.tar.gz" keeps just ".gz" after it. The dot
// that opens ".bashrc" does not start an extension, and the stamp goes at the end. The byte 0xff
// is not valid UTF-8 and comes out as U+FFFD, the three bytes ef bf bd.
TEST(IntakeNames, CollisionNames) {
  const std::string stamp = "20250314_093015";
  EXPECT_EQ(collision_name("informe.pdf", stamp), "informe_20250314_093015.pdf");
  EXPECT_EQ(collision_name("copia.tar.gz", stamp), "copia.tar_20250314_093015.gz");
  EXPECT_EQ(collision_name("documento_recibido", stamp), "documento_recibido_20250314_093015");
  EXPECT_EQ(collision_name(".bashrc", stamp), ".bashrc_20250314_093015");
  EXPECT_EQ(collision_name("raro\xff.txt", stamp), "raro\xef\xbf\xbd_20250314_093015.txt");
}

TEST(IntakeNames, LocalStamp) {
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 31 January 2024. Going
  // through mktime, with tm_isdst at -1 to let it work out summer time, makes the expected text
  // hold in whatever zone the machine runs.
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 31;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(local_stamp(when), "20240131_235959");
}

class Intake : public test::BotTest {
 protected:
  BotApi bot() { return BotApi(test::kBotToken, api_.url()); }
  // Read once per test and passed to each download, so stamp() gives the same text that the stored
  // names carry, even if the clock ticks over to the next second meanwhile.
  std::chrono::system_clock::time_point at_ = std::chrono::system_clock::now();
  std::string stamp() { return local_stamp(at_); }

  // `source` moved into the folder of `target` under its name or the next
  // free one, from the folders opened as the move action opens them; the
  // path it took.
  static Result<fs::path> move_file(const fs::path& source, const fs::path& target,
                                    const std::string& stamp,
                                    const NoReplaceCalls& calls = system_no_replace_calls()) {
    // weakly_canonical accepts a path whose last part does not exist, so a source that is gone
    // comes back as an error result and not as an exception. The canonical call on the target's
    // folder does throw, so tests create that folder first.
    auto from = hold_entry(fs::weakly_canonical(source));
    if (!from) return fail(os_error(from.error()));
    const fs::path folder = fs::canonical(target.parent_path());
    auto to = open_without_links(folder, O_PATH | O_DIRECTORY);
    if (!to) return fail(os_error(to.error()));
    // The move gets bare descriptors and names relative to them. `from` and `to` own those
    // descriptors and have to outlive this call.
    auto name = move_without_replacing(from->folder.get(), from->name, to->get(),
                                       target.filename().string(), stamp, calls);
    if (!name) return fail(std::move(name.error()));
    // Built on the caller's spelling of the folder, not the resolved one, so that tests can
    // compare it with their own paths.
    return target.parent_path() / *name;
  }
};

TEST_F(Intake, StoresUnderFreeNamesAndNeverOverwrites) {
  // The two files differ in their bytes, so reading them back shows whether a later download
  // overwrote an earlier one.
  api_.add_file("f1", "documents/file_1.pdf", "PDF-1");
  api_.add_file("f2", "documents/file_2.pdf", "PDF-2");
  // The first download has to create the inbox itself.
  ASSERT_FALSE(fs::exists(config_->inbox_dir));

  auto first = download_to_inbox(bot(), "f1", "informe.pdf", *config_, at_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, config_->inbox_dir / "informe.pdf");
  // Stripped of its folders this is "informe.pdf" again, which is taken, so it gets the stamp. The
  // third request comes down to the same name at the same moment, finds the stamped name taken
  // too, and gets _2.
  auto second = download_to_inbox(bot(), "f2", "../informe.pdf", *config_, at_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, config_->inbox_dir / ("informe_" + stamp() + ".pdf"));
  auto third = download_to_inbox(bot(), "f2", "C:\\x\\informe.pdf", *config_, at_);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(*third, config_->inbox_dir / ("informe_" + stamp() + "_2.pdf"));

  EXPECT_EQ(*read_file(*first), "PDF-1");
  EXPECT_EQ(*read_file(*second), "PDF-2");
  EXPECT_EQ(*read_file(*third), "PDF-2");
  ASSERT_EQ(api_.calls("getFile").size(), 3u);
  EXPECT_EQ(api_.calls("getFile")[0].params, (nlohmann::json{{"file_id", "f1"}}));
}

TEST_F(Intake, AFolderOrALinkOfThatNameIsACollision) {
  api_.add_file("f", "photos/p.jpg", "JPEG");
  // The plain name is held by a folder and the stamped one by a link whose target does not exist.
  // A check that follows links would see that second name as free, and writing there would create
  // outside.txt.
  fs::create_directories(config_->inbox_dir / "foto.jpg");
  const fs::path outside = dir_ / "outside.txt";
  fs::create_symlink(outside, config_->inbox_dir / ("foto_" + stamp() + ".jpg"));

  auto saved = download_to_inbox(bot(), "f", "foto.jpg", *config_, at_);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, config_->inbox_dir / ("foto_" + stamp() + "_2.jpg"));
  EXPECT_FALSE(fs::exists(outside));  // nothing written through the planted link
}

TEST_F(Intake, AMoveTakesTheNextFreeNameAndReplacesNothing) {
  const fs::path folder = dir_ / "Fotos";
  const std::string stamp = "20250314_093015";
  struct Case {
    std::vector<std::string> standing;  // files already in the folder, with their bytes = name
    std::string stored;
  };
  // Each row occupies one more name of the sequence than the row before. With the plain and the
  // stamped names taken, the counter starts at 2, not 1.
  const std::vector<Case> cases = {
      {{}, "IMG_0001.JPG"},
      {{"IMG_0001.JPG"}, "IMG_0001_20250314_093015.JPG"},
      {{"IMG_0001.JPG", "IMG_0001_20250314_093015.JPG"}, "IMG_0001_20250314_093015_2.JPG"},
      {{"IMG_0001.JPG", "IMG_0001_20250314_093015.JPG", "IMG_0001_20250314_093015_2.JPG"},
       "IMG_0001_20250314_093015_3.JPG"},
  };
  for (const Case& c : cases) {
    // Start each row from an empty folder. The source is written anew as well, since the previous
    // move took it away.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const std::string& name : c.standing) std::ofstream(folder / name) << name;
    const fs::path source = dir_ / "IMG_0001.JPG";
    std::ofstream(source) << "nuevo";
    auto moved = move_file(source, folder / "IMG_0001.JPG", stamp);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, folder / c.stored);
    EXPECT_EQ(*read_file(*moved), "nuevo");
    EXPECT_FALSE(fs::exists(source));
    // Standing files contain their own name, so one replaced by "nuevo" would show here.
    for (const std::string& name : c.standing) EXPECT_EQ(*read_file(folder / name), name);
  }
  // A link standing at the name is kept as well, and nothing goes through it.
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::create_symlink(dir_ / "fuera.txt", folder / "a.txt");
  std::ofstream(dir_ / "a.txt") << "a";
  auto moved = move_file(dir_ / "a.txt", folder / "a.txt", stamp);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, folder / ("a_" + stamp + ".txt"));
  EXPECT_TRUE(fs::is_symlink(folder / "a.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "fuera.txt"));

  auto missing = move_file(dir_ / "no_existe", folder / "no_existe", stamp);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), os_error(ENOENT));
}

// File systems that refuse the no-replace rename (EINVAL: many network and
// FUSE ones; ENOSYS), a folder on another disk (EXDEV), and those without
// hard links: each takes its own road, and none replaces what stands.
TEST_F(Intake, AMoveTakesAnotherRoadWhereTheNoReplaceRenameIsRefused) {
  using Call = int (*)(int, const char*, int, const char*);
  // These replacements hand back the errno value as their result, not -1 with errno set. They
  // capture nothing, which is what lets them convert to the plain function pointers that
  // NoReplaceCalls holds.
  const Call refuse_flag = [](int, const char*, int, const char*) { return EINVAL; };
  const Call no_call = [](int, const char*, int, const char*) { return ENOSYS; };
  const Call other_disk = [](int, const char*, int, const char*) { return EXDEV; };
  const Call no_links = [](int, const char*, int, const char*) { return EPERM; };
  const NoReplaceCalls system = system_no_replace_calls();
  struct Road {
    const char* name;
    NoReplaceCalls calls;
    fs::path from;  // the source's folder
  };
  std::vector<Road> roads = {
      {"flag refused: a link", {refuse_flag, system.link}, dir_},
      {"no such call: a link", {no_call, system.link}, dir_},
      {"another disk: a copy", {other_disk, system.link}, dir_},
      {"flag and links refused: a copy", {refuse_flag, no_links}, dir_},
  };
  // A real second file system when the machine has one.
  struct stat here {
  }, shm{};
  // Different st_dev values mean two file systems, so here the kernel itself refuses the rename
  // with EXDEV. The folder there borrows the last part of the test folder's name. Where both are
  // on one device, this road is left out.
  if (::stat(dir_.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
      here.st_dev != shm.st_dev)
    roads.push_back({"a real other disk", system, fs::path("/dev/shm") / dir_.filename()});

  const std::string stamp = "20250314_093015";
  const fs::path folder = dir_ / "Fotos";
  std::string bytes(3 << 20, '\0');  // more than one piece of a copy
  // The pattern repeats after 251 bytes, a prime, so it does not line up with blocks sized in
  // powers of two. A piece of 4096 bytes that was lost or written twice would shift what follows
  // by 80 places in the pattern and fail the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  // Ten days back, so that the time a new copy gets by itself cannot pass for the source's.
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(240);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::create_directories(road.from);
    // A link and a file stand at the first two names: both are kept.
    fs::create_symlink(dir_ / "fuera.jpg", folder / "IMG.JPG");
    std::ofstream(folder / ("IMG_" + stamp + ".JPG")) << "old";
    const fs::path source = road.from / "IMG.JPG";
    std::ofstream(source, std::ios::binary) << bytes;
    // Mode 0640. Under the common umask 022 a new file would get 0644, so a copy that forgot the
    // permissions would be noticed.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Set after the bytes are written, because writing would bring the time back to now.
    fs::last_write_time(source, then);

    auto moved = move_file(source, folder / "IMG.JPG", stamp, road.calls);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, folder / ("IMG_" + stamp + "_2.JPG"));
    EXPECT_EQ(read_file(*moved).value_or(""), bytes);
    // A rename or a hard link keeps the same inode, and with it mode and time. A copy makes a new
    // file and has to carry both over.
    EXPECT_EQ(fs::status(*moved).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(fs::last_write_time(*moved), then);
    // symlink_status looks at the entry itself, so even a dangling link left at the source would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
    EXPECT_TRUE(fs::is_symlink(folder / "IMG.JPG"));
    EXPECT_FALSE(fs::exists(dir_ / "fuera.jpg"));
    EXPECT_EQ(read_file(folder / ("IMG_" + stamp + ".JPG")).value_or(""), "old");
    // The link, the old file and the moved one: a temporary file left behind by a copy would make
    // four.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    // The folder on the other disk lies outside the test's folder and is removed here. For the
    // other roads road.from is the test's folder itself, which must stay.
    if (road.from != dir_) fs::remove_all(road.from);
  }

  // What cannot be linked nor copied, a folder, is renamed once its name
  // was seen free.
  fs::remove_all(folder);
  // The standing album is empty on purpose: a plain POSIX rename may replace an empty folder
  // without an error, so the name has to be found taken beforehand.
  fs::create_directories(folder / "album");
  fs::create_directories(dir_ / "album");
  std::ofstream(dir_ / "album" / "a.jpg") << "a";
  auto moved = move_file(dir_ / "album", folder / "album", stamp, {refuse_flag, no_links});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, folder / ("album_" + stamp));
  EXPECT_EQ(read_file(*moved / "a.jpg").value_or(""), "a");
  EXPECT_TRUE(fs::is_empty(folder / "album"));
  EXPECT_FALSE(fs::exists(dir_ / "album"));

  // A source that is gone stays an error on every road.
  for (const NoReplaceCalls& calls :
       {NoReplaceCalls{refuse_flag, system.link}, NoReplaceCalls{other_disk, system.link}}) {
    auto missing = move_file(dir_ / "no_existe", folder / "no_existe", stamp, calls);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), os_error(ENOENT));
    // A copy that created its target before opening the source would leave an empty file here.
    EXPECT_FALSE(fs::exists(folder / "no_existe"));
  }
}

TEST_F(Intake, NamesWithoutAUsableComponent) {
  api_.add_file("f", "documents/x", "X");
  for (const std::string name : {"", ".", ".."}) {
    auto saved = download_to_inbox(bot(), "f", name, *config_, at_);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->parent_path(), config_->inbox_dir);
    EXPECT_TRUE(saved->filename().string().starts_with("documento_recibido")) << *saved;
  }
  // All three requests fall back to the same base name at the same moment, so three entries mean
  // that each got a name of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_->inbox_dir), fs::directory_iterator()), 3);
}

TEST_F(Intake, Failures) {
  api_.add_file("f", "documents/big.bin", std::string(200000, 'z'));

  api_.get_file_refused = true;
  auto refused = download_to_inbox(bot(), "f", "big.bin", *config_, at_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Error getting file info: ")) << refused.error();
  // The API's text named the bot's token; the error shows it masked.
  EXPECT_EQ(refused.error().find(test::kBotToken), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("<token>"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(config_->inbox_dir / "big.bin"));

  // The first refusal has to be lifted, or the request would fail again before reaching the
  // download.
  api_.get_file_refused = false;
  api_.cut_downloads = true;
  auto cut = download_to_inbox(bot(), "f", "big.bin", *config_, at_);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().starts_with("Error downloading file: ")) << cut.error();
  EXPECT_EQ(cut.error().find(test::kBotToken), std::string::npos) << cut.error();
  // A truncated file is not left to be filed and uploaded.
  EXPECT_FALSE(fs::exists(config_->inbox_dir / "big.bin"));

  // A regular file now blocks the inbox path, and the folder must go first because a file cannot
  // be opened over it. Downloads are still being cut, so the error about the folder also shows
  // that it is created before the bytes are fetched.
  fs::remove_all(config_->inbox_dir);
  std::ofstream(config_->inbox_dir.string()) << "a file where the folder goes";
  auto no_dir = download_to_inbox(bot(), "f", "big.bin", *config_, at_);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("Error creating download dir: ")) << no_dir.error();
}

}  // namespace
}  // namespace vk::telegram
