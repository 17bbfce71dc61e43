// Events through the orchestrator: the rule look-up, tasks per target and
// path, breakers, removals, and the whole road to a file on the remote.
#include "orchestrator/orchestrator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>

#include "lib/folder_identity.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_fixture.h"
#include "queue/engine_fixture.h"
#include "rclone/process.h"

namespace vk {
namespace {

TEST_F(OrchestratorTest, UnknownAndDisabledRulesAreDropped) {
  SyncRule off = make_rule("off", {target("A", "Backup")});
  off.enabled = false;
  ASSERT_TRUE(insert_sync_rule(db, off).has_value());
  test::write_file(source() / "a.txt", "x");

  test::LogCapture log;
  handle(event("nope", OrchestratorEventKind::Changed, {source() / "a.txt"}));
  handle(event("off", OrchestratorEventKind::Changed, {source() / "a.txt"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("WARN"), std::string::npos);
  EXPECT_NE(text.find("Evento para regla desconocida: nope"), std::string::npos) << text;
  EXPECT_NE(text.find("Evento para regla desactivada ignorado: off"), std::string::npos) << text;
  EXPECT_TRUE(indexed.empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_queue"), "0");
}

TEST_F(OrchestratorTest, BatchGivesOneTaskPerTargetPathByPath) {
  make_rule("r1", {target("A", "Backup"), target("B", "Copia")}, "move", "keep_both");
  std::vector<std::filesystem::path> paths;
  for (const char* name : {"a.txt", "sub/b.txt"}) paths.push_back(source() / name);
  test::write_file(paths[0], "a");
  test::write_file(paths[1], "b");
  handle(event("r1", OrchestratorEventKind::Batch, paths));

  std::vector<std::string> got;
  for (const auto& task : sent())
    got.push_back(task.target_remote + ":" + task.target_path + " " + task.operation + " " +
                  task.conflict_strategy);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "A:Backup/a.txt move keep_both", "B:Copia/a.txt move keep_both",
                     "A:Backup/sub/b.txt move keep_both", "B:Copia/sub/b.txt move keep_both"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_queue WHERE status = 'pending' AND retry_count = 0 "
                "AND max_retries = 5 AND operation = 'move'"),
            "4");
  EXPECT_EQ(indexed, std::vector<std::string>{"r1"});
}

// More than 50 paths of one delivery come as one batch: each path is taken
// as its own event would be, by whether it is still there.
TEST_F(OrchestratorTest, WatcherBatchTellsChangedFromRemovedPaths) {
  for (const char* strategy : {"sync", "copy"}) {
    SCOPED_TRACE(strategy);
    sql("DELETE FROM task_queue");
    index_events.clear();
    make_rule("r1", {target("A", "Backup")}, strategy);
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 60; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      paths.push_back(source() / name);
      test::write_file(remote_dir("A") / "Backup" / name, "copia");
      was_sent("r1", source() / name, "A", "Backup/" + name);
      if (i % 3 == 0)
        test::write_file(source() / name, "local");  // 20 still there
      else
        std::filesystem::remove(source() / name);
    }
    test::LogCapture log;
    handle(event("r1", OrchestratorEventKind::Batch, paths));
    join_spawned();

    std::vector<std::string> uploads;
    for (const auto& task : sent()) uploads.push_back(task.target_path);
    std::vector<std::string> expected;
    for (int i = 0; i < 60; i += 3) expected.push_back("Backup/f" + std::to_string(i) + ".txt");
    EXPECT_EQ(uploads, expected);
    EXPECT_EQ(one("SELECT COUNT(*) FROM task_queue"), "20");
    int left = 0;
    for (int i = 0; i < 60; ++i)
      left +=
          std::filesystem::exists(remote_dir("A") / "Backup" / ("f" + std::to_string(i) + ".txt"));
    EXPECT_EQ(left, std::string(strategy) == "sync" ? 20 : 60);
    EXPECT_EQ(test::count_of(log.text(), "Eliminación propagada: A:Backup/f"),
              std::string(strategy) == "sync" ? 40 : 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
    // The index hears of the present paths as a batch, of each gone one alone.
    ASSERT_EQ(index_events.size(), 41u);
    EXPECT_EQ(index_events[0].kind, OrchestratorEventKind::Batch);
    EXPECT_EQ(index_events[0].paths.size(), 20u);
    EXPECT_EQ(index_events[1].kind, OrchestratorEventKind::Removed);
    EXPECT_EQ(index_events[1].paths, std::vector<std::filesystem::path>{source() / "f1.txt"});
  }
}

TEST_F(OrchestratorTest, DisabledRemotesGetNoTasks) {
  make_rule("r1", {target("A", "Backup"), target("B", "Copia")});
  test::write_file(source() / "a.txt", "a");
  struct Case {
    const char* setting;
    std::vector<std::string> remotes;
  };
  const Case cases[] = {
      {R"(["A"])", {"B"}},
      {R"(["A","B"])", {}},
      {R"(["a"])", {"A", "B"}},    // names compare exactly
      {"no es JSON", {"A", "B"}},  // unreadable: nothing disabled
      {R"([1,"A"])", {"A", "B"}},  // not a list of texts
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_setting(db, "disabled_remotes", c.setting).has_value());
    indexed.clear();
    handle(event("r1", OrchestratorEventKind::Changed, {source() / "a.txt"}));
    std::vector<std::string> remotes;
    for (const auto& task : sent()) remotes.push_back(task.target_remote);
    EXPECT_EQ(remotes, c.remotes) << c.setting;
    EXPECT_EQ(indexed.size(), 1u);  // the index is kept up to date either way
  }
}

TEST_F(OrchestratorTest, WholeRuleTriggerSendsTheFolderItself) {
  make_rule("r1", {target("A", "Backup\\Docs"), target("B", "")});
  for (auto kind : {OrchestratorEventKind::Changed, OrchestratorEventKind::Batch}) {
    handle(event("r1", kind, {source()}));
    auto tasks = sent();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].local_path, source());
    EXPECT_EQ(tasks[0].target_path, "Backup/Docs");
    EXPECT_EQ(tasks[1].target_path, "");
  }
}

// A link, to a file or a folder, in or out of the rule, would copy what it
// points at; a FIFO would hold a worker for ever. Neither becomes a task,
// alone or in a batch; a missing path still does.
TEST_F(OrchestratorTest, OnlyRegularFilesAndFoldersBecomeTasks) {
  make_rule("r1", {target("A", "Backup")});
  const auto outside = root() / "outside";
  test::write_file(outside / "secret.txt", "s");
  test::write_file(source() / "plain.txt", "p");
  test::write_file(source() / "sub" / "kept.txt", "k");
  std::filesystem::create_symlink(outside / "secret.txt", source() / "filelink");
  std::filesystem::create_symlink(outside, source() / "dirlink");
  std::filesystem::create_symlink(root() / "Veltrimak", source() / "datalink");
  std::filesystem::create_symlink(source() / "plain.txt", source() / "innerlink");
  ASSERT_EQ(::mkfifo((source() / "fifo").c_str(), 0600), 0);
  const std::vector<std::filesystem::path> skipped = {
      source() / "filelink",
      source() / "dirlink",
      source() / "datalink",
      source() / "innerlink",
      source() / "fifo",
      source() / "dirlink" / "secret.txt"};  // a file reached through a linked folder
  const std::vector<std::filesystem::path> kept = {source() / "plain.txt", source() / "sub",
                                                   source() / "gone.txt"};

  for (auto kind : {OrchestratorEventKind::Changed, OrchestratorEventKind::Batch}) {
    SCOPED_TRACE(kind == OrchestratorEventKind::Changed ? "one by one" : "batch");
    std::vector<std::filesystem::path> all = skipped;
    all.insert(all.end(), kept.begin(), kept.end());
    test::LogCapture log;
    if (kind == OrchestratorEventKind::Changed) {
      for (const auto& path : all) handle(event("r1", kind, {path}));
    } else {
      handle(event("r1", kind, all));
    }
    std::vector<std::filesystem::path> tasked;
    for (const auto& task : sent()) tasked.push_back(task.local_path);
    // A batch leaves out what is not there at all: that was a removal.
    std::vector<std::filesystem::path> expected = kept;
    if (kind == OrchestratorEventKind::Batch) expected.pop_back();
    EXPECT_EQ(tasked, expected);
    const std::string text = log.text();
    for (const auto& path : skipped)
      EXPECT_EQ(test::count_of(text, "Ruta omitida (no es un archivo normal ni una carpeta): " +
                                         path.string() + "\n"),
                1)
          << path;
  }
}

// The rule's own folder may be a link: it is followed, as the copy of the
// whole rule always did.
TEST_F(OrchestratorTest, RuleFolderThatIsALinkIsFollowed) {
  const auto real = root() / "real_docs";
  test::write_file(real / "a.txt", "a");
  std::filesystem::remove_all(source());
  std::filesystem::create_symlink(real, source());
  make_rule("r1", {target("A", "Backup")});
  handle(event("r1", OrchestratorEventKind::Changed, {source()}));
  handle(event("r1", OrchestratorEventKind::Changed, {source() / "a.txt"}));
  std::vector<std::string> got;
  for (const auto& task : sent()) got.push_back(task.local_path.string() + " " + task.target_path);
  EXPECT_EQ(got, (std::vector<std::string>{source().string() + " Backup",
                                           (source() / "a.txt").string() + " Backup/a.txt"}));
}

// On this platform a backslash is part of a name: "..\\victim.txt" is one
// file inside the target, uploaded and deleted there and nowhere else. A
// real ".." component makes neither a task nor a deletion.
TEST_F(OrchestratorTest, NothingIsWrittenOrDeletedBesideTheTarget) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  const auto victim = remote_dir("A") / "victim.txt";
  test::write_file(victim, "beside the target");
  const auto named = source() / "..\\victim.txt";
  test::write_file(named, "local");
  handle(event("r1", OrchestratorEventKind::Changed, {named}));
  auto tasks = sent();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].target_path, "Backup/..\\victim.txt");

  test::write_file(remote_dir("A") / "Backup" / "..\\victim.txt", "copy");
  was_sent("r1", named, "A", "Backup/..\\victim.txt");
  std::filesystem::remove(named);
  handle(event("r1", OrchestratorEventKind::Removed, {named}));
  join_spawned();
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup" / "..\\victim.txt"));
  EXPECT_EQ(test::read_file(victim), "beside the target");

  const std::filesystem::path climbing = source().string() + "/../victim.txt";
  test::LogCapture log;
  handle(event("r1", OrchestratorEventKind::Changed, {climbing}));
  handle(event("r1", OrchestratorEventKind::Removed, {climbing}));
  join_spawned();
  EXPECT_EQ(test::count_of(log.text(), "Ruta fuera del destino, omitida: " + climbing.string()), 2);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_queue"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
  EXPECT_EQ(test::read_file(victim), "beside the target");
}

// A name that is not UTF-8 goes to rclone as its own bytes: its removal
// deletes its own copy, never that of the file whose name its lossy text
// would spell, and the stored deletion keeps the same bytes.
TEST_F(OrchestratorTest, NamesThatAreNotUtf8KeepTheirBytes) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  const std::string bad = "bad\xff.txt";
  const std::string lookalike = "bad\xEF\xBF\xBD.txt";
  test::write_file(source() / bad, "raw");
  handle(event("r1", OrchestratorEventKind::Changed, {source() / bad}));
  auto tasks = sent();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].target_path, "Backup/" + bad);
  EXPECT_EQ(one("SELECT typeof(local_path), hex(local_path), hex(target_path) FROM task_queue"),
            "text|" + hex_of((source() / bad).native()) + "|" + hex_of("Backup/" + bad));

  for (const auto& name : {bad, lookalike})
    test::write_file(remote_dir("A") / "Backup" / name, "x");
  was_sent("r1", source() / bad, "A", "Backup/" + bad);
  std::filesystem::remove(source() / bad);
  const auto gate = root() / "go";
  fake_rclone("if [ \"$1\" = deletefile ]; then while [ ! -e '" + gate.string() +
              "' ]; do sleep 0.05; done; fi");
  handle(event("r1", OrchestratorEventKind::Removed, {source() / bad}));
  auto stored = with_db(*shared, [](Database& conn) { return load_pending_deletions(conn); });
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().local_path, (source() / bad).native());
  EXPECT_EQ(stored->front().remote_spec, "A:Backup/" + bad);
  test::write_file(gate, "");
  join_spawned();
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup" / bad));
  EXPECT_TRUE(std::filesystem::exists(remote_dir("A") / "Backup" / lookalike));
}

// The orchestrator stores and sends a task whatever its remote's breaker
// says: the workers hold back what an open breaker refuses.
TEST_F(OrchestratorTest, TasksOfAnOpenBreakerAreStoredAndSentForTheWorkersToHold) {
  make_rule("r1", {target("A", "Backup")});
  test::write_file(source() / "a.txt", "a");
  CircuitBreaker open = make_circuit_breaker("A");
  open.state = BreakerState{BreakerStateKind::Open,
                            std::chrono::steady_clock::now() + std::chrono::seconds(60)};
  orchestrator->breakers->put(open);
  handle(event("r1", OrchestratorEventKind::Changed, {source() / "a.txt"}));
  auto tasks = sent();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].target_remote + ":" + tasks[0].target_path, "A:Backup/a.txt");
  EXPECT_EQ(status_of(tasks[0].id), "pending");
}

TEST_F(OrchestratorTest, ClosedTaskChannelLeavesRowsPending) {
  make_rule("r1", {target("A", "Backup"), target("B", "Copia")});
  test::write_file(source() / "a.txt", "a");
  queue->close();
  test::LogCapture log;
  handle(event("r1", OrchestratorEventKind::Changed, {source() / "a.txt"}));
  EXPECT_EQ(test::count_of(log.text(),
                           "Error encolando tarea: Error al encolar tarea: channel closed"),
            2);
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_queue WHERE status = 'pending'"), "2");
}

TEST_F(OrchestratorTest, FileChangeReachesTheRemote) {
  make_rule("r1", {target("A", "Backup")});
  test::write_file(source() / "docs" / "carta.txt", "Querida Ana");
  start_workers();
  test::LogCapture log;
  start_orchestrator();
  ASSERT_TRUE(events->send(event("r1", OrchestratorEventKind::Changed,
                                 {source() / "docs" / "carta.txt"})).has_value());
  ASSERT_TRUE(test::wait_for([&] {
    return one("SELECT status FROM task_queue") == "completed" &&
           one("SELECT COUNT(*) FROM transfer_history") == "1";
  }));
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/docs/carta.txt"), "Querida Ana");
  EXPECT_EQ(one("SELECT filename, target_name, status, size_bytes FROM transfer_history"),
            "carta.txt|A|completed|11");
  stop_orchestrator();
  const std::string text = log.text();
  EXPECT_NE(text.find("Orchestrator arrancado — escuchando eventos del Watcher"),
            std::string::npos);
  EXPECT_NE(text.find("Encolado: " + (source() / "docs/carta.txt").string() +
                      " → A:Backup/docs/carta.txt"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Orchestrator detenido — canal de eventos cerrado"), std::string::npos);
}

TEST_F(OrchestratorTest, PoolFillsItsFirstMemberThenSpills) {
  pool_of_a_and_b();
  make_rule("r1", {target("Pool", "Backup", "jbod_1")});
  test::write_file(source() / "one.txt", "primero");
  test::write_file(source() / "two.txt", "segundo");
  auto space = std::make_shared<PoolSpace>(rclone, db_path());
  orchestrator->pool_space = space;
  std::jthread asking([space](std::stop_token stop) { space->run(stop); });
  WorkerOptions options = fast_options();
  options.pool_space = space;
  start_workers(options);
  start_orchestrator();

  ASSERT_TRUE(events->send(event("r1", OrchestratorEventKind::Changed, {source() / "one.txt"}))
                  .has_value());
  ASSERT_TRUE(test::wait_for(
      [&] { return std::filesystem::exists(remote_dir("A") / "Backup/one.txt"); }));
  // A member with no record is asked for its space (A's files lie on this
  // machine: where the pool's cloud folder is); a full figure makes the
  // pool spill.
  ASSERT_TRUE(test::wait_for([&] {
    return one("SELECT COUNT(*) FROM app_settings WHERE key = 'space_cache_A:Backup'") == "1";
  }));
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(set_setting(db, "space_cache_A:Backup", "1000:1000").has_value());
  ASSERT_TRUE(events->send(event("r1", OrchestratorEventKind::Changed, {source() / "two.txt"}))
                  .has_value());
  ASSERT_TRUE(test::wait_for(
      [&] { return std::filesystem::exists(remote_dir("B") / "Backup/two.txt"); }));
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/two.txt"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(rows("SELECT target_remote, status FROM task_queue ORDER BY created_at"),
            (std::vector<std::string>{"A|completed", "B|completed"}));
}

// A path no member takes is kept as one failed row of the pool, which the
// status counts, and goes to the first member that joins.
TEST_F(OrchestratorTest, AFileNoMemberTookIsPlacedOnceAMemberJoins) {
  sql("INSERT INTO jbods (id, name) VALUES ('jbod_1', 'Pool')");
  make_rule("r1", {target("Pool", "Backup", "jbod_1")});
  test::write_file(source() / "a.txt", "espera");
  test::LogCapture log;
  handle(event("r1", OrchestratorEventKind::Changed, {source() / "a.txt"}));
  handle(event("r1", OrchestratorEventKind::Changed, {source() / "a.txt"}));
  EXPECT_NE(log.text().find("JBOD resolver falló para 'jbod_1': JBOD 'jbod_1' no tiene miembros "
                            "asignados"),
            std::string::npos);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(rows("SELECT target_remote, target_path, status, last_error FROM task_queue"),
            (std::vector<std::string>{
                "jbod_1|Backup/a.txt|failed|JBOD 'jbod_1' no tiene miembros asignados"}));
  const std::string id = one("SELECT id FROM task_queue");
  EXPECT_EQ(count_tasks(db).failed, 1u);

  // Still no member: the row stays as it is.
  EXPECT_EQ(place_unplaced_tasks(*orchestrator), 0u);
  EXPECT_EQ(count_tasks(db).failed, 1u);

  sql("INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES ('jbod_1', 'B', 0)");
  EXPECT_EQ(place_unplaced_tasks(*orchestrator), 1u);
  const std::vector<QueueTask> queued = sent();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, id);  // the row became the task
  EXPECT_EQ(queued[0].target_remote, "B");
  EXPECT_EQ(queued[0].target_pool, "jbod_1");
  EXPECT_EQ(rows("SELECT id, target_remote, status FROM task_queue"),
            (std::vector<std::string>{id + "|B|pending"}));
  EXPECT_EQ(count_tasks(db).failed, 0u);
}

// The member of the file's last upload holds it: its removal goes there
// alone, and a file no member is known to hold goes from every one of them.
// A removal on a pool goes to the member the record names, and to no other:
// a file the record does not hold (another device's at that path) stays on
// every member.
TEST_F(OrchestratorTest, ARemovalOnAPoolGoesToTheMemberTheRecordNames) {
  pool_of_a_and_b();
  make_rule("r1", {target("Pool", "Espejo", "jbod_1")}, "sync");
  for (const char* name : {"held.txt", "unknown.txt"})
    for (const char* remote : {"A", "B"})
      test::write_file(remote_dir(remote) / "Espejo" / name, "x");
  was_sent("r1", source() / "held.txt", "B", "Espejo/held.txt", "jbod_1");
  test::LogCapture log;
  handle(event("r1", OrchestratorEventKind::Removed,
               {source() / "held.txt", source() / "unknown.txt", source() / "never.txt"}));
  join_spawned();
  EXPECT_TRUE(std::filesystem::exists(remote_dir("A") / "Espejo/held.txt"));
  EXPECT_FALSE(std::filesystem::exists(remote_dir("B") / "Espejo/held.txt"));
  EXPECT_TRUE(std::filesystem::exists(remote_dir("A") / "Espejo/unknown.txt"));
  EXPECT_TRUE(std::filesystem::exists(remote_dir("B") / "Espejo/unknown.txt"));
  const std::string text = log.text();
  EXPECT_EQ(text.find("Error propagando eliminación"), std::string::npos) << text;
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), "0");
}

TEST_F(OrchestratorTest, RemovalsReachEveryTargetOnlyUnderSync) {
  pool_of_a_and_b();
  struct Case {
    const char* strategy;
    bool deleted;
  };
  const Case cases[] = {{"copy", false}, {"move", false}, {"bisync", false}, {"sync", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    make_rule("r1", {target("C", "Backup"), target("Pool", "Espejo", "jbod_1")}, c.strategy);
    const std::vector<std::filesystem::path> copies = {remote_dir("C") / "Backup/sub/x.txt",
                                                       remote_dir("A") / "Espejo/sub/x.txt"};
    for (const auto& copy : copies) test::write_file(copy, "x");
    was_sent("r1", source() / "sub/x.txt", "C", "Backup/sub/x.txt");
    was_sent("r1", source() / "sub/x.txt", "A", "Espejo/sub/x.txt", "jbod_1");
    test::LogCapture log;
    handle(event("r1", OrchestratorEventKind::Removed, {source() / "sub" / "x.txt"}));
    join_spawned();
    const std::string text = log.text();
    for (const auto& copy : copies) EXPECT_EQ(std::filesystem::exists(copy), !c.deleted) << copy;
    if (c.deleted) {
      for (const char* spec : {"C:Backup/sub/x.txt", "A:Espejo/sub/x.txt"})
        EXPECT_NE(text.find(std::string("Eliminación propagada: ") + spec), std::string::npos)
            << text;
    }
    // Under every strategy the removal takes the file out of the record:
    // a switch to `sync` later deletes nothing for it.
    EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), "0");
    EXPECT_TRUE(sent().empty());  // a removal never uploads
  }
}

// A file this rule never sent deletes nothing: the copy at its path is
// another device's (or another rule's), and nothing above DEBUG is said.
TEST_F(OrchestratorTest, RemovalOfAFileNeverSentDeletesNothing) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  make_rule("r2", {target("A", "Backup")}, "sync");
  test::write_file(remote_dir("A") / "Backup/nunca.txt", "de otro equipo");
  was_sent("r2", source() / "nunca.txt", "A", "Backup/nunca.txt");
  fake_rclone("echo \"$1\" >> '" + calls_log() + "'");
  test::LogCapture log;
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "nunca.txt"}));
  join_spawned();
  const std::string text = log.text();
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/nunca.txt"), "de otro equipo");
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
  EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
}

// A deletion is stored from its start until its run has an outcome,
// whatever the outcome.
TEST_F(OrchestratorTest, DeletionIsStoredUntilItsRunEnds) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  const auto gate = root() / "go";
  fake_rclone("if [ \"$1\" = deletefile ]; then while [ ! -e '" + gate.string() +
              "' ]; do sleep 0.05; done; fi");
  for (const char* name : {"x.txt", "gone.txt"}) {
    test::write_file(remote_dir("A") / "Backup" / name, "x");
    was_sent("r1", source() / name, "A", std::string("Backup/") + name);
  }
  std::filesystem::remove(remote_dir("A") / "Backup/gone.txt");  // deleted there already
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "x.txt"}));
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "gone.txt"}));
  EXPECT_EQ(
      rows("SELECT rule_id, local_path, remote_spec FROM pending_deletions ORDER BY id"),
      (std::vector<std::string>{"r1|" + (source() / "x.txt").string() + "|A:Backup/x.txt",
                                "r1|" + (source() / "gone.txt").string() + "|A:Backup/gone.txt"}));
  test::LogCapture log;
  test::write_file(gate, "");
  join_spawned();
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/x.txt"));
  // A copy someone else deleted is nothing to report; both leave the record.
  EXPECT_EQ(log.text().find("Error propagando eliminación: "), std::string::npos) << log.text();
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), "0");
}

// The shutdown's order: deletions stop being taken, then the running child
// is ended. None of them is lost or reported as failed; the next start runs
// them, less the one whose file came back meanwhile.
TEST_F(OrchestratorTest, DeletionsCutOffByTheShutdownRunAtTheNextStart) {
  orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, 1);
  make_rule("r1", {target("A", "Backup")}, "sync");
  const auto started = root() / "started";
  fake_rclone("if [ \"$1\" = deletefile ]; then : > '" + started.string() + "'; sleep 30; fi");
  const auto copy = [&](int i) { return remote_dir("A") / ("Backup/f" + std::to_string(i)); };
  for (int i = 0; i < 4; ++i) {
    test::write_file(copy(i), "x");
    was_sent("r1", source() / ("f" + std::to_string(i)), "A", "Backup/f" + std::to_string(i));
    handle(event("r1", OrchestratorEventKind::Removed, {source() / ("f" + std::to_string(i))}));
  }
  ASSERT_TRUE(test::wait_for([&] { return std::filesystem::exists(started); }));

  test::LogCapture log;
  stop_taking_deletions(*orchestrator);
  end_running_children(SIGTERM);
  EXPECT_TRUE(orchestrator->deletions->shut_down(StopClock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "4");
  const std::string text = log.text();
  EXPECT_EQ(text.find("eliminación"), std::string::npos) << text;
  EXPECT_EQ(text.find("deletefile"), std::string::npos) << text;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::filesystem::exists(copy(i))) << i;

  set_rclone_program_for_testing({});
  orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, 1);
  test::write_file(source() / "f3", "de vuelta");
  EXPECT_EQ(resume_pending_deletions(*orchestrator), 3u);
  orchestrator->deletions->join();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(copy(i))) << i;
  EXPECT_TRUE(std::filesystem::exists(copy(3)));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
}

// A stored deletion runs only while its rule still mirrors removals.
TEST_F(OrchestratorTest, StoredDeletionsOfGoneOrUnmirroredRulesAreDropped) {
  make_rule("mirror", {target("A", "Backup")}, "sync");
  make_rule("plain", {target("A", "Backup")}, "copy");
  const auto row = [&](const char* rule, const char* name) {
    return fmt::format("('{}', '{}', 'A:Backup/{}')", rule, (source() / name).string(), name);
  };
  sql("PRAGMA foreign_keys = OFF; INSERT INTO pending_deletions (rule_id, local_path, "
      "remote_spec) VALUES " +
      row("gone", "a") + ", " + row("plain", "b") + ", " + row("mirror", "c") +
      "; PRAGMA foreign_keys = ON");
  for (const char* name : {"a", "b", "c"}) test::write_file(remote_dir("A") / "Backup" / name, "x");
  was_sent("plain", source() / "b", "A", "Backup/b");
  was_sent("mirror", source() / "c", "A", "Backup/c");
  orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, 1);
  EXPECT_EQ(resume_pending_deletions(*orchestrator), 1u);
  orchestrator->deletions->join();
  EXPECT_TRUE(std::filesystem::exists(remote_dir("A") / "Backup/a"));
  EXPECT_TRUE(std::filesystem::exists(remote_dir("A") / "Backup/b"));
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/c"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
}

// A stored deletion runs only while it is what a removal of its path makes
// now: the rule's folder and targets as they are, disabled remotes left out.
TEST_F(OrchestratorTest, StoredDeletionsRunOnlyWhileTheyFitTheirRule) {
  make_rule("r1", {target("A", "Backup"), target("B", "Copia")}, "sync");
  ASSERT_TRUE(set_setting(db, "disabled_remotes", R"(["B"])").has_value());
  const auto before = root() / "antes";
  struct Case {
    std::filesystem::path local;
    std::string spec;
    bool runs;
  };
  const Case cases[] = {
      {source() / "a", "A:Backup/a", true},
      {before / "b", "A:Backup/b", false},        // the rule now points at another folder
      {source() / "c", "B:Copia/c", false},       // its account disabled since
      {source() / "d", "A:Viejo/d", false},       // the target's path changed
      {source() / "sub/e", "A:Backup/e", false},  // not where that file's copy goes
  };
  test::write_file(source() / "b", "the new folder holds the same name");
  std::string values;
  for (const Case& c : cases) {
    if (!values.empty()) values += ", ";
    values += fmt::format("('r1', '{}', '{}')", c.local.string(), c.spec);
    const auto colon = c.spec.find(':');
    test::write_file(remote_dir(c.spec.substr(0, colon)) / c.spec.substr(colon + 1), "copia");
    // Each was sent as its row says: only the rule as it is now decides.
    was_sent("r1", c.local, c.spec.substr(0, colon), c.spec.substr(colon + 1));
  }
  sql("INSERT INTO pending_deletions (rule_id, local_path, remote_spec) VALUES " + values);

  test::LogCapture log;
  orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, 1);
  EXPECT_EQ(resume_pending_deletions(*orchestrator), 1u);
  orchestrator->deletions->join();
  const std::string text = log.text();
  for (const Case& c : cases) {
    const auto colon = c.spec.find(':');
    EXPECT_EQ(
        std::filesystem::exists(remote_dir(c.spec.substr(0, colon)) / c.spec.substr(colon + 1)),
        !c.runs)
        << c.spec;
    EXPECT_EQ(test::count_of(text, "Eliminación pendiente descartada: " + c.spec + "\n"),
              c.runs ? 0 : 1)
        << c.spec << "\n"
        << text;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
}

// Deletions wait their turn; what happens to a rule or a file meanwhile
// counts when the turn comes, and a file written during the run goes up
// again.
TEST_F(OrchestratorTest, WaitingDeletionsAreCheckedJustBeforeTheirRun) {
  orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, 1);
  events = std::make_shared<EventChannel>(kEventChannelSlots);
  orchestrator->events = events;
  make_rule("r1", {target("A", "Backup"), target("B", "Copia")}, "sync");
  const auto gate = root() / "go";
  const auto started = root() / "started";
  fake_rclone("if [ \"$1\" = deletefile ]; then echo \"$2\" >> '" + calls_log() + "'; : > '" +
              started.string() + "'; while [ ! -e '" + gate.string() +
              "' ]; do sleep 0.05; done; fi");
  for (const char* name : {"uno", "dos", "tres"}) {
    test::write_file(remote_dir("A") / "Backup" / name, "copia");
    test::write_file(remote_dir("B") / "Copia" / name, "copia");
    was_sent("r1", source() / name, "A", std::string("Backup/") + name);
    was_sent("r1", source() / name, "B", std::string("Copia/") + name);
    handle(event("r1", OrchestratorEventKind::Removed, {source() / name}));
  }
  ASSERT_TRUE(test::wait_for([&] { return std::filesystem::exists(started); }));
  // While A:Backup/uno is deleted: "uno" and "dos" are written again, and
  // account B is disabled.
  test::write_file(source() / "uno", "nuevo");
  test::write_file(source() / "dos", "nuevo");
  ASSERT_TRUE(set_setting(db, "disabled_remotes", R"(["B"])").has_value());
  test::write_file(gate, "");
  orchestrator->deletions->join();

  EXPECT_EQ(calls(), "A:Backup/uno\nA:Backup/tres\n");
  for (const char* name : {"uno", "dos", "tres"})
    EXPECT_TRUE(std::filesystem::exists(remote_dir("B") / "Copia" / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(remote_dir("A") / "Backup/dos"));
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/tres"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
  // "uno" came back while its old copy was deleted: it is uploaded again.
  auto changed = events->receive_for(std::chrono::seconds(0));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->kind, OrchestratorEventKind::Changed);
  EXPECT_EQ(changed->paths, std::vector<std::filesystem::path>{source() / "uno"});
  EXPECT_FALSE(events->receive_for(std::chrono::seconds(0)).has_value());
}

// A deletion that cannot reach its remote keeps its row and runs again when
// the remote answers; any other failure drops it. Five such failures in a
// row open the remote's breaker, which keeps the rest stored unrun; a
// success there resets its count.
TEST_F(OrchestratorTest, DeletionsKeptWhileTheRemoteIsDownRunWhenItAnswers) {
  orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, 2);
  std::vector<std::string> answered;
  std::mutex answered_mutex;
  orchestrator->on_remote_answered = [&](const std::string& remote) {
    std::lock_guard lock(answered_mutex);
    answered.push_back(remote);
  };
  make_rule("r1", {target("A", "Backup")}, "sync");
  const auto down = root() / "down";
  test::write_file(down, "");
  fake_rclone("if [ \"$1\" = deletefile ] && [ -e '" + down.string() +
              "' ]; then echo 'Transferred: 0 B / 0 B, -, 0 B/s, ETA -' >&2; echo '2025/01/01 "
              "ERROR : Attempt 1/1 failed with 1 errors and: dial tcp 127.0.0.1:1: connect: "
              "connection refused' >&2; exit 1; fi");
  test::LogCapture log;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "f" + std::to_string(i);
    test::write_file(remote_dir("A") / "Backup" / name, "copia");
    was_sent("r1", source() / name, "A", "Backup/" + name);
    handle(event("r1", OrchestratorEventKind::Removed, {source() / name}));
  }
  orchestrator->deletions->join();
  orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, 2);
  orchestrator->on_remote_answered = [&](const std::string& remote) {
    std::lock_guard lock(answered_mutex);
    answered.push_back(remote);
  };
  const std::string text = log.text();
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "120");
  // rclone's error line only, without its progress lines; the second slot
  // may have started one more before the fifth failure opened the breaker.
  const int runs = test::count_of(text,
                                  "Error propagando eliminación: 2025/01/01 ERROR : Attempt 1/1 "
                                  "failed with 1 errors and: dial tcp 127.0.0.1:1: connect: "
                                  "connection refused\n");
  EXPECT_GE(runs, 5) << text;
  EXPECT_LE(runs, 6) << text;
  EXPECT_EQ(test::count_of(text,
                           "Circuit breaker para 'A' → Open durante 60 s (5 fallos de "
                           "conexión seguidos)"),
            1)
      << text;
  EXPECT_EQ(test::count_of(text,
                           "Circuit breaker ABIERTO para 'A' — eliminación guardada: "
                           "A:Backup/f"),
            120 - runs)
      << text;
  EXPECT_TRUE(answered.empty());
  CircuitBreaker failing = make_circuit_breaker("A");
  failing.failure_count = 4;
  orchestrator->breakers->put(failing);

  // The server is back; one file was written again meanwhile.
  std::filesystem::remove(down);
  test::write_file(source() / "f0", "de vuelta");
  EXPECT_EQ(retry_kept_deletions(*orchestrator, "B"), 0u);
  EXPECT_EQ(retry_kept_deletions(*orchestrator, "A"), 100u);
  orchestrator->deletions->join();
  EXPECT_TRUE(std::filesystem::exists(remote_dir("A") / "Backup/f0"));
  int left = 0;
  for (int i = 1; i < 120; ++i)
    left += std::filesystem::exists(remote_dir("A") / "Backup" / ("f" + std::to_string(i)));
  EXPECT_EQ(left, 20);  // the 20 past the batch wait for the next answer
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "20");
  EXPECT_EQ(answered.size(), 99u);
  EXPECT_EQ(answered.front(), "A");
  EXPECT_EQ(orchestrator->breakers->get("A").failure_count, 0u);
}

// The deletion slots are shared among the remotes of the rules that mirror
// removals as the workers are: a remote whose deletions hang never holds
// the slot another remote's deletion needs.
TEST_F(OrchestratorTest, DeletionsThatHangLeaveASlotToAnotherRemote) {
  const auto gate = root() / "gate";
  const auto running = root() / "running";
  std::filesystem::create_directories(running);
  // A's deletions note themselves as running, and how many run beside
  // them, and wait at the gate.
  fake_rclone(
      "if [ \"$1\" = deletefile ]; then case \"$2\" in A:*)\n"
      "  mark='" +
      running.string() + "'/$$; : > \"$mark\"; ls '" + running.string() + "' | wc -l >> '" +
      calls_log() + "'\n  while [ -e '" + gate.string() +
      "' ]; do sleep 0.05; done; rm -f \"$mark\";;\nesac; fi");
  struct Case {
    std::vector<std::string> other_remotes;  // each mirrored by a rule of its own
    long most_on_a;
  };
  const Case cases[] = {{{"B"}, 3}, {{"B", "C"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.most_on_a);
    sql("DELETE FROM sync_rules; DELETE FROM pending_deletions");
    std::filesystem::remove(calls_log());
    make_rule("ra", {target("A", "Backup")}, "sync");
    for (const std::string& remote : c.other_remotes)
      make_rule("r" + remote, {target(remote, "Backup")}, "sync");
    make_rule("plain", {target("C", "Otra")}, "copy");  // names no remote for the deletions
    orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, 4);
    test::write_file(gate, "");
    for (int i = 0; i < 6; ++i) {
      const std::string name = "a" + std::to_string(i);
      test::write_file(remote_dir("A") / "Backup" / name, "copia");
      was_sent("ra", source() / name, "A", "Backup/" + name);
      handle(event("ra", OrchestratorEventKind::Removed, {source() / name}));
    }
    const auto on_a = [&] {
      return static_cast<long>(std::distance(std::filesystem::directory_iterator(running),
                                             std::filesystem::directory_iterator()));
    };
    ASSERT_TRUE(test::wait_for([&] { return on_a() == c.most_on_a; }));
    test::write_file(remote_dir("B") / "Backup" / "b", "copia");
    was_sent("rB", source() / "b", "B", "Backup/b");
    handle(event("rB", OrchestratorEventKind::Removed, {source() / "b"}));
    EXPECT_TRUE(
        test::wait_for([&] { return !std::filesystem::exists(remote_dir("B") / "Backup/b"); }));
    EXPECT_EQ(on_a(), c.most_on_a);

    std::filesystem::remove(gate);
    orchestrator->deletions->join();
    for (int i = 0; i < 6; ++i)
      EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup" / ("a" + std::to_string(i))));
    EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
    std::ifstream beside(calls_log());
    long most = 0;
    for (long n; beside >> n;) most = std::max(most, n);
    EXPECT_EQ(most, c.most_on_a);
  }
}

// A removed folder: each file the record holds below it goes as a removed
// file does, then the folders left empty; what the rule never uploaded
// stays (an empty folder among it), and so does everything when the folder
// is back.
TEST_F(OrchestratorTest, RemovedFolderGoesFromTheRemoteAsItsFilesCame) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  const auto index = [&](const std::string& relative) {
    sql(
        fmt::format("INSERT INTO file_index (filename, full_path, rule_id) VALUES ('x', '{}', "
                    "'r1')",
                    (source() / relative).string()));
    was_sent("r1", source() / relative, "A", "Backup/" + relative);
  };
  const auto copy = [&](const std::string& relative) {
    return remote_dir("A") / "Backup" / relative;
  };
  for (const char* relative :
       {"viejo/a.txt", "viejo/sub/b.txt", "viejo/sub/hondo/c.txt", "viejo2/d.txt", "otro/e.txt"}) {
    index(relative);
    test::write_file(copy(relative), "copia");
  }
  test::write_file(copy("otro/ajeno.txt"), "not the rule's");
  std::filesystem::create_directories(copy("vacio/hueco"));

  test::LogCapture capture;
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "viejo"}));
  // A folder the record knows nothing below: the watcher saw it leave.
  OrchestratorEvent empty = event("r1", OrchestratorEventKind::Removed, {source() / "vacio"});
  empty.folders = empty.paths;
  handle(empty);
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "otro"}));
  // Back by the time its deletions run: nothing goes.
  std::filesystem::create_directories(source() / "viejo2");
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "viejo2"}));
  join_spawned();
  // A listing of the folder's target path after `rmdirs` says whether it is
  // gone: a folder that still holds a file the rule did not put there is not.
  const std::string log = capture.text();
  const auto said = [&](const std::string& line) { return test::count_of(log, line + "\n"); };
  EXPECT_EQ(said("Eliminación propagada: A:Backup/viejo"), 1) << log;
  EXPECT_EQ(said("Eliminación propagada: A:Backup/vacio"), 0) << log;
  EXPECT_EQ(said("Eliminación propagada: A:Backup/otro"), 0) << log;
  EXPECT_NE(test::line_with(log, "Eliminación incompleta: quedan 1 archivos en A:Backup/otro")
                .find("WARN"),
            std::string::npos)
      << log;

  EXPECT_FALSE(std::filesystem::exists(copy("viejo")));
  EXPECT_TRUE(std::filesystem::exists(copy("vacio/hueco")));
  EXPECT_FALSE(std::filesystem::exists(copy("otro/e.txt")));
  EXPECT_EQ(test::read_file(copy("otro/ajeno.txt")), "not the rule's");
  EXPECT_TRUE(std::filesystem::exists(copy("viejo2/d.txt")));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
  // The index hears of every file below the folder.
  std::vector<std::filesystem::path> forgotten;
  for (const auto& e : index_events)
    if (e.kind == OrchestratorEventKind::Removed) forgotten.push_back(e.paths.front());
  EXPECT_NE(std::find(forgotten.begin(), forgotten.end(), source() / "viejo/sub/hondo/c.txt"),
            forgotten.end());

  // The rule's own folder never goes as a whole.
  index("f.txt");
  test::write_file(copy("f.txt"), "copia");
  OrchestratorEvent root_gone = event("r1", OrchestratorEventKind::Removed, {source()});
  root_gone.folders = root_gone.paths;
  std::filesystem::remove_all(source());
  handle(root_gone);
  join_spawned();
  EXPECT_TRUE(std::filesystem::exists(copy("f.txt")));
  EXPECT_TRUE(std::filesystem::exists(copy("otro")));
}

// The copy of a watched rule's folder after a time nothing watched it: what
// the record holds as sent from it and is gone (or is now a link or a FIFO)
// went meanwhile, and goes as a live removal would (under `sync` from the
// remote too), while the folder still looks like the one that sent it: one
// file at least there as sent, not more than half gone or changed, and,
// where its identity has no volume identifier, none changed. A file the
// record never held and one the filter drops stay; otherwise nothing goes,
// the entries stay and one WARN gives the counts.
TEST_F(OrchestratorTest, WhatWentWhileNothingWatchedGoesAsALiveRemovalWould) {
  enum class Mutation { None, MoreThanHalfGone, AllGone, AllChanged, OneChanged };
  struct Case {
    const char* what;
    const char* strategy;
    bool after_unwatched;
    Mutation mutation;
    bool remote_mirrors;  // gone.txt, old.txt, link.txt, fifo and Sub/ leave the remote
    bool record_forgets;
    const char* warned;  // the WARN's words, if one
  };
  // A changed file counts against the folder only where its identity cannot
  // tell one disk from another.
  std::filesystem::create_directories(source());
  auto here = folder_identity(source());
  ASSERT_TRUE(here.has_value()) << here.error();
  const bool identified = has_volume_identifier(*here);
  const Case cases[] = {
      {"sync, a third gone, the rest as sent", "sync", true, Mutation::None, true, true, nullptr},
      {"copy, a third gone", "copy", true, Mutation::None, false, true, nullptr},
      {"sync, a timer's run", "sync", false, Mutation::None, false, false, nullptr},
      {"sync, more than half gone", "sync", true, Mutation::MoreThanHalfGone, false, false,
       "de los 18 archivos que el registro conoce en '{}', 10 ya no están y 0 no son los que se "
       "enviaron"},
      {"sync, nothing known is there", "sync", true, Mutation::AllGone, false, false,
       "ninguno de los 18 archivos que el registro conoce en '{}' sigue allí; no se elimina nada "
       "en la nube"},
      {"sync, nothing there is what was sent", "sync", true, Mutation::AllChanged, false, false,
       "ninguno de los 18 archivos que el registro conoce en '{}' es el que se envió"},
      {"sync, a third gone and one changed", "sync", true, Mutation::OneChanged, identified,
       identified,
       identified ? nullptr
                  : "de los 18 archivos que el registro conoce en '{}', 6 ya no están y 1 no son "
                    "los que se enviaron"},
  };
  const std::vector<std::string> gone = {"gone.txt",       "old.txt",  "Sub/a.txt",
                                         "Sub/deep/b.txt", "link.txt", "fifo"};
  std::vector<std::string> kept = {"keep.txt"};
  for (int i = 1; i <= 11; ++i) kept.push_back(fmt::format("k{:02}.txt", i));
  const auto copy = [&](const std::string& relative) {
    return remote_dir("A") / "Backup" / relative;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_rule("r1", {target("A", "Backup")}, c.strategy);
    sql("DELETE FROM sent_files; DELETE FROM sent_folders; DELETE FROM sent_folder_checks");
    std::filesystem::remove_all(source());
    std::filesystem::remove_all(remote_dir("A"));
    std::filesystem::create_directories(source());
    for (const std::string& name : kept) {
      test::write_file(source() / name, "x");
      was_sent("r1", source() / name, "A", "Backup/" + name);
      test::write_file(copy(name), "copia");
    }
    for (const std::string& relative : gone) {
      was_sent("r1", source() / relative, "A", "Backup/" + relative);
      test::write_file(copy(relative), "copia");
    }
    was_sent("r1", source() / "~$doc.docx", "A", "Backup/~$doc.docx");  // the filter drops it
    test::write_file(copy("~$doc.docx"), "copia");
    test::write_file(copy("unknown.txt"), "copia");
    test::write_file(source() / "new.txt", "x");  // old.txt, renamed
    test::write_file(root() / "outside.txt", "fuera");
    std::filesystem::create_symlink(root() / "outside.txt", source() / "link.txt");
    ASSERT_EQ(::mkfifo((source() / "fifo").c_str(), 0600), 0);
    switch (c.mutation) {
      case Mutation::None:
        break;
      case Mutation::MoreThanHalfGone:
        for (const char* name : {"k08.txt", "k09.txt", "k10.txt", "k11.txt"})
          std::filesystem::remove(source() / name);
        break;
      case Mutation::AllGone:
        for (const std::string& name : kept) std::filesystem::remove(source() / name);
        std::filesystem::remove(source() / "link.txt");
        std::filesystem::remove(source() / "fifo");
        break;
      case Mutation::AllChanged:
        for (const std::string& name : kept) test::write_file(source() / name, "otro contenido");
        break;
      case Mutation::OneChanged:
        test::write_file(source() / "keep.txt", "otro contenido");
        break;
    }
    index_events.clear();
    test::LogCapture capture;
    OrchestratorEvent whole = event("r1", OrchestratorEventKind::Changed, {source()});
    whole.after_unwatched = c.after_unwatched;
    handle(whole);
    join_spawned();
    const std::string log = capture.text();

    for (const std::string& relative : gone)
      EXPECT_EQ(std::filesystem::exists(copy(relative)), !c.remote_mirrors) << relative;
    EXPECT_EQ(std::filesystem::exists(copy("Sub")), !c.remote_mirrors);
    for (const char* relative : {"keep.txt", "unknown.txt", "~$doc.docx"})
      EXPECT_TRUE(std::filesystem::exists(copy(relative))) << relative;
    EXPECT_TRUE(std::filesystem::exists(root() / "outside.txt"));
    EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), c.record_forgets ? "13" : "19");
    for (const char* words :
         {"ya no están y", "sigue allí; no se elimina nada", "es el que se envió"})
      EXPECT_EQ(test::count_of(log, words),
                c.warned != nullptr && std::string(c.warned).find(words) != std::string::npos ? 1
                                                                                              : 0)
          << words << "\n"
          << log;
    if (c.warned != nullptr) {
      EXPECT_EQ(test::count_of(log, fmt::format(fmt::runtime(c.warned), source().string())), 1)
          << log;
    }
    auto check = load_folder_check(db, "r1");
    ASSERT_TRUE(check.has_value());
    const bool unmirrored = c.mutation == Mutation::MoreThanHalfGone ||
                            c.mutation == Mutation::AllGone ||
                            (c.mutation == Mutation::OneChanged && !identified);
    EXPECT_EQ(*check ? (*check)->unmirrored : 0,
              !unmirrored                             ? 0
              : c.mutation == Mutation::AllGone       ? 18
              : c.mutation == Mutation::MoreThanHalfGone ? 10
                                                         : 6);
    EXPECT_EQ(sent().size(), 1u);  // the folder's copy goes all the same
    std::filesystem::remove(root() / "outside.txt");
  }
}

// A listing after `rmdirs` that fails proves nothing: no "Eliminación
// propagada", a WARN instead.
TEST_F(OrchestratorTest, AFolderWhoseRemovalCannotBeCheckedIsNotReportedGone) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  fake_rclone("[ \"$1\" = lsjson ] && { echo 'ERROR : boom' >&2; exit 1; }");
  std::filesystem::create_directories(remote_dir("A") / "Backup/carpeta/vacia");
  test::write_file(remote_dir("A") / "Backup/carpeta/vacia/x.txt", "copia");
  was_sent("r1", source() / "carpeta/vacia/x.txt", "A", "Backup/carpeta/vacia/x.txt");
  OrchestratorEvent removed = event("r1", OrchestratorEventKind::Removed, {source() / "carpeta"});
  removed.folders = removed.paths;
  test::LogCapture capture;
  handle(removed);
  join_spawned();
  const std::string log = capture.text();
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/carpeta"));
  EXPECT_EQ(test::count_of(log, "Eliminación propagada: A:Backup/carpeta\n"), 0) << log;
  EXPECT_NE(test::line_with(log, "No se pudo comprobar la eliminación de A:Backup/carpeta: ")
                .find("WARN"),
            std::string::npos)
      << log;
}

// The program closing: of the events the orchestrator no longer handles,
// the removals (a Removed path, the gone paths of a watcher's batch) leave
// their deletions stored for the next start under `sync`, and nothing else
// is done with them: no task, no deletion run.
TEST_F(OrchestratorTest, RemovalsLeftAtTheCloseAreStoredForTheNextStart) {
  make_rule("mirror", {target("A", "Backup"), target("B", "Copia")}, "sync");
  make_rule("plain", {target("A", "Backup")}, "copy");
  test::write_file(source() / "sigue.txt", "x");
  for (const char* name : {"a.txt", "b.txt"}) {
    was_sent("mirror", source() / name, "A", std::string("Backup/") + name);
    was_sent("mirror", source() / name, "B", std::string("Copia/") + name);
  }
  was_sent("plain", source() / "c.txt", "A", "Backup/c.txt");
  events = std::make_shared<EventChannel>(kEventChannelSlots);
  for (const OrchestratorEvent& e : {
           event("mirror", OrchestratorEventKind::Removed, {source() / "a.txt"}),
           event("mirror", OrchestratorEventKind::Batch,
                 {source() / "sigue.txt", source() / "b.txt"}),
           event("mirror", OrchestratorEventKind::Changed, {source() / "sigue.txt"}),
           event("mirror", OrchestratorEventKind::Batch, {source()}),
           event("plain", OrchestratorEventKind::Removed, {source() / "c.txt"}),
       }) {
    ASSERT_TRUE(events->send(e).has_value());
  }
  std::stop_source stop;
  stop.request_stop();
  run_orchestrator(*orchestrator, *events, lookup, stop.get_token());

  const std::string a = (source() / "a.txt").string();
  const std::string b = (source() / "b.txt").string();
  EXPECT_EQ(rows("SELECT rule_id, local_path, remote_spec FROM pending_deletions ORDER BY id"),
            (std::vector<std::string>{
                "mirror|" + a + "|A:Backup/a.txt", "mirror|" + a + "|B:Copia/a.txt",
                "mirror|" + b + "|A:Backup/b.txt", "mirror|" + b + "|B:Copia/b.txt"}));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(spawned.empty());
  std::vector<std::string> forgotten;
  for (const auto& e : index_events) {
    EXPECT_EQ(e.kind, OrchestratorEventKind::Removed);
    for (const auto& path : e.paths) forgotten.push_back(path.filename().string());
  }
  EXPECT_EQ(forgotten, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(events->size(), 0u);
}

// The threads of this process right now.
// A file renamed in letter case only: on a remote that finds names in any
// case, the old name's deletion removes the copy the new name uploaded, so
// the new name goes up again once that deletion has run.
TEST_F(OrchestratorTest, ACaseOnlyRenameUploadsTheNewNameAgainAfterTheOldOnesDeletion) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  orchestrator->events = std::make_shared<EventChannel>(kEventChannelSlots);
  test::write_file(source() / "Informes" / "Doc.txt", "nuevo nombre");
  std::filesystem::rename(source() / "Informes" / "Doc.txt", source() / "Informes" / "doc.txt");
  test::write_file(remote_dir("A") / "Backup/Informes/Doc.txt", "copia");
  was_sent("r1", source() / "Informes/Doc.txt", "A", "Backup/Informes/Doc.txt");
  test::write_file(source() / "Informes" / "otro.txt", "otro");
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "Informes" / "Doc.txt"}));
  join_spawned();
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/Informes/Doc.txt"));
  auto again = orchestrator->events->receive_for(std::chrono::seconds(0));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, OrchestratorEventKind::Changed);
  EXPECT_EQ(again->paths, std::vector<std::filesystem::path>{source() / "Informes" / "doc.txt"});
  EXPECT_FALSE(orchestrator->events->receive_for(std::chrono::seconds(0)).has_value());

  // A deletion that did not reach the remote deleted nothing to put back.
  fake_rclone(
      "if [ \"$1\" = deletefile ]; then echo 'ERROR : dial tcp 127.0.0.1:1: connect: "
      "connection refused' >&2; exit 1; fi");
  test::write_file(source() / "Informes" / "otro.txt", "otro");
  was_sent("r1", source() / "Informes/otro.txt", "A", "Backup/Informes/otro.txt");
  std::filesystem::rename(source() / "Informes" / "otro.txt", source() / "Informes" / "OTRO.txt");
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "Informes" / "otro.txt"}));
  join_spawned();
  EXPECT_FALSE(orchestrator->events->receive_for(std::chrono::seconds(0)).has_value());
}

// Kept deletions go again on a timer when nothing else there succeeds: one
// attempt per remote at a time, through the remote's breaker, which an
// attempt's connection failures open like any job's.
TEST_F(OrchestratorTest, KeptDeletionsAreTriedAgainOnATimerThroughTheirBreaker) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  orchestrator->breakers = std::make_shared<CircuitBreakers>(std::chrono::seconds(2));
  const auto down = root() / "down";
  const auto running = root() / "running";
  test::write_file(down, "");
  // Each run notes "start" and "end", and "overlap" when another runs.
  fake_rclone(
      "if [ \"$1\" = deletefile ]; then\n"
      "  if [ -e '" +
      running.string() + "' ]; then echo overlap >> '" + calls_log() +
      "'; fi\n"
      "  : > '" +
      running.string() + "'; echo start >> '" + calls_log() +
      "'; sleep 0.2\n"
      "  rm -f '" +
      running.string() + "'; echo end >> '" + calls_log() +
      "'\n"
      "  if [ -e '" +
      down.string() +
      "' ]; then echo 'ERROR : dial tcp 127.0.0.1:1: "
      "connect: connection refused' >&2; exit 1; fi\n"
      "fi");
  for (const char* name : {"uno.txt", "dos.txt"}) {
    test::write_file(remote_dir("A") / "Backup" / name, "copia");
    was_sent("r1", source() / name, "A", std::string("Backup/") + name);
    handle(event("r1", OrchestratorEventKind::Removed, {source() / name}));
  }
  join_spawned();
  ASSERT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "2");
  std::filesystem::remove(calls_log());

  StalledTasks stalled(queue, {});
  std::jthread timer([&](std::stop_token stop) {
    run_kept_work_retries(*orchestrator, stalled, std::chrono::milliseconds(100), stop);
  });
  // With the two failures of the removals themselves, three failed attempts
  // open the breaker; it then refuses attempts until its reset time.
  ASSERT_TRUE(test::wait_for(
      [&] { return orchestrator->breakers->get("A").state.kind == BreakerStateKind::Open; }));
  EXPECT_EQ(test::count_of(calls(), "start"), 3);
  std::filesystem::remove(down);
  ASSERT_TRUE(test::wait_for([&] { return one("SELECT COUNT(*) FROM pending_deletions") == "0"; }));
  timer.request_stop();
  timer.join();
  join_spawned();
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/uno.txt"));
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/dos.txt"));
  EXPECT_EQ(test::count_of(calls(), "overlap"), 0) << calls();
  EXPECT_EQ(orchestrator->breakers->get("A").state.kind, BreakerStateKind::Closed);
}

// An upload whose attempts ran out on a connection problem is the probe
// when no deletion is kept there: one at a time, and none while the
// remote's breaker refuses.
TEST_F(OrchestratorTest, AStalledUploadIsThePeriodicAttemptWhenNoDeletionIsKept) {
  make_rule("r1", {target("A", "Backup")});
  for (const char* name : {"a.txt", "b.txt"}) {
    test::write_file(source() / name, name);
    sql(
        fmt::format("INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, "
                    "operation, status, retry_count, max_retries, last_error, created_at) VALUES "
                    "('{}', 'r1', '{}', 'A', 'Backup/{}', 'copy', 'failed', 5, 5, 'Problema de "
                    "conexión. Se reintentará automáticamente.', '2025-01-01T00:00:0{}+00:00')",
                    name, (source() / name).string(), name, name[0] == 'a' ? 1 : 2));
  }
  StalledTasks stalled(queue, stalled_task_fits);
  CircuitBreaker open = make_circuit_breaker("A");
  open.state = BreakerState{BreakerStateKind::Open,
                            std::chrono::steady_clock::now() + std::chrono::seconds(60)};
  orchestrator->breakers->put(open);
  EXPECT_EQ(retry_kept_work(*orchestrator, stalled), 0u);

  orchestrator->breakers->put(make_circuit_breaker("A"));
  test::LogCapture log;
  EXPECT_EQ(retry_kept_work(*orchestrator, stalled), 1u);
  auto probe = queue->channel()->receive_for(std::chrono::seconds(5));
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->id, "a.txt");
  EXPECT_EQ(status_of("a.txt"), "pending");
  EXPECT_EQ(retry_kept_work(*orchestrator, stalled), 0u);  // the last one has not ended
  sql("UPDATE task_queue SET status = 'failed' WHERE id = 'a.txt'");
  EXPECT_EQ(retry_kept_work(*orchestrator, stalled), 1u);
  EXPECT_NE(
      log.text().find("Reintento periódico para 'A': subida " + (source() / "a.txt").string()),
      std::string::npos);
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A folder emptied at once: a thousand removals under `sync` all reach
// rclone, on the orchestrator's pool, never more of them at once (and never
// more threads) than the pool's width.
TEST_F(OrchestratorTest, DeletionBurstStaysWithinThePoolWidth) {
  constexpr unsigned kWidth = 3;
  constexpr int kFiles = 1000;
  orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, kWidth);
  make_rule("r1", {target("A", "Backup")}, "sync");
  const auto running = root() / "running";
  const auto seen = root() / "seen.log";
  std::filesystem::create_directories(running);
  // Each deletion notes how many run beside it (itself included) and ends
  // without rclone.
  fake_rclone("mark=" + running.string() + "/$$; : > \"$mark\"; ls " + running.string() +
              " | wc -l >> " + seen.string() + "; rm -f \"$mark\"; exit 0");
  std::vector<std::filesystem::path> removed;
  for (int i = 0; i < kFiles; ++i) {
    removed.push_back(source() / ("gone_" + std::to_string(i)));
    was_sent("r1", removed.back(), "A", "Backup/gone_" + std::to_string(i));
  }

  const std::size_t before = thread_count();
  std::atomic<std::size_t> most{0};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::size_t now = thread_count();
      if (now > most) most = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  handle(event("r1", OrchestratorEventKind::Removed, removed));
  const auto lines = [&] {
    if (!std::filesystem::exists(seen)) return 0L;
    const std::string text = test::read_file(seen);
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
  };
  ASSERT_TRUE(test::wait_for([&] { return lines() == kFiles; }, std::chrono::seconds(120)))
      << lines() << " of " << kFiles;
  sampler.request_stop();
  sampler.join();
  orchestrator->deletions->join();

  std::ifstream in(seen);
  int peak = 0;
  for (int n; in >> n;) peak = std::max(peak, n);
  EXPECT_GE(peak, 1);
  EXPECT_LE(peak, static_cast<int>(kWidth));
  // The sampler itself started after `before` was taken.
  EXPECT_LE(most.load(), before + 1 + kWidth);
}

}  // namespace
}  // namespace vk
