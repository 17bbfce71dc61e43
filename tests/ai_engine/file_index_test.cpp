/*
 * Files are written to a temp folder, indexed into a real SQLite database, and the rows read back
 * and compared with what the files hold. FileIndexTest sets up the folder, the database and two
 * rules, and its tests call the indexing functions directly on that connection. AutoIndexTest
 * moves the connection into a SharedDb for watcher events and folder copies, and moves it back
 * before the base teardown closes it. A rule has to be in the database before a file is indexed
 * under it, because the row refers to it by foreign key.
 */
#include "ai_engine/file_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ai_engine/file_index_detect.h"
#include "ai_engine/jpeg_fixture.h"
#include "scoped_env.h"
#include "storage/db.h"
#include "watcher/support.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

const test::Rational3 kLat{{{40, 1}, {25, 1}, {0, 1}}};  // 40.41666…
const test::Rational3 kLon{{{3, 1}, {42, 1}, {18, 1}}};  // 3.705
// Degrees plus minutes / 60 plus seconds / 3600, without a sign. The hemisphere letter supplies
// that, so cases with S or W compare against the negated value.
constexpr double kLatDegrees = 40.0 + 25.0 / 60.0;
constexpr double kLonDegrees = 3.0 + 42.0 / 60.0 + 18.0 / 3600.0;

// The optional members stand for columns that may be NULL. row() dereferences the others without a
// check, so they must hold a value in every row it reads.
struct Row {
  std::string filename, extension, modified_at, mime_type;
  std::int64_t size_bytes = 0;
  std::optional<std::string> rule_id, exif_datetime, indexed_at;
  bool is_image = false, is_document = false;
  std::optional<double> lat, lon;
};

class FileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("vk_index_");
    auto db = open_database(dir_ / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = std::move(*db);
    files_ = dir_ / "archivos";
    fs::create_directory(files_);
    add_rule("r1", files_);
    // This folder is not created here. The rebuild test counts on that for its one error, and
    // tests that need the folder create it themselves.
    add_rule("r2", dir_ / "otra");
  }
  void TearDown() override {
    // The connection is closed before the folder with its database file is deleted.
    db_.close();
    fs::remove_all(dir_);
  }

  // The filter preset is not set here, so a rule has the schema's default until a test updates the
  // column, as is done for r4.
  void add_rule(const std::string& id, const fs::path& source, bool enabled = true) {
    sql("INSERT INTO sync_rules (id, name, source_path, targets, enabled) VALUES ('" + id +
        "', 'n', '" + source.string() + "', '[]', " + (enabled ? "1" : "0") + ")");
  }

  // A failing ASSERT leaves this helper but not the test that called it, so the test is marked as
  // failed and still runs on.
  void sql(const std::string& text) {
    auto done = exec(db_, text);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::int64_t count() {
    // COUNT(*) yields a row even for an empty table, so one step is enough and the column is there
    // to read.
    auto s = Statement::prepare(db_, "SELECT COUNT(*) FROM file_index");
    EXPECT_TRUE(s && s->step().has_value());
    return *s->column_int64(0);
  }

  // Looks the row up by the exact text of its path, so a file reached under another spelling or
  // through a link would not be found.
  std::optional<Row> row(const fs::path& path) {
    auto s = Statement::prepare(
        db_,
        "SELECT filename, extension, size_bytes, modified_at, rule_id, mime_type, is_image, "
        "is_document, exif_datetime, exif_gps_lat, exif_gps_lon, indexed_at FROM file_index "
        "WHERE full_path = ?1");
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(s->bind_text(1, path.string()).has_value());
    auto step = s->step();
    // A step that fails and a query without a match both give nullopt, so a test that expects no
    // row cannot tell them apart.
    if (!step || *step != Step::Row) return std::nullopt;
    Row r;
    r.filename = *s->column_text(0);
    r.extension = *s->column_text(1);
    r.size_bytes = *s->column_int64(2);
    r.modified_at = *s->column_text(3);
    r.rule_id = *s->column_optional_text(4);
    r.mime_type = *s->column_text(5);
    // The flags are stored as integers, and a value other than 1 reads as false.
    r.is_image = *s->column_int64(6) == 1;
    r.is_document = *s->column_int64(7) == 1;
    r.exif_datetime = *s->column_optional_text(8);
    r.lat = *s->column_optional_double(9);
    r.lon = *s->column_optional_double(10);
    r.indexed_at = *s->column_optional_text(11);
    return r;
  }

  fs::path file(const std::string& name, const std::string& content) {
    const fs::path path = files_ / name;
    // The name may hold folders, as in "viaje/IMG_0001.JPG", so its parents are created first.
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
    return path;
  }

  fs::path dir_;
  fs::path files_;
  Database db_;
};

TEST_F(FileIndexTest, AJpegGetsItsExifDateAndPosition) {
  // The two dates differ on purpose: the 2024 one must win, and a row dated 2030 would mean that
  // DateTime was preferred to DateTimeOriginal. The upper-case ending also shows that filename
  // keeps its case while extension is lowered.
  const fs::path photo =
      file("viaje/IMG_0001.JPG", test::jpeg_with_exif({.date_time_original = "2024:05:01 10:20:30",
                                                       .date_time = "2030:01:01 00:00:00",
                                                       .latitude = kLat,
                                                       .latitude_ref = "N",
                                                       .longitude = kLon,
                                                       .longitude_ref = "W"}));
  // The time is built in UTC: midnight of 9 March 2024 plus 8 hours and 7 seconds. The row must
  // therefore read "2024-03-09 08:00:07" whatever the time zone of the machine.
  fs::last_write_time(photo, fs::file_time_type::clock::from_sys(
                                 std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} +
                                 std::chrono::hours(8) + std::chrono::seconds(7)));
  auto indexed = index_file(db_, photo, "r1");
  ASSERT_TRUE(indexed.has_value()) << indexed.error();
  // True means that a new row was made; an update of an existing one returns false.
  EXPECT_TRUE(*indexed);
  const auto r = row(photo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->filename, "IMG_0001.JPG");
  EXPECT_EQ(r->extension, "jpg");
  EXPECT_EQ(r->size_bytes, static_cast<std::int64_t>(fs::file_size(photo)));
  EXPECT_EQ(r->modified_at, "2024-03-09 08:00:07");
  EXPECT_EQ(r->rule_id, "r1");
  EXPECT_EQ(r->mime_type, "image/jpeg");
  EXPECT_TRUE(r->is_image);
  EXPECT_FALSE(r->is_document);
  EXPECT_EQ(r->exif_datetime, "2024-05-01 10:20:30");
  ASSERT_TRUE(r->lat && r->lon);
  EXPECT_NEAR(*r->lat, kLatDegrees, 1e-9);
  // W turns the 3.705 degrees into -3.705, while N leaves the latitude positive.
  EXPECT_NEAR(*r->lon, -kLonDegrees, 1e-9);
  EXPECT_TRUE(r->indexed_at.has_value());
}

// spec is what goes into the file; datetime and lat are what the row must hold, with nullopt for
// NULL. The name also serves as the file name and the test's suffix.
struct ExifCase {
  std::string name;
  test::ExifSpec spec;
  std::optional<std::string> datetime;
  std::optional<double> lat;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name on failure
// instead of the raw bytes of the struct.
void PrintTo(const ExifCase& c, std::ostream* os) { *os << c.name; }

class ExifCaseTest : public FileIndexTest, public ::testing::WithParamInterface<ExifCase> {};

TEST_P(ExifCaseTest, ReadsWhatTheBlockHolds) {
  const ExifCase& c = GetParam();
  const fs::path photo = file(c.name + ".jpg", test::jpeg_with_exif(c.spec));
  ASSERT_TRUE(index_file(db_, photo, "r1").has_value());
  const auto r = row(photo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exif_datetime, c.datetime);
  // Presence is compared first, so a latitude found on one side only fails here. The numbers are
  // then compared only when both exist.
  EXPECT_EQ(r->lat.has_value(), c.lat.has_value());
  if (r->lat && c.lat) {
    EXPECT_NEAR(*r->lat, *c.lat, 1e-9);
  }
}

// A position needs both the value and its hemisphere letter, and a zero denominator in any of the
// parts drops it whole. A date that does not have the usual shape is kept as written, as "ayer"
// shows. The generator on the last line makes the names part of the test names, so they may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ExifCaseTest,
    ::testing::Values(
        ExifCase{"south", {.latitude = kLat, .latitude_ref = "S"}, std::nullopt, -kLatDegrees},
        ExifCase{"no_ref", {.latitude = kLat}, std::nullopt, std::nullopt},
        ExifCase{"ref_only", {.latitude_ref = "N"}, std::nullopt, std::nullopt},
        ExifCase{"zero_denominator",
                 {.latitude = test::Rational3{{{40, 1}, {25, 0}, {0, 1}}}, .latitude_ref = "N"},
                 std::nullopt,
                 std::nullopt},
        // Without DateTimeOriginal the DateTime of the image stands in; with
        // neither there is no date.
        ExifCase{"plain_date",
                 {.date_time = "2019:12:31 23:59:58"},
                 "2019-12-31 23:59:58",
                 std::nullopt},
        ExifCase{"no_date", {.latitude = kLat, .latitude_ref = "N"}, std::nullopt, kLatDegrees},
        ExifCase{"odd_date", {.date_time_original = "ayer"}, "ayer", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(FileIndexTest, ReadExifGpsNeedsThreeRationals) {
  test::ExifBuilder builder;
  // Latitude is complete, while longitude has its reference letter but no value. One block thus
  // serves both the successful read and the refused one.
  builder.apply({.latitude = kLat, .latitude_ref = "S", .longitude_ref = "E"});
  const auto lat = read_exif_gps(builder.data(), test::ExifBuilder::gps(EXIF_TAG_GPS_LATITUDE),
                                 test::ExifBuilder::gps(EXIF_TAG_GPS_LATITUDE_REF));
  ASSERT_TRUE(lat.has_value());
  EXPECT_NEAR(*lat, -kLatDegrees, 1e-9);
  EXPECT_FALSE(read_exif_gps(builder.data(), test::ExifBuilder::gps(EXIF_TAG_GPS_LONGITUDE),
                             test::ExifBuilder::gps(EXIF_TAG_GPS_LONGITUDE_REF))
                   .has_value());
}

// mime and extension are the expected columns, and the two flags follow the extension rather than
// the content: "disfrazado.txt" holds a PNG and gets image/png, yet counts as a document and not
// as an image.
struct MimeCase {
  std::string name;
  std::string content;
  std::string mime;
  std::string extension;
  bool is_image;
  bool is_document;
};

// The table below has no name generator, so GoogleTest numbers its cases, and this output is what
// tells which file failed.
void PrintTo(const MimeCase& c, std::ostream* os) { *os << c.name; }

class MimeCaseTest : public FileIndexTest, public ::testing::WithParamInterface<MimeCase> {};

// The extension is matched as written when it decides the MIME type, but stored in lower case.
// "NOTES.TXT" therefore gets application/octet-stream and the extension "txt", while "notes.txt"
// with the same content gets text/plain. "Makefile", ".bashrc" and "raro." have an empty
// extension.
TEST_P(MimeCaseTest, ContentFirstThenTheExtensionAsWritten) {
  const MimeCase& c = GetParam();
  const fs::path path = file(c.name, c.content);
  ASSERT_TRUE(index_file(db_, path, "r1").has_value());
  const auto r = row(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mime_type, c.mime);
  EXPECT_EQ(r->extension, c.extension);
  EXPECT_EQ(r->is_image, c.is_image);
  EXPECT_EQ(r->is_document, c.is_document);
  // None of the contents in the table carries an EXIF block, the JPEG included, so the date must
  // stay NULL.
  EXPECT_FALSE(r->exif_datetime.has_value());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, MimeCaseTest, ::testing::Values(
    MimeCase{"notes.txt", "hola mundo\n", "text/plain", "txt", false, true},
    MimeCase{"NOTES.TXT", "hola mundo\n", "application/octet-stream", "txt", false, true},
    MimeCase{"tabla.csv", "a,b\n1,2\n", "text/plain", "csv", false, true},
    MimeCase{"vacio.md", "", "text/plain", "md", false, true},
    MimeCase{"page.html", "<html><body>x</body></html>", "text/html", "html", false, false},
    MimeCase{"page.htm", "hola", "text/html", "htm", false, false},
    MimeCase{"feed.xml", "<?xml version=\"1.0\"?><a/>", "application/xml", "xml", false, false},
    MimeCase{"data.json", "{\"a\": 1}", "application/json", "json", false, false},
    MimeCase{"informe.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "application/pdf", "pdf", false, true},
    MimeCase{"sin_exif.jpeg", test::jpeg_without_exif(), "image/jpeg", "jpeg", true, false},
    MimeCase{"icono.png", test::kPngHead, "image/png", "png", true, false},
    MimeCase{"disfrazado.txt", test::kPngHead, "image/png", "txt", false, true},
    MimeCase{"datos.bin", std::string("\x01\x02\x03\x04", 4), "application/octet-stream", "bin", false, false},
    MimeCase{"Makefile", "all:\n", "application/octet-stream", "", false, false},
    MimeCase{".bashrc", "x", "application/octet-stream", "", false, false},
    MimeCase{"raro.", "x", "application/octet-stream", "", false, false},
    MimeCase{"foto.Heic", "x", "application/octet-stream", "heic", true, false}));
// clang-format on

TEST_F(FileIndexTest, IndexFileRefusesWhatIsNotARegularFile) {
  // A FIFO nobody writes to must be refused, not waited on.
  const fs::path fifo = files_ / "tubo.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A link is not the file it points at, wherever that lies.
  test::write_file(dir_ / "fuera.txt", "secreto");
  // The target is an ordinary readable file, so a check that followed the link would accept it and
  // put its facts under the link's path.
  fs::create_symlink(dir_ / "fuera.txt", files_ / "enlace.txt");
  // A missing path, a folder, a FIFO and a link are refused with the same message.
  for (const fs::path& path : {files_ / "no-existe.txt", files_, fifo, files_ / "enlace.txt"}) {
    auto indexed = index_file(db_, path, "r1");
    ASSERT_FALSE(indexed.has_value());
    EXPECT_EQ(indexed.error(), "No es un archivo válido");
  }
  // A refusal must come before anything is written.
  EXPECT_EQ(count(), 0);
}

TEST_F(FileIndexTest, AnUpdateKeepsTheFirstRuleAndRenewsIndexedAt) {
  const fs::path path = file("a.txt", "uno");
  ASSERT_EQ(index_file(db_, path, "r1"), Result<bool>(true));
  // Timestamps count whole seconds, and both runs could fall within the same one. Setting the old
  // value far back makes a renewal visible.
  sql("UPDATE file_index SET indexed_at = '2000-01-01 00:00:00'");
  test::write_file(path, "dos y tres");
  // False means that the existing row was updated. The rule passed here is r2, yet the row must
  // stay with r1, which indexed the file first.
  ASSERT_EQ(index_file(db_, path, "r2"), Result<bool>(false));
  const auto r = row(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rule_id, "r1");
  // "dos y tres" is 10 bytes long, against 3 for "uno", so the size shows that the file was read
  // again.
  EXPECT_EQ(r->size_bytes, 10);
  EXPECT_NE(r->indexed_at, "2000-01-01 00:00:00");
  EXPECT_EQ(count(), 1);
}

// A row written over an older one holds what a first index of the same file
// writes, column by column.
TEST_F(FileIndexTest, AnUpdatedRowMatchesAFreshOne) {
  // The first version has no EXIF data, so the update has to fill columns that were NULL until
  // then.
  const fs::path path = file("foto.jpg", test::jpeg_without_exif());
  ASSERT_EQ(index_file(db_, path, "r1"), Result<bool>(true));
  test::write_file(path, test::jpeg_with_exif({.date_time_original = "2021:02:03 04:05:06",
                                               .latitude = kLat,
                                               .latitude_ref = "N",
                                               .longitude = kLon,
                                               .longitude_ref = "W"}));
  // Going back 400 days changes modified_at as well, and fixes one file time that both later runs
  // will read.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  ASSERT_EQ(index_file(db_, path, "r1"), Result<bool>(false));
  const auto updated = row(path);
  // With the row gone, the next call has to insert, which gives the fresh row to compare with.
  sql("DELETE FROM file_index");
  ASSERT_EQ(index_file(db_, path, "r1"), Result<bool>(true));
  const auto fresh = row(path);
  ASSERT_TRUE(updated && fresh);
  // Without this check two rows that both lacked the EXIF data would still count as equal.
  EXPECT_EQ(updated->exif_datetime, "2021-02-03 04:05:06");
  // indexed_at is left out because it holds the moment of indexing and may differ between the two
  // runs.
  const auto columns = [](const Row& r) {
    return std::tuple(r.filename, r.extension, r.size_bytes, r.modified_at, r.rule_id, r.mime_type,
                      r.is_image, r.is_document, r.exif_datetime, r.lat, r.lon);
  };
  EXPECT_EQ(columns(*updated), columns(*fresh));
}

TEST_F(FileIndexTest, AnUnknownRuleIsAnSqlError) {
  const fs::path path = file("a.txt", "x");
  // The insert breaks the foreign key on rule_id, and SQLite's own message follows the fixed
  // prefix "Error SQL: ".
  auto indexed = index_file(db_, path, "no-such-rule");
  ASSERT_FALSE(indexed.has_value());
  EXPECT_EQ(indexed.error(), "Error SQL: FOREIGN KEY constraint failed");
}

// ---- auto_index ------------------------------------------------------------

class AutoIndexTest : public FileIndexTest {
 protected:
  // The base must run first, since it opens the connection that is moved here. From then on db_ is
  // moved from, and the helpers that read it, such as count() and row(), need the connection back
  // first.
  void SetUp() override {
    FileIndexTest::SetUp();
    shared_ = std::make_shared<SharedDb>();
    shared_->db = std::move(db_);
  }
  void TearDown() override {
    // The base teardown closes db_ and then deletes the folder, so the connection has to return to
    // it before that.
    db_ = std::move(shared_->db);
    FileIndexTest::TearDown();
  }
  void apply(OrchestratorEventKind kind, std::vector<fs::path> paths) {
    auto_index(*shared_, "r1", OrchestratorEvent{"r1", kind, std::move(paths)});
  }
  // Lends the connection to db_ for one lookup and gives it back. It takes no lock, so it may be
  // called only while no other thread is indexing.
  std::optional<Row> row_of(const fs::path& path) {
    db_ = std::move(shared_->db);
    auto r = row(path);
    shared_->db = std::move(db_);
    return r;
  }

  SharedDbPtr shared_;
};

// After a folder copy: the files the copy could send (the rule's filter
// holds, hidden folders too) get rows, and the connection's lock is held for
// a small group of rows at a time, never for the whole walk.
TEST_F(AutoIndexTest, ACopiedFolderIsIndexedAGroupAtATime) {
  // Enough files, in 30 folders of 100, to give the polling loop below a chance to see a count
  // between 0 and 3000.
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i)
    file("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt", "x");
  // The developer preset leaves these two files out of the first run. The second run, under
  // "none", finds 3000 files that already have rows and these two as new, hence its count of 2.
  file(".git/HEAD", "x");
  file("node_modules/x/index.js", "x");
  std::optional<IndexResult> result;
  std::atomic<bool> finished{false};
  // result is a plain variable written by this thread, so it may be read only after join().
  // finished is atomic because the loop below polls it while the thread runs.
  std::jthread indexer([&] {
    result = index_copied_folder(*shared_, files_, WatchFilter{"developer", {}}, "r1");
    finished = true;
  });
  // Some rows are in while others are still to come: the lock went back
  // between groups.
  bool partial = false;
  // Ends at the first count between 0 and 3000, or when the indexer is done. If the lock were held
  // for the whole walk, the counts would be 0 or 3000 and partial would stay false.
  while (!partial && !finished) {
    {
      // The inner block ends before the sleep, so the lock is free during the pause and the
      // indexer can take it for its next group.
      std::lock_guard lock(shared_->mutex);
      auto counted = Statement::prepare(shared_->db, "SELECT COUNT(*) FROM file_index");
      if (counted && counted->step()) {
        const auto rows = *counted->column_int64(0);
        partial = rows > 0 && rows < kFiles;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  indexer.join();
  EXPECT_TRUE(partial);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->files_indexed, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(result->errors, 0u);
  EXPECT_FALSE(row_of(files_ / "node_modules/x/index.js").has_value());
  EXPECT_FALSE(row_of(files_ / ".git/HEAD").has_value());
  // File 777 lies in d7, since 777 / 100 is 7 in whole numbers.
  ASSERT_TRUE(row_of(files_ / "d7/f777.txt").has_value());
  EXPECT_EQ(row_of(files_ / "d7/f777.txt")->rule_id, "r1");

  // Under no preset, a hidden folder's files are the copy's too.
  EXPECT_EQ(index_copied_folder(*shared_, files_, WatchFilter{"none", {}}, "r1").files_indexed, 2u);
}

TEST_F(AutoIndexTest, ChangedIndexesFilesOnly) {
  test::LogLines log(dir_);
  const fs::path path = file("a.txt", "x");
  apply(OrchestratorEventKind::Changed, {path});
  // The same event again finds the row of the first one, so the log must hold one "nuevo" line and
  // one "actualizado" line.
  apply(OrchestratorEventKind::Changed, {path});
  // A folder and a path that does not exist are passed over quietly: no row comes of the folder,
  // and neither causes a warning.
  apply(OrchestratorEventKind::Changed, {files_});
  apply(OrchestratorEventKind::Changed, {files_ / "no-existe.txt"});
  EXPECT_TRUE(row_of(path).has_value());
  EXPECT_FALSE(row_of(files_).has_value());
  EXPECT_EQ(
      log.with("DEBUG zadurivud_ivo::orchestrator: Indexado (nuevo): " + path.string()).size(), 1u);
  EXPECT_EQ(log.with("DEBUG zadurivud_ivo::orchestrator: Indexado (actualizado): " + path.string())
                .size(),
            1u);
  EXPECT_TRUE(log.with("WARN").empty());
}

TEST_F(AutoIndexTest, RemovedDeletesTheRow) {
  test::LogLines log(dir_);
  const fs::path path = file("a.txt", "x");
  apply(OrchestratorEventKind::Changed, {path});
  // The file is gone before the event arrives, so the row has to be found by its path alone.
  fs::remove(path);
  apply(OrchestratorEventKind::Removed, {path});
  EXPECT_FALSE(row_of(path).has_value());
  // This path never had a row. Deleting nothing is no error, and the line is logged all the same.
  apply(OrchestratorEventKind::Removed, {files_ / "nunca.txt"});
  EXPECT_EQ(log.with("Eliminado del índice: " + path.string()).size(), 1u);
  EXPECT_EQ(log.with("Eliminado del índice: " + (files_ / "nunca.txt").string()).size(), 1u);
}

TEST_F(AutoIndexTest, LinksAreNotIndexed) {
  test::write_file(dir_ / "fuera.txt", "secreto");
  fs::create_symlink(dir_ / "fuera.txt", files_ / "enlace.txt");
  fs::create_directory_symlink(dir_, files_ / "carpeta");
  apply(OrchestratorEventKind::Changed, {files_ / "enlace.txt"});
  // "carpeta" points at dir_, so "carpeta/fuera.txt" is itself a regular file reached through a
  // linked folder. Looking at the last part of the path alone would let it in.
  apply(OrchestratorEventKind::Batch, {files_ / "enlace.txt", files_ / "carpeta" / "fuera.txt"});
  EXPECT_FALSE(row_of(files_ / "enlace.txt").has_value());
  // count() reads through db_, so the connection is lent to it and then returned, because TearDown
  // takes it from shared_.
  db_ = std::move(shared_->db);
  EXPECT_EQ(count(), 0);
  shared_->db = std::move(db_);
}

TEST_F(AutoIndexTest, BatchIndexesItsFilesAndCountsItsPaths) {
  test::LogLines log(dir_);
  // The first two paths are a folder and a missing file. The log still says 42, which is these 2
  // plus the 40 files, because it counts the paths of the event and not the rows.
  std::vector<fs::path> paths = {files_, files_ / "falta.txt"};
  for (int i = 0; i < 40; ++i) paths.push_back(file("b" + std::to_string(i) + ".txt", "x"));
  apply(OrchestratorEventKind::Batch, paths);
  // Index 2 is the first real file, after the two paths that cannot be indexed; the last file is
  // checked as well, so the batch must have run to its end.
  EXPECT_TRUE(row_of(paths[2]).has_value());
  EXPECT_TRUE(row_of(paths.back()).has_value());
  EXPECT_EQ(log.with("DEBUG zadurivud_ivo::orchestrator: Batch indexado: 42 archivos").size(), 1u);
}

TEST_F(AutoIndexTest, AFailureIsLoggedForAChangedFile) {
  test::LogLines log(dir_);
  const fs::path path = file("a.txt", "x");
  // Called directly because apply() always uses r1, whereas this test needs a rule that is not in
  // the database.
  auto_index(*shared_, "no-such-rule",
             OrchestratorEvent{"no-such-rule", OrchestratorEventKind::Changed, {path}});
  EXPECT_EQ(log.with("WARN zadurivud_ivo::orchestrator: Error indexando " + path.string() +
                     ": Error SQL: FOREIGN KEY constraint failed")
                .size(),
            1u);
}

TEST_F(AutoIndexTest, AClosedConnectionIndexesNothing) {
  test::LogLines log(dir_);
  // Moving the connection out leaves shared_->db closed, and auto_index must then warn once and
  // return. It is put back afterwards so that TearDown finds it in its place.
  Database open = std::move(shared_->db);
  apply(OrchestratorEventKind::Changed, {file("a.txt", "x")});
  shared_->db = std::move(open);
  EXPECT_EQ(
      log.with("WARN zadurivud_ivo::orchestrator: auto_index: no se pudo obtener lock de DB: ")
          .size(),
      1u);
}

// ---- walking, folders and the rebuild --------------------------------------

std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).string());
  // Sorting makes the comparison independent of the walk's order. It goes by character code, so
  // '$' comes before '.', then capitals, then small letters.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileIndexTest, WalkSkipsHiddenAndToolFoldersExactly) {
  for (const char* name :
       {"a.txt", ".oculto", "sub/b.txt", ".git/config", "node_modules/x.js", "$RECYCLE.BIN/y",
        "$Recycle.Bin/z", "Node_Modules/w.js", "sub/.cache/c"}) {
    file(name, "x");
  }
  // Tool folders are matched by their exact name: "$RECYCLE.BIN" and "node_modules" are skipped,
  // while "$Recycle.Bin" and "Node_Modules" are entered. A leading dot shuts out a folder such as
  // "sub/.cache", but not a file such as ".oculto".
  EXPECT_EQ(relative(walk_folder(files_), files_),
            (std::vector<std::string>{"$Recycle.Bin/z", ".oculto", "Node_Modules/w.js", "a.txt",
                                      "sub/b.txt"}));
}

// What a link points at may lie anywhere on the disk: below the walked
// folder no link is followed or listed, to a folder or to a file. The
// walked folder itself may be a link.
TEST_F(FileIndexTest, WalkFollowsNoLinkBelowItsFolder) {
  file("a.txt", "x");
  file("sub/b.txt", "x");
  fs::create_directories(dir_ / "fuera/doc");
  test::write_file(dir_ / "fuera/doc/manual.txt", "x");
  test::write_file(dir_ / "fuera/clave", "x");
  fs::create_directory_symlink(dir_ / "fuera", files_ / "enlace");
  // If this link were followed, b.txt would be listed a second time as "otra-sub/b.txt".
  fs::create_directory_symlink(files_ / "sub", files_ / "otra-sub");
  // This one points back at the walked folder, so following it would send the walk round in a
  // circle.
  fs::create_directory_symlink(files_, files_ / "sub" / "vuelta");
  fs::create_symlink(dir_ / "fuera/clave", files_ / "clave");
  // The target does not exist; such a link must neither be listed nor stop the walk.
  fs::create_symlink(files_ / "falta", files_ / "roto");
  EXPECT_EQ(relative(walk_folder(files_), files_),
            (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  // The same folder entered through a link gives the same two files, with paths that start with
  // the link's name.
  fs::create_directory_symlink(files_, dir_ / "reglas");
  EXPECT_EQ(relative(walk_folder(dir_ / "reglas"), dir_ / "reglas"),
            (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

// The program's folders below a rule (here under names the walk would
// otherwise enter) stay out of the index; the inbox does not.
TEST_F(FileIndexTest, WalkLeavesOutTheProgramsOwnFoldersButTheInbox) {
  // The three variables put the program's data, cache and share folders below the walked one,
  // where their names alone would not keep the walk out.
  test::ScopedEnv appdata("APPDATA", (files_ / "AppData").string());
  test::ScopedEnv cache("XDG_CACHE_HOME", (files_ / "cache").string());
  test::ScopedEnv data("XDG_DATA_HOME", (files_ / "share").string());
  // Only the program's own subfolder of the cache is left out: "cache/otra/o.txt" stays. Within
  // the data folder the inbox is the exception that is walked.
  for (const char* name :
       {"AppData/Veltrimak/veltrimak.db", "AppData/Veltrimak/rclone.conf",
        "AppData/Veltrimak/models/m.gguf", "AppData/Veltrimak/inbox/recibido.pdf",
        "cache/com.veltrimak.app/WebKitCache/c", "cache/otra/o.txt",
        "share/com.veltrimak.app/localstorage/l", "doc.txt"}) {
    file(name, "x");
  }
  EXPECT_EQ(relative(walk_folder(files_), files_),
            (std::vector<std::string>{"AppData/Veltrimak/inbox/recibido.pdf", "cache/otra/o.txt",
                                      "doc.txt"}));
  const fs::path data_dir = files_ / "AppData/Veltrimak";
  // Starting at the data folder itself changes nothing: the inbox is still what remains.
  EXPECT_EQ(relative(walk_folder(data_dir), data_dir),
            (std::vector<std::string>{"inbox/recibido.pdf"}));
  // Starting inside a folder that is left out yields nothing, so the rule holds for the starting
  // point too and not just for folders met on the way.
  EXPECT_TRUE(walk_folder(data_dir / "models").empty());
  EXPECT_EQ(walk_folder(data_dir / "inbox").size(), 1u);
}

TEST_F(FileIndexTest, IndexFolderCountsNewUpdatedAndFailed) {
  test::LogLines log(dir_);
  for (int i = 0; i < 300; ++i)
    file("d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".txt", "x");
  auto first = index_folder(db_, files_, "r1");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->files_indexed, 300u);
  EXPECT_EQ(first->files_updated, 0u);
  EXPECT_EQ(first->errors, 0u);
  // One new file beside 300 with rows: the second run must count 1 as indexed and 300 as updated,
  // which leaves 301 rows.
  file("nuevo.txt", "x");
  auto second = index_folder(db_, files_, "r1");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->files_indexed, 1u);
  EXPECT_EQ(second->files_updated, 300u);
  EXPECT_EQ(count(), 301);
  EXPECT_EQ(
      log.with("Indexado completado: 300 archivos indexados, 0 actualizados, 0 errores en ").size(),
      1u);

  // Every file failing on its own is counted, and none is written.
  fs::create_directory(dir_ / "otra");
  for (int i = 0; i < 40; ++i) test::write_file(dir_ / "otra" / ("o" + std::to_string(i)), "x");
  // The folder exists now, but the rule does not, so every insert breaks the foreign key. The call
  // as a whole still succeeds and reports the failures as a number, with one warning per file.
  auto failing = index_folder(db_, dir_ / "otra", "no-such-rule");
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->errors, 40u);
  EXPECT_EQ(failing->files_indexed, 0u);
  EXPECT_EQ(log.with("WARN zadurivud_ivo::ai_engine::indexer: Error indexando ").size(), 40u);
  EXPECT_EQ(count(), 301);
}

// Files are read on several threads while the walk goes on; the rows still
// come in the walk's order, each with its own file's facts.
TEST_F(FileIndexTest, IndexFolderWritesRowsInWalkOrder) {
  for (int i = 0; i < 500; ++i) {
    // Consecutive numbers go to different folders, and every third file to a subfolder, so the
    // walk's order differs from the order of creation.
    const std::string folder = "d" + std::to_string(i % 7) + (i % 3 == 0 ? "/sub" : "");
    // File i is i bytes long, so no two sizes are equal, and a row that got another file's facts
    // would show a wrong size_bytes.
    file(folder + "/f" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(i), 'x'));
  }
  auto indexed = index_folder(db_, files_, "r1");
  ASSERT_TRUE(indexed.has_value()) << indexed.error();
  EXPECT_EQ(indexed->files_indexed, 500u);

  std::vector<std::string> walked;
  // The list is left unsorted because the order is what is tested. It comes from a second walk
  // over the unchanged folder.
  for (const fs::path& path : walk_folder(files_)) walked.push_back(path.string());
  std::vector<std::string> rows;
  // Ordering by id gives the rows in the order they were inserted, to be compared with the walk.
  auto s =
      Statement::prepare(db_, "SELECT full_path, size_bytes, filename FROM file_index ORDER BY id");
  ASSERT_TRUE(s.has_value());
  while (*s->step() == Step::Row) {
    const std::string path = *s->column_text(0);
    rows.push_back(path);
    EXPECT_EQ(*s->column_int64(1), static_cast<std::int64_t>(fs::file_size(path))) << path;
    EXPECT_EQ(*s->column_text(2), fs::path(path).filename().string());
  }
  EXPECT_EQ(rows, walked);
}

TEST_F(FileIndexTest, IndexFolderNeedsAFolder) {
  // Unlike a single file that cannot be indexed, a missing folder fails the whole call instead of
  // raising the error count.
  auto result = index_folder(db_, files_ / "falta", "r1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Carpeta no existe o no es directorio: " + (files_ / "falta").string());
}

TEST_F(FileIndexTest, RebuildIndexesEnabledRulesFromScratch) {
  test::LogLines log(dir_);
  fs::create_directory(dir_ / "apagada");
  add_rule("r3", dir_ / "apagada", false);
  test::write_file(dir_ / "apagada" / "x.txt", "x");
  // Gives the disabled rule a row beforehand. The rebuild must remove it and, as r3 is off, not
  // write it again.
  ASSERT_TRUE(index_file(db_, dir_ / "apagada" / "x.txt", "r3").has_value());
  for (int i = 0; i < 5; ++i) file("f" + std::to_string(i) + ".txt", "x");

  auto first = rebuild_index(db_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->files_indexed, 5u);
  // The table is emptied first, so no file can meet an older row and count as an update. The row
  // of r3 that was dropped is not reported as removed either.
  EXPECT_EQ(first->files_updated, 0u);
  EXPECT_EQ(first->files_removed, 0u);
  EXPECT_EQ(first->errors, 1u);  // r2's folder does not exist
  EXPECT_FALSE(row(dir_ / "apagada" / "x.txt").has_value());
  const std::string missing = (dir_ / "otra").string();
  EXPECT_EQ(log.with("ERROR zadurivud_ivo::ai_engine::indexer: Error indexando carpeta " + missing +
                     ": Carpeta no existe o no es directorio: " + missing)
                .size(),
            1u);
  EXPECT_EQ(log.with("Índice reconstruido: 5 archivos en ").size(), 1u);

  // The five rows of the first rebuild are in place now, and the result must still be five new
  // files and no updates.
  auto again = rebuild_index(db_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->files_indexed, 5u);
  EXPECT_EQ(again->files_updated, 0u);
  EXPECT_EQ(count(), 5);
}

TEST_F(FileIndexTest, RebuildIndexesWhatEachRulesCopySends) {
  // What a copy sent under preset "none" stays known after a rebuild, dot-folders
  // included, so that removing their folder under `sync` deletes them remotely.
  for (const char* name : {".oculta/h1.txt", "Foto/f.jpg", "Foto/.thumbs/t1.jpg"}) file(name, "x");
  const fs::path dev = dir_ / "dev";
  for (const char* name : {"src/main.c", "node_modules/m/index.js", ".git/HEAD"}) {
    // These files lie outside files_, under a rule of their own, so the file() helper cannot write
    // them.
    fs::create_directories((dev / name).parent_path());
    test::write_file(dev / name, "x");
  }
  add_rule("r4", dev);
  // Gives r4 the developer preset, while r1 keeps its default and stands for the rule that filters
  // nothing.
  sql("UPDATE sync_rules SET filter_preset = 'developer' WHERE id = 'r4'");

  auto rebuilt = rebuild_index(db_);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  // Three files of r1, two of them in dot-folders, plus "src/main.c" of r4. The other two files of
  // r4 are dropped by its preset.
  EXPECT_EQ(rebuilt->files_indexed, 4u);
  for (const char* name : {".oculta/h1.txt", "Foto/f.jpg", "Foto/.thumbs/t1.jpg"})
    EXPECT_TRUE(row(files_ / name).has_value()) << name;
  EXPECT_TRUE(row(dev / "src/main.c").has_value());
  EXPECT_FALSE(row(dev / "node_modules/m/index.js").has_value());
  EXPECT_FALSE(row(dev / ".git/HEAD").has_value());
}

TEST_F(FileIndexTest, RebuildFailsCleanlyWithoutItsTables) {
  // This connection has neither of the two tables, and the error must name the one that is to be
  // cleared.
  auto plain = open_plain_connection(dir_ / "vacia.db");
  ASSERT_TRUE(plain.has_value());
  auto result = rebuild_index(*plain);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Error limpiando índice: no such table: file_index");
  // With file_index in place the failure moves on to reading the rules, which has its own prefix,
  // "SQL: ".
  ASSERT_TRUE(exec(*plain, "CREATE TABLE file_index (full_path TEXT)").has_value());
  result = rebuild_index(*plain);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "SQL: no such table: sync_rules");

  // The old rows go while the first files are read: when they cannot, the
  // rebuild fails as a whole rather than counting each file as an error.
  for (int i = 0; i < 40; ++i) file("f" + std::to_string(i) + ".txt", "x");
  auto rules_only = open_plain_connection(dir_ / "sin_indice.db");
  ASSERT_TRUE(rules_only.has_value());
  // Has just the rule columns this rebuild reads, and one enabled rule whose folder holds 40
  // files. Counted one by one, the missing index table would give a successful result with 40
  // errors.
  ASSERT_TRUE(exec(*rules_only,
                   "CREATE TABLE sync_rules (id TEXT, source_path TEXT, "
                   "filter_preset TEXT, enabled INTEGER);"
                   "INSERT INTO sync_rules VALUES ('r1', '" +
                       files_.string() + "', 'none', 1)")
                  .has_value());
  result = rebuild_index(*rules_only);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Error limpiando índice: no such table: file_index");
}

TEST_F(FileIndexTest, StatsCountRowsAndTheNewestUpdate) {
  // Without rows there is no newest date, and last_update has no value rather than an empty text.
  IndexStats empty = index_stats(db_);
  EXPECT_EQ(empty.total_files, 0u);
  EXPECT_FALSE(empty.last_update.has_value());
  ASSERT_TRUE(index_file(db_, file("a.txt", "x"), "r1").has_value());
  ASSERT_TRUE(index_file(db_, file("b.txt", "x"), "r1").has_value());
  // Sets a.txt far back, so that the newest date can come only from b.txt. The dates are compared
  // as text, which works because they run from year to second with fixed widths.
  sql("UPDATE file_index SET indexed_at = '2001-01-01 00:00:00' WHERE filename = 'a.txt'");
  IndexStats two = index_stats(db_);
  EXPECT_EQ(two.total_files, 2u);
  ASSERT_TRUE(two.last_update.has_value());
  EXPECT_GT(*two.last_update, "2001-01-01 00:00:00");

  auto plain = open_plain_connection(dir_ / "vacia.db");
  ASSERT_TRUE(plain.has_value());
  // A database without the table gives the same answer as an empty index; index_stats returns
  // plain numbers and has no error to report.
  IndexStats none = index_stats(*plain);
  EXPECT_EQ(none.total_files, 0u);
  EXPECT_FALSE(none.last_update.has_value());
}

}  // namespace
}  // namespace vk
