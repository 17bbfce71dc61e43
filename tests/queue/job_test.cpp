// Transfer jobs run by the real workers with Debian's rclone on alias
// remotes, and a shell stand-in where rclone has to fail in a given way.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "network/local_port.h"
#include "queue/engine_fixture.h"
#include "rclone/errors.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class JobTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make_rule("r1", {target("A", "Backup")});
  }

  // A local file and its task to A:Backup/<name>.
  QueueTask file_task(const std::string& name, const std::string& content = "hola",
                      const std::string& conflict = "keep_local") {
    test::write_file(source() / name, content);
    return make_task("r1", source() / name, "A", "Backup/" + name, conflict);
  }

  void enqueue(const QueueTask& task) {
    auto sent = queue->enqueue(task);
    ASSERT_TRUE(sent.has_value()) << sent.error();
  }

  int copyto_runs() { return test::count_of(calls(), "copyto\n"); }
  // The fake's first lines: note the command word, then `body`.
  std::string noting(const std::string& body) {
    return "echo \"$1\" >> '" + calls_log() + "'\n" + body;
  }
};

TEST_F(JobTest, UploadEndsCompletedWithHistoryRow) {
  const QueueTask task = file_task("informe.txt", "contenido");
  start_workers();
  enqueue(task);
  ASSERT_TRUE(wait_status(task.id, "completed"));

  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/informe.txt"), "contenido");
  EXPECT_EQ(one("SELECT last_error IS NULL, completed_at IS NOT NULL, retry_count FROM task_queue "
                "WHERE id = '" + task.id + "'"),
            "1|1|0");
  EXPECT_EQ(one("SELECT task_id, filename, local_path, target_name, status, size_bytes, "
                "error_message, duration_ms >= 0 FROM transfer_history"),
            task.id + "|informe.txt|" + (source() / "informe.txt").string() +
                "|A|completed|9|NULL|1");
}

// Each case plants a completed upload long ago, a remote copy changed since
// (now) and a local file older or newer than that copy.
TEST_F(JobTest, ConflictStrategies) {
  struct Case {
    const char* strategy;
    int local_offset_s;         // local mtime relative to the remote copy
    const char* last_sync;      // planted history time; nullptr: none
    const char* status;
    const char* remote_after;   // content of the remote copy afterwards
    bool renamed_copy;          // the old remote copy kept under a new name
  };
  const Case cases[] = {
      {"keep_local", -3600, "2000-01-01 00:00:00", "completed", "local", false},
      // The remote copy kept: the local change is not uploaded, and no
      // history row may count as an upload that a later folder copy would
      // trust; the rule's choice is no error either.
      {"keep_newest", -3600, "2000-01-01 00:00:00", "completed", "remote", false},
      {"keep_newest", +3600, "2000-01-01 00:00:00", "completed", "local", false},
      {"keep_newest", -3600, nullptr, "completed", "local", false},                // never synced
      {"keep_newest", -3600, "2999-01-01 00:00:00", "completed", "local", false},  // not changed
      {"keep_both", -3600, "2000-01-01 00:00:00", "completed", "local", true},
      {"ask_user", -3600, "2000-01-01 00:00:00", "failed", "remote", false},
  };
  start_workers();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " #" + std::to_string(index));
    const std::string folder = "c" + std::to_string(index++);
    const QueueTask task = file_task(folder + "/f.txt", "local", c.strategy);
    const auto remote_file = remote_dir("A") / "Backup" / folder / "f.txt";
    test::write_file(remote_file, "remote");
    test::set_mtime(source() / folder / "f.txt", std::chrono::seconds(c.local_offset_s));
    if (c.last_sync) was_sent("r1", task.local_path, "A", task.target_path, "", c.last_sync);

    enqueue(task);
    ASSERT_TRUE(wait_status(task.id, c.status));
    EXPECT_EQ(test::read_file(remote_file), c.remote_after);
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(remote_file.parent_path()))
      if (entry.path().filename() != "f.txt") kept.push_back(entry.path().filename().string());
    if (c.renamed_copy) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(std::regex_match(kept[0], std::regex("f_conflict_\\d{8}_\\d{6}\\.txt")))
          << kept[0];
      EXPECT_EQ(test::read_file(remote_file.parent_path() / kept[0]), "remote");
    } else {
      EXPECT_TRUE(kept.empty());
    }
    // Every ending but a kept remote copy leaves its own history row with
    // the row's status.
    const bool remote_kept = std::string(c.remote_after) == "remote" &&
                             std::string(c.strategy) == "keep_newest";
    EXPECT_EQ(one("SELECT group_concat(status) FROM transfer_history WHERE task_id = '" +
                  task.id + "'"),
              remote_kept ? "NULL" : c.status);
    if (std::string(c.status) == "failed") {
      const std::string error = one("SELECT last_error FROM task_queue WHERE id = '" + task.id + "'");
      EXPECT_NE(error.find(std::string(c.strategy) == "ask_user" ? "Conflicto sin resolver"
                                                                 : "es más reciente"),
                std::string::npos)
          << error;
      EXPECT_NE(error.find(task.local_path.string()), std::string::npos) << error;
      EXPECT_NE(error.find("A:Backup/" + folder + "/f.txt"), std::string::npos) << error;
    }
  }
}

// A rename the remote did not answer is promised another attempt, and gets
// it: both versions end on the remote. A file called quota.txt decides
// nothing of the advice.
TEST_F(JobTest, KeepBothTriesAgainWhenTheRemoteDidNotAnswerTheRename) {
  const auto once = root() / "refused-once";
  fake_rclone(noting("[ \"$1\" = moveto ] && [ ! -e '" + once.string() + "' ] && { : > '" +
                     once.string() +
                     "'; echo 'ERROR : quota.txt: Failed to move: dial tcp 127.0.0.1:1: connect: "
                     "connection refused' >&2; exit 1; }"));
  const QueueTask task = file_task("quota.txt", "local", "keep_both");
  test::write_file(remote_dir("A") / "Backup/quota.txt", "remote");
  test::set_mtime(source() / "quota.txt", std::chrono::seconds(-3600));
  was_sent("r1", task.local_path, "A", task.target_path, "", "2000-01-01 00:00:00");
  start_workers();
  enqueue(task);
  ASSERT_TRUE(wait_status(task.id, "completed"));
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/quota.txt"), "local");
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(remote_dir("A") / "Backup"))
    if (entry.path().filename() != "quota.txt") kept.push_back(entry.path().filename().string());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup" / kept[0]), "remote");
  EXPECT_EQ(one("SELECT retry_count FROM task_queue"), "1");
}

TEST_F(JobTest, KeepBothFailsWhenTheRemoteCopyCannotBeMoved) {
  fake_rclone(noting("[ \"$1\" = moveto ] && { echo 'ERROR : f.txt: permission denied' >&2; exit 1; }"));
  const QueueTask task = file_task("f.txt", "local", "keep_both");
  test::write_file(remote_dir("A") / "Backup/f.txt", "remote");
  test::set_mtime(source() / "f.txt", std::chrono::seconds(-3600));
  was_sent("r1", task.local_path, "A", task.target_path, "", "2000-01-01 00:00:00");
  start_workers();
  enqueue(task);
  ASSERT_TRUE(wait_status(task.id, "failed"));
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/f.txt"), "remote");
  EXPECT_EQ(copyto_runs(), 0);
  EXPECT_NE(one("SELECT last_error FROM task_queue").find("No se pudo renombrar"),
            std::string::npos);
}

// A stored task runs again after a restart: what was a file then may be a
// FIFO (rclone would wait for ever to open it) or a link (rclone would copy
// what it points at) now. Such a task fails at once, without rclone.
TEST_F(JobTest, PathThatIsNoLongerAFileFailsWithoutAnRcloneRun) {
  fake_rclone(noting(""));
  const auto outside = root() / "outside";
  test::write_file(outside / "secret.txt", "s");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"filelink",
       [&](const auto& p) { std::filesystem::create_symlink(outside / "secret.txt", p); }},
      {"dirlink", [&](const auto& p) { std::filesystem::create_symlink(outside, p); }},
  };
  start_workers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = source() / c.name;
    c.make(path);
    QueueTask task = make_task("r1", path, "A", std::string("Backup/") + c.name, "keep_newest");
    task.rule_folder = source();
    enqueue(task);
    ASSERT_TRUE(wait_status(task.id, "failed"));
    EXPECT_EQ(one("SELECT last_error FROM task_queue WHERE id = '" + task.id + "'"),
              "No es un archivo normal: " + path.string());
    EXPECT_EQ(
        one("SELECT status, error_message FROM transfer_history WHERE task_id = '" + task.id + "'"),
        "failed|No es un archivo normal: " + path.string());
  }
  EXPECT_EQ(calls(), "");  // not even the conflict probe
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup"));

  // The rule's own folder may be a link: the whole rule is still copied.
  std::filesystem::create_symlink(outside, root() / "linked_rule");
  QueueTask whole = make_task("r1", root() / "linked_rule", "A", "Backup");
  whole.rule_folder = root() / "linked_rule";
  enqueue(whole);
  ASSERT_TRUE(wait_status(whole.id, "completed"));
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/secret.txt"), "s");
}

// A file renamed or removed while its task waited for a worker, or while
// rclone read it, leaves nothing behind: no failed row to count as an error
// and no history row to count as its last upload. A rule folder that is
// gone itself still fails, as before.
TEST_F(JobTest, AFileGoneBeforeItsTurnLeavesNoRow) {
  fake_rclone(noting(
      "if [ \"$1\" = copyto ] && [ \"${2##*/}\" = leido.txt ]; then rm -f \"$2\"; "
      "echo \"ERROR : leido.txt: Failed to copy: failed to open source object: open $2: no such "
      "file or directory\" >&2; exit 1; fi"));
  std::mutex mutex;
  std::vector<JobEnd> ends;
  WorkerOptions options = fast_options();
  options.on_outcome = [&](const JobOutcome& outcome) {
    std::lock_guard lock(mutex);
    ends.push_back(outcome.end);
  };
  test::LogCapture log;
  start_workers(options);
  struct Case {
    const char* name;
    std::filesystem::path path;
  };
  test::write_file(source() / "leido.txt", "se va");
  const Case cases[] = {
      {"removed", source() / "borrado.txt"},
      {"its folder removed", source() / "carpeta" / "dentro.txt"},
      {"removed while rclone read it", source() / "leido.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueTask task = make_task("r1", c.path, "A", "Backup/" + c.path.filename().string());
    task.rule_folder = source();
    enqueue(task);
    ASSERT_TRUE(
        test::wait_for([&] { return status_of(task.id) == "<none>"; }, std::chrono::seconds(20)));
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history"), "0");
  EXPECT_EQ(copyto_runs(), 1);  // only the file that was there at its turn
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ends, std::vector<JobEnd>(3, JobEnd::Dropped));
  }

  // The rule's folder itself is gone: the task fails as it always did.
  QueueTask orphan = make_task("r1", root() / "sin_regla" / "f.txt", "A", "Backup/f.txt");
  orphan.rule_folder = root() / "sin_regla";
  enqueue(orphan);
  ASSERT_TRUE(wait_status(orphan.id, "failed"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history WHERE task_id = '" + orphan.id + "'"), "1");
  const std::string text = log.text();
  for (const Case& c : cases)
    EXPECT_NE(text.find("DEBUG zadurivud_ivo::queue: Tarea descartada, el archivo ya no existe: " +
                        c.path.string()),
              std::string::npos)
        << text;
}

// A row stored by a run that still synced the program's own files (or
// written by hand) uploads none of them: the data folder's database and
// rclone's key stay home, its inbox still goes.
TEST_F(JobTest, StoredTaskOfTheProgramsOwnFileFailsWithoutAnRcloneRun) {
  test::ScopedEnv appdata("APPDATA", (source() / "AppData").string());
  const fs::path data_dir = source() / "AppData" / "Veltrimak";
  test::write_file(data_dir / "rclone.conf", "secret");
  test::write_file(data_dir / ".config_key", "key");
  test::write_file(data_dir / "inbox" / "recibido.pdf", "pdf");
  start_workers();
  for (const char* name : {"rclone.conf", ".config_key"}) {
    QueueTask task = make_task("r1", data_dir / name, "A", std::string("Backup/") + name);
    task.rule_folder = source();
    enqueue(task);
    ASSERT_TRUE(wait_status(task.id, "failed")) << name;
    EXPECT_EQ(one("SELECT last_error FROM task_queue WHERE id = '" + task.id + "'"),
              "Archivo propio del programa, no se sincroniza: " + (data_dir / name).string());
  }
  EXPECT_FALSE(fs::exists(remote_dir("A") / "Backup"));
  QueueTask inbox = make_task("r1", data_dir / "inbox" / "recibido.pdf", "A", "Backup/r.pdf");
  inbox.rule_folder = source();
  enqueue(inbox);
  ASSERT_TRUE(wait_status(inbox.id, "completed"));
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/r.pdf"), "pdf");
}

// A name that is not UTF-8, stored and run again after a restart, uploads
// that very file under its own name, and not the file its lossy text spells.
TEST_F(JobTest, StoredTaskOfANameThatIsNotUtf8UploadsThatFile) {
  const std::string bad = "bad\xff.txt";
  const std::string lookalike = "bad\xEF\xBF\xBD.txt";
  test::write_file(source() / lookalike, "other");
  const QueueTask task = file_task(bad, "raw");
  ASSERT_TRUE(enqueue_task(db, task).has_value());
  start_workers();
  ASSERT_TRUE(requeue_stored_tasks(*queue, db).has_value());
  ASSERT_TRUE(wait_status(task.id, "completed"));
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup" / bad), "raw");
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup" / lookalike));
  // The history is for people: its text is the lossy one.
  EXPECT_EQ(one("SELECT filename, local_path FROM transfer_history"),
            lookalike + "|" + (source() / lookalike).string());
}

// A rule over a folder that holds the program's own folders (here under
// names with rclone's glob characters): the copy of the folder leaves them
// out, less the inbox; a copy of the data folder itself takes only the
// inbox, and one of a folder inside it nothing.
TEST_F(JobTest, FolderCopiesLeaveTheProgramsOwnFoldersOut) {
  test::ScopedEnv appdata("APPDATA", (source() / "App*Data[1]").string());
  test::ScopedEnv cache("XDG_CACHE_HOME", (source() / "ca{c,h}e").string());
  test::ScopedEnv data("XDG_DATA_HOME", (source() / "share?").string());
  const std::vector<std::string> own = {
      "App*Data[1]/Veltrimak/veltrimak.db",       "App*Data[1]/Veltrimak/rclone.conf",
      "App*Data[1]/Veltrimak/.config_key",        "App*Data[1]/Veltrimak/models/m.gguf",
      "ca{c,h}e/com.veltrimak.app/WebKitCache/c", "share?/com.veltrimak.app/storage/l"};
  const std::vector<std::string> synced = {"App*Data[1]/Veltrimak/inbox/recibido.pdf",
                                           "App*Data[1]/otro.txt", "ca{c,h}e/otra/o.txt",
                                           "doc.txt"};
  for (const auto& name : own) test::write_file(source() / name, "x");
  for (const auto& name : synced) test::write_file(source() / name, "x");
  const fs::path data_dir = source() / "App*Data[1]/Veltrimak";
  const std::vector<QueueTask> tasks = {make_task("r1", source(), "A", "Regla"),
                                        make_task("r1", data_dir, "A", "Datos"),
                                        make_task("r1", data_dir / "models", "A", "Modelos")};
  start_workers();
  for (const auto& task : tasks) enqueue(task);
  for (const auto& task : tasks) ASSERT_TRUE(wait_status(task.id, "completed")) << task.local_path;

  std::set<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(remote_dir("A"))) {
    if (entry.is_regular_file())
      copied.insert(entry.path().lexically_relative(remote_dir("A")).string());
  }
  std::set<std::string> expected = {"Datos/inbox/recibido.pdf"};
  for (const auto& name : synced) expected.insert("Regla/" + name);
  EXPECT_EQ(copied, expected);
}

TEST_F(JobTest, TransientFailureIsRetriedOnTheSameRowUntilItSucceeds) {
  const auto state = root() / "failed_once";
  fake_rclone(noting("if [ \"$1\" = copyto ] && [ ! -e '" + state.string() +
                     "' ]; then : > '" + state.string() +
                     "'; echo '2024/01/01 ERROR : f: Failed to copy: connection reset by peer' "
                     ">&2; exit 1; fi"));
  std::atomic<std::uint32_t> asked{0};
  WorkerOptions options = fast_options();
  options.retry_delay = [&](std::uint32_t n) {
    asked = n;
    return std::chrono::seconds(1);
  };
  const QueueTask task = file_task("f.txt");
  test::LogCapture log;
  start_workers(options);
  enqueue(task);
  ASSERT_TRUE(wait_status(task.id, "retry_pending"));
  EXPECT_EQ(one("SELECT retry_count FROM task_queue"), "1");
  ASSERT_TRUE(wait_status(task.id, "completed"));
  const std::string text = log.text();

  EXPECT_EQ(asked.load(), 1u);
  EXPECT_EQ(copyto_runs(), 2);
  const std::string advice =
      humanize_rclone_error("2024/01/01 ERROR : f: Failed to copy: connection reset by peer");
  EXPECT_NE(text.find("⟳ Reintento 1/5 para " + task.local_path.string() + " (espera: 1s): " +
                      advice),
            std::string::npos)
      << text;
  // One row for the task, which ends completed: nothing counts as an error.
  EXPECT_EQ(rows("SELECT id, status, retry_count, last_error FROM task_queue"),
            std::vector<std::string>{task.id + "|completed|1|NULL"});
  EXPECT_EQ(rows("SELECT status FROM transfer_history"), std::vector<std::string>{"completed"});
}

// rclone 1.60's "corrupted on transfer: md5 hash differ" (captured from a
// `copyto` to rclone's SFTP server of a file written to as it went, with the
// runner's options: tests/rclone/fixtures/copy_logs) is the cause of
// "source file is being updated" when the file changed since the job read
// it: tried again. The same words of a file that did not change are a
// failure of the copy itself.
TEST_F(JobTest, ACopyCorruptedByAFileThatChangedIsTriedAgain) {
  const fs::path fixtures = fs::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/copy_logs";
  const auto replayed = root() / "replayed";
  struct Case {
    bool grows;
    const char* status;
    int copyto_runs;
  };
  start_workers();
  int index = 0;
  for (const Case& c : {Case{true, "completed", 2}, Case{false, "failed", 1}}) {
    SCOPED_TRACE(c.grows);
    fs::remove(calls_log());
    fs::remove(replayed);
    const QueueTask task = file_task("grow" + std::to_string(index++) + ".bin", "inicio");
    fake_rclone(noting("if [ \"$1\" = copyto ] && [ ! -e '" + replayed.string() + "' ]; then\n" +
                       "  : > '" + replayed.string() + "'\n" +
                       (c.grows ? "  echo más >> '" + task.local_path.string() + "'\n" : "") +
                       "  cat '" + (fixtures / "corrupted.stdout").string() + "'\n  cat '" +
                       (fixtures / "corrupted.stderr").string() + "' >&2\n  exit 1\nfi"));
    enqueue(task);
    ASSERT_TRUE(wait_status(task.id, c.status));
    EXPECT_EQ(copyto_runs(), c.copyto_runs);
    if (!c.grows) {
      EXPECT_NE(one("SELECT last_error FROM task_queue WHERE id = '" + task.id + "'")
                    .find("corrupted on transfer"),
                std::string::npos);
    }
  }
}

TEST(SaysCorruptedInTransfer, OnlyRclonesOwnWordsAndNoName) {
  EXPECT_TRUE(says_corrupted_in_transfer(
      "2026/12/16 23:57:09 Failed to copyto: corrupted on transfer: md5 hash differ "
      "\"ef68a445effb295d852a38e013e2b3fb\" vs \"9748650eb5eb8c24f6e7dd0262cca5e0\""));
  EXPECT_FALSE(is_transient_error(
      "2026/12/16 23:57:09 Failed to copyto: corrupted on transfer: md5 hash differ "
      "\"ef68a445effb295d852a38e013e2b3fb\" vs \"9748650eb5eb8c24f6e7dd0262cca5e0\""));
  const std::string names[] = {"/home/u/hash differ.txt", "A:Backup/hash differ.txt"};
  EXPECT_FALSE(says_corrupted_in_transfer(
      "Failed to copyto: open /home/u/hash differ.txt: permission denied", names));
}

// A retry that waits for its delay while a newer task of the same copy
// completes has nothing to add: it leaves the queue with no history row. A
// folder copy made before the retry's task read the file before it changed,
// and does not count, even when it ended later.
TEST_F(JobTest, ARetryOvertakenByANewerTaskIsDropped) {
  const auto refused = root() / "refused";
  fake_rclone(noting("if [ \"$1\" = copyto ] && [ -e '" + refused.string() + "' ]; then rm '" +
                     refused.string() +
                     "'; echo '2024/01/01 ERROR : f: Failed to copy: connection reset by peer' "
                     ">&2; exit 1; fi"));
  WorkerOptions options = fast_options();
  options.retry_delay = [](std::uint32_t) { return std::chrono::seconds(3); };
  start_workers(options);
  struct Case {
    bool newer;  // the completed task was made after the retry's
    const char* retry_row;
  };
  int index = 0;
  for (const Case& c : {Case{true, "<none>"}, Case{false, "completed"}}) {
    SCOPED_TRACE(c.newer);
    const std::string name = "r" + std::to_string(index++) + ".txt";
    QueueTask older = file_task(name, "uno");
    older.rule_folder = source();
    test::write_file(refused, "");
    fs::remove(calls_log());
    enqueue(older);
    ASSERT_TRUE(wait_status(older.id, "retry_pending"));
    if (c.newer) {
      test::write_file(source() / name, "dos");
      QueueTask newer = make_task("r1", source() / name, "A", "Backup/" + name);
      newer.rule_folder = source();
      enqueue(newer);
      ASSERT_TRUE(wait_status(newer.id, "completed"));
    } else {
      // A copy of the whole folder ended just now, having read the file
      // before it was written as the retry has it.
      test::write_file(source() / name, "antes");
      was_sent("r1", source() / name, "A", "Backup/" + name, "", task_timestamp_now());
      test::write_file(source() / name, "uno");
    }
    ASSERT_TRUE(test::wait_for([&] { return status_of(older.id) == c.retry_row; },
                               std::chrono::seconds(20)));
    EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history WHERE task_id = '" + older.id + "'"),
              c.newer ? "0" : "1");
    EXPECT_EQ(copyto_runs(), 2);
  }
}

TEST_F(JobTest, TransientFailureStopsAtTheAttemptLimit) {
  fake_rclone(noting("[ \"$1\" = copyto ] && { echo 'ERROR : f: i/o timeout' >&2; exit 1; }"));
  const QueueTask fresh = file_task("fresh.txt");
  QueueTask last_attempt = file_task("last.txt");
  last_attempt.retry_count = 5;
  start_workers();
  enqueue(last_attempt);
  ASSERT_TRUE(wait_status(last_attempt.id, "failed"));
  EXPECT_EQ(copyto_runs(), 1);

  enqueue(fresh);
  ASSERT_TRUE(wait_status(fresh.id, "failed"));
  EXPECT_EQ(copyto_runs(), 1 + 6);  // the first attempt and five retries
  EXPECT_EQ(one("SELECT retry_count, last_error FROM task_queue WHERE id = '" + fresh.id + "'"),
            "5|" + humanize_rclone_error("ERROR : f: i/o timeout"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history WHERE task_id = '" + fresh.id + "'"), "1");
}

// Debian's rclone against a WebDAV server whose connections never complete,
// with rclone's stall limits shortened to 1 s: the upload ends, as a
// connection problem that is tried again, then fails at the attempt limit.
TEST_F(JobTest, UploadToAServerThatNeverAnswersEndsAsAConnectionProblem) {
  set_rclone_time_limits_for_testing(
      RcloneTimeLimits{std::chrono::seconds(20), std::chrono::seconds(1), std::chrono::seconds(1)});
  const test::DeadPort server(test::DeadServer::Unreachable);
  {
    std::ofstream conf(db_path().parent_path() / "rclone.conf", std::ios::app);
    conf << "[H]\ntype = webdav\nurl = " << server.url() << "/dav\nvendor = other\n";
  }
  test::write_file(source() / "f.txt", "hola");
  QueueTask task = make_task("r1", source() / "f.txt", "H", "Backup/f.txt");
  task.retry_count = task.max_retries - 1;
  const std::string advice = "Problema de conexión. Se reintentará automáticamente.";
  WorkerOptions options = fast_options();
  options.retry_delay = [](std::uint32_t) { return std::chrono::seconds(2); };
  const auto start = std::chrono::steady_clock::now();
  start_workers(options);
  enqueue(task);
  ASSERT_TRUE(wait_status(task.id, "retry_pending"));
  EXPECT_EQ(one("SELECT last_error FROM task_queue WHERE id = '" + task.id + "'"), advice);
  ASSERT_TRUE(wait_status(task.id, "failed", std::chrono::seconds(40)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  EXPECT_EQ(one("SELECT retry_count, last_error FROM task_queue WHERE id = '" + task.id + "'"),
            std::to_string(task.max_retries) + "|" + advice);
  EXPECT_EQ(
      one("SELECT status, error_message FROM transfer_history WHERE task_id = '" + task.id + "'"),
      "failed|" + advice);
}

// What a client sent of its request up to the end of its headers.
std::string request_head(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// A server that answers every request 500 with a body repeating the
// request's path `repeats` times, as a broken WebDAV front end may: rclone
// prints that body in its error line.
class EchoingFailures {
 public:
  explicit EchoingFailures(std::size_t repeats) : repeats_(repeats) {
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoingFailures() {
    stop_ = true;
    ::shutdown(port_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://" + port_.address(); }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::accept(port_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      const std::string head = request_head(fd);
      const std::size_t path_start = head.find(' ') + 1;
      const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
      std::string body;
      body.reserve(path.size() * repeats_);
      for (std::size_t i = 0; i < repeats_; ++i) body += path;
      const std::string reply =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  std::size_t repeats_;
  test::LocalPort port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Debian's rclone against that server, for a file whose name its addresses
// escape: a line of megabytes where the name follows itself over and over.
// Its advice is written within seconds, and what the row keeps is short.
TEST_F(JobTest, AServersEndlessErrorLineCostsSecondsAndKeepsTheAdviceShort) {
  const EchoingFailures server(300'000);
  {
    std::ofstream conf(db_path().parent_path() / "rclone.conf", std::ios::app);
    conf << "[H]\ntype = webdav\nurl = " << server.url() << "/dav\nvendor = other\n";
  }
  test::write_file(source() / "f f.txt", "hola");
  const QueueTask task = make_task("r1", source() / "f f.txt", "H", "Backup/f f.txt");
  start_workers();
  const auto start = std::chrono::steady_clock::now();
  enqueue(task);
  ASSERT_TRUE(wait_status(task.id, "failed", std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  const std::string error = one("SELECT last_error FROM task_queue WHERE id = '" + task.id + "'");
  EXPECT_TRUE(error.starts_with("Error durante la sincronización: ")) << error.substr(0, 300);
  EXPECT_LT(error.size(), 1000u);
  EXPECT_EQ(one("SELECT error_message FROM transfer_history WHERE task_id = '" + task.id + "'"),
            error);
}

// A server that answers every request 500 with a chunked body of one byte
// every 0.5 s, never ending: rclone's idle limit never fires.
class TricklingFailures {
 public:
  TricklingFailures() {
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingFailures() {
    stop_ = true;
    ::shutdown(port_.fd(), SHUT_RDWR);
    thread_.join();
    for (std::thread& connection : connections_) connection.join();
  }
  std::string url() const { return "http://" + port_.address(); }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(port_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] { trickle(fd); });
    }
  }
  void trickle(int fd) {
    (void)request_head(fd);
    std::string_view next =
        "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n";
    while (!stop_ && ::send(fd, next.data(), next.size(), MSG_NOSIGNAL) > 0) {
      next = "1\r\nx\r\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::close(fd);
  }

  test::LocalPort port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // only `thread_` adds to it
};

// Debian's rclone against that server, with the stall limit shortened to
// 2 s: an upload and a folder copy end as connection problems, tried again,
// until the upload's attempts run out.
TEST_F(JobTest, ARunAServerTricklesAtEndsAsAConnectionProblem) {
  RcloneTimeLimits limits;
  limits.stall = std::chrono::seconds(2);
  set_rclone_time_limits_for_testing(limits);
  const TricklingFailures server;
  {
    std::ofstream conf(db_path().parent_path() / "rclone.conf", std::ios::app);
    conf << "[T]\ntype = webdav\nurl = " << server.url() << "/dav\nvendor = other\n";
  }
  test::write_file(source() / "f.txt", "hola");
  test::write_file(source() / "S1/g.txt", "hola");
  QueueTask upload = make_task("r1", source() / "f.txt", "T", "Backup/f.txt");
  upload.retry_count = upload.max_retries - 1;
  const QueueTask copy = make_task("r1", source() / "S1", "T", "S1");
  const std::string advice = "Problema de conexión. Se reintentará automáticamente.";
  WorkerOptions options = fast_options();
  options.retry_delay = [](std::uint32_t) { return std::chrono::seconds(1); };
  test::LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  start_workers(options);
  enqueue(upload);
  enqueue(copy);
  ASSERT_TRUE(wait_status(copy.id, "retry_pending", std::chrono::seconds(20)));
  EXPECT_EQ(one("SELECT last_error FROM task_queue WHERE id = '" + copy.id + "'"), advice);
  ASSERT_TRUE(wait_status(upload.id, "failed", std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(one("SELECT retry_count, last_error FROM task_queue WHERE id = '" + upload.id + "'"),
            std::to_string(upload.max_retries) + "|" + advice);
  EXPECT_EQ(one("SELECT error_message FROM transfer_history WHERE task_id = '" + upload.id + "'"),
            advice);
  EXPECT_NE(test::line_with(capture.text(), "Error rclone: rclone no avanzó en 2 s"), "");
}

TEST_F(JobTest, PermanentFailuresCarryTheAdvice) {
  struct Case {
    const char* stderr_lines;
    std::string expected_error;
  };
  const Case cases[] = {
      {"echo 'NOTICE: x' >&2; echo 'ERROR : f.txt: permission denied' >&2",
       humanize_rclone_error("ERROR : f.txt: permission denied")},
      {":", humanize_rclone_error("Error desconocido de rclone")},
  };
  start_workers();
  int index = 0;
  for (const auto& c : cases) {
    fake_rclone(noting(std::string("[ \"$1\" = copyto ] && { ") + c.stderr_lines + "; exit 1; }"));
    const QueueTask task = file_task("p" + std::to_string(index++) + ".txt");
    enqueue(task);
    ASSERT_TRUE(wait_status(task.id, "failed"));
    EXPECT_EQ(one("SELECT retry_count, last_error FROM task_queue WHERE id = '" + task.id + "'"),
              "0|" + c.expected_error);
    EXPECT_EQ(one("SELECT status, error_message FROM transfer_history WHERE task_id = '" +
                  task.id + "'"),
              "failed|" + c.expected_error);
  }
}

TEST_F(JobTest, MissingRcloneFailsAtOnceWithTheRunnerText) {
  set_rclone_program_for_testing(root() / "no-such-rclone");
  const QueueTask task = file_task("f.txt");
  start_workers();
  enqueue(task);
  ASSERT_TRUE(wait_status(task.id, "failed"));
  const std::string row = one("SELECT retry_count, last_error FROM task_queue");
  EXPECT_TRUE(row.starts_with("0|No se pudo iniciar rclone")) << row;
}

TEST_F(JobTest, AuthFailureTriesOneTokenRepairAndNoSecondUploadWhenItFails) {
  fake_rclone(noting("[ \"$1\" = copyto ] && { echo 'ERROR : 401 Unauthorized' >&2; exit 1; }"));
  const QueueTask task = file_task("f.txt");
  test::LogCapture log;
  start_workers();
  enqueue(task);
  ASSERT_TRUE(wait_status(task.id, "failed"));
  const std::string text = log.text();
  EXPECT_EQ(copyto_runs(), 1);
  EXPECT_EQ(test::count_of(text, "Error 401 detectado en sync_file para 'A'"), 1) << text;
  EXPECT_EQ(test::count_of(text, "No se pudo refrescar el token para 'A'"), 1) << text;
}

TEST_F(JobTest, NeverMoreJobsThanWorkers) {
  const auto running = root() / "running";
  const auto counts = root() / "counts.log";
  fake_rclone("if [ \"$1\" = copyto ]; then mkdir -p '" + running.string() + "'; : > '" +
              running.string() + "/'$$; ls '" + running.string() + "' | wc -l >> '" +
              counts.string() + "'; sleep 0.3; rm '" + running.string() + "/'$$; fi");
  start_workers(fast_options(2));
  std::vector<QueueTask> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(file_task("w" + std::to_string(i) + ".txt"));
  for (const auto& task : tasks) enqueue(task);
  for (const auto& task : tasks) ASSERT_TRUE(wait_status(task.id, "completed"));
  std::istringstream lines(test::read_file(counts));
  int most = 0;
  for (int n; lines >> n;) most = std::max(most, n);
  EXPECT_EQ(most, 2);
}

TEST_F(JobTest, ZeroWorkersStillRunsJobs) {
  const QueueTask task = file_task("f.txt");
  start_workers(fast_options(0));
  enqueue(task);
  EXPECT_TRUE(wait_status(task.id, "completed"));
}

TEST_F(JobTest, PauseHoldsNewJobsAndLetsTheRunningOneFinish) {
  const auto gate = root() / "release";
  fake_rclone("if [ \"$1\" = copyto ]; then while [ ! -e '" + gate.string() +
              "' ]; do sleep 0.05; done; fi");
  const QueueTask running = file_task("running.txt");
  const QueueTask held = file_task("held.txt");
  start_workers();
  enqueue(running);
  ASSERT_TRUE(wait_status(running.id, "in_progress"));

  queue->set_paused(true);
  enqueue(held);
  test::write_file(gate, "");
  ASSERT_TRUE(wait_status(running.id, "completed"));
  // A short look: the held task must not start while paused.
  EXPECT_FALSE(test::wait_for([&] { return status_of(held.id) != "pending"; },
                        std::chrono::milliseconds(400)));
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/held.txt"));

  queue->set_paused(false);
  EXPECT_TRUE(wait_status(held.id, "completed"));
}

// The shutdown closes the queue and then marks the running rows
// `interrupted`: a task a worker took just before the close must not start
// after it, or its row would stay `in_progress` and the next start would
// take the exit for a crash.
TEST_F(JobTest, TaskTakenAfterTheQueueClosedNeverStarts) {
  const QueueTask task = file_task("tarde.txt");
  ASSERT_TRUE(enqueue_task(db, task).has_value());
  queue->close();
  process_task(task, JobContext{queue, rclone, "", retry_delay_secs, nullptr});
  EXPECT_EQ(status_of(task.id), "pending");
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/tarde.txt"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history"), "0");
}

}  // namespace
}  // namespace vk
