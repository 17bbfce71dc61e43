#include <algorithm>
#include <exception>
#include <limits>
#include <stop_token>

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "watcher/inotify_watch.h"
#include "watcher/watcher.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zadurivud_ivo::watcher";
constexpr std::size_t kBatchThreshold = 50;

// A failed send means the orchestrator is gone; the event is dropped.
void send(const EventSender& sender, const std::string& rule_id, OrchestratorEventKind kind,
          std::vector<fs::path> paths, std::vector<fs::path> folders = {}) {
  if (!sender) return;
  (void)sender->send(OrchestratorEvent{rule_id, kind, std::move(paths), std::move(folders)});
}

bool listed(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

void watcher_event_loop(DeliveryChannel& deliveries, const WatchFilter& filter,
                        const std::string& rule_id, const EventSender& sender) {
  while (std::optional<WatchDelivery> delivery = deliveries.receive()) {
    if (delivery->error) {
      log_warn(kTarget, "Error del watcher: {}", *delivery->error);
      // Changes were lost: the whole folder goes to the orchestrator, past
      // the filter, so that it is copied again as a whole.
      if (delivery->rescan) {
        send(sender, rule_id, OrchestratorEventKind::Changed, {*delivery->rescan});
      }
      continue;
    }
    std::vector<fs::path> paths;
    for (fs::path& path : delivery->paths) {
      if (is_filtered(filter, path)) {
        log_debug(kTarget, "Filtrado: {}", lossy_path(path));
        continue;
      }
      paths.push_back(std::move(path));
    }
    if (paths.empty()) continue;
    if (paths.size() > kBatchThreshold) {
      log_info(kTarget, "Coalescing: {} archivos agrupados en batch", paths.size());
      send(sender, rule_id, OrchestratorEventKind::Batch, std::move(paths),
           std::move(delivery->gone_folders));
      continue;
    }
    for (fs::path& path : paths) {
      if (metadata_readable(path)) {
        send(sender, rule_id, OrchestratorEventKind::Changed, {std::move(path)});
      } else {
        // A folder that went is mirrored as a folder.
        std::vector<fs::path> folders;
        if (listed(delivery->gone_folders, path)) folders.push_back(path);
        send(sender, rule_id, OrchestratorEventKind::Removed, {std::move(path)},
             std::move(folders));
      }
    }
  }
  log_info(kTarget, "Canal del watcher cerrado, deteniendo");
}

Result<void> start_watcher(const fs::path& watch_path, const std::string& rule_id,
                           const WatchFilter& filter, std::uint64_t debounce_ms,
                           const EventSender& sender, std::stop_token stop,
                           const std::function<void()>& on_watching) {
  // The hand-over from the watch thread never makes it wait.
  auto deliveries =
      std::make_shared<DeliveryChannel>(std::numeric_limits<std::size_t>::max());
  const auto debounce = std::chrono::milliseconds(
      std::min<std::uint64_t>(debounce_ms, std::numeric_limits<std::int32_t>::max()));
  auto watch = InotifyWatch::start(watch_path, debounce, deliveries);
  if (!watch) return fail(std::move(watch.error()));
  const std::string shown = lossy_path(watch_path);
  log_info(kTarget, "Watcher activo para '{}' (regla: {}, debounce: {}ms)", shown, rule_id,
           debounce_ms);

  InotifyWatch& running = **watch;
  std::stop_callback on_stop(stop, [&running] { running.stop(); });
  std::string failure;
  try {
    if (on_watching) on_watching();
    watcher_event_loop(*deliveries, filter, rule_id, sender);
    return {};
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "error desconocido";
  }
  log_error(kTarget, "Watcher thread para '{}' terminó con error: {}", shown, failure);
  return fail(std::move(failure));
}

}  // namespace vk
