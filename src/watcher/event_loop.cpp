#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <stop_token>
#include <unordered_set>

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

// A failed send means the orchestrator is gone (the program is closing) or
// the watcher was told to stop while it waited for room in the full
// channel: the event goes to `unsent`, or is dropped.
struct Sender {
  const EventSender& channel;
  const std::string& rule_id;
  const UnsentEvents& unsent;
  std::stop_token stop;

  void operator()(OrchestratorEventKind kind, std::vector<fs::path> paths,
                  std::vector<fs::path> folders = {}, bool after_unwatched = false) const {
    if (!channel) return;
    OrchestratorEvent event{rule_id, kind, std::move(paths), std::move(folders), after_unwatched};
    if (channel->closed()) {
      if (unsent) unsent(std::move(event));
      return;
    }
    // The copy is kept only in case the send is refused.
    if (!unsent) {
      (void)channel->send(std::move(event), stop);
    } else if (auto sent = channel->send(event, stop); !sent) {
      unsent(std::move(event));
    }
  }
};

bool listed(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

bool is_real_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder of the delivery is copied whole, which carries every file and
// folder below it: what is still there below such a folder makes no event
// of its own (a removal keeps its own road). A new tree so crosses the wire
// once, not once for itself and once more for each folder and file in it.
void drop_carried(std::vector<fs::path>& paths) {
  std::unordered_set<std::string> folders;
  for (const fs::path& path : paths)
    if (is_real_folder(path)) folders.insert(path.native());
  if (folders.empty()) return;
  const auto carried = [&](const fs::path& path) {
    for (fs::path above = path.parent_path(); above.has_relative_path();
         above = above.parent_path()) {
      if (folders.contains(above.native())) return metadata_readable(path);
    }
    return false;
  };
  std::erase_if(paths, carried);
}

}  // namespace

WatchEnd watcher_event_loop(DeliveryChannel& deliveries, const WatchFilter& filter,
                            const std::string& rule_id, const EventSender& sender,
                            const UnsentEvents& unsent, std::stop_token stop) {
  const Sender send{sender, rule_id, unsent, std::move(stop)};
  while (std::optional<WatchDelivery> delivery = deliveries.receive()) {
    if (delivery->folder_gone) return WatchEnd::FolderGone;
    if (delivery->error) {
      log_warn(kTarget, "Error del watcher: {}", *delivery->error);
      // Changes were lost, removals among them: the whole folder goes to the
      // orchestrator, past the filter, so that it is copied again as a whole
      // and what went meanwhile is told from the index.
      if (delivery->rescan) {
        send(OrchestratorEventKind::Changed, {*delivery->rescan}, {}, true);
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
    drop_carried(paths);
    if (paths.empty()) continue;
    if (paths.size() > kBatchThreshold) {
      log_info(kTarget, "Coalescing: {} archivos agrupados en batch", paths.size());
      send(OrchestratorEventKind::Batch, std::move(paths), std::move(delivery->gone_folders));
      continue;
    }
    for (fs::path& path : paths) {
      if (metadata_readable(path)) {
        send(OrchestratorEventKind::Changed, {std::move(path)});
      } else {
        // A folder that went is mirrored as a folder.
        std::vector<fs::path> folders;
        if (listed(delivery->gone_folders, path)) folders.push_back(path);
        send(OrchestratorEventKind::Removed, {std::move(path)}, std::move(folders));
      }
    }
  }
  log_info(kTarget, "Canal del watcher cerrado, deteniendo");
  return WatchEnd::Stopped;
}

Result<WatchEnd> start_watcher(const fs::path& watch_path, const std::string& rule_id,
                               const WatchFilter& filter, std::uint64_t debounce_ms,
                               const EventSender& sender, std::stop_token stop,
                               const std::function<void()>& on_watching,
                               const UnsentEvents& unsent) {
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
    return watcher_event_loop(*deliveries, filter, rule_id, sender, unsent, stop);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "error desconocido";
  }
  log_error(kTarget, "Watcher thread para '{}' terminó con error: {}", shown, failure);
  return fail(std::move(failure));
}

}  // namespace vk
