/*
 * Exercises the start-up checks and the translation installer on real folders and databases,
 * judging them by the log lines they write and by the rows and files they leave. The fixture names
 * three folders: the destination for translations, a working folder and a program folder. Each
 * test fills the ones it needs, opens a log capture, makes the call, then reduces the captured
 * text to the messages of the start-up target. The capture has to exist before the call it
 * observes. Messages are compared whole and in order, so rewording or reordering them in the
 * program breaks these tests.
 */
#include "startup/startup_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/log_capture.h"
#include "storage/accessors.h"
#include "storage/db_fixture.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// `text` without terminal colour sequences (ESC [ ... m).
std::string without_colours(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Lands on the closing m, and the loop's own ++i then steps past it: for ESC[32mOK the index
      // goes from 0 to 4 and copying resumes at O.
      i = text.find('m', i);
      // An unterminated sequence drops the rest of the text. Going on would wrap the index from
      // npos to 0 and scan the text again without end.
      if (i == std::string::npos) break;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The messages of one log target, in the order they were written.
std::vector<std::string> messages_of(const std::string& log, std::string_view target) {
  const std::string marker = std::string(target) + ": ";
  std::vector<std::string> out;
  // Colours go first, because a sequence between the target and its colon would keep the marker
  // from matching.
  std::istringstream lines(without_colours(log));
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(marker);
    // Keeps what follows the marker on that line only; the further lines of a message that spans
    // several carry no marker and are left out.
    if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

std::vector<std::string> startup_messages(const std::string& log) {
  return messages_of(log, "zadurivud_ivo::startup");
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the whole content is in the file
  // before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell absent from
// empty checks for existence first.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class StartupTest : public test::PreparedDbTest {
 protected:
  void SetUp() override {
    PreparedDbTest::SetUp();
    paths.i18n_dir = dir() / "data" / "i18n";
    paths.working_dir = dir() / "cwd";
    paths.program_dir = dir() / "bin";
    // Only the destination is created; the two source folders do not exist until a test writes a
    // file into them.
    fs::create_directories(paths.i18n_dir);
  }

  std::vector<std::string> run_checks() {
    test::LogCapture log;
    run_startup_checks(db, paths);
    return startup_messages(log.text());
  }

  TranslationPaths paths;
};

// Steps that find nothing to do write no line at all, not a count of zero.
TEST_F(StartupTest, HealthyDatabaseLogsOnlyTheFrameAndTheIntegrityLine) {
  EXPECT_EQ(run_checks(), (std::vector<std::string>{"=== Veltrimak — Arranque ===",
                                                    "Base de datos OK ✓",
                                                    "=== Arranque completado ==="}));
}

TEST_F(StartupTest, InterruptedTasksGoBackToPendingAndOldLogsAreRemoved) {
  sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r', 'n', '/s', '[]')");
  // Task c is the control: only a and b make up the 2 in the log, and c has to keep its failed
  // status.
  sql("INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status) "
      "VALUES ('a', 'r', '/s/a', 'g', 'a', 'interrupted'), ('b', 'r', '/s/b', 'g', 'b', "
      "'interrupted'), ('c', 'r', '/s/c', 'g', 'c', 'failed')");
  // One entry is eight days old and the other is new. The age limit lies somewhere between them;
  // this test does not pin it more closely.
  sql("INSERT INTO event_logs (level, module, message, timestamp) VALUES "
      "('WARN', 'm', 'x', datetime('now', '-8 days')), ('WARN', 'm', 'y', datetime('now'))");

  EXPECT_EQ(run_checks(),
            (std::vector<std::string>{"=== Veltrimak — Arranque ===", "Base de datos OK ✓",
                                      "2 tareas interrumpidas re-encoladas",
                                      "1 logs antiguos eliminados", "=== Arranque completado ==="}));
  EXPECT_EQ(test::query_rows(db, "SELECT id, status FROM task_queue ORDER BY id"),
            (std::vector<std::string>{"a|pending", "b|pending", "c|failed"}));
  EXPECT_EQ(test::query_rows(db, "SELECT message FROM event_logs"), std::vector<std::string>{"y"});
}

TEST_F(StartupTest, FailuresAreLoggedAndEveryStepStillRuns) {
  const fs::path damaged = dir() / "damaged.db";
  // A fatal assertion inside a helper returns only from the helper, so this wrapper is what stops
  // the test when the damaged file could not be made.
  ASSERT_NO_FATAL_FAILURE(test::make_damaged_database(damaged));
  auto broken = Database::open(damaged);
  // Opening succeeds in spite of the damage, which shows only once the checks run.
  ASSERT_TRUE(broken.has_value());
  // A translation to copy proves that the last step is still reached after the three before it
  // have failed.
  write_file(paths.working_dir / "resources/i18n/fr.json", "{}");

  test::LogCapture log;
  run_startup_checks(*broken, paths);
  EXPECT_EQ(startup_messages(log.text()),
            (std::vector<std::string>{"=== Veltrimak — Arranque ===",
                                      "¡Base de datos corrupta! Se requiere reparación.",
                                      "Error re-encolando tareas: no such table: task_queue",
                                      "Error limpiando logs: no such table: event_logs",
                                      "Traducción pre-generada copiada: fr.json",
                                      "=== Arranque completado ==="}));
}

TEST_F(StartupTest, TranslationsComeFromTheFirstReadableSource) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;  // relative to dir()
    std::vector<std::string> expected_lines;
    std::vector<std::pair<std::string, std::string>> expected_i18n;  // code, content
  };
  // The byte 0xff never occurs in valid UTF-8. The escaped quote after it also ends the hex
  // escape.
  const std::string bad_utf8 = "{\"a\":\"\xff\"}";
  const std::vector<Case> cases = {
      {"working folder, one already installed",
       {{"data/i18n/fr.json", ""},
        {"cwd/resources/i18n/fr.json", "FR"},
        {"cwd/resources/i18n/de.json", "DE"},
        {"cwd/resources/i18n/pt.json", "PT"},
        {"cwd/resources/i18n/it.json", "IT"}},
       {"Traducción pre-generada copiada: de.json", "Traducción pre-generada copiada: pt.json",
        "Traducción pre-generada copiada: it.json"},
       {{"fr", ""}, {"de", "DE"}, {"pt", "PT"}, {"it", "IT"}}},
      {"program folder when the working folder has none",
       {{"bin/resources/i18n/de.json", "DE2"}, {"bin/resources/i18n/it.json", "IT2"}},
       {"Traducción pre-generada copiada desde exe dir: de.json",
        "Traducción pre-generada copiada desde exe dir: it.json"},
       {{"de", "DE2"}, {"it", "IT2"}}},
      {"invalid UTF-8 falls back to the program folder",
       {{"cwd/resources/i18n/pt.json", bad_utf8}, {"bin/resources/i18n/pt.json", "PT2"}},
       {"Traducción pre-generada copiada desde exe dir: pt.json"},
       {{"pt", "PT2"}}},
      {"readable first source wins over the second",
       {{"cwd/resources/i18n/fr.json", "FR1"}, {"bin/resources/i18n/fr.json", "FR2"}},
       {"Traducción pre-generada copiada: fr.json"},
       {{"fr", "FR1"}}},
      {"no source at all leaves no trace", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Files left by the case before would otherwise count as sources or as already installed.
    for (const char* sub : {"data", "cwd", "bin"}) fs::remove_all(dir() / sub);
    // The installer reports an error when this folder is missing, and the directory listing below
    // needs it too.
    fs::create_directories(paths.i18n_dir);
    for (const auto& [rel, text] : c.files) write_file(dir() / rel, text);

    test::LogCapture log;
    install_pregenerated_translations(paths);
    EXPECT_EQ(startup_messages(log.text()), c.expected_lines);

    std::vector<std::pair<std::string, std::string>> installed;
    // Walks the codes in the program's own order, so expected_i18n has to list them that way: fr,
    // de, pt, it in the first case.
    for (std::string_view code : kPregeneratedLocales) {
      const auto file = paths.i18n_dir / (std::string(code) + ".json");
      if (!fs::exists(file)) continue;
      installed.emplace_back(code, read_file(file));
      // What start-up wrote is private, like every other file of the data folder.
      const bool placed_by_case = std::ranges::any_of(
          c.files, [&](const auto& f) { return dir() / f.first == file; });
      // A file the case itself put there has whatever permissions write_file gave it, so it is
      // exempt.
      if (!placed_by_case) {
        // The mask leaves out the set-id and sticky bits; the rest must be exactly 0600.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << file;
      }
    }
    EXPECT_EQ(installed, c.expected_i18n);
    // No temporary file is left beside the translations.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(paths.i18n_dir)) ++entries;
    // Counts every entry, whatever its name, so a leftover temporary file makes five where the
    // first case expects four.
    EXPECT_EQ(entries, c.expected_i18n.size());
  }
}

TEST_F(StartupTest, UnwritableDestinationIsAWarningNamingTheSource) {
  // One file in each source folder brings out both wordings of the error, and shows that the
  // failure of fr does not keep de from being tried.
  write_file(paths.working_dir / "resources/i18n/fr.json", "FR");
  write_file(*paths.program_dir / "resources/i18n/de.json", "DE");
  fs::remove_all(paths.i18n_dir);  // the data folder lost its i18n folder

  test::LogCapture log;
  install_pregenerated_translations(paths);
  auto lines = startup_messages(log.text());
  // Fatal on purpose, since the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Error copiando traducción fr: No such file or directory");
  EXPECT_EQ(lines[1], "Error copiando traducción de desde exe dir: No such file or directory");
}

}  // namespace
}  // namespace vk
