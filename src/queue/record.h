// The record of what each rule sent, as the jobs read and write it: the
// folder a rule's files are read from (another disk or folder at the rule's
// path is another), what a completed upload leaves there, whether a file
// changed since it was sent, and where the copy at a cloud path came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/folder_walk.h"
#include "records/queue_task.h"
#include "storage/sent_record.h"
#include "storage/sqlite.h"

namespace vk {

// A file as it was at one moment: what rclone was about to read.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The file's size and modification time (the path itself, not a link's
// target); none when it cannot be looked at or is no regular file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
FileStamp walk_stamp(const SendableFile& file);

// The folder found at a rule's path now.
struct RecordFolder {
  std::int64_t id = 0;
  std::string identity;  // its stored text
  std::string shown;     // what a log line shows of it
};

// What the user reads of a stored identity (the text itself when it does
// not read back).
std::string shown_folder(const std::string& identity);

// Whether a stored identity names its volume by the file system's own
// identifier (which no other disk has), rather than by the mount's source.
bool volume_identified(const std::string& identity);

// How far a stored identity tells the folder's volume from another: by the
// file system's own identifier, which no other disk has; by a mount source
// that names a place (a network share, a host's folder, a ZFS dataset:
// `names_a_share`), which stays that place but may hold another folder of
// the same names; or by a mount source alone, which the next disk in the
// same reader or loop device takes (tmpfs, overlay, a device that could not
// be read).
enum class VolumeNaming { Identifier, Place, Source };
VolumeNaming volume_naming(const std::string& identity);

// The identity of the folder at `rule_folder` now and its row in the record
// (made when new, noted as sent from `rule_folder`); none, with a WARN, when
// either cannot be had: nothing is recorded then. A row stored before the
// volume's identifier could be read, by the mount's source, is this
// folder's only when the mount's source, root and inode are those stored
// and what it holds still looks as sent (`looks_as_sent`, the entries whose
// removal was seen left out; with every entry's removal seen, the source,
// root and inode decide alone); it is then known by the identity read now,
// and the folders set apart from it by that identity too.
std::optional<RecordFolder> folder_for_sending(Database& db, const std::string& rule_id,
                                               const std::filesystem::path& rule_folder);
// The same without making a row: `id` is 0 when the rule never sent from it.
// None when the identity cannot be read (the folder is not there).
std::optional<RecordFolder> folder_now(Database& db, const std::string& rule_id,
                                       const std::filesystem::path& rule_folder);

// The key of the mount a task's file is on: its path's, or its rule's
// folder's while the path is not there. What a task records when it is
// queued.
std::optional<MountKey> task_mount_key(const std::filesystem::path& path,
                                       const std::filesystem::path& rule_folder);

// Whether the task, at its turn, leaves unrun for the copy its rule's
// watcher makes once the folder is back (at a start, its first copy), after
// the look that judges the folder: the rule is watched, the folder at its
// path has no volume identifier (so another card there has its identity),
// and the task's file is there on another mount than the one the task
// recorded, or the task recorded none (stored by an earlier version).
bool queued_from_another_mount(Database& db, const QueueTask& task);

// The entry a completed upload of `local` to `cloud_path` on the task's
// target writes, with the stamp read before rclone read it and the time now.
SentFile sent_entry(const QueueTask& task, std::int64_t folder_id,
                    const std::filesystem::path& local, const std::string& cloud_path,
                    const FileStamp& stamp);

// Writes the entries, and the notes of their files on their targets go; a
// failure is logged as a WARN and changes nothing else (the files stay
// unrecorded, so nothing is ever deleted for them on the entry's strength).
void record_sent(Database& db, const std::vector<SentFile>& entries);

// Whether the file is not what the entry says was sent: another size or
// another modification time; for an entry whose time is not known, a
// modification after the upload.
bool changed_since_sent(const SentFile& entry, const FileStamp& now);

// Whether the file is what the entry says was sent (the opposite, for an
// entry whose time is known; by size alone otherwise).
bool matches_sent(const SentFile& entry, const FileStamp& now);

// Whether the file is the very one the entry names: its size and its
// modification time (known) are the entry's.
bool same_file(const SentFile& entry, const FileStamp& now);

// Whether the record's file at `path` is gone from the rule's folder:
// nothing is there, or what is there is no regular file reached without a
// link (a link, a FIFO, a device, a folder), which is never sent. A path
// that cannot be looked at is not gone.
bool removed_for_record(const std::filesystem::path& rule_folder,
                        const std::filesystem::path& path);

// What a folder's entries (the rule's filter applied) say of what is at
// their paths now, file by file (a file sent to several targets counts
// once, as sent when it is what one of its entries says).
struct FolderTally {
  std::size_t known = 0;
  std::size_t as_sent = 0;
  std::size_t changed = 0;         // there, but not what was sent
  std::vector<std::string> gone;   // their local paths, in path order
};
FolderTally tally_folder(const std::vector<SentFile>& entries,
                         const std::filesystem::path& rule_folder,
                         const std::string& filter_preset);

// The local paths of the rule's stored deletions: removals seen (live, or
// before the program ended), which are no sign of what happened while
// nothing watched the folder.
Result<std::vector<std::string>> removals_seen(Database& db, std::string_view rule_id);

// Leaves out of `entries` those that a removal seen is about (its path, or
// a folder's above it): their deletions run on their own.
void leave_out_removals_seen(std::vector<SentFile>& entries, const std::vector<std::string>& seen);

// Whether the folder still looks like the one that sent the entries: one of
// them at least is there as sent, and not more than half are gone or not
// as sent; where its identity has no volume identifier (tmpfs, a network
// mount, a device that could not be read), every one still there is as
// sent.
bool looks_as_sent(const FolderTally& tally, bool volume_identified);

// The same for a folder whose identity is named as `naming` says, at a look
// after a time nothing watched it: changed files count among the half that
// may be not as sent where the identity names the volume or a place, and
// where none of the files is gone (a card of the same make with every name
// of the first is told by its content alone).
bool looks_as_sent_for(const FolderTally& tally, VolumeNaming naming);

// The entries below `rule_folder` whose file is there now with the size and
// modification time they record: that very file's, whichever folder of the
// record holds them.
std::vector<SentFile> entries_of_files_there(const std::vector<SentFile>& entries,
                                             const std::filesystem::path& rule_folder);

// Whether `cloud_path` is where keep_both moved aside a copy that was at
// `from`.
bool moved_aside_from(std::string_view cloud_path, std::string_view from);

// What the record knows of the copy at one cloud path of the task's target:
// the entry this folder made for the file, and the newest entry there of
// another folder of the rule, or of another file (one sent before the rule's
// folder, target or cloud folder changed), when it is newer than ours (that
// copy is not ours to overwrite); and this folder's entry of the file whose
// copy keep_both moved aside from that path for another folder's file.
struct CopyOrigin {
  std::optional<SentFile> ours;
  std::optional<SentFile> other;
  std::optional<SentFile> moved;
};
CopyOrigin copy_origin(Database& db, const QueueTask& task, std::int64_t folder_id,
                       const std::string& remote, const std::string& cloud_path,
                       const std::filesystem::path& local);

// The file at `local` is the one `other` names: the entry becomes this
// folder's and path's, at `other`'s cloud path, with what `other` says was
// sent, in place of `other` (another folder's, or another path's that no
// longer fits the rule).
void take_over_copy(Database& db, const QueueTask& task, std::int64_t folder_id,
                    const std::filesystem::path& local, const SentFile& other);

// Whether a newer change of the task's file has been settled since the
// task was made: the record holds an entry of the file as it is now on the
// task's target (any member of its pool), sent after that, or a later task
// of it there completed without sending (the rule kept the remote copy).
bool newer_upload_completed(Database& db, const QueueTask& task);

// A rule target's entries from one folder (every member of a pool), by
// local path, and per cloud path of each remote the newest entry of another
// folder or of a file this copy does not send there: what a folder copy
// reads once for all its files.
struct TargetRecord {
  std::unordered_map<std::string, std::vector<SentFile>> by_local;  // newest first
  std::unordered_map<std::string, SentFile> others_by_cloud;  // key: remote + ':' + cloud path
  // The entry the file has at `remote`; none when it has none there.
  const SentFile* at(const std::string& local, const std::string& remote) const;
  // The newest entry of the file on any member.
  const SentFile* newest(const std::string& local) const;
  CopyOrigin origin(const std::string& local, const std::string& remote,
                    const std::string& cloud_path) const;
};
// For the copy of the task's folder to the task's target path.
TargetRecord load_target_record(Database& db, const QueueTask& task, std::int64_t folder_id);

}  // namespace vk
