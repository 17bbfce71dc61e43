/*
 * Follows events through the logging pipeline, from the log call to the printed line and, for
 * warnings and errors, to the row stored in the database. A typical test installs the pipeline
 * with a filter and a row writer, logs, calls flush_event_log so that queued rows have been dealt
 * with, and then reads back the captured output and the table. The pipeline is shared by the whole
 * process and takes only its first install, so the fixture resets it around each test. Further
 * tests hold a database lock, overfill the queue, log from several threads and exit the process
 * with rows still queued.
 */
#include "lib/logging.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/logging_internal.h"
#include "lib/time.h"
#include "scoped_env.h"
#include "storage/event_logs.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using logging_detail::kEventLogQueueCapacity;
using logging_detail::reset_logging_for_test;
using Clock = std::chrono::steady_clock;

// The table as the database module creates it.
constexpr const char* kEventLogsTable =
    "CREATE TABLE event_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, level TEXT NOT NULL, "
    "module TEXT NOT NULL, message TEXT NOT NULL, metadata TEXT, "
    "timestamp TEXT NOT NULL DEFAULT (datetime('now')))";

// Groups are time, label, target and message. The target can hold colons but no space, so in
// "a::b: c: d" it ends at the colon before the first space and the message is "c: d".
const std::regex kLine(
    R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z) (TRACE|DEBUG| INFO| WARN|ERROR) ([^ ]+): (.*)$)");

std::string strip_escapes(const std::string& line) {
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(line, escape, "");
}

using vk::test::ScopedEnv;

// metadata_null is read as a separate flag because the text columns turn SQL NULL into an empty
// string, which would hide the difference.
struct Row {
  std::string level;
  std::string module;
  std::string message;
  bool metadata_null = false;
  std::string timestamp;
};

// The test's own connection: creating the table, holding locks, reading rows.
class TestDb {
 public:
  // The file is created when missing, which is how event_db gets a new database. The connection
  // lives as long as the object, so a lock taken through exec stays until a ROLLBACK or the
  // destructor.
  explicit TestDb(const fs::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~TestDb() { sqlite3_close(db_); }

  // A failed ASSERT leaves only this function; the calling test is marked as failed but carries
  // on.
  void exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

  std::vector<Row> rows() {
    std::vector<Row> rows;
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT level, module, message, metadata IS NULL, timestamp FROM event_logs ORDER BY id";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    const auto text = [&](int col) {
      const auto* p = sqlite3_column_text(stmt, col);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    // If the prepare failed, stmt is still null: the loop is skipped, and sqlite3_finalize accepts
    // null.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      rows.push_back({text(0), text(1), text(2), sqlite3_column_int(stmt, 3) != 0, text(4)});
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> levels_of(const std::vector<Row>& rows) {
  std::vector<std::string> levels;
  for (const Row& row : rows) levels.push_back(row.level);
  return levels;
}

// Every test starts from the pre-install state with its lines captured in a
// file of its own temp folder.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vk-logging-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    out_ = std::fopen((dir_ / "stdout.txt").c_str(), "w");
    ASSERT_NE(out_, nullptr);
    reset();
  }

  void TearDown() override {
    // The pipeline goes back to stdout before out_ is closed, so that it isn't left printing to a
    // closed stream.
    reset_logging_for_test(stdout);
    if (out_) std::fclose(out_);
    fs::remove_all(dir_);
  }

  void reset(std::size_t capacity = kEventLogQueueCapacity) {
    reset_logging_for_test(out_, capacity);
  }

  fs::path event_db(const std::string& name = "veltrimak.db") {
    const fs::path path = dir_ / name;
    // The temporary connection closes at the end of this statement, so it holds no lock when the
    // writer opens the file.
    TestDb(path).exec(kEventLogsTable);
    return path;
  }

  std::vector<std::string> lines() {
    // Reads through a second stream while out_ is still open, so it sees just what has been
    // flushed. The tests' line counts rely on each line being flushed as it is printed.
    std::ifstream in(dir_ / "stdout.txt");
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  // The level labels of the lines printed since `from` lines.
  std::vector<std::string> labels_since(std::size_t from) {
    std::vector<std::string> labels;
    const auto all = lines();
    // With three lines in the file and `from` at 2, one label comes back. Tests that print in
    // several rounds to the same file pass the earlier line count here.
    for (std::size_t i = from; i < all.size(); ++i) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(all[i], m, kLine)) << all[i];
      labels.push_back(m[2]);
    }
    return labels;
  }

  ScopedEnv no_color_{"NO_COLOR", "1"};
  fs::path dir_;
  std::FILE* out_ = nullptr;
};

TEST_F(LoggingTest, LineIsTimeLevelTargetAndMessage) {
  install_logging("info", {});
  // Both bounds have the same fixed-width UTC form as the line's time, so comparing them as text
  // compares them as times.
  const std::string before = rfc3339_utc_now_micros();
  log_info("zadurivud_ivo::startup", "Veltrimak iniciado — {} ✓ {}", "stdout + SQLite", 7);
  const std::string after = rfc3339_utc_now_micros();

  const auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(all[0], m, kLine)) << all[0];
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(m[2], " INFO");
  EXPECT_EQ(m[3], "zadurivud_ivo::startup");
  EXPECT_EQ(m[4], "Veltrimak iniciado — stdout + SQLite ✓ 7");
}

enum class Stream { Terminal, Pipe, File };

// One WARN line through a fresh pipeline that prints onto a terminal, a pipe
// or the fixture's file, as it arrived there.
std::string warn_line_on(Stream kind, std::FILE* file, const fs::path& file_path) {
  int read_fd = -1;
  int write_fd = -1;
  if (kind == Stream::Terminal) {
    // openpty gives the master side first: the test reads there, while the pipeline writes to the
    // other side and sees a terminal.
    if (::openpty(&read_fd, &write_fd, nullptr, nullptr, nullptr) != 0) return "(no terminal)";
  } else if (kind == Stream::Pipe) {
    int fds[2];
    if (::pipe(fds) != 0) return "(no pipe)";
    read_fd = fds[0];
    write_fd = fds[1];
  }
  // fdopen hands write_fd over to the stream, so the fclose further down closes it too. In the
  // file case the stream stays the caller's and is not closed here.
  std::FILE* out = kind == Stream::File ? file : ::fdopen(write_fd, "w");
  reset_logging_for_test(out);
  install_logging("info", {});
  log_warn("zadurivud_ivo::crypto", "⚠ clave {}", "local");
  // Takes the pipeline off `out` before that stream is closed below.
  reset_logging_for_test(file);
  if (kind == Stream::File) {
    std::ifstream in(file_path);
    std::string line;
    std::getline(in, line);
    return line;
  }
  // Read before the writing end closes: a terminal's master side may drop
  // what is pending once the other side is gone.
  std::string text;
  char buffer[4096];
  // Ends at the first newline, at end of input or a read error, or after five seconds. The 100 ms
  // poll keeps a silent stream from blocking in read, so the deadline is checked again and again.
  for (auto until = Clock::now() + std::chrono::seconds(5);
       text.find('\n') == std::string::npos && Clock::now() < until;) {
    pollfd ready{read_fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::read(read_fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  std::fclose(out);
  ::close(read_fd);
  // Without a newline find gives npos, and substr then keeps whatever text did arrive.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();  // the terminal's line end
  return text;
}

TEST_F(LoggingTest, ColoursOnlyOnATerminalAndThereFollowNoColor) {
  struct Case {
    Stream stream;
    const char* no_color;  // nullptr: unset
    bool coloured;
  };
  // On a terminal a non-empty NO_COLOR turns colours off, even "0"; an empty value counts as
  // unset. A pipe or a file gets no colours either way.
  const Case cases[] = {{Stream::Terminal, "1", false}, {Stream::Terminal, "0", false},
                        {Stream::Terminal, "", true},   {Stream::Terminal, nullptr, true},
                        {Stream::Pipe, nullptr, false}, {Stream::Pipe, "", false},
                        {Stream::File, nullptr, false}, {Stream::File, "1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(
        std::string(c.stream == Stream::Terminal ? "terminal"
                    : c.stream == Stream::Pipe   ? "pipe"
                                                 : "file") +
        (c.no_color ? std::string(", NO_COLOR=\"") + c.no_color + "\"" : ", NO_COLOR unset"));
    no_color_.set(c.no_color);
    std::fclose(out_);
    // Reopening with "w" empties the file, so the first line read back in a File case belongs to
    // that case. Between the fclose and the reset in warn_line_on the pipeline still refers to the
    // old stream, so nothing may be logged there.
    out_ = std::fopen((dir_ / "stdout.txt").c_str(), "w");
    ASSERT_NE(out_, nullptr);
    const std::string line = warn_line_on(c.stream, out_, dir_ / "stdout.txt");

    std::smatch m;
    const std::string plain = strip_escapes(line);
    ASSERT_TRUE(std::regex_match(plain, m, kLine)) << plain;
    EXPECT_EQ(m[3], "zadurivud_ivo::crypto");
    EXPECT_EQ(m[4], "⚠ clave local");
    if (c.coloured) {
      EXPECT_TRUE(line.starts_with("\x1b[")) << line;
      // The colour wraps the padded label alone: the reset sequence comes right after " WARN",
      // before the separating space.
      EXPECT_TRUE(std::regex_search(line, std::regex("\x1b\\[[0-9;]+m WARN\x1b\\[0m "))) << line;
    } else {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
}

TEST_F(LoggingTest, EveryLevelHasItsFiveCharacterLabel) {
  install_logging("trace", {});
  // Four-letter names are padded on the left, which keeps the targets in one column.
  const std::pair<LogLevel, const char*> cases[] = {{LogLevel::Trace, "TRACE"},
                                                    {LogLevel::Debug, "DEBUG"},
                                                    {LogLevel::Info, " INFO"},
                                                    {LogLevel::Warn, " WARN"},
                                                    {LogLevel::Error, "ERROR"}};
  std::vector<std::string> expected;
  for (const auto& [level, label] : cases) {
    log_event(level, "zadurivud_ivo", "x");
    expected.push_back(label);
  }
  EXPECT_EQ(labels_since(0), expected);
}

TEST(LogFilter, ParsesLevelNamesAndFallsBackToInfo) {
  // Case and surrounding white space don't matter, but the name must be complete: "debu" and
  // "warning" both give Info. So does "zadurivud_ivo=debug", since a level for a single target is
  // not understood.
  const std::pair<const char*, LogLevel> cases[] = {
      {"trace", LogLevel::Trace},    {"DEBUG", LogLevel::Debug},
      {"Info", LogLevel::Info},      {"warn", LogLevel::Warn},
      {"ERROR", LogLevel::Error},    {"off", LogLevel::Off},
      {" debug\n", LogLevel::Debug},  // as left by a shell script
      {"", LogLevel::Info},          {"verbose", LogLevel::Info},
      {"warning", LogLevel::Info},   {"debu", LogLevel::Info},
      {"\xff\xfe", LogLevel::Info},  {"zadurivud_ivo=debug", LogLevel::Info},
  };
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(logging_detail::parse_log_filter(text), level) << '"' << text << '"';
  }
}

TEST(LogFilter, ReadsVeltrimakLog) {
  ScopedEnv env("VELTRIMAK_LOG", "debug");
  EXPECT_EQ(log_filter_from_env(), "debug");
  // An empty variable reads the same as an unset one.
  env.set("");
  EXPECT_EQ(log_filter_from_env(), "info");
  env.set(nullptr);
  EXPECT_EQ(log_filter_from_env(), "info");
}

TEST_F(LoggingTest, FilterDecidesWhatIsPrintedAndStored) {
  struct Case {
    const char* filter;
    std::vector<std::string> printed;
    std::vector<std::string> stored;
  };
  // The filter comes first and storing narrows it further: "debug" prints four levels but still
  // stores two, and "error" keeps WARN out of both.
  const Case cases[] = {
      {"info", {" INFO", " WARN", "ERROR"}, {"WARN", "ERROR"}},
      {"debug", {"DEBUG", " INFO", " WARN", "ERROR"}, {"WARN", "ERROR"}},
      {"warn", {" WARN", "ERROR"}, {"WARN", "ERROR"}},
      {"error", {"ERROR"}, {"ERROR"}},
      {"off", {}, {}},
      {"nonsense", {" INFO", " WARN", "ERROR"}, {"WARN", "ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Each case has its own database, so its rows can be compared whole. The printed lines share
    // one file, hence the count taken before.
    const fs::path db = event_db(std::string(c.filter) + ".db");
    const std::size_t before = lines().size();
    // Without this reset the second case's install would be ignored and the first filter would
    // stay in force.
    reset();
    install_logging(c.filter, event_log_row_writer(db));
    log_debug("zadurivud_ivo", "d");
    log_info("zadurivud_ivo", "i");
    log_warn("zadurivud_ivo", "w");
    log_error("zadurivud_ivo", "e");
    flush_event_log();
    EXPECT_EQ(labels_since(before), c.printed);
    EXPECT_EQ(levels_of(TestDb(db).rows()), c.stored);
  }
}

TEST_F(LoggingTest, StoredRowCarriesFullTargetAndFormattedMessage) {
  const fs::path db = event_db();
  install_logging("info", event_log_row_writer(db));
  // The argument holds a quote and an SQL statement. It must be stored letter for letter, and the
  // table must still be there to take the second row.
  log_warn("zadurivud_ivo::startup", "Fallo en '{}': {} intentos", "x'); DROP TABLE event_logs;--",
           3);
  log_error("zadurivud_ivo::storage::db", "✗ {}", "disco lleno");
  flush_event_log();

  const auto rows = TestDb(db).rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].level, "WARN");
  EXPECT_EQ(rows[0].module, "zadurivud_ivo::startup");
  EXPECT_EQ(rows[0].message, "Fallo en 'x'); DROP TABLE event_logs;--': 3 intentos");
  EXPECT_EQ(rows[1].level, "ERROR");
  EXPECT_EQ(rows[1].module, "zadurivud_ivo::storage::db");
  EXPECT_EQ(rows[1].message, "✗ disco lleno");
  for (const Row& row : rows) {
    EXPECT_TRUE(row.metadata_null);
    // Stored times have a space and whole seconds, the form of datetime('now'), unlike the printed
    // line with its T, microseconds and Z.
    EXPECT_TRUE(std::regex_match(row.timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << row.timestamp;
  }
  EXPECT_EQ(lines().size(), 2u);
}

// Every control character, alone between two letters: how it reads on the
// line and in the stored row.
std::vector<std::pair<std::string, std::string>> control_character_cases() {
  std::vector<std::pair<std::string, std::string>> cases;
  for (int c = 0; c < 0x20; ++c) {
    std::string expected;
    if (c == '\n') {
      expected = "\\n";
    } else if (c == '\r') {
      expected = "\\r";
    } else if (c == '\t') {
      expected = "\\t";
    } else {
      expected = fmt::format("\\u{{{:02x}}}", c);
    }
    // Built from a count and a character so that c = 0 gives a string of one NUL byte; as a C
    // string it would be empty.
    cases.push_back({std::string(1, static_cast<char>(c)), expected});
  }
  cases.push_back({"\x7f", "\\u{7f}"});
  cases.push_back({"\xc2\x80", "\\u{80}"});  // C1 controls, UTF-8 encoded
  cases.push_back({"\xc2\x9b", "\\u{9b}"});
  cases.push_back({"\xc2\x9f", "\\u{9f}"});
  cases.push_back({"\xc2\xa0", "\xc2\xa0"});  // no-break space is no control
  // An escaped newline and a typed backslash followed by n therefore look the same in the log, and
  // the raw text can't be recovered from it.
  cases.push_back({"\\n", "\\n"});            // a backslash stays as it is
  return cases;
}

TEST_F(LoggingTest, ControlCharactersAreEscapedOnTheLineAndInTheRow) {
  const fs::path db = event_db();
  install_logging("info", event_log_row_writer(db));
  const auto cases = control_character_cases();
  for (const auto& [raw, escaped] : cases) {
    log_warn("zadurivud_ivo::watcher", "a{}b", raw);
  }
  flush_event_log();

  const auto all = lines();
  const auto rows = TestDb(db).rows();
  // One line per event, although one of the raw texts is a newline: an unescaped one would make
  // the counts differ. Rows are read by id, so index i is the same event in all three lists.
  ASSERT_EQ(all.size(), cases.size());
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string expected = "a" + cases[i].second + "b";
    SCOPED_TRACE(expected);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[i], m, kLine)) << all[i];
    EXPECT_EQ(m[4], expected);
    EXPECT_EQ(rows[i].message, expected);
  }
}

TEST_F(LoggingTest, OutsideTextsCannotForgeLinesOrColours) {
  const fs::path db = event_db();
  // The name tries to end its line and start a second one that looks like a real ERROR event; the
  // other text carries a colour sequence and a NUL.
  install_logging("info", event_log_row_writer(db));
  const std::string forged_name =
      "x\n2026-12-15T00:00:00.000000Z ERROR zadurivud_ivo::fake: disco borrado\r\n";
  log_info("zadurivud_ivo::watcher", "Filtrado: /data/{}", forged_name);
  // The length is given because the text has a NUL at index 7; without it the string would stop
  // there and lose the z.
  log_error("zadurivud_ivo::commands", "Regla {} sin destino", std::string("r\x1b[31m1\0z", 9));
  flush_event_log();

  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(labels_since(0), (std::vector<std::string>{" INFO", "ERROR"}));
  EXPECT_EQ(all[0].substr(all[0].find(": ") + 2),
            "Filtrado: /data/x\\n2026-12-15T00:00:00.000000Z ERROR zadurivud_ivo::fake: disco "
            "borrado\\r\\n");
  EXPECT_EQ(all[1].find('\x1b'), std::string::npos) << all[1];
  EXPECT_EQ(all[1].find('\0'), std::string::npos);
  const auto rows = TestDb(db).rows();
  // The INFO event is printed but not stored, so the single row is the ERROR.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message, "Regla r\\u{1b}[31m1\\u{00}z sin destino");
}

TEST_F(LoggingTest, BeforeInstallEventsPrintAtInfoAndOnlyTheFirstInstallCounts) {
  // Until an install, events print as if the filter were "info". They are neither stored later nor
  // counted as dropped: "antes warn" appears in no row below.
  log_debug("zadurivud_ivo", "antes debug");
  log_info("zadurivud_ivo", "antes info");
  log_warn("zadurivud_ivo", "antes warn");
  flush_event_log();  // nothing to wait for yet
  EXPECT_EQ(labels_since(0), (std::vector<std::string>{" INFO", " WARN"}));
  EXPECT_EQ(dropped_event_log_count(), 0u);

  const fs::path db = event_db();
  install_logging("error", event_log_row_writer(db));
  install_logging("trace", {});  // ignored: the pipeline is installed once
  log_debug("zadurivud_ivo", "después debug");
  log_warn("zadurivud_ivo", "después warn");
  log_error("zadurivud_ivo", "después error");
  flush_event_log();
  // Skips the two lines printed before the install. Had the second install replaced the first, the
  // debug and warn lines would show up here as well.
  EXPECT_EQ(labels_since(2), (std::vector<std::string>{"ERROR"}));
  const auto rows = TestDb(db).rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message, "después error");
}

TEST_F(LoggingTest, EventLogFailuresAreSilent) {
  struct Case {
    const char* name;
    fs::path db;
    bool file_afterwards;
  };
  fs::create_directory(dir_ / "folder.db");
  // Opening the database creates a missing file but not a missing folder, so "empty.db" exists
  // afterwards even though the insert found no table, while "missing" stays absent. The folder is
  // there from the start and must remain.
  const Case cases[] = {
      {"folder missing", dir_ / "missing" / "veltrimak.db", false},
      {"no table yet", dir_ / "empty.db", true},
      {"path is a folder", dir_ / "folder.db", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = lines().size();
    reset();
    install_logging("trace", event_log_row_writer(c.db));
    log_error("zadurivud_ivo", "sin base de datos");
    flush_event_log();
    // Only the event itself: no line about the failed insert.
    EXPECT_EQ(labels_since(before), (std::vector<std::string>{"ERROR"}));
    EXPECT_EQ(fs::exists(c.db), c.file_afterwards);
  }
}

TEST_F(LoggingTest, LockedDatabaseNeverDelaysTheCaller) {
  const fs::path db = event_db();
  TestDb locker(db);
  // An exclusive transaction keeps the writer's connection from inserting until the ROLLBACK.
  locker.exec("BEGIN EXCLUSIVE");
  install_logging("info", event_log_row_writer(db));

  const auto start = Clock::now();
  log_warn("zadurivud_ivo::commands", "Autoupdate desktop: {}", "sin red");
  // A caller held by the lock would wait the writer's 5 s busy time-out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(lines().size(), 1u);  // printed at once, whatever the database does

  // The writer waits out its busy time-out, then gives the row up.
  const auto wait_start = Clock::now();
  flush_event_log();
  // The bound is a little under the five-second time-out to allow for the time between logging and
  // the start of this wait.
  EXPECT_GE(Clock::now() - wait_start, std::chrono::milliseconds(4500));
  locker.exec("ROLLBACK");
  // The row stays lost after the lock is gone, as the insert is not tried again. The drop counter
  // stays at zero because it counts events refused by a full queue, not failed inserts.
  EXPECT_TRUE(TestDb(db).rows().empty());
  EXPECT_EQ(dropped_event_log_count(), 0u);
}

TEST_F(LoggingTest, FullQueueDropsAndCountsEvents) {
  constexpr std::size_t kCapacity = 4;
  constexpr std::size_t kEvents = 20;
  // The queue's size is set by the reset, so this has to come before the install.
  reset(kCapacity);
  const fs::path db = event_db();
  TestDb locker(db);
  locker.exec("BEGIN EXCLUSIVE");
  install_logging("info", event_log_row_writer(db));

  const auto start = Clock::now();
  for (std::size_t i = 0; i < kEvents; ++i) log_warn("zadurivud_ivo", "evento {}", i);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));  // not 5 s for any of them
  // The writer holds at most one entry while it waits on the lock.
  const std::uint64_t dropped = dropped_event_log_count();
  // With 20 events and room for 4, 16 are dropped if the writer takes nothing out while they
  // arrive, or 15 if it has already taken one and made room for another.
  EXPECT_GE(dropped, kEvents - kCapacity - 1);
  EXPECT_LE(dropped, kEvents - kCapacity);

  // Releasing the lock within the writer's time-out lets the entry it is holding be stored too, so
  // rows and drops add up to 20 below.
  locker.exec("ROLLBACK");
  flush_event_log();
  EXPECT_EQ(TestDb(db).rows().size() + dropped, kEvents);
  EXPECT_EQ(dropped_event_log_count(), dropped);
  EXPECT_EQ(lines().size(), kEvents);
}

TEST_F(LoggingTest, ConcurrentEventsKeepLinesWholeAndRowsComplete) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  const fs::path db = event_db();
  install_logging("info", event_log_row_writer(db));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 0)
          log_warn("zadurivud_ivo::queue", "hilo {} evento {}", t, i);
        else
          log_info("zadurivud_ivo::queue", "hilo {} evento {}", t, i);
      }
    });
  }
  // The flush comes after the joins, so that all events have been queued before it waits.
  for (auto& thread : threads) thread.join();
  flush_event_log();

  std::set<std::string> printed;
  for (const std::string& line : lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    // Each message is unique by thread and index, so 160 different ones mean that no line was
    // lost. A set is used because the order between threads isn't fixed.
    printed.insert(m[4]);
  }
  EXPECT_EQ(printed.size(), std::size_t{kThreads * kPerThread});
  std::set<std::string> stored, expected;
  for (const Row& row : TestDb(db).rows()) stored.insert(row.message);
  for (int t = 0; t < kThreads; ++t) {
    // Even indexes were logged as warnings, so half of the events, 80, must be in the table.
    for (int i = 0; i < kPerThread; i += 2) expected.insert(fmt::format("hilo {} evento {}", t, i));
  }
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(dropped_event_log_count(), 0u);
}

using LoggingDeathTest = LoggingTest;

TEST_F(LoggingDeathTest, ExitKeepsRowsQueuedJustBefore) {
  const fs::path db = event_db();
  // The block runs in a child process, so the parent sees its work just through the database file.
  // It makes no flush call: the row has to be written during exit.
  EXPECT_EXIT(
      {
        install_logging("info", event_log_row_writer(db));
        log_error("zadurivud_ivo", "Error crítico: no se pudo inicializar SQLite");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto rows = TestDb(db).rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message, "Error crítico: no se pudo inicializar SQLite");
}

TEST_F(LoggingDeathTest, ExitDoesNotWaitOutABusyDatabase) {
  const fs::path db = event_db();
  const auto start = Clock::now();
  // std::exit doesn't destroy locals, so locker still holds its lock while the exit work runs.
  // Three rows waiting five seconds each would take about 15 s; the clock runs in the parent and
  // covers the child's start and end too.
  EXPECT_EXIT(
      {
        TestDb locker(db);
        locker.exec("BEGIN EXCLUSIVE");
        install_logging("info", event_log_row_writer(db));
        for (int i = 0; i < 3; ++i) log_error("zadurivud_ivo", "evento {}", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Bounded by the exit drain limit, well below even one busy wait.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace vk
