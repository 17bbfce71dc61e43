// The periodic attempt for what waits for a remote to answer, when no other
// work on that remote succeeds to bring it along.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "orchestrator/orchestrator.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

// Every remote with kept deletions or stalled uploads, in name order.
std::vector<std::string> remotes_with_kept_work(Database& db) {
  std::vector<std::string> remotes;
  if (auto kept = remotes_with_deletions(db)) {
    remotes = std::move(*kept);
  } else {
    log_warn(kTarget, "Error leyendo eliminaciones pendientes: {}", kept.error());
  }
  if (auto stalled = stalled_task_remotes(db, kConnectionAdvicePrefix)) {
    remotes.insert(remotes.end(), stalled->begin(), stalled->end());
  } else {
    log_warn(kTarget, "Error leyendo tareas fallidas: {}", stalled.error());
  }
  std::sort(remotes.begin(), remotes.end());
  remotes.erase(std::unique(remotes.begin(), remotes.end()), remotes.end());
  return remotes;
}

}  // namespace

std::size_t retry_kept_work(Orchestrator& orchestrator, StalledTasks& stalled) {
  if (!orchestrator.db || orchestrator.deletion_stop.stop_requested()) return 0;
  // A run whose end was not heard (its row went unrun) lets its waiting
  // deletions go on.
  (void)settle_ended_waits(orchestrator);
  const std::vector<std::string> remotes = with_db(*orchestrator.db, remotes_with_kept_work);
  std::size_t attempts = 0;
  for (const std::string& remote : remotes) {
    if (deletion_running_for(orchestrator, remote)) continue;
    // The deletion, like the upload, asks the breaker itself as it starts,
    // and is its probe when it probes.
    if (!orchestrator.breakers->would_allow(remote)) continue;
    auto kept =
        with_db(*orchestrator.db, [&](Database& db) { return load_remote_deletions(db, remote); });
    if (!kept) {
      log_warn(kTarget, "Error leyendo eliminaciones pendientes: {}", kept.error());
      continue;
    }
    if (!kept->empty()) {
      log_info(kTarget, "Reintento periódico para '{}': eliminación {}", remote,
               utf8_lossy(kept->front().remote_spec));
      if (start_deletion(orchestrator, kept->front())) ++attempts;
      continue;
    }
    if (auto sent = stalled.probe(remote)) {
      log_info(kTarget, "Reintento periódico para '{}': subida {}", remote,
               lossy_path(sent->local_path));
      ++attempts;
    }
  }
  return attempts;
}

void run_kept_work_retries(Orchestrator& orchestrator, StalledTasks& stalled,
                           std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!wake.wait_for(lock, stop, period, [] { return false; }) && !stop.stop_requested()) {
    lock.unlock();
    (void)retry_kept_work(orchestrator, stalled);
    lock.lock();
  }
}

}  // namespace vk
