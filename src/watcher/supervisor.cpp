#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "watcher/waiting.h"
#include "watcher/watcher.h"

namespace vk {
namespace {

enum class Supervisor { Startup, RuleSaved };

constexpr std::string_view kStartupTarget = "zadurivud_ivo";
constexpr std::string_view kCommandsTarget = "zadurivud_ivo::commands";
constexpr std::string_view kWatcherTarget = "zadurivud_ivo::watcher";

void log_restart(Supervisor kind, const std::string& rule_id, unsigned failures,
                 const std::string& cause) {
  if (kind == Supervisor::Startup) {
    log_warn(kStartupTarget, "Watcher '{}' falló ({}/{}): {} — reiniciando en 5s", rule_id,
             failures, kWatcherFailureLimit, cause);
  } else {
    log_warn(kCommandsTarget, "Watcher dinámico '{}' falló ({}/{}): {} — reiniciando en 5s",
             rule_id, failures, kWatcherFailureLimit, cause);
  }
}

void log_abandon(Supervisor kind, const std::string& rule_id, const std::string& cause) {
  if (kind == Supervisor::Startup) {
    log_error(kStartupTarget, "Watcher '{}' abandonado tras {} fallos: {}", rule_id,
              kWatcherFailureLimit, cause);
  } else {
    log_error(kCommandsTarget, "Watcher dinámico '{}' abandonado tras {} fallos: {}", rule_id,
              kWatcherFailureLimit, cause);
  }
}

// The whole folder, past the filter, on the road of a forced sync. Sent once
// the watch is in place, so every change is either in this copy or in an
// event of its own. A watcher told to stop while it waits for room sends
// none: the next watch of the folder makes its own.
void catch_up(const WatcherArgs& args, std::stop_token stop) {
  log_info(kWatcherTarget, "Regla '{}': sincronización inicial de la carpeta", args.rule_name);
  if (args.sender) {
    (void)args.sender->send(
        OrchestratorEvent{args.rule_id, OrchestratorEventKind::Changed, {args.folder}, {}, true},
        stop);
  }
}

// Looks every `wait` until a folder is at the rule's path again; false when
// stopped first.
bool wait_for_folder(const WatcherArgs& args, std::stop_token stop,
                     std::chrono::milliseconds wait) {
  log_warn(kWatcherTarget, "Carpeta de la regla '{}' no disponible: '{}'", args.rule_name,
           lossy_path(args.folder));
  do {
    if (!sleep_or_stop(wait, stop)) return false;
  } while (!is_folder(args.folder));
  return true;
}

void supervise(Supervisor kind, const WatcherArgs& args, std::stop_token stop,
               std::chrono::milliseconds retry_wait) {
  unsigned failures = 0;
  while (true) {
    // A folder that is not there (at the start, or when the rule was saved)
    // is no failure: it is looked for as one that went away.
    if (!is_folder(args.folder)) {
      if (!wait_for_folder(args, stop, retry_wait)) return;
      continue;
    }
    auto ended = start_watcher(
        args.folder, args.rule_id, args.filter, args.debounce_ms, args.sender, stop,
        [&args, stop] { catch_up(args, stop); }, args.unsent);
    if (ended && *ended == WatchEnd::FolderGone) {
      if (!wait_for_folder(args, stop, retry_wait)) return;
      continue;
    }
    if (ended) {
      if (kind == Supervisor::Startup) {
        log_info(kStartupTarget, "Watcher '{}' detenido limpiamente", args.rule_id);
      }
      return;
    }
    ++failures;
    if (failures > kWatcherFailureLimit) {
      log_abandon(kind, args.rule_id, ended.error());
      return;
    }
    log_restart(kind, args.rule_id, failures, ended.error());
    if (!sleep_or_stop(retry_wait, stop)) return;
  }
}

}  // namespace

WatcherArgs watcher_args_for_rule(const SyncRule& rule, EventSender sender, UnsentEvents unsent) {
  return WatcherArgs{.folder = rule.source_path,
                     .rule_id = rule.id,
                     .rule_name = rule.name,
                     .filter = WatchFilter{rule.filter_preset, {}},
                     .debounce_ms = kWatcherDebounceMs,
                     .sender = std::move(sender),
                     .unsent = std::move(unsent)};
}

void start_watchers_task(const WatcherArgs& args, std::stop_token stop,
                         std::chrono::milliseconds retry_wait) {
  supervise(Supervisor::Startup, args, stop, retry_wait);
}

void start_rule_watcher(const WatcherArgs& args, std::stop_token stop,
                        std::chrono::milliseconds retry_wait) {
  log_info(kCommandsTarget, "Arrancando watcher dinámico para nueva regla: {}", args.rule_id);
  supervise(Supervisor::RuleSaved, args, stop, retry_wait);
}

std::jthread spawn_watchers_task(WatcherArgs args) {
  return std::jthread([args = std::move(args)](std::stop_token stop) {
    start_watchers_task(args, stop);
  });
}

std::jthread spawn_rule_watcher(WatcherArgs args) {
  return std::jthread([args = std::move(args)](std::stop_token stop) {
    start_rule_watcher(args, stop);
  });
}

}  // namespace vk
