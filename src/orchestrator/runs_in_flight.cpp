/*
 * Compares removed paths with two records in the database: the rule's open tasks and the notes of
 * what was handed to rclone. An open task that may send a path holds back its deletion, while
 * notes of the kind `Sending` turn into deletions of their cloud paths or point to files that have
 * gone. Nothing is kept between calls. A failed read is logged or passed over and ends in an empty
 * result, so callers see no error.
 */
#include "orchestrator/runs_in_flight.h"

#include <algorithm>
#include <unordered_map>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/watch_filter.h"
#include "queue/in_flight.h"
#include "rclone/arguments.h"
#include "storage/tasks.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

namespace fs = std::filesystem;

// The folders above `path` up to the rule's own, as a task of one of them
// names it.
std::vector<std::string> folders_above(const RuleView& rule, const fs::path& path) {
  std::vector<std::string> above;
  const fs::path top(rule.source_path);
  // For the rule folder /a and the path /a/b/c.txt the result is /a/b and /a, nearest first.
  for (fs::path at = path.parent_path(); path_within(at, top); at = at.parent_path()) {
    above.push_back(at.native());
    // A root is its own parent, so the second test ends the walk there even if the first finds no
    // match.
    if (at.lexically_normal() == top.lexically_normal() || at == at.parent_path()) break;
  }
  // The whole-rule copy names the rule's folder as it is stored.
  if (std::find(above.begin(), above.end(), rule.source_path) == above.end() &&
      path_within(path, top, true))
    above.push_back(rule.source_path);
  return above;
}

Result<std::vector<SentNote>> notes_of(Database& db, const RuleView& rule, const fs::path& path,
                                       bool folder, std::int64_t folder_id) {
  return folder ? sent_notes_below(db, rule.id, folder_id, path.native())
                : sent_notes_at(db, rule.id, folder_id, path.native());
}

}  // namespace

std::vector<QueueTask> runs_sending(Database& db, const RuleView& rule, const fs::path& path,
                                    DeletionKind kind, std::int64_t folder_id,
                                    std::string_view ended) {
  const bool folder = kind == DeletionKind::Folder;
  const std::vector<std::string> above = folders_above(rule, path);
  // Tasks on one of these paths are wanted by exact name. Only for a folder does the last argument
  // below also ask for the tasks beneath it; for a file it is empty.
  std::vector<std::string> exact = above;
  exact.push_back(path.native());
  auto open = load_open_runs_of(db, rule.id, exact, folder ? path.native() : std::string());
  std::vector<QueueTask> runs;
  if (!open) {
    log_warn(kTarget, "Regla '{}': no se pudieron leer las tareas en curso: {}", rule.id,
             open.error());
    return runs;
  }
  // A copy of a folder above sends the path only when its list holds it:
  // the notes it wrote before rclone read the files say so.
  std::vector<SentNote> notes;
  // The notes are read only if some open task copies a folder above. With a `folder_id` of 0 they
  // stay empty, and then no such copy counts as sending the path.
  if (folder_id != 0 && std::any_of(open->tasks.begin(), open->tasks.end(), [&](const auto& t) {
        return std::find(above.begin(), above.end(), t.local_path.native()) != above.end();
      }))
    notes = notes_of(db, rule, path, folder, folder_id).value_or(std::vector<SentNote>{});
  for (QueueTask& task : open->tasks) {
    if (task.id == ended) continue;
    const bool copy_above =
        std::find(above.begin(), above.end(), task.local_path.native()) != above.end();
    // Only a copy of a folder above needs a note to count. If /a/b/c.txt is removed while tasks
    // for /a/b and for the file itself are open, and the first has no `Sending` note of it, only
    // the second is returned.
    if (copy_above && std::none_of(notes.begin(), notes.end(), [&](const SentNote& note) {
          return note.kind == NoteKind::Sending && note.task_id == task.id;
        }))
      continue;
    runs.push_back(std::move(task));
  }
  return runs;
}

std::optional<PendingDeletion> deletion_waiting_for_runs(Database& db, const RuleView& rule,
                                                         const fs::path& path, DeletionKind kind,
                                                         std::int64_t folder_id) {
  std::vector<QueueTask> runs = runs_sending(db, rule, path, kind, folder_id);
  if (runs.empty()) return std::nullopt;
  // One id is enough: planning the removal again at this run's end looks up the open runs afresh
  // and so meets the others.
  const QueueTask& run = runs.front();
  // What the row shows until the run's end plans the removal again.
  std::string spec = remote_spec(run.target_remote, run.target_path)
                         .value_or(run.target_remote + ":" + run.target_path);
  log_debug(kTarget, "Eliminación de {} en espera de la subida en curso ({})", lossy_path(path),
            run.id);
  return PendingDeletion{0, rule.id, path.native(), std::move(spec), kind, run.id};
}

std::vector<std::pair<const SyncTarget*, PlannedDeletion>> noted_deletions(
    Database& db, const RuleView& rule, const fs::path& path, DeletionKind kind,
    std::int64_t folder_id, std::vector<PlannedDeletion>& plan) {
  std::vector<std::pair<const SyncTarget*, PlannedDeletion>> added;
  auto notes = notes_of(db, rule, path, kind == DeletionKind::Folder, folder_id);
  if (!notes) {
    log_warn(kTarget, "Regla '{}': no se pudo leer el registro de lo enviado: {}", rule.id,
             notes.error());
    return added;
  }
  // Where each file deletion planned so far stands: in `plan` (index) or in
  // `added` (index + plan.size()).
  std::unordered_map<std::string, std::size_t> planned_at;
  // File deletions only, so a note never joins the deletion of a folder. If two share a cloud
  // path, `emplace` keeps the first, and notes join that one.
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (plan[i].deletion.kind == DeletionKind::File)
      planned_at.emplace(plan[i].deletion.remote_spec, i);
  for (SentNote& note : *notes) {
    if (note.kind != NoteKind::Sending) continue;
    // The note is judged against the rule as it stands now; one that no longer belongs to a target
    // adds no deletion.
    const SyncTarget* target = entry_target(rule, note_as_entry(note));
    if (target == nullptr) continue;
    auto spec = remote_spec(note.remote, note.cloud_path);
    if (!spec) continue;
    if (auto at = planned_at.find(*spec); at != planned_at.end()) {
      // With three deletions in `plan`, index 1 is `plan[1]` and index 4 is `added[1]`. The
      // reference is used up before `added` can grow, which could move its elements.
      PlannedDeletion& planned =
          at->second < plan.size() ? plan[at->second] : added[at->second - plan.size()].second;
      planned.notes.push_back(std::move(note));
      continue;
    }
    // Must come before the lines below: `added.size()` is still the place the new element will
    // take, and the text of `spec` is moved away right after. With three in `plan` and none added,
    // the index is 3.
    planned_at.emplace(*spec, plan.size() + added.size());
    PlannedDeletion planned{
        PendingDeletion{0, rule.id, note.local_path, std::move(*spec), DeletionKind::File},
        std::nullopt,
        {}};
    // The note moves only now because its `local_path` was still needed for the deletion above.
    planned.notes.push_back(std::move(note));
    added.emplace_back(target, std::move(planned));
  }
  return added;
}

std::vector<std::string> noted_files_gone(Database& db, const RuleView& rule,
                                          std::int64_t folder_id) {
  std::vector<std::string> gone;
  auto notes = sending_notes_of_folder(db, rule.id, folder_id);
  if (!notes) return gone;
  const WatchFilter filter{rule.filter_preset, {}};
  const fs::path folder(rule.source_path);
  for (const SentNote& note : *notes) {
    const fs::path path(note.local_path);
    // Compares with the last path kept only, so several notes of one file give one entry when they
    // follow each other.
    if (!gone.empty() && gone.back() == note.local_path) continue;
    // The rule may have a new folder or filter since the note was written, so both are tested
    // again before the file counts as gone.
    if (!path_within(path, folder, true) || is_filtered(filter, path) ||
        !removed_for_record(folder, path))
      continue;
    gone.push_back(note.local_path);
  }
  return gone;
}

void forget_notes_removed(Database& db, const RuleView& rule, const fs::path& path, bool folder,
                          std::int64_t folder_id) {
  auto notes = notes_of(db, rule, path, folder, folder_id);
  if (!notes) return;
  std::vector<SentNote> removed;
  // A removed folder's notes can name files that are there again; those notes stay, as each file
  // is tested by itself.
  for (SentNote& note : *notes)
    if (removed_for_record(rule.source_path, note.local_path)) removed.push_back(std::move(note));
  if (!removed.empty()) drop_notes(db, removed);
}

}  // namespace vk
