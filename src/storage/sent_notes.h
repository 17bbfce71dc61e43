// Table `sent_notes`: what a rule's runs handed to rclone that the record
// does not hold as sent. A note of a run (`Sending`) is written before rclone
// reads the file: this file, as it then was (size and modification time), was
// being sent to this cloud path of this remote at this time, so a run whose
// end was never recorded (a crash, an error after the data landed) may have
// left it there. A note of a folder copy (`Found`) says instead that the copy
// found the file already at a remote that compares sizes alone and left it
// as it was: nothing of it came from here. Notes go with their rule and their
// folder (foreign keys), with the file's next completed upload and with its
// removal; the record's own entries never come from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "storage/sent_record.h"
#include "storage/sqlite.h"

namespace vk {

enum class NoteKind { Sending, Found };

struct SentNote {
  std::string rule_id;
  std::int64_t folder_id = 0;
  std::string target_pool;  // the rule's target when it is a pool; empty for a plain remote
  std::string remote;       // the target's remote, or the pool's member
  std::string local_path;   // the file's path, its own bytes
  std::string cloud_path;   // inside `remote`, '/'-separated, its own bytes
  // The cloud folder (or file) whose one listing shows the copy: a folder
  // copy's whole target path, a single upload's own cloud path.
  std::string listing_root;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::string noted_at;  // RFC 3339 UTC
  NoteKind kind = NoteKind::Sending;
  std::string task_id;  // the run's task
  // When the run ended (RFC 3339 UTC): rclone exited, or the program started
  // again after a crash cut the run off. None while it runs.
  std::optional<std::string> ended_at;
};

// Writes the notes in one transaction. A note of the same file, target,
// kind, size and time keeps its first time (the earliest run that may have
// sent that version) and takes the newest run's task, cloud path and
// listing root, with no end while that run goes on. A note of a rule that
// no longer exists is left out.
Result<void> store_sent_notes(Database& db, const std::vector<SentNote>& notes);

// Writes `ended_at` as the end of the run each note names (matched on every
// key field, size, time and task): a note a later run took over keeps that
// run's end to come. Rows changed.
Result<std::int64_t> end_sent_notes(Database& db, const std::vector<SentNote>& notes,
                                    std::string_view ended_at);
// At a start: every `Sending` note with no end written, left by a run that
// the last run of the program did not see end, ends at `started_at`.
// Rows changed.
Result<std::int64_t> end_notes_left_running(Database& db, std::string_view started_at);

// Removes every note, of any kind, of each entry's rule, folder, target,
// remote and local path: what a completed upload leaves. Rows removed.
Result<std::int64_t> forget_notes_of(Database& db, const std::vector<SentFile>& files);
// Removes the notes themselves (matched on every key field, size and time).
// Rows removed.
Result<std::int64_t> forget_sent_notes(Database& db, const std::vector<SentNote>& notes);

// The notes of one local file sent from one folder, every target and kind.
Result<std::vector<SentNote>> sent_notes_at(Database& db, std::string_view rule_id,
                                            std::int64_t folder_id, std::string_view local_path);
// The notes of the files below `folder_path` (at any depth), in path order.
Result<std::vector<SentNote>> sent_notes_below(Database& db, std::string_view rule_id,
                                               std::int64_t folder_id,
                                               std::string_view folder_path);
// The notes of one kind of a rule's target sent from one folder (`remote`
// empty: every member of a pool target).
Result<std::vector<SentNote>> sent_notes_of_target(Database& db, std::string_view rule_id,
                                                   std::int64_t folder_id,
                                                   std::string_view target_pool,
                                                   std::string_view remote, NoteKind kind);
// The `Sending` notes of the rule's files from one folder, every target:
// the files a run may have left at a remote.
Result<std::vector<SentNote>> sending_notes_of_folder(Database& db, std::string_view rule_id,
                                                      std::int64_t folder_id);

}  // namespace vk
