// A burst of small files through the whole engine (orchestrator, queue,
// workers, rclone) against the same rclone runs made directly with the same
// parallelism. The two sides run alternately, RUNS times each; their medians
// are compared, with each side's CPU time (this process apart from its rclone
// children). Two information lines show the same files through one
// `rclone copy` of the folder and through a long-lived `rclone rcd` taking one
// `operations/copyfile` per file at the same width. Last line: the ratio
// engine/direct of the medians.
//
//   sync_burst [--files N] [--workers W] [--runs R]
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_rule.h"
#include "crypto/crypto.h"
#include "lib/logging.h"
#include "loopback_port.h"
#include "network/http_client.h"
#include "orchestrator/orchestrator.h"
#include "queue/queue.h"
#include "rclone/process.h"
#include "rclone/runner.h"
#include "storage/accessors.h"
#include "storage/db.h"
#include "bench_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using vk::bench::free_port;
using vk::bench::median;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system time since the start, for `RUSAGE_SELF` or `RUSAGE_CHILDREN`. The latter covers
// only children that have ended and been waited for.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of another process so far, from /proc (utime + stime).
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold spaces or a `)`, so
  // the fields are counted from the last `)`. In "123 (rclone) S 1 ..." reading resumes at "S". A
  // process that is gone leaves no text and gives 0.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::stod(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One timed run of one side. `measure` fills in the times and failures; the caller adds `copies`
// afterwards, outside the timing.
struct Run {
  double wall = 0;
  double self_cpu = 0;   // this process
  double child_cpu = 0;  // its rclone children, or the rcd server
  std::size_t copies = 0;
  int failures = 0;
};

// Times `body` and the CPU this process and its reaped children spend in it.
Run measure(const std::function<int()>& body) {
  // The counters only grow, so each figure is the difference between two readings. `body` must
  // join its threads and wait for its children before it returns, or their time is missed here.
  const double self = cpu_seconds(RUSAGE_SELF);
  const double children = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  Run run;
  run.failures = body();
  run.wall = seconds_since(start);
  run.self_cpu = cpu_seconds(RUSAGE_SELF) - self;
  run.child_cpu = cpu_seconds(RUSAGE_CHILDREN) - children;
  return run;
}

// Regular files directly in `folder`, without its sub-folders. A missing folder gives 0 instead of
// throwing, so a side that copied nothing is still reported.
std::size_t count_files(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) n += entry.is_regular_file();
  return n;
}

// 0 when the query fails. While polling that means "not finished yet"; in the final count of
// `engine_run` it would make every file a failure.
std::int64_t completed_rows(vk::Database& db) {
  auto statement =
      vk::Statement::prepare(db, "SELECT COUNT(*) FROM task_queue WHERE status = 'completed'");
  if (!statement || !statement->step()) return 0;
  return statement->column_int64(0).value_or(0);
}

// Runs `job(i)` for i in [0, count) on `width` threads; the number of failed jobs.
int in_parallel(int count, std::uint32_t width, const std::function<bool(int)>& job) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (std::uint32_t w = 0; w < width; ++w) {
    threads.emplace_back([&] {
      // `next++` hands each index to exactly one thread. With 3 jobs on 4 threads, 0, 1 and 2 are
      // taken once each, and every thread ends on its first number of 3 or more.
      for (int i = next++; i < count; i = next++) {
        if (!job(i)) ++failures;
      }
    });
  }
  // Destroying the jthreads joins them. Without this the count could be read while jobs are still
  // running.
  threads.clear();
  return failures.load();
}

// True only for a reply with a success status; no connection and an error reply both give false.
// That serves the wait for the server to come up as well as the copies.
bool rc_call(const std::string& base, const std::string& method, const nlohmann::json& body) {
  auto reply = vk::http_send(vk::http_json(vk::HttpMethod::Post, vk::join_url(base, method),
                                           body.dump()));
  return reply && reply->ok();
}

int fail_with(const std::string& text) {
  std::fprintf(stderr, "sync_burst: %s\n", text.c_str());
  return 1;
}

// Filled once in `main`, then passed as const to every run, so all sides work on the same files,
// program, config and width.
struct Setup {
  fs::path data, source, remote, config;
  vk::RcloneContext rclone;
  std::string program;
  int files = 0;
  std::uint32_t workers = 0;

  // Zero-padded to four digits: f0000.txt to f0999.txt for 1000 files. From 10000 on the names
  // grow longer but stay distinct.
  std::string name(int i) const { return fmt::format("f{:04}.txt", i); }
};

// The engine as the program runs it, on a fresh database of its own.
Run engine_run(const Setup& s, int number) {
  // The last run's copies go first, so that the files are copied again and `copies` counts this
  // run only. The new database below likewise starts with no completed rows.
  fs::remove_all(s.remote / "engine");
  const fs::path db_path = s.data / fmt::format("engine{}.db", number);
  auto db1 = vk::open_database(db_path);
  // A second connection for this thread's polling; `db1` moves into the engine's shared handle.
  auto probe = vk::open_database(db_path);
  if (!db1 || !probe) {
    std::fprintf(stderr, "sync_burst: no database\n");
    std::exit(1);
  }
  // The rule is "manual" and no watcher is started: the events sent below stand in for it.
  if (auto saved = vk::insert_sync_rule(*db1, vk::bench::bench_rule(s.source, "manual")); !saved) {
    std::fprintf(stderr, "sync_burst: %s\n", saved.error().c_str());
    std::exit(1);
  }
  auto shared = vk::make_shared_db(std::move(*db1));
  auto queue = vk::make_task_queue(db_path);
  vk::WorkerOptions options;
  // The same width as the direct and rcd sides use, without which the ratio would compare
  // different parallelism.
  options.max_workers = s.workers;
  vk::Orchestrator orchestrator(queue, shared, s.rclone);
  const vk::RuleLookup lookup = vk::make_rule_lookup(shared);
  vk::EventChannel events(vk::kEventChannelSlots);

  // Opening the database and building the objects are left out of the timing; starting and
  // stopping the threads is inside it.
  Run run = measure([&] {
    std::jthread worker_thread(
        [queue, &s, options] { vk::run_queue_workers(queue, s.rclone, options); });
    // Started before the first event is sent, so the channel is being drained while the burst goes
    // in.
    std::jthread orchestrator_thread([&] { vk::run_orchestrator(orchestrator, events, lookup); });
    for (int i = 0; i < s.files; ++i) {
      (void)events.send(
          vk::OrchestratorEvent{"bench", vk::OrchestratorEventKind::Changed, {s.source / s.name(i)}});
    }
    const auto start = Clock::now();
    while (completed_rows(*probe) < s.files) {
      // After ten minutes the wait is given up but the run still ends normally, and the files
      // without a completed row are reported as failures.
      if (seconds_since(start) > 600) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The channel closes first and the queue only once the orchestrator has been joined, so no
    // task is still on its way to the queue when it closes.
    events.close();
    orchestrator_thread.join();
    queue->close();
    worker_thread.join();
    // Counted again after the workers have stopped: 997 completed rows of 1000 files make 3
    // failures.
    return static_cast<int>(s.files - completed_rows(*probe));
  });
  run.copies = count_files(s.remote / "engine");
  return run;
}

// The engine's per-file rclone runs, made straight.
Run direct_run(const Setup& s) {
  fs::remove_all(s.remote / "direct");
  Run run = measure([&] {
    // Each job blocks until its rclone process exits, so at most `workers` of them run at once.
    return in_parallel(s.files, s.workers, [&](int i) {
      vk::ProcessRequest request{
          s.program,
          {"copyto", (s.source / s.name(i)).string(), "dest:direct/" + s.name(i), "--no-traverse",
           "--config", s.config.string(), "--stats", "1s", "--stats-one-line", "--progress",
           "--log-level", "INFO"},
          {},
          std::nullopt};
      auto ran = vk::run_process(request);
      return ran && ran->exit_code == 0;
    });
  });
  run.copies = count_files(s.remote / "direct");
  return run;
}

// One `rclone copy` of the whole folder.
Run folder_copy_run(const Setup& s) {
  fs::remove_all(s.remote / "copy");
  Run run = measure([&] {
    // A single process for all files; `--transfers` gives it the width the other sides get from
    // threads or workers.
    vk::ProcessRequest request{s.program,
                               {"copy", s.source.string(), "dest:copy", "--config",
                                s.config.string(), "--transfers", std::to_string(s.workers)},
                               {},
                               std::nullopt};
    auto ran = vk::run_process(request);
    // One process, one result: `failures` is 0 or 1 here however many files are missing, and
    // `copies` shows how many arrived.
    return ran && ran->exit_code == 0 ? 0 : 1;
  });
  run.copies = count_files(s.remote / "copy");
  return run;
}

// One `operations/copyfile` per file to a running rcd server.
Run rcd_run(const Setup& s, const std::string& base, pid_t server) {
  fs::remove_all(s.remote / "rcd");
  // The server has used CPU in its start and in earlier runs, so only the growth from here on
  // belongs to this run.
  const double server_before = process_cpu_seconds(server);
  Run run = measure([&] {
    return in_parallel(s.files, s.workers, [&](int i) {
      // Without the `_async` parameter rclone answers when the copy has ended, so the time of the
      // call is the time of the copy.
      return rc_call(base, "operations/copyfile",
                     {{"srcFs", s.source.string()},
                      {"srcRemote", s.name(i)},
                      {"dstFs", "dest:rcd"},
                      {"dstRemote", s.name(i)}});
    });
  });
  // Replaces what `measure` found: the server is still running, so `RUSAGE_CHILDREN` does not
  // include it.
  run.child_cpu = process_cpu_seconds(server) - server_before;
  run.copies = count_files(s.remote / "rcd");
  return run;
}

// All runs of one way of copying. The figures need at least one run, which `main` ensures by its
// lower limit on `--runs`.
struct Side {
  std::vector<Run> runs;

  // The member pointer picks the figure, as in `median_of(&Run::wall)`. Each figure has its own
  // median, so wall and CPU time may come from different runs.
  double median_of(double Run::*field) const {
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(r.*field);
    return median(values);
  }
  // Fastest and slowest wall time: runs of 2.5, 2.25 and 3 s give "2.25-3.00".
  std::string spread() const {
    double lo = runs.front().wall, hi = lo;
    for (const Run& r : runs) lo = std::min(lo, r.wall), hi = std::max(hi, r.wall);
    return fmt::format("{:.2f}-{:.2f}", lo, hi);
  }
  // One count per run in run order, such as "1000/1000/998", so a short run stays visible beside
  // the medians.
  std::string copies() const {
    std::string out;
    for (const Run& r : runs) out += (out.empty() ? "" : "/") + std::to_string(r.copies);
    return out;
  }
  int failures() const {
    int n = 0;
    for (const Run& r : runs) n += r.failures;
    return n;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  s.files = 1000;
  s.workers = 4;
  int runs = 3;
  // Flags and values are read in pairs; unknown flags are skipped. The limit to 1 is applied
  // before the cast to unsigned, as -1 would otherwise become a width of over four thousand
  // million.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--files") s.files = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--workers") s.workers = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[i + 1])));
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }

  std::string pattern = (fs::temp_directory_path() / "vk_sync_burst_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return fail_with("mkdtemp failed");
  const fs::path root = pattern;
  // Comes before the rclone context is made and before the engine is used, so both see the
  // temporary folder.
  setenv("APPDATA", root.c_str(), 1);
  s.data = root / "Veltrimak";
  s.source = root / "src";
  s.remote = root / "remote";
  s.config = s.data / "rclone.conf";
  fs::create_directories(s.data);
  fs::create_directories(s.source);
  fs::create_directories(s.remote);
  std::ofstream(s.config) << "[dest]\ntype = alias\nremote = " << s.remote.string() << "\n";
  for (int i = 0; i < s.files; ++i)
    std::ofstream(s.source / s.name(i)) << "archivo pequeño número " << i << "\n";
  s.rclone = vk::rclone_context();
  s.program = vk::rclone_program(s.rclone.without_password()).string();

  // The engine logs as it does in the program, into a file of the run.
  std::FILE* log = std::fopen((root / "engine.log").c_str(), "w");
  if (log != nullptr) vk::set_log_output(log);
  vk::install_logging("info", {});
  vk::init_crypto(vk::compute_device_id());

  // The rcd server lives through all runs, as a long-lived process would.
  const int port = free_port();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto server = vk::start_process({s.program,
                                   {"rcd", "--rc-addr", fmt::format("127.0.0.1:{}", port),
                                    "--rc-no-auth", "--config", s.config.string()},
                                   {},
                                   std::nullopt,
                                   true});
  if (!server) return fail_with("rclone rcd: " + server.error());
  const auto waiting = Clock::now();
  // Polls with a call that does nothing until the server answers, which keeps its start-up out of
  // the first timed run.
  while (!rc_call(base, "rc/noop", nlohmann::json::object())) {
    if (seconds_since(waiting) > 20) return fail_with("rclone rcd does not answer on " + base);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Side engine, direct, folder, rcd;
  // One run of each side per round, so a slow spell of the machine falls on all of them and not on
  // one side's runs alone.
  for (int r = 0; r < runs; ++r) {
    engine.runs.push_back(engine_run(s, r));
    direct.runs.push_back(direct_run(s));
    folder.runs.push_back(folder_copy_run(s));
    rcd.runs.push_back(rcd_run(s, base, server->pid));
    std::printf("run %d: engine %.2f s, direct %.2f s, rclone copy %.2f s, rcd %.2f s\n", r + 1,
                engine.runs.back().wall, direct.runs.back().wall, folder.runs.back().wall,
                rcd.runs.back().wall);
    std::fflush(stdout);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives `ru_maxrss` in KiB: 204800 is 200 MiB. It is the peak over this process's whole
  // life, so the client work of the other sides is in it, but not the memory of the rclone
  // processes.
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;

  ::kill(server->pid, SIGTERM);
  (void)vk::wait_process(*server);

  // The labels are passed in because the CPU figures belong to different processes: for rcd the
  // second is the server, for the others the rclone children.
  const auto line = [](const char* what, const Side& side, const char* self, const char* child) {
    std::printf("%s: median %.2f s (%s over %zu runs); CPU %s %.2f s, %s %.2f s; "
                "files on the remote %s, %d failed\n",
                what, side.median_of(&Run::wall), side.spread().c_str(), side.runs.size(), self,
                side.median_of(&Run::self_cpu), child, side.median_of(&Run::child_cpu),
                side.copies().c_str(), side.failures());
  };
  std::printf("files %d, max_workers %u\n", s.files, s.workers);
  line("engine", engine, "engine process", "rclone children");
  line("direct", direct, "launcher", "rclone children");
  std::printf("engine peak memory: %.1f MiB\n", peak_mib);
  line("information: one rclone copy of the folder", folder, "launcher", "rclone");
  line("information: rclone rcd, one operations/copyfile per file", rcd, "client", "rcd server");
  // Above 1 the engine is slower than the bare rclone runs: 6 s against 5 s prints 1.20.
  std::printf("ratio %.2f\n", engine.median_of(&Run::wall) / direct.median_of(&Run::wall));
  std::fflush(stdout);

  std::error_code ignored;
  // The error code keeps a failed clean-up from throwing after the results are out.
  fs::remove_all(root, ignored);
  return 0;
}
