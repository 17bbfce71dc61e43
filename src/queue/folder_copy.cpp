// The copy of a folder: the whole rule at its start, the catch-up, a folder
// moved in or come back, the timers' runs and "Sync now". It sends what the
// rule's watcher would send, file by file: the walk of the folder with the
// rule's filter picks the files, the conflict policy settles each file whose
// remote copy changed since its last upload, and rclone gets the list.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "lib/files.h"
#include "lib/folder_walk.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "queue/folder_copy.h"
#include "queue/queue.h"
#include "rclone/arguments.h"
#include "rclone/accounts.h"
#include "rclone/errors.h"
#include "records/rclone_answers.h"
#include "storage/tasks.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

// rclone reads its list of files line by line and drops a carriage return
// before the line break: such a name cannot be in the list.
bool listable(std::string_view relative) {
  return relative.find('\n') == std::string_view::npos && !relative.ends_with('\r');
}

// The remote copies below the target, by their path below it; none when
// they cannot be listed (the WARN line says so). A target not there yet
// holds none.
std::optional<std::unordered_map<std::string, std::string>> remote_times(const RcloneRun& run,
                                                                         const QueueTask& task) {
  const auto not_applied = [&](const std::string& cause) {
    log_warn(kTarget,
             "Regla '{}': no se pudo listar {}:{}; la política de conflictos '{}' no se aplicó "
             "a esta copia: {}",
             task.rule_id, task.target_remote, utf8_lossy(task.target_path), task.conflict_strategy,
             cause);
    return std::nullopt;
  };
  auto spec = remote_spec(task.target_remote, task.target_path);
  if (!spec) return not_applied(spec.error());
  auto entries = list_files_below(run, *spec, true);
  if (!entries) return not_applied(entries.error());
  std::unordered_map<std::string, std::string> times;
  for (RemoteFileInfo& entry : *entries)
    times.emplace(std::move(entry.Path), std::move(entry.ModTime));
  return times;
}

// The list handed to rclone: a file of our own, created exclusively,
// readable by us alone, gone once the copy has ended.
class FileList {
 public:
  static Result<FileList> write(const std::vector<const SendableFile*>& files) {
    std::error_code unusable;
    fs::path folder = fs::temp_directory_path(unusable);
    if (unusable) folder = "/tmp";
    std::string pattern = (folder / "veltrimak-copy-XXXXXX").native();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
      return fail(fmt::format("No se pudo crear la lista de archivos: {}", os_error(errno)));
    FileList list(pattern);
    std::string text;
    for (const SendableFile* file : files) {
      text += file->relative;
      text += '\n';
    }
    auto written = write_all(fd, text);
    ::close(fd);
    if (!written)
      return fail(fmt::format("No se pudo escribir la lista de archivos: {}", written.error()));
    return list;
  }
  FileList(FileList&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;
  ~FileList() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit FileList(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A copy that failed only because files went away after the walk (a
// temporary file, a file moved elsewhere): every other file arrived, and
// those are no longer there to send.
bool only_files_gone(const RcloneOutput& output, const std::string& folder_text,
                     const std::vector<const SendableFile*>& listed) {
  auto vanished = vanished_source_files(output.stderr, folder_text);
  if (!vanished) return false;
  std::unordered_multimap<std::string, const SendableFile*> by_text;
  for (const SendableFile* file : listed) by_text.emplace(utf8_lossy(file->relative), file);
  for (const std::string& name : *vanished) {
    const auto [first, last] = by_text.equal_range(name);
    if (first == last) return false;
    for (auto it = first; it != last; ++it)
      if (!path_is_gone(it->second->path)) return false;
  }
  log_info(kTarget, "Copia de {}: {} archivos ya no existían al copiarlos; el resto se copió",
           folder_text, vanished->size());
  return true;
}

}  // namespace

std::string joined_target(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative;
  return base.ends_with('/') ? base + relative : base + "/" + relative;
}

std::vector<SendableFile> settled_files(std::vector<SendableFile> files, const RcloneRun& run,
                                        const QueueTask& task, ConflictStrategy strategy,
                                        Database& db) {
  const auto times = remote_times(run, task);
  if (!times || times->empty()) return files;
  std::vector<SendableFile> sent;
  sent.reserve(files.size());
  for (SendableFile& file : files) {
    const auto remote = times->find(file.relative);
    if (remote == times->end()) {
      sent.push_back(std::move(file));
      continue;
    }
    const std::string target_path = joined_target(task.target_path, file.relative);
    const ConflictCheck check =
        settle_conflict(run, file.path, task.rule_folder, task.target_remote, target_path, strategy,
                        remote->second, db);
    if (check.outcome == ConflictOutcome::Upload) {
      sent.push_back(std::move(file));
      continue;
    }
    const std::string shown = lossy_path(file.path);
    const std::string message =
        conflict_message(check.outcome, shown, task.target_remote, target_path, check.detail);
    if (check.outcome == ConflictOutcome::RenameFailed)
      log_error(kTarget, "✗ Fallo permanente: {} — {}", shown, message);
    (void)insert_transfer(db, TransferRecord{task.id, history_name(file), shown,
                                             task.target_remote, "failed", file.size, 0, message});
  }
  return sent;
}

SyncOutcome nothing_sent() {
  RcloneOutput none;
  none.success = true;
  none.exit_code = 0;
  return SyncOutcome{std::move(none), 0, false};
}

std::string history_name(const SendableFile& file) {
  return utf8_lossy(last_component(file.path).value_or("unknown"));
}

SyncOutcome send_files(const JobContext& context, const QueueTask& task,
                       const std::filesystem::path& folder, const std::vector<SendableFile>& files) {
  SyncOutcome outcome = nothing_sent();
  auto local = local_path_arg(folder.native());
  if (!local) return {fail(local.error()), 0};
  auto spec = remote_spec(task.target_remote, task.target_path);
  if (!spec) return {fail(spec.error()), 0};
  std::vector<const SendableFile*> listed;
  std::vector<const SendableFile*> unlisted;
  for (const SendableFile& file : files)
    (listable(file.relative) ? listed : unlisted).push_back(&file);
  if (!listed.empty()) {
    auto list = FileList::write(listed);
    if (!list) return {fail(list.error()), 0};
    outcome =
        run_transfer(context.rclone, {"copy", *local, *spec, "--files-from-raw", list->path()},
                     task.target_remote, context.bandwidth_limit);
    if (outcome.output && !outcome.output->success &&
        only_files_gone(*outcome.output, lossy_path(folder), listed)) {
      outcome.output->success = true;
      outcome.output->error_summary.reset();
    }
  }
  // One by one, under the names a list cannot carry.
  for (const SendableFile* file : unlisted) {
    if (outcome.output && !outcome.output->success) break;
    auto one = local_path_arg(file->path.native());
    auto one_spec =
        remote_spec(task.target_remote, joined_target(task.target_path, file->relative));
    if (!one || !one_spec) continue;
    outcome = run_transfer(context.rclone, {"copyto", *one, *one_spec, "--no-traverse"},
                           task.target_remote, context.bandwidth_limit);
  }
  return outcome;
}

SyncOutcome copy_folder(const JobContext& context, const QueueTask& task, ConflictStrategy strategy,
                        Database* db) {
  const auto start = std::chrono::steady_clock::now();
  fs::path folder = task.local_path.lexically_normal();
  if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();

  std::vector<SendableFile> files = sendable_files(folder, WatchFilter{task.filter_preset, {}});
  SyncOutcome outcome;
  if (!task.target_pool.empty() && db != nullptr) {
    outcome = copy_folder_to_pool(context, task, strategy, *db, folder, std::move(files));
  } else {
    const std::size_t walked = files.size();
    if (strategy != ConflictStrategy::KeepLocal && db != nullptr && !files.empty())
      files =
          settled_files(std::move(files), context.rclone.without_password(), task, strategy, *db);
    log_debug(kTarget, "Copia de {}: {} archivos, {} apartados por conflicto", lossy_path(folder),
              files.size(), walked - files.size());
    outcome = send_files(context, task, folder, files);
  }
  outcome.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  return outcome;
}

}  // namespace vk
