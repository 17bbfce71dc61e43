// Which waiting task the workers start: never two that write the same copy,
// the newest of those waiting for one, a share of the workers per remote,
// and what a remote's breaker lets through.
#include "queue/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

#include "queue/engine_fixture.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

QueueTask copy_of(const std::string& rule, const std::string& local, const std::string& remote,
                  const std::string& path, const std::string& pool = "") {
  QueueTask task;
  task.rule_id = rule;
  task.local_path = local;
  task.target_remote = remote;
  task.target_path = path;
  task.target_pool = pool;
  return task;
}

TEST(TasksOverlap, TheSameCopyOrAFolderThatHoldsIt) {
  struct Case {
    const char* name;
    QueueTask a;
    QueueTask b;
    bool overlap;
  };
  const Case cases[] = {
      {"same file, same target", copy_of("r", "/s/a.txt", "A", "B/a.txt"),
       copy_of("r", "/s/a.txt", "A", "B/a.txt"), true},
      {"another target of the rule on the same remote", copy_of("r", "/s/a.txt", "A", "B/a.txt"),
       copy_of("r", "/s/a.txt", "A", "C/a.txt"), false},
      {"another remote", copy_of("r", "/s/a.txt", "A", "B/a.txt"),
       copy_of("r", "/s/a.txt", "X", "B/a.txt"), false},
      // One object whatever rule made the task.
      {"another rule", copy_of("r", "/s/a.txt", "A", "B/a.txt"),
       copy_of("q", "/s/a.txt", "A", "B/a.txt"), true},
      {"another rule's file on the same object", copy_of("r", "/s/a.txt", "A", "B/a.txt"),
       copy_of("q", "/t/b.txt", "A", "/B/a.txt"), true},
      {"another rule's folder holding it", copy_of("r", "/s/a.txt", "A", "B/a.txt"),
       copy_of("q", "/t", "A", "/"), true},
      {"another rule beside it", copy_of("r", "/s/a.txt", "A", "B/a.txt"),
       copy_of("q", "/s/a.txt", "A", "Bb/a.txt"), false},
      {"the rule's folder and a file in it", copy_of("r", "/s", "A", "B"),
       copy_of("r", "/s/d/a.txt", "A", "B/d/a.txt"), true},
      {"a file and the folder that holds it", copy_of("r", "/s/d/a.txt", "A", "B/d/a.txt"),
       copy_of("r", "/s/d/", "A", "B/d/"), true},
      {"a folder and a file beside it", copy_of("r", "/s/d", "A", "B/d"),
       copy_of("r", "/s/dd.txt", "A", "B/dd.txt"), false},
      {"two members of one pool", copy_of("r", "/s/a.txt", "A", "B/a.txt", "p1"),
       copy_of("r", "/s/a.txt", "X", "B/a.txt", "p1"), true},
      {"a pool and a remote of its name", copy_of("r", "/s/a.txt", "X", "B/a.txt", "A"),
       copy_of("r", "/s/a.txt", "A", "B/a.txt"), false},
      {"a pool's member and that remote", copy_of("r", "/s/a.txt", "X", "B/a.txt", "p1"),
       copy_of("q", "/s/a.txt", "X", "B/a.txt"), true},
      {"two files", copy_of("r", "/s/a.txt", "A", "B/a.txt"),
       copy_of("r", "/s/b.txt", "A", "B/b.txt"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tasks_overlap(c.a, c.b), c.overlap) << c.name;
    EXPECT_EQ(tasks_overlap(c.b, c.a), c.overlap) << c.name;
  }
}

class DispatchTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make_rule("r1", {target("A", "Backup"), target("A", "Copia"), target("B", "Backup")});
  }
  // A test that stopped early leaves no upload waiting at a gate.
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(root()))
      if (entry.path().filename().string().starts_with("gate-")) fs::remove(entry.path());
    EngineTest::TearDown();
  }

  // A stand-in whose uploads note "start SPEC" and "end SPEC", and wait
  // while gate-NAME exists for the local file (or folder) NAME; uploads to
  // a remote whose down-REMOTE file exists fail as a refused connection.
  void gated_rclone() {
    const std::string root_text = root().string();
    fake_rclone(
        "if [ \"$1\" = copyto ]; then\n"
        "  echo \"start $3\" >> '" +
        calls_log() +
        "'\n"
        "  if [ -e '" +
        root_text +
        "/down-'\"${3%%:*}\" ]; then\n"
        "    echo \"end $3\" >> '" +
        calls_log() +
        "'\n"
        "    echo 'ERROR : dial tcp 127.0.0.1:1: connect: connection refused' >&2; exit 1\n"
        "  fi\n"
        "  while [ -e '" +
        root_text +
        "/gate-'\"$(basename \"$2\")\" ]; do sleep 0.05; done\n"
        "  /usr/bin/rclone \"$@\"; rc=$?\n"
        "  echo \"end $3\" >> '" +
        calls_log() +
        "'\n"
        "  exit $rc\n"
        "fi\n");
  }
  void close_gate(const std::string& name) { test::write_file(root() / ("gate-" + name), ""); }
  void open_gate(const std::string& name) { fs::remove(root() / ("gate-" + name)); }
  void take_down(const std::string& remote) { test::write_file(root() / ("down-" + remote), ""); }
  void bring_up(const std::string& remote) { fs::remove(root() / ("down-" + remote)); }

  // Breakers with A's open for `time` from now.
  static std::shared_ptr<CircuitBreakers> a_open_for(std::chrono::milliseconds time) {
    auto breakers = std::make_shared<CircuitBreakers>();
    CircuitBreaker open = make_circuit_breaker("A");
    open.state = BreakerState{BreakerStateKind::Open, std::chrono::steady_clock::now() + time};
    breakers->put(open);
    return breakers;
  }

  int starts(const std::string& spec) { return test::count_of(calls(), "start " + spec + "\n"); }
  int starts_on(const std::string& remote) {
    return test::count_of(calls(), "start " + remote + ":");
  }

  QueueTask file_task(const std::string& name, const std::string& remote,
                      const std::string& base = "Backup") {
    if (!fs::exists(source() / name)) test::write_file(source() / name, name);
    return make_task("r1", source() / name, remote, base + "/" + name);
  }
  void enqueue(const QueueTask& task) { ASSERT_TRUE(queue->enqueue(task).has_value()); }

  // The starts and ends in the order they came, checked as they go: no
  // upload starts while another one of an overlapping copy runs.
  void expect_no_overlapping_runs() {
    std::istringstream lines(calls());
    std::vector<std::string> running;
    for (std::string line; std::getline(lines, line);) {
      const bool start = line.starts_with("start ");
      const std::string spec = line.substr(line.find(' ') + 1);
      if (!start) {
        std::erase(running, spec);
        continue;
      }
      for (const std::string& other : running) {
        const bool holds = other.starts_with(spec) || spec.starts_with(other);
        EXPECT_FALSE(holds && spec.starts_with("A:Backup") && other.starts_with("A:Backup"))
            << spec << " started while " << other << " ran\n"
            << calls();
      }
      running.push_back(spec);
    }
  }
};

// Tasks for a copy that an upload is writing wait for it; of those, the
// newest is kept and the one it replaces leaves no row; another target's
// copy of the same file runs at once.
TEST_F(DispatchTest, OneUploadOfACopyAtATimeAndTheNewestWaitingOne) {
  gated_rclone();
  close_gate("a.txt");
  start_workers(fast_options(4));
  const QueueTask first = file_task("a.txt", "A");
  enqueue(first);
  ASSERT_TRUE(test::wait_for([&] { return starts("A:Backup/a.txt") == 1; }));

  const QueueTask again = file_task("a.txt", "A");
  const QueueTask other_target = file_task("a.txt", "A", "Copia");
  const QueueTask whole_rule = make_task("r1", source(), "A", "Backup");
  const QueueTask newest = file_task("a.txt", "A");
  test::LogCapture log;
  enqueue(again);
  enqueue(other_target);
  enqueue(whole_rule);
  ASSERT_TRUE(test::wait_for([&] { return starts("A:Copia/a.txt") == 1; }));
  enqueue(newest);
  ASSERT_TRUE(test::wait_for([&] { return status_of(again.id) == "<none>"; }));
  EXPECT_EQ(starts("A:Backup/a.txt"), 1);
  EXPECT_EQ(starts("A:Backup"), 0);
  EXPECT_EQ(status_of(newest.id), "pending");
  EXPECT_EQ(status_of(whole_rule.id), "pending");

  test::write_file(source() / "a.txt", "la última versión");
  open_gate("a.txt");
  for (const QueueTask* task : {&first, &other_target, &whole_rule, &newest})
    EXPECT_TRUE(wait_status(task->id, "completed")) << task->local_path << " " << task->target_path;
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/a.txt"), "la última versión");
  EXPECT_EQ(starts("A:Backup/a.txt"), 2);
  EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history WHERE task_id = '" + again.id + "'"), "0");
  expect_no_overlapping_runs();
  const std::string text = log.text();
  EXPECT_NE(text.find("Tarea " + again.id + " sustituida por " + newest.id), std::string::npos)
      << text;
}

// While the rules name two remotes, one that does not answer holds at most
// all workers but one; with one remote named, every worker serves it.
TEST_F(DispatchTest, ARemoteLeavesOneWorkerToTheOthersWhileTheRulesNameMore) {
  gated_rclone();
  std::atomic<std::size_t> remotes{2};
  WorkerOptions options = fast_options(4);
  options.remotes_in_use = [&remotes] { return std::optional<std::size_t>(remotes.load()); };
  start_workers(options);
  std::vector<QueueTask> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(file_task(fmt::format("lento-{}.txt", i), "A"));
    close_gate(slow.back().local_path.filename().string());
    enqueue(slow.back());
  }
  ASSERT_TRUE(test::wait_for([&] { return starts_on("A") == 3; }));
  const QueueTask quick = file_task("rapido.txt", "B");
  enqueue(quick);
  EXPECT_TRUE(wait_status(quick.id, "completed"));
  EXPECT_FALSE(test::wait_for([&] { return starts_on("A") > 3; }, std::chrono::milliseconds(500)));

  remotes = 1;
  EXPECT_TRUE(test::wait_for([&] { return starts_on("A") == 4; }));
  EXPECT_FALSE(test::wait_for([&] { return starts_on("A") > 4; }, std::chrono::milliseconds(300)));
  for (const QueueTask& task : slow) open_gate(task.local_path.filename().string());
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(starts_on("A"), 5);
}

// Two remotes that do not answer, the first with more tasks queued than the
// workers: from three remotes named on, they hold at most all workers but
// one between them, so a third remote's task still runs.
TEST_F(DispatchTest, TwoRemotesThatHangLeaveAWorkerToAThird) {
  gated_rclone();
  WorkerOptions options = fast_options(4);
  options.remotes_in_use = [] { return std::optional<std::size_t>(3); };
  start_workers(options);
  std::vector<QueueTask> slow;
  for (const char* name : {"a-1.txt", "a-2.txt", "a-3.txt", "a-4.txt", "b-1.txt", "b-2.txt"}) {
    slow.push_back(file_task(name, name[0] == 'a' ? "A" : "B"));
    close_gate(name);
    enqueue(slow.back());
  }
  ASSERT_TRUE(test::wait_for([&] { return starts_on("A") == 2 && starts_on("B") == 1; }));
  const QueueTask quick = file_task("c.txt", "C");
  enqueue(quick);
  EXPECT_TRUE(wait_status(quick.id, "completed"));
  EXPECT_FALSE(test::wait_for([&] { return starts_on("A") > 2 || starts_on("B") > 1; },
                              std::chrono::milliseconds(500)));

  for (const QueueTask& task : slow) open_gate(task.local_path.filename().string());
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(starts_on("A"), 4);
  EXPECT_EQ(starts_on("B"), 2);
}

// Five connection failures in a row open the remote's breaker: its tasks,
// the next attempt among them, wait in their rows and take no worker; the
// other remote's go on. After the reset time one task probes the remote,
// and its success lets the rest through.
TEST_F(DispatchTest, AnOpenBreakerHoldsItsRemotesTasksUntilAProbeReachesIt) {
  gated_rclone();
  take_down("A");
  WorkerOptions options = fast_options(1);
  options.breakers = std::make_shared<CircuitBreakers>(std::chrono::seconds(4));
  start_workers(options);
  test::LogCapture log;
  const QueueTask failing = file_task("a.txt", "A");
  enqueue(failing);
  ASSERT_TRUE(test::wait_for(
      [&] { return options.breakers->get("A").state.kind == BreakerStateKind::Open; }));
  const auto reopens = options.breakers->get("A").state.open_until;
  EXPECT_EQ(starts_on("A"), 5);
  const QueueTask later = file_task("b.txt", "A");
  enqueue(later);
  const QueueTask elsewhere = file_task("c.txt", "B");
  enqueue(elsewhere);
  EXPECT_TRUE(wait_status(elsewhere.id, "completed"));
  // (A machine too slow to get here before the reset time has the probe
  // out already.)
  if (std::chrono::steady_clock::now() < reopens) {
    EXPECT_EQ(starts_on("A"), 5);
    EXPECT_EQ(status_of(failing.id), "pending");
    EXPECT_EQ(status_of(later.id), "pending");
  }

  bring_up("A");
  EXPECT_TRUE(wait_status(failing.id, "completed"));
  EXPECT_TRUE(wait_status(later.id, "completed"));
  EXPECT_EQ(options.breakers->get("A").state.kind, BreakerStateKind::Closed);
  const std::string text = log.text();
  EXPECT_EQ(test::count_of(text,
                           "Circuit breaker para 'A' → Open durante 4 s (5 fallos de "
                           "conexión seguidos)"),
            1)
      << text;
  const std::string held = test::line_with(text, " s: " + (source() / "b.txt").string());
  EXPECT_NE(held.find("WARN zadurivud_ivo::orchestrator::circuit_breaker: Circuit breaker "
                      "ABIERTO para 'A' — tarea aplazada "),
            std::string::npos)
      << text;
  if (text.find("la prueba falló") == std::string::npos) {
    EXPECT_EQ(starts_on("A"), 7);
    EXPECT_EQ(test::count_of(text, "Circuit breaker para 'A' → HalfOpen (probando)"), 1);
  }
  EXPECT_EQ(test::count_of(text, "Circuit breaker para 'A' → Closed (responde)"), 1);
}

// A probing breaker lets one task through at a time.
TEST_F(DispatchTest, AProbingBreakerLetsOneTaskThroughAtATime) {
  gated_rclone();
  WorkerOptions options = fast_options(4);
  options.breakers = a_open_for(std::chrono::milliseconds(500));
  start_workers(options);
  std::vector<QueueTask> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(file_task(fmt::format("p-{}.txt", i), "A"));
    close_gate(tasks.back().local_path.filename().string());
    enqueue(tasks.back());
  }
  ASSERT_TRUE(test::wait_for([&] { return starts_on("A") == 1; }));
  EXPECT_FALSE(test::wait_for([&] { return starts_on("A") > 1; }, std::chrono::milliseconds(500)));
  for (const QueueTask& task : tasks) open_gate(task.local_path.filename().string());
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(starts_on("A"), 3);
}

// Past a few tasks per remote, those an open breaker holds wait in their
// rows alone; each of them runs once the breaker lets work through, and
// none twice.
TEST_F(DispatchTest, TasksHeldInTheirRowsComeBackOnceEach) {
  gated_rclone();
  WorkerOptions options = fast_options(2);
  options.held_per_remote = 2;
  options.breakers = a_open_for(std::chrono::seconds(3));
  const auto reopens = options.breakers->get("A").state.open_until;
  start_workers(options);
  std::vector<QueueTask> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(file_task(fmt::format("f-{:02}.txt", i), "A"));
    enqueue(tasks.back());
  }
  const QueueTask elsewhere = file_task("otro.txt", "B");
  enqueue(elsewhere);
  EXPECT_TRUE(wait_status(elsewhere.id, "completed"));
  if (std::chrono::steady_clock::now() < reopens) {
    EXPECT_EQ(starts_on("A"), 0);
  }
  EXPECT_TRUE(wait_idle());
  for (const QueueTask& task : tasks) {
    EXPECT_EQ(status_of(task.id), "completed") << task.local_path;
    EXPECT_EQ(starts("A:" + task.target_path), 1) << task.local_path;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history WHERE target_name = 'A'"), "12");
}

// Two waiting tasks of one file, both parked in their rows while the
// remote's breaker was open: once it takes work again the newer one runs
// and the older one leaves the queue, which ends empty.
TEST_F(DispatchTest, OfTwoParkedRowsOfOneCopyTheNewerRunsAndTheOlderGoes) {
  gated_rclone();
  WorkerOptions options = fast_options(2);
  options.held_per_remote = 2;
  options.breakers = a_open_for(std::chrono::milliseconds(1500));
  start_workers(options);
  const QueueTask first = file_task("f.txt", "A");
  enqueue(first);
  enqueue(file_task("g.txt", "A"));
  const QueueTask older = file_task("x.txt", "A");
  enqueue(older);
  test::write_file(source() / "x.txt", "la segunda versión");
  const QueueTask newer = file_task("x.txt", "A");
  enqueue(newer);
  EXPECT_TRUE(wait_status(first.id, "completed"));
  EXPECT_TRUE(wait_status(newer.id, "completed"));
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(status_of(older.id), "<none>");
  EXPECT_EQ(starts("A:Backup/x.txt"), 1);
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/x.txt"), "la segunda versión");
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_queue WHERE status <> 'completed'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history WHERE task_id = '" + older.id + "'"), "0");
}

// The timer may hand a task's next attempt back before the worker that
// scheduled it has said its run ended: that attempt waits for the end and
// then runs; the same attempt sent again is a duplicate.
TEST_F(DispatchTest, ANextAttemptThatArrivesWhileItsRunLastsRunsAfterIt) {
  // Whatever fails below, the intake and a take still waiting end with the
  // queue.
  struct Closer {
    std::shared_ptr<TaskQueue> queue;
    ~Closer() { queue->close(); }
  };
  TaskDispatch dispatch(queue, std::make_shared<CircuitBreakers>(), {}, TaskDispatch::Limits{4});
  std::jthread intake([&] { dispatch.run_intake(); });
  const Closer close_intake{queue};
  const QueueTask task = file_task("a.txt", "A");
  enqueue(task);
  const std::optional<QueueTask> run = dispatch.take();
  ASSERT_TRUE(run && run->id == task.id);

  enqueue(task);
  QueueTask next = task;
  next.retry_count = 1;
  enqueue(next);
  // Tasks come in in order: once this one can start, both above were seen.
  const QueueTask marker = file_task("b.txt", "B");
  enqueue(marker);
  const std::optional<QueueTask> seen = dispatch.take();
  ASSERT_TRUE(seen && seen->id == marker.id);
  dispatch.finished(marker.id);

  auto taken = std::async(std::launch::async, [&] { return dispatch.take(); });
  const Closer close_first{queue};
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  dispatch.finished(task.id);
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::optional<QueueTask> retried = taken.get();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->id, task.id);
  EXPECT_EQ(retried->retry_count, 1u);
  dispatch.finished(task.id);

  auto again = std::async(std::launch::async, [&] { return dispatch.take(); });
  const Closer close_again{queue};
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  queue->close();
  ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(again.get());
}

}  // namespace
}  // namespace vk
