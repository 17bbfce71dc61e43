// A burst of small files through the whole engine (orchestrator, queue,
// workers, rclone) against the same rclone runs made directly with the same
// parallelism. Prints both times, the engine's peak memory and, last, the
// ratio engine/direct.
//
//   sync_burst [--files N] [--workers W]
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_rule.h"
#include "crypto/crypto.h"
#include "lib/logging.h"
#include "orchestrator/orchestrator.h"
#include "queue/queue.h"
#include "rclone/process.h"
#include "rclone/runner.h"
#include "storage/accessors.h"
#include "storage/db.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::int64_t completed_rows(vk::Database& db) {
  auto statement =
      vk::Statement::prepare(db, "SELECT COUNT(*) FROM task_queue WHERE status = 'completed'");
  if (!statement || !statement->step()) return 0;
  return statement->column_int64(0).value_or(0);
}

int fail_with(const std::string& text) {
  std::fprintf(stderr, "sync_burst: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000;
  std::uint32_t workers = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--files") files = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--workers") workers = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[i + 1])));
  }

  std::string pattern = (fs::temp_directory_path() / "vk_sync_burst_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return fail_with("mkdtemp failed");
  const fs::path root = pattern;
  setenv("APPDATA", root.c_str(), 1);
  const fs::path data = root / "Veltrimak";
  const fs::path source = root / "src";
  const fs::path remote = root / "remote";
  fs::create_directories(data);
  fs::create_directories(source);
  fs::create_directories(remote);
  std::ofstream(data / "rclone.conf") << "[dest]\ntype = alias\nremote = " << remote.string()
                                      << "\n";
  for (int i = 0; i < files; ++i)
    std::ofstream(source / fmt::format("f{:04}.txt", i)) << "archivo pequeño número " << i << "\n";

  // The engine logs as it does in the program, into a file of the run.
  std::FILE* log = std::fopen((root / "engine.log").c_str(), "w");
  if (log != nullptr) vk::set_log_output(log);
  vk::install_logging("info", {});
  vk::init_crypto(vk::compute_device_id());

  const fs::path db_path = data / "veltrimak.db";
  auto db1 = vk::open_database(db_path);
  auto probe = vk::open_database(db_path);
  if (!db1 || !probe) return fail_with("no database");
  const vk::SyncRule rule = vk::bench::bench_rule(source, "manual");
  if (auto saved = vk::insert_sync_rule(*db1, rule); !saved) return fail_with(saved.error());

  // ---- the engine ----
  auto shared = vk::make_shared_db(std::move(*db1));
  auto queue = vk::make_task_queue(db_path);
  vk::WorkerOptions options;
  options.max_workers = workers;
  const vk::RcloneContext rclone = vk::rclone_context();
  std::jthread worker_thread(
      [queue, rclone, options] { vk::run_queue_workers(queue, rclone, options); });
  vk::Orchestrator orchestrator(queue, shared, rclone);
  const vk::RuleLookup lookup = vk::make_rule_lookup(shared);
  vk::EventChannel events(vk::kEventChannelSlots);
  std::jthread orchestrator_thread(
      [&] { vk::run_orchestrator(orchestrator, events, lookup); });

  const auto engine_start = Clock::now();
  for (int i = 0; i < files; ++i) {
    (void)events.send(vk::OrchestratorEvent{"bench", vk::OrchestratorEventKind::Changed,
                                            {source / fmt::format("f{:04}.txt", i)}});
  }
  while (completed_rows(*probe) < files) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double engine_s = seconds_since(engine_start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;

  events.close();
  orchestrator_thread.join();
  queue->close();
  worker_thread.join();

  // ---- the same copies, straight ----
  const std::string program = vk::rclone_program(rclone.without_password()).string();
  const std::string config = (data / "rclone.conf").string();
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  const auto direct_start = Clock::now();
  {
    std::vector<std::jthread> runners;
    for (std::uint32_t w = 0; w < workers; ++w) {
      runners.emplace_back([&] {
        for (int i = next++; i < files; i = next++) {
          const std::string name = fmt::format("f{:04}.txt", i);
          vk::ProcessRequest request{
              program,
              {"copyto", (source / name).string(), "dest:direct/" + name, "--no-traverse",
               "--config", config, "--stats", "1s", "--stats-one-line", "--progress",
               "--log-level", "INFO"},
              {},
              std::nullopt};
          auto run = vk::run_process(request);
          if (!run || run->exit_code != 0) ++failures;
        }
      });
    }
  }
  const double direct_s = seconds_since(direct_start);

  std::size_t engine_copies = 0, direct_copies = 0;
  for (const auto& entry : fs::directory_iterator(remote / "engine")) engine_copies += entry.is_regular_file();
  for (const auto& entry : fs::directory_iterator(remote / "direct")) direct_copies += entry.is_regular_file();

  std::printf("files %d, max_workers %u\n", files, workers);
  std::printf("engine: %.2f s (%zu files on the remote)\n", engine_s, engine_copies);
  std::printf("direct: %.2f s (%zu files on the remote, %d failed runs)\n", direct_s,
              direct_copies, failures.load());
  std::printf("engine peak memory: %.1f MiB\n", peak_mib);
  std::printf("ratio %.2f\n", engine_s / direct_s);
  std::fflush(stdout);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
