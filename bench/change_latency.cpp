// From one file written into the watched folder of an enabled realtime rule
// to that file on a local remote, through the whole engine (watcher with its
// 2000 ms debounce, orchestrator, queue, rclone); against the floor of the
// debounce plus one direct `rclone copyto` of the same file. Medians of N
// runs; the last line is `ratio <median/floor>`.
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

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int fail_with(const std::string& text) {
  std::fprintf(stderr, "change_latency: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }

  std::string pattern = (fs::temp_directory_path() / "vk_change_latency_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return fail_with("mkdtemp failed");
  const fs::path root = pattern;
  setenv("APPDATA", root.c_str(), 1);
  const fs::path data = root / "Veltrimak";
  const fs::path source = root / "src";
  const fs::path remote = root / "remote";
  for (const fs::path& dir : {data, source, remote}) fs::create_directories(dir);
  std::ofstream(data / "rclone.conf") << "[dest]\ntype = alias\nremote = " << remote.string()
                                      << "\n";

  std::FILE* log = std::fopen((root / "engine.log").c_str(), "w");
  if (log != nullptr) vk::set_log_output(log);
  vk::install_logging("info", {});
  vk::init_crypto(vk::compute_device_id());

  const fs::path db_path = data / "veltrimak.db";
  auto db1 = vk::open_database(db_path);
  if (!db1) return fail_with(db1.error());
  const vk::SyncRule rule = vk::bench::bench_rule(source, "realtime");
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
  std::jthread orchestrator_thread([&] { vk::run_orchestrator(orchestrator, *events, lookup); });
  std::jthread watcher = vk::spawn_watchers_task(vk::watcher_args_for_rule(rule, events));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the watch is set up

  const std::string program = vk::rclone_program(rclone.without_password()).string();
  const std::string config = (data / "rclone.conf").string();
  std::vector<double> engine, direct;
  for (int i = 0; i < runs; ++i) {
    const std::string name = fmt::format("f{:02}.txt", i);
    const auto start = Clock::now();
    std::ofstream(source / name) << "cambio número " << i << "\n";
    const fs::path copied = remote / "engine" / name;
    while (!fs::exists(copied)) {
      if (seconds_since(start) > 30) return fail_with("no copy of " + name);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  watcher = std::jthread();
  events->close();
  orchestrator_thread.join();
  queue->close();
  worker_thread.join();

  const double engine_median = median(engine);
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
