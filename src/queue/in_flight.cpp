/*
 * Builds and stores the notes of what a transfer may have put at a remote, and later judges
 * whether a copy found there matches one. For a single file, process_task makes the note from a
 * stamp read before the upload, stores it, runs rclone and then writes the run's end. A check
 * turns the note into a path below its listing root, gets that root's listing from NoteListings,
 * and compares size and time. Failures to write a note end in a warning.
 */
#include "queue/in_flight.h"

#include <algorithm>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "queue/queue.h"
#include "rclone/accounts.h"
#include "rclone/arguments.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

}  // namespace

SentNote sending_note(const QueueTask& task, std::int64_t folder_id,
                      const std::filesystem::path& local, const std::string& cloud_path,
                      const std::string& listing_root, const FileStamp& stamp) {
  SentNote note;
  note.rule_id = task.rule_id;
  note.folder_id = folder_id;
  note.target_pool = task.target_pool;
  note.remote = task.target_remote;
  note.local_path = local.native();
  note.cloud_path = cloud_path;
  note.listing_root = listing_root;
  note.size = stamp.size;
  note.modified_ns = stamp.modified_ns;
  // This opens the window copy_is_noted uses when a remote keeps no modification times, so the
  // note has to be made before rclone starts writing.
  note.noted_at = task_timestamp_now();
  note.kind = NoteKind::Sending;
  note.task_id = task.id;
  return note;
}

void note_in_flight(Database& db, const std::vector<SentNote>& notes) {
  if (auto written = store_sent_notes(db, notes); !written)
    log_warn(kTarget, "No se pudo anotar en el registro lo que se envía ({} archivos): {}",
             notes.size(), written.error());
}

void drop_notes(Database& db, const std::vector<SentNote>& notes) {
  if (auto dropped = forget_sent_notes(db, notes); !dropped)
    log_warn(kTarget, "No se pudieron quitar del registro {} notas de envío: {}", notes.size(),
             dropped.error());
}

void note_run_ended(Database& db, const std::vector<SentNote>& notes) {
  if (notes.empty()) return;
  if (auto ended = end_sent_notes(db, notes, task_timestamp_now()); !ended)
    log_warn(kTarget, "No se pudo anotar en el registro el final de un envío ({} archivos): {}",
             notes.size(), ended.error());
}

SentFile note_as_entry(const SentNote& note) {
  return SentFile{note.rule_id,    note.folder_id,  note.target_pool, note.remote,  note.local_path,
                  note.cloud_path, note.size,       note.modified_ns, note.noted_at};
}

std::optional<SentNote> found_copy(Database& db, const QueueTask& task, std::int64_t folder_id,
                                   const std::string& remote, const std::string& cloud_path) {
  // A failed read gives the same answer as no note, and nothing is logged.
  auto notes = sent_notes_at(db, task.rule_id, folder_id, task.local_path.native());
  if (!notes) return std::nullopt;
  for (SentNote& note : *notes) {
    if (note.kind == NoteKind::Found && note.target_pool == task.target_pool &&
        note.remote == remote && note.cloud_path == cloud_path)
      return std::move(note);
  }
  return std::nullopt;
}

bool copy_is_noted(const SentNote& note, const RemoteFileInfo& copy,
                   std::optional<std::chrono::nanoseconds> precision) {
  if (copy.Size != note.size) return false;
  const auto listed = parse_time_text(copy.ModTime);
  if (!listed) return false;
  if (precision) {
    const SysTime noted{std::chrono::microseconds(note.modified_ns / 1000)};
    // The comparison below is strict, so the window is at least 1 µs; a precision of zero would
    // otherwise reject equal times. With a precision of 1 s, a noted 10.4 s and a listed 10.0 s
    // are 0.4 s apart and match, while a listed 9.4 s is a full second away and does not.
    const auto window = std::max(std::chrono::microseconds(1),
                                 std::chrono::ceil<std::chrono::microseconds>(*precision));
    // Subtracts the earlier from the later, since a negative gap would pass the test below.
    const auto apart = *listed > noted ? *listed - noted : noted - *listed;
    return apart < window;
  }
  // The remote's own time of writing, which WebDAV gives to the second: a
  // copy written before the note was made, or after its run ended, came
  // from somewhere else.
  const auto noted = parse_time_text(note.noted_at);
  // A note made at 12:00:05.7 is cut to 12:00:05, so a copy written at 12:00:05.9 but listed as
  // 12:00:05 still counts.
  if (!noted || std::chrono::floor<std::chrono::seconds>(*noted) > *listed) return false;
  if (!note.ended_at) return true;
  const auto ended = parse_time_text(*note.ended_at);
  return ended && *listed <= *ended;
}

std::optional<std::string> path_in_listing(const SentNote& note) {
  const std::string& root = note.listing_root;
  const std::string& cloud = note.cloud_path;
  std::string below;
  if (cloud == root) {
    const std::size_t slash = cloud.find_last_of('/');
    below = slash == std::string::npos ? cloud : cloud.substr(slash + 1);
  } else if (root.empty() || root == "/") {
    below = cloud;
  } else if (cloud.starts_with(root) && (root.ends_with('/') || cloud[root.size()] == '/')) {
    // With root a/b, a/b/c.txt leaves /c.txt, cut to c.txt below, while a/bc.txt fails the slash
    // test and gives none. Indexing at root.size() stays inside the string, as cloud starts with
    // root and differs from it.
    below = cloud.substr(root.size());
  } else {
    return std::nullopt;
  }
  while (below.starts_with('/')) below.erase(0, 1);
  if (below.empty()) return std::nullopt;
  // rclone lists names as UTF-8.
  return utf8_lossy(below);
}

NoteListings::NoteListings(std::chrono::milliseconds life) : life_(life) {}

Result<std::shared_ptr<const NoteListings::Files>> NoteListings::files_below(
    const RcloneRun& run, const std::string& remote, const std::string& root) {
  auto spec = remote_spec(remote, root);
  if (!spec) return fail(spec.error());
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    // Old listings go as new ones come, so the map stays small.
    // (One that nobody else holds is not being listed.)
    std::erase_if(slots_, [&](const auto& entry) {
      return entry.second.use_count() == 1 && now - entry.second->at >= life_;
    });
    auto& at = slots_[*spec];
    if (!at) at = std::make_shared<Slot>();
    // This second reference, taken before mutex_ is released, keeps another call's pruning from
    // erasing the slot during its listing. The listing runs under the slot's mutex alone, so calls
    // for other roots need not wait for it.
    slot = at;
  }
  std::lock_guard listing(slot->mutex);
  if (slot->files && std::chrono::steady_clock::now() - slot->at < life_) return slot->files;
  auto entries = list_files_below(run, *spec, true);
  // The slot keeps its old files and time on failure, so the next caller tries a listing of its
  // own.
  if (!entries) return fail(entries.error());
  auto files = std::make_shared<Files>();
  for (RemoteFileInfo& entry : *entries) {
    std::string path = entry.Path;
    files->emplace(std::move(path), std::move(entry));
  }
  slot->files = files;
  // The age counts from the end of the listing, so one that took longer than life_ can still serve
  // those who waited for it.
  slot->at = std::chrono::steady_clock::now();
  return std::shared_ptr<const Files>(std::move(files));
}

NotedCopyCheck check_noted_copy(const RcloneContext& rclone, NoteListings& listings,
                                SizeOnlyRemotes& comparisons, const std::vector<SentNote>& notes) {
  if (notes.empty()) return {NotedCopy::Missing, {}};
  const SentNote& first = notes.front();
  // A cloud path outside its root (a root written by another version) is
  // listed on its own.
  SentNote placed = first;
  auto below = path_in_listing(placed);
  if (!below) {
    placed.listing_root = first.cloud_path;
    below = path_in_listing(placed);
  }
  if (!below) return {NotedCopy::Unreadable, "ruta en la nube vacía"};
  auto files = listings.files_below(rclone.without_password(), first.remote, placed.listing_root);
  if (!files) {
    return {is_connection_advice(files.error()) ? NotedCopy::Unreachable : NotedCopy::Unreadable,
            files.error()};
  }
  const auto copy = (*files)->find(*below);
  if (copy == (*files)->end()) return {NotedCopy::Missing, {}};
  const auto precision = comparisons.time_precision(rclone, first.remote);
  // One matching note is enough, so a copy left by an earlier noted run is recognised too.
  for (const SentNote& note : notes)
    if (copy_is_noted(note, copy->second, precision)) return {NotedCopy::AsNoted, {}};
  return {NotedCopy::Other,
          fmt::format("{} bytes, {}", copy->second.Size, copy->second.ModTime)};
}

}  // namespace vk
