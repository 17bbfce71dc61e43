// The check before an upload: did the remote copy change since this
// folder's file was last sent there, as the record says, and what the
// rule's conflict strategy makes of that; a copy another folder of the rule
// sent is kept aside whatever the strategy.
#include <sys/stat.h>
#include <time.h>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/time.h"
#include "queue/in_flight.h"
#include "queue/queue.h"
#include "queue/record.h"
#include "rclone/arguments.h"
#include "rclone/errors.h"
#include "rclone/runner.h"
#include "records/rclone_answers.h"
#include "storage/sent_record.h"

namespace vk {

std::optional<SysTime> local_modified_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return SysTime(std::chrono::seconds(info.st_mtim.tv_sec) +
                 std::chrono::microseconds(info.st_mtim.tv_nsec / 1000));
}

namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

// Why the rename failed, read with the names it was given blanked out, as
// every failure's advice is.
ConflictCheck rename_failure(const Result<RcloneOutput>& run, std::span<const std::string> names) {
  if (!run) return {ConflictOutcome::RenameFailed, run.error()};
  const std::string text = run->error_summary.value_or("Error desconocido de rclone");
  return {ConflictOutcome::RenameFailed, humanize_rclone_error(text, names),
          is_transient_error(text, names)};
}

}  // namespace

ConflictStrategy parse_conflict_strategy(std::string_view text) {
  if (text == "keep_newest") return ConflictStrategy::KeepNewest;
  if (text == "keep_both") return ConflictStrategy::KeepBoth;
  if (text == "ask_user") return ConflictStrategy::AskUser;
  return ConflictStrategy::KeepLocal;
}

ConflictResolution resolve_conflict(ConflictStrategy strategy,
                                    std::optional<SysTime> local_modified, SysTime remote_modified,
                                    std::chrono::system_clock::time_point now) {
  switch (strategy) {
    case ConflictStrategy::KeepLocal:
      return {ConflictResolutionKind::UploadLocal, {}};
    case ConflictStrategy::KeepNewest:
      if (!local_modified || *local_modified < remote_modified)
        return {ConflictResolutionKind::RemoteWins, {}};
      return {ConflictResolutionKind::UploadLocal, {}};
    case ConflictStrategy::KeepBoth: {
      const time_t seconds = std::chrono::system_clock::to_time_t(now);
      struct tm utc {};
      gmtime_r(&seconds, &utc);
      char suffix[64];
      std::strftime(suffix, sizeof suffix, "_conflict_%Y%m%d_%H%M%S", &utc);
      return {ConflictResolutionKind::RenameRemote, suffix};
    }
    case ConflictStrategy::AskUser:
      return {ConflictResolutionKind::WaitForUser, {}};
  }
  return {ConflictResolutionKind::UploadLocal, {}};
}

std::string conflict_rename_path(std::string_view target_path, std::string_view suffix) {
  const auto slash = target_path.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view{} : target_path.substr(0, slash);
  const std::string_view name =
      slash == std::string_view::npos ? target_path : target_path.substr(slash + 1);
  std::string_view stem = name;
  std::optional<std::string_view> extension;
  // A leading dot starts a hidden name, not an extension; "." and ".." have
  // no stem at all.
  if (name == "." || name == "..") {
    stem = {};
  } else if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  std::string out(parent);
  out += '/';
  out += stem.empty() ? target_path : stem;
  out += suffix;
  if (extension) {
    out += '.';
    out += *extension;
  }
  return out;
}

std::optional<SysTime> parse_time_text(std::string_view text) {
  return parse_rfc3339_micros(text, SqliteTime::AsUtc);
}

std::string conflict_message(ConflictOutcome outcome, const std::string& local_path,
                             const std::string& remote, const std::string& target_path,
                             const std::string& detail) {
  const std::string shown_target = utf8_lossy(target_path);
  switch (outcome) {
    case ConflictOutcome::Upload:
    case ConflictOutcome::SameFile:
      break;
    case ConflictOutcome::RemoteKept:
      return fmt::format(
          "Conflicto resuelto: la copia remota {}:{} es más reciente que el archivo local {}; "
          "se conserva y el archivo local no se sube.",
          remote, shown_target, local_path);
    case ConflictOutcome::AskUser:
      return fmt::format(
          "Conflicto sin resolver: el archivo local {} y la copia remota {}:{} han cambiado "
          "desde la última sincronización. Decide cuál conservar y vuelve a sincronizar.",
          local_path, remote, shown_target);
    case ConflictOutcome::RenameFailed:
      return fmt::format(
          "No se pudo renombrar la copia remota {}:{} para conservar ambas versiones; la "
          "subida se canceló para no sobrescribirla: {}",
          remote, shown_target, detail);
  }
  return {};
}

namespace {

// keep_both's move of the remote copy out of the way of the upload.
ConflictCheck rename_remote(const RcloneRun& run, const std::string& remote,
                            const std::string& target_path, std::string* new_path_out = nullptr) {
  auto spec = remote_spec(remote, target_path);
  if (!spec) return {ConflictOutcome::RenameFailed, spec.error()};
  const std::string new_path = conflict_rename_path(
      target_path, resolve_conflict(ConflictStrategy::KeepBoth, {}, {}).suffix);
  auto new_spec = remote_spec(remote, new_path);
  if (!new_spec) return {ConflictOutcome::RenameFailed, new_spec.error()};
  auto moved = run_rclone(run, {"moveto", *spec, *new_spec}, "");
  const std::string names[] = {*spec, *new_spec};
  if (!moved || !moved->success) return rename_failure(moved, names);
  log_info(kTarget, "Conflicto resuelto (KeepBoth): remoto renombrado a {}", utf8_lossy(new_path));
  if (new_path_out != nullptr) *new_path_out = new_path;
  return {};
}

}  // namespace

ConflictCheck settle_conflict(const RcloneRun& run, const std::filesystem::path& local_path,
                              const std::string& remote, const std::string& target_path,
                              ConflictStrategy strategy, std::string_view remote_modified,
                              const CopyOrigin& origin, Database& db) {
  // The copy there came from another folder of the rule (another disk at
  // its path, say): it is that folder's file, never this one's to replace,
  // unless the file here is that very file.
  if (origin.other) {
    if (const auto now = file_stamp(local_path)) {
      if (same_file(*origin.other, *now))
        return {ConflictOutcome::SameFile, {}, false, origin.other};
      if (origin.moved && same_file(*origin.moved, *now)) {
        log_debug(kTarget, "{} sigue como se envió, en {}:{}; no se sube", lossy_path(local_path),
                  remote, utf8_lossy(origin.moved->cloud_path));
        return {ConflictOutcome::SameFile, {}, false, std::nullopt};
      }
    }
    log_warn(kTarget,
             "La copia remota {}:{} se envió desde otra carpeta de la regla; se conserva aparte "
             "antes de subir {}",
             remote, utf8_lossy(target_path), lossy_path(local_path));
    std::string new_path;
    ConflictCheck renamed = rename_remote(run, remote, target_path, &new_path);
    if (renamed.outcome == ConflictOutcome::Upload) {
      // The other folder's entry follows its copy, so it is still known
      // where that folder's file went.
      if (auto moved = move_sent_file(db, *origin.other, new_path); !moved)
        log_warn(kTarget, "No se pudo anotar en el registro el nuevo nombre de {}:{}: {}", remote,
                 utf8_lossy(target_path), moved.error());
    }
    return renamed;
  }
  if (strategy == ConflictStrategy::KeepLocal || !origin.ours) return {};
  auto last_time = parse_time_text(origin.ours->sent_at);
  auto remote_time = parse_time_text(remote_modified);
  if (!last_time || !remote_time || !(*remote_time > *last_time)) return {};

  // The history keeps the path as a person reads it.
  const std::string shown = lossy_path(local_path);
  const ConflictResolution resolution =
      resolve_conflict(strategy, local_modified_time(local_path), *remote_time);
  switch (resolution.kind) {
    case ConflictResolutionKind::UploadLocal:
      return {};
    case ConflictResolutionKind::RemoteWins:
      log_info(kTarget, "Conflicto resuelto (KeepNewest→remote gana): skip {}", shown);
      return {ConflictOutcome::RemoteKept, {}};
    case ConflictResolutionKind::WaitForUser:
      log_info(kTarget, "Conflicto detectado (AskUser): esperando confirmación para {}", shown);
      return {ConflictOutcome::AskUser, {}};
    case ConflictResolutionKind::RenameRemote:
      break;
  }
  return rename_remote(run, remote, target_path);
}

ConflictCheck check_conflict(const RcloneContext& rclone, const QueueTask& task,
                             const std::string& remote, ConflictStrategy strategy,
                             std::int64_t folder_id, Database* db) {
  if (db == nullptr || folder_id == 0) return {};
  CopyOrigin origin = copy_origin(*db, task, folder_id, remote, task.target_path, task.local_path);
  // A copy a folder copy found there (not sent from here) is judged from
  // when it was found, as a copy sent then would be.
  if (!origin.ours)
    if (auto found = found_copy(*db, task, folder_id, remote, task.target_path))
      origin.ours = note_as_entry(*found);
  // Nothing to compare: the file was never sent from here, and no other
  // folder's copy stands there.
  if (!origin.other && (strategy == ConflictStrategy::KeepLocal || !origin.ours)) return {};
  auto spec = remote_spec(remote, task.target_path);
  if (!spec) return {};
  const RcloneRun run = rclone.without_password();

  // A direct call: the runner's progress options would print a stats line
  // after the JSON on standard output.
  auto probe = run_rclone_direct(
      run, {"lsjson", *spec, "--no-mimetype", "--no-modtime=false", "--config", run.config_path});
  if (!probe || !probe->success()) return {};
  auto listing = parse_remote_file_list(probe->stdout);
  if (!listing || listing->empty()) return {};
  return settle_conflict(run, task.local_path, remote, task.target_path, strategy,
                         listing->front().ModTime, origin, *db);
}

}  // namespace vk
