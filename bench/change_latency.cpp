// From one file written into the watched folder of an enabled realtime rule
// to that file on a local remote, through the whole engine (watcher with its
// 2000 ms debounce, orchestrator, queue, rclone); against the floor of the
// debounce plus one direct `rclone copyto` of the same file. The engine's
// clock stops when the copy has its full size and the file's task row is
// `completed` (rclone's local backend may create the file before the copy
// ends), as the direct side's stops when `copyto` exits. Medians of N runs;
// the last line is `ratio <median/floor>`.
//
//   change_latency [--runs N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_rule.h"
#include "ai_engine/file_index.h"
#include "crypto/crypto.h"
#include "lib/logging.h"
#include "orchestrator/orchestrator.h"
#include "queue/queue.h"
#include "rclone/process.h"
#include "rclone/runner.h"
#include "storage/accessors.h"
#include "storage/db.h"
#include "watcher/watcher.h"
#include "bench_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using vk::bench::median;

// The steady clock never jumps with the system time, so a clock adjustment during a run cannot
// skew a latency.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}


// First column of the first row `sql` gives, or -1 for every failure: prepare, bind, step, no row,
// or null. `path` is bound to ?1 only when it is not empty. The waiting loops below take -1 as
// "not there yet", so a query that fails for a moment only costs another poll, and their deadlines
// end a lasting failure.
std::int64_t count_matching(vk::Database& db, std::string_view sql, std::string_view path = {}) {
  auto statement = vk::Statement::prepare(db, sql);
  if (!statement) return -1;
  if (!path.empty() && !statement->bind_text(1, path)) return -1;
  auto step = statement->step();
  if (!step || *step != vk::Step::Row) return -1;
  return statement->column_int64(0).value_or(-1);
}

// With an error code `file_size` does not throw on a file that is not there yet; it sets `error`,
// and the answer is simply false.
bool has_size(const fs::path& path, std::uintmax_t size) {
  std::error_code error;
  return fs::file_size(path, error) == size && !error;
}

int fail_with(const std::string& text) {
  std::fprintf(stderr, "change_latency: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  // Arguments are read in pairs, so a last flag without its value is ignored. `atoi` gives 0 for
  // text that is no number, which becomes 1 run: `median` needs at least one value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }

  // `mkdtemp` replaces the X's in place, so the pattern has to be a writable string; afterwards it
  // holds the folder's real name.
  std::string pattern = (fs::temp_directory_path() / "vk_change_latency_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return fail_with("mkdtemp failed");
  const fs::path root = pattern;
  // Set before the first engine call and before any thread starts, because changing the
  // environment while another thread reads it is not thread-safe.
  setenv("APPDATA", root.c_str(), 1);
  const fs::path data = root / "Veltrimak";
  const fs::path source = root / "src";
  const fs::path remote = root / "remote";
  for (const fs::path& dir : {data, source, remote}) fs::create_directories(dir);
  // The alias makes `dest:direct/x` the plain file `remote/direct/x`. The temporary stream closes
  // at the end of the statement, so the config is complete before rclone can read it.
  std::ofstream(data / "rclone.conf") << "[dest]\ntype = alias\nremote = " << remote.string()
                                      << "\n";

  std::FILE* log = std::fopen((root / "engine.log").c_str(), "w");
  if (log != nullptr) vk::set_log_output(log);
  vk::install_logging("info", {});
  vk::init_crypto(vk::compute_device_id());

  const fs::path db_path = data / "veltrimak.db";
  // Two connections to one database: `db1` is moved into the engine's shared handle, while `probe`
  // stays with this thread for polling.
  auto db1 = vk::open_database(db_path);
  auto probe = vk::open_database(db_path);
  if (!db1 || !probe) return fail_with("no database");
  const vk::SyncRule rule = vk::bench::bench_rule(source, "realtime");
  // Saved before the watcher and the orchestrator start, since the rule lookup reads the same
  // database.
  if (auto saved = vk::insert_sync_rule(*db1, rule); !saved) return fail_with(saved.error());

  auto shared = vk::make_shared_db(std::move(*db1));
  auto queue = vk::make_task_queue(db_path);
  const vk::RcloneContext rclone = vk::rclone_context();
  std::jthread worker_thread(
      [queue, rclone] { vk::run_queue_workers(queue, rclone, vk::WorkerOptions{}); });
  vk::Orchestrator orchestrator(queue, shared, rclone);
  orchestrator.auto_index = vk::auto_index;
  const vk::RuleLookup lookup = vk::make_rule_lookup(shared);
  auto events = std::make_shared<vk::EventChannel>(vk::kEventChannelSlots);
  // The thread holds references to `orchestrator`, `events` and `lookup`, which are declared
  // before it and so outlive it.
  std::jthread orchestrator_thread([&] { vk::run_orchestrator(orchestrator, *events, lookup); });
  std::jthread watcher = vk::spawn_watchers_task(vk::watcher_args_for_rule(rule, events));
  // The watch is set up and the watcher's first whole-folder copy is done.
  const auto setting_up = Clock::now();
  // Both counts are needed: before anything is queued no row is unfinished, so the second alone
  // would pass at once, and the first alone would pass with other tasks still open.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (seconds_since(setting_up) > 20) return fail_with("the first folder copy does not end");
  } while (count_matching(*probe, "SELECT COUNT(*) FROM task_queue WHERE status = 'completed'") < 1 ||
           count_matching(*probe, "SELECT COUNT(*) FROM task_queue WHERE status <> 'completed'") != 0);

  const std::string program = vk::rclone_program(rclone.without_password()).string();
  const std::string config = (data / "rclone.conf").string();
  std::vector<double> engine, direct;
  for (int i = 0; i < runs; ++i) {
    // A new name each run (f00.txt, f01.txt, ...), so neither an earlier copy nor an earlier task
    // row can satisfy the wait.
    const std::string name = fmt::format("f{:02}.txt", i);
    const std::string content = fmt::format("cambio número {}\n", i);
    const fs::path written = source / name;
    // Started before the write, so the engine's figure includes writing the file, which is closed
    // by the end of the next statement.
    const auto start = Clock::now();
    std::ofstream(written) << content;
    const fs::path copied = remote / "engine" / name;
    // The size check comes first and spares the query while the copy is incomplete.
    // `content.size()` counts bytes as `file_size` does: in UTF-8 "cambio número 7\n" is 17, as ú
    // takes two.
    while (!has_size(copied, content.size()) ||
           count_matching(*probe,
                      "SELECT COUNT(*) FROM task_queue WHERE local_path = ?1 AND status = 'completed'",
                      written.string()) < 1) {
      if (seconds_since(start) > 30) return fail_with("no finished copy of " + name);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine.push_back(seconds_since(start));

    const auto direct_start = Clock::now();
    vk::ProcessRequest request{program,
                               {"copyto", (source / name).string(), "dest:direct/" + name,
                                "--no-traverse", "--config", config},
                               {},
                               std::nullopt};
    auto run = vk::run_process(request);
    if (!run || run->exit_code != 0) return fail_with("direct copyto failed");
    direct.push_back(seconds_since(direct_start));
    // The pause lies outside both timings.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // The stages stop in the order the data flows. Assigning an empty jthread asks the watcher to
  // stop and joins it, so it sends nothing more when the channel closes; the orchestrator is
  // joined before the queue closes, so it queues nothing after that.
  watcher = std::jthread();
  events->close();
  orchestrator_thread.join();
  queue->close();
  worker_thread.join();

  const double engine_median = median(engine);
  // The floor in seconds: a direct median of 0.05 gives 2.05, and an engine median of 2.15 then
  // prints ratio 1.05.
  const double floor = 2.0 + median(direct);
  std::printf("runs %d\n", runs);
  std::printf("engine median %.0f ms\n", engine_median * 1000);
  std::printf("floor %.0f ms (2000 ms + copyto %.0f ms)\n", floor * 1000, median(direct) * 1000);
  std::printf("ratio %.2f\n", engine_median / floor);
  std::fflush(stdout);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
