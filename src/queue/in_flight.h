// What a rule's runs have in flight, as the jobs note it in the record:
// before rclone reads a file, the note of what is being sent (so that a run
// whose end is never recorded still tells what it may have left at the
// remote), and what a folder copy found already at a remote that compares
// sizes alone. Also how a removal tells that a cloud copy is what a note
// says was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/result.h"
#include "queue/record.h"
#include "rclone/accounts.h"
#include "rclone/context.h"
#include "records/queue_task.h"
#include "records/rclone_answers.h"
#include "storage/sent_notes.h"
#include "storage/sqlite.h"

namespace vk {

// The note of the task's file (`local`, as `stamp` says it was just before
// rclone read it) going to `cloud_path` on the task's remote, made now;
// `listing_root` is the cloud folder one listing checks it with.
SentNote sending_note(const QueueTask& task, std::int64_t folder_id,
                      const std::filesystem::path& local, const std::string& cloud_path,
                      const std::string& listing_root, const FileStamp& stamp);

// Writes the notes; a failure is logged as a WARN and the run goes on (a
// file whose note is missing is never deleted on its strength).
void note_in_flight(Database& db, const std::vector<SentNote>& notes);
// Removes the notes of what a run turned out not to send.
void drop_notes(Database& db, const std::vector<SentNote>& notes);
// Writes now as the end of the run that made the notes, once rclone has
// exited (whatever it answered); a failure is logged as a WARN, and the
// note's run then counts as running until the next start.
void note_run_ended(Database& db, const std::vector<SentNote>& notes);

// The note as the conflict check reads an entry: a copy found at the
// remote counts as known from when it was noted.
SentFile note_as_entry(const SentNote& note);

// The copy the task's file has at `cloud_path` on `remote` that a folder
// copy found there (a size-only remote) and noted; none otherwise.
std::optional<SentNote> found_copy(Database& db, const QueueTask& task, std::int64_t folder_id,
                                   const std::string& remote, const std::string& cloud_path);

// Whether `copy`, as rclone lists it, is what the note says was being sent:
// the noted size and, where the remote keeps modification times (to
// `precision`), the noted time; where it keeps none (`precision` empty), a
// time of writing while the note's run went on, from the note to its end
// (none written: it still runs), to the second, as WebDAV's getlastmodified
// gives it.
bool copy_is_noted(const SentNote& note, const RemoteFileInfo& copy,
                   std::optional<std::chrono::nanoseconds> precision);

// Where the note's copy stands in one listing of its listing root: its path
// below the root as rclone lists it (the leaf name when the root is the
// copy's own path); none when the cloud path is not below the root.
std::optional<std::string> path_in_listing(const SentNote& note);

// The listings the checks of noted copies share: one listing of a listing
// root (its files with their times, rclone `lsjson -R`) serves each check
// of a copy below it for `life`, so that the notes of a folder copy are
// checked with one listing of its cloud folder rather than one per file.
class NoteListings {
 public:
  using Files = std::unordered_map<std::string, RemoteFileInfo>;  // by path below the root
  explicit NoteListings(std::chrono::milliseconds life = std::chrono::seconds(10));
  // The files below `root` on `remote` (none there: empty), listed now
  // unless a listing of it younger than `life` is at hand. Fails as the
  // listing does.
  Result<std::shared_ptr<const Files>> files_below(const RcloneRun& run, const std::string& remote,
                                                  const std::string& root);

 private:
  struct Slot {
    std::mutex mutex;  // held while it is listed, so one listing serves those who wait
    std::shared_ptr<const Files> files;
    std::chrono::steady_clock::time_point at;
  };
  std::chrono::milliseconds life_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// What the remote holds, listed now, at the cloud path of a copy known only
// by its notes.
enum class NotedCopy {
  AsNoted,      // what one of the notes says was being sent: it came from here
  Other,        // another copy (another size or time): not ours
  Missing,      // nothing there
  Unreachable,  // the listing met a connection problem
  Unreadable,   // the listing failed otherwise
};
struct NotedCopyCheck {
  NotedCopy verdict = NotedCopy::Unreadable;
  std::string detail;  // Other: the copy listed; Unreachable, Unreadable: why
};
// The check for `notes` (all of one remote and cloud path), through one
// listing of the first note's listing root (shared in `listings`), with
// the remote's time precision as `comparisons` knows it.
NotedCopyCheck check_noted_copy(const RcloneContext& rclone, NoteListings& listings,
                                SizeOnlyRemotes& comparisons, const std::vector<SentNote>& notes);

}  // namespace vk
