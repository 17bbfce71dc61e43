/*
 * Ties the files a rule has sent to the folder they came from, and answers from those stored
 * entries whether a file changed, whether a folder is still the same one, and whose copy sits at a
 * cloud path. A job first resolves the rule's folder to a row id with folder_for_sending or
 * folder_now; that id then marks the entries built by sent_entry and separates this folder's
 * entries from the others in copy_origin and load_target_record. Entries reach the database
 * through record_sent once an upload is done. The functions share no state but the database passed
 * in, so a TargetRecord is a snapshot that does not see entries written after it was loaded. Most
 * read failures end in an empty or negative answer rather than an error.
 */
#include "queue/record.h"

#include <sys/stat.h>

#include <algorithm>

#include <map>

#include "lib/files.h"
#include "lib/folder_identity.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/watch_filter.h"
#include "queue/folder_copy.h"
#include "queue/queue.h"
#include "storage/deletions.h"
#include "storage/rules.h"
#include "storage/sent_notes.h"
#include "storage/tasks.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

// The braces widen the seconds to 64 bits before the multiplication, which would overflow 32 bits
// from 3 seconds on. 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const struct timespec& at) {
  return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
}

// Whether `a` was sent before `b`; a time that cannot be read counts as
// the earliest.
bool sent_before(const SentFile& a, const SentFile& b) {
  // Testing `b` first makes two unreadable times compare false both ways, as equals. The sort in
  // load_target_record needs that consistent order.
  const auto first = parse_time_text(a.sent_at);
  const auto second = parse_time_text(b.sent_at);
  if (!second) return false;
  return !first || *first < *second;
}

// The same key must be built when others_by_cloud is filled and when it is searched, so both go
// through here.
std::string cloud_key(const std::string& remote, const std::string& cloud_path) {
  return remote + ':' + cloud_path;
}

// The rule's folder a task reads from: its own, else the stored rule's.
std::filesystem::path rule_folder_of(Database& db, const std::string& rule_id,
                                     const std::filesystem::path& rule_folder) {
  if (!rule_folder.empty()) return rule_folder;
  auto stored = load_rule_source(db, rule_id);
  // A failed read and a rule without a stored source both become an empty path, which identity_at
  // turns into no identity.
  if (!stored || !*stored) return {};
  return **stored;
}

// The folder at the rule's path, its identity read; none when it is not
// there or cannot be looked at.
std::optional<FolderIdentity> identity_at(const std::string& rule_id,
                                          const std::filesystem::path& rule_folder) {
  if (rule_folder.empty()) return std::nullopt;
  auto identity = folder_identity(rule_folder);
  if (!identity) {
    log_debug(kTarget, "Regla '{}': no se pudo identificar la carpeta '{}': {}", rule_id,
              lossy_path(rule_folder), identity.error());
    return std::nullopt;
  }
  return std::move(*identity);
}

// An identity stored before the volume's identifier could be read names the
// folder by its mount's source, which the next disk in the same reader or
// loop device takes: it is the folder found now only when the mount's
// source, its root and the folder's inode are the ones stored and what the
// record holds of it still looks as sent, judged as the look after an
// unwatched time judges it: an entry whose removal was seen counts for
// neither side, and where every entry's was, the source, root and inode
// decide alone. The stored identity then becomes the one read now. The row
// of the folder now; none when no folder of the rule is known by either.
std::optional<std::int64_t> known_by_its_source(Database& db, const std::string& rule_id,
                                                const std::filesystem::path& rule_folder,
                                                const FolderIdentity& identity) {
  const auto source_form = in_source_form(identity);
  // Only an identity that now has a volume identifier can replace one stored by source. Without
  // it, the exact lookup in record_folder_at has already compared all there is to compare.
  if (!has_volume_identifier(identity) || !source_form) return std::nullopt;
  const std::string stored = identity_text(*source_form);
  auto row = known_sent_folder(db, rule_id, stored);
  if (!row || !*row) return std::nullopt;
  auto entries = sent_files_below(db, rule_id, **row, rule_folder.native());
  auto seen = removals_seen(db, rule_id);
  auto rule = load_sync_rule(db, rule_id);
  // Any failed read stops here, so a row is not renamed on partial evidence.
  if (!entries || !seen || !rule) return std::nullopt;
  const std::string filter_preset = *rule ? (*rule)->filter_preset : std::string();
  // Must be read before the removals are taken out: afterwards an empty list could mean either
  // that every entry was removed or that there were none. A row with no entries at all has nothing
  // as sent, fails looks_as_sent and is treated as another folder.
  const bool had_entries = !entries->empty();
  leave_out_removals_seen(*entries, *seen);
  const bool every_removal_seen = had_entries && entries->empty();
  // Passing true lets changed files count within the tolerated half: of 10 known files, 5 as sent,
  // 3 changed and 2 gone still pass.
  if (!every_removal_seen &&
      !looks_as_sent(tally_folder(*entries, rule_folder, filter_preset), true)) {
    log_info(kTarget,
             "Regla '{}': la carpeta '{}' no es la que el registro conoce por el origen de su "
             "montaje ({}); se trata como otra",
             rule_id, lossy_path(rule_folder), shown_folder(stored));
    return std::nullopt;
  }
  auto renamed = rename_sent_folder(db, **row, identity_text(identity));
  // Without the rename the row is reported as unknown, and folder_for_sending then asks for a row
  // under the new identity.
  if (!renamed || !*renamed) return std::nullopt;
  log_info(kTarget,
           "Regla '{}': la carpeta '{}', que el registro conocía por el origen de su montaje ({}), "
           "se conoce ahora por su identificador de volumen ({})",
           rule_id, lossy_path(rule_folder), shown_folder(stored), identity_summary(identity));
  // The row keeps its id across the rename, so entries stored with that folder_id still belong to
  // the folder.
  return **row;
}

// The folder found at the rule's path and its row in the record (0: none).
std::optional<RecordFolder> record_folder_at(Database& db, const std::string& rule_id,
                                             const std::filesystem::path& rule_folder) {
  auto identity = identity_at(rule_id, rule_folder);
  if (!identity) return std::nullopt;
  RecordFolder folder{0, identity_text(*identity), identity_summary(*identity)};
  auto id = known_sent_folder(db, rule_id, folder.identity);
  // A failed lookup differs from a folder not in the record: returning none here, instead of id 0,
  // keeps folder_for_sending from asking for a new row after a read error.
  if (!id) return std::nullopt;
  // The exact identity is tried first; the comparison by source, which reads entries and looks at
  // files, runs only when no row has it.
  if (*id)
    folder.id = **id;
  else if (auto migrated = known_by_its_source(db, rule_id, rule_folder, *identity))
    folder.id = *migrated;
  return folder;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  // The size is checked for being negative before the cast below, which would turn -1 into a huge
  // unsigned number.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
    return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim)};
}

// Uses what the walk already read, without another look at the disk, so the stamp is as old as the
// walk.
FileStamp walk_stamp(const SendableFile& file) { return {file.size, file.modified_ns}; }

std::string shown_folder(const std::string& identity) {
  auto read = read_identity_text(identity);
  return read ? identity_summary(*read) : identity;
}

bool volume_identified(const std::string& identity) {
  auto read = read_identity_text(identity);
  return read && has_volume_identifier(*read);
}

VolumeNaming volume_naming(const std::string& identity) {
  auto read = read_identity_text(identity);
  // Text that does not read back gets the weakest naming, for which looks_as_sent_for applies its
  // strictest test.
  if (!read) return VolumeNaming::Source;
  if (has_volume_identifier(*read)) return VolumeNaming::Identifier;
  return names_a_share(*read) ? VolumeNaming::Place : VolumeNaming::Source;
}

std::optional<RecordFolder> folder_for_sending(Database& db, const std::string& rule_id,
                                               const std::filesystem::path& rule_folder) {
  const std::filesystem::path source = rule_folder_of(db, rule_id, rule_folder);
  auto folder = record_folder_at(db, rule_id, source);
  if (!folder) return std::nullopt;
  // A folder the record knows already only has the rule's folder noted.
  Result<std::int64_t> id = folder->id;
  // A failure in either branch ends up in `id`, so one WARN below covers both.
  if (folder->id != 0) {
    if (auto noted = note_folder_source(db, folder->id, source.native()); !noted)
      id = fail(std::move(noted.error()));
  } else {
    id = sent_folder_id(db, rule_id, folder->identity, source.native());
  }
  if (!id) {
    log_warn(kTarget, "Regla '{}': no se pudo guardar la carpeta de origen en el registro: {}",
             rule_id, id.error());
    return std::nullopt;
  }
  folder->id = *id;
  return folder;
}

// This makes no row, but it is not read-only: through record_folder_at a row stored by source may
// be renamed to the identity read now.
std::optional<RecordFolder> folder_now(Database& db, const std::string& rule_id,
                                       const std::filesystem::path& rule_folder) {
  return record_folder_at(db, rule_id, rule_folder_of(db, rule_id, rule_folder));
}

std::optional<MountKey> task_mount_key(const std::filesystem::path& path,
                                       const std::filesystem::path& rule_folder) {
  if (auto key = path_mount_key(path)) return key;
  if (rule_folder.empty()) return std::nullopt;
  return path_mount_key(rule_folder);
}

bool queued_from_another_mount(Database& db, const QueueTask& task) {
  // A file that is not there is on no mount: the job's own road says what
  // becomes of it.
  const std::optional<MountKey> now = path_mount_key(task.local_path);
  // A task with no recorded mount goes on to the checks below. From here each failure (rule
  // unreadable or absent, mode not watched, folder not identified) answers false.
  if (!now || (task.mount_key && *task.mount_key == *now)) return false;
  auto rule = load_sync_rule(db, task.rule_id);
  if (!rule || !*rule || !watched_sync_mode((*rule)->sync_mode)) return false;
  // A volume identifier tells another card apart by itself: the record's
  // folder does the rest.
  const auto identity =
      identity_at(task.rule_id, rule_folder_of(db, task.rule_id, task.rule_folder));
  return identity && !has_volume_identifier(*identity);
}

// `sent_at` is the moment of this call, so it belongs after the upload has finished; sent_before
// and newer_upload_completed order copies by it. The fields are filled by position, and
// neighbouring strings such as pool and remote would still compile if swapped.
SentFile sent_entry(const QueueTask& task, std::int64_t folder_id,
                    const std::filesystem::path& local, const std::string& cloud_path,
                    const FileStamp& stamp) {
  return SentFile{task.rule_id, folder_id,  task.target_pool,  task.target_remote,  local.native(),
                  cloud_path,   stamp.size, stamp.modified_ns, task_timestamp_now()};
}

void record_sent(Database& db, const std::vector<SentFile>& entries) {
  // The entries are stored before the notes go. If the write fails, the early return keeps the
  // notes, which are then the only trace that the files may have been sent.
  if (auto written = record_sent_files(db, entries); !written) {
    log_warn(kTarget, "No se pudo guardar en el registro lo enviado ({} archivos): {}",
             entries.size(), written.error());
    return;
  }
  // The entry stands for what the notes said may have been sent.
  if (auto forgotten = forget_notes_of(db, entries); !forgotten)
    log_warn(kTarget, "No se pudieron quitar del registro las notas de {} archivos enviados: {}",
             entries.size(), forgotten.error());
}

bool changed_since_sent(const SentFile& entry, const FileStamp& now) {
  if (now.size != entry.size) return true;
  // Any difference counts, not just a later time: a file replaced by an older one of the same size
  // has changed too.
  if (entry.modified_ns) return now.modified_ns != *entry.modified_ns;
  const auto sent = parse_time_text(entry.sent_at);
  // Nanoseconds are cut to whole microseconds (1999 ns becomes 1), so a change within the same
  // microsecond as the upload does not count as later. An unreadable `sent_at` answers unchanged.
  return sent && SysTime(std::chrono::microseconds(now.modified_ns / 1000)) > *sent;
}

// With no stored time this and changed_since_sent can both be true: an entry of 100 bytes sent at
// 10:00 and a file of 100 bytes modified at 11:00 match by size, yet count as changed.
bool matches_sent(const SentFile& entry, const FileStamp& now) {
  if (now.size != entry.size) return false;
  return !entry.modified_ns || now.modified_ns == *entry.modified_ns;
}

// An entry without a stored time fails here whatever its size, so entries_of_files_there leaves it
// out.
bool same_file(const SentFile& entry, const FileStamp& now) {
  return entry.modified_ns && now.size == entry.size && now.modified_ns == *entry.modified_ns;
}

bool removed_for_record(const std::filesystem::path& rule_folder,
                        const std::filesystem::path& path) {
  if (path_is_gone(path)) return true;
  // There is no default case: a new SyncPathKind without its own case would fall out of the switch
  // and count as gone.
  switch (sync_path_kind(rule_folder, path)) {
    case SyncPathKind::File:
      return false;
    case SyncPathKind::Missing:
      return false;  // there, but it cannot be looked at
    case SyncPathKind::Folder:
    case SyncPathKind::Other:
      break;
  }
  return true;
}

// Entries are grouped by local path first, so each path is counted once, and the ordered map is
// what puts `gone` in path order. Each path that passes the filter lands in exactly one of gone,
// as_sent or changed, so the three add up to `known`.
FolderTally tally_folder(const std::vector<SentFile>& entries,
                         const std::filesystem::path& rule_folder,
                         const std::string& filter_preset) {
  const WatchFilter filter{filter_preset, {}};
  std::map<std::string, std::vector<const SentFile*>> by_path;
  for (const SentFile& entry : entries) by_path[entry.local_path].push_back(&entry);
  FolderTally tally;
  for (const auto& [local, of_path] : by_path) {
    const std::filesystem::path path(local);
    if (is_filtered(filter, path)) continue;
    ++tally.known;
    if (removed_for_record(rule_folder, path)) {
      tally.gone.push_back(local);
      continue;
    }
    // A file that is there but gives no stamp counts as changed, not as gone.
    const auto stamp = file_stamp(path);
    const bool as_sent = stamp && std::any_of(of_path.begin(), of_path.end(),
                                              [&](const SentFile* e) { return matches_sent(*e, *stamp); });
    ++(as_sent ? tally.as_sent : tally.changed);
  }
  return tally;
}

Result<std::vector<std::string>> removals_seen(Database& db, std::string_view rule_id) {
  auto stored = load_pending_deletions(db);
  // The error is passed on rather than turned into an empty list, which would read as no removal
  // seen and make those files count as unexplained losses.
  if (!stored) return fail(std::move(stored.error()));
  std::vector<std::string> paths;
  for (PendingDeletion& deletion : *stored)
    if (deletion.rule_id == rule_id) paths.push_back(std::move(deletion.local_path));
  return paths;
}

void leave_out_removals_seen(std::vector<SentFile>& entries, const std::vector<std::string>& seen) {
  std::erase_if(entries, [&](const SentFile& entry) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& removed) {
      return path_within(entry.local_path, removed);
    });
  });
}

bool looks_as_sent(const FolderTally& tally, bool volume_identified) {
  // Needing one file as sent keeps an empty tally from passing. With 10 known, 3 gone and 2
  // changed, 5 * 2 <= 10 passes when the volume is identified; without an identifier the 2 changed
  // files fail it. With 6 not as sent it fails either way.
  const std::size_t not_as_sent = tally.gone.size() + tally.changed;
  return tally.as_sent > 0 && not_as_sent * 2 <= tally.known &&
         (volume_identified || tally.changed == 0);
}

bool looks_as_sent_for(const FolderTally& tally, VolumeNaming naming) {
  // For Source, one missing file brings back the strict rule. Of 10 known, 4 changed and none gone
  // passes; 4 changed and 1 gone fails; 4 gone and none changed passes.
  return looks_as_sent(tally, naming != VolumeNaming::Source || tally.gone.empty());
}

std::vector<SentFile> entries_of_files_there(const std::vector<SentFile>& entries,
                                             const std::filesystem::path& rule_folder) {
  std::vector<SentFile> theirs;
  for (const SentFile& entry : entries) {
    if (!path_within(entry.local_path, rule_folder, true)) continue;
    const auto now = file_stamp(entry.local_path);
    if (now && same_file(entry, *now)) theirs.push_back(entry);
  }
  return theirs;
}

bool moved_aside_from(std::string_view cloud_path, std::string_view from) {
  // Where keep_both's rename puts it, with a mark in place of its time.
  const std::string marked = conflict_rename_path(from, "\x01");
  const std::size_t mark = marked.find('\x01');
  const std::string_view head = std::string_view(marked).substr(0, mark);
  const std::string_view tail = std::string_view(marked).substr(mark + 1);
  constexpr std::string_view kSuffix = "_conflict_YYYYMMDD_HHMMSS";
  // The exact length is tested first: it keeps head and tail from overlapping in a short path and
  // the substr below in range. With head `docs/a` and tail `.txt`, exactly 25 characters must
  // stand between them.
  if (cloud_path.size() != head.size() + kSuffix.size() + tail.size() ||
      !cloud_path.starts_with(head) || !cloud_path.ends_with(tail))
    return false;
  const std::string_view time = cloud_path.substr(head.size(), kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    const char want = kSuffix[i];
    const char got = time[i];
    // The capitals in kSuffix stand for any digit, and everything else, including the lowercase
    // `conflict`, must match as written. Only digits are checked, not a real calendar time, so a
    // month of 99 passes.
    const bool digit = want == 'Y' || want == 'M' || want == 'D' || want == 'H' || want == 'S';
    if (digit ? (got < '0' || got > '9') : got != want) return false;
  }
  return true;
}

CopyOrigin copy_origin(Database& db, const QueueTask& task, std::int64_t folder_id,
                       const std::string& remote, const std::string& cloud_path,
                       const std::filesystem::path& local) {
  CopyOrigin origin;
  auto there = sent_files_to(db, task.rule_id, remote, cloud_path);
  if (!there) return origin;
  for (SentFile& entry : *there) {
    // All three must agree. An entry of this same folder for another local path or another pool
    // therefore counts as `other`.
    const bool ours = entry.folder_id == folder_id && entry.local_path == local.native() &&
                      entry.target_pool == task.target_pool;
    std::optional<SentFile>& slot = ours ? origin.ours : origin.other;
    // Keeps the newest entry of each side, whatever order the database returns them in.
    if (!slot || sent_before(*slot, entry)) slot = std::move(entry);
  }
  // Ours was sent after the other copy: the copy there is ours.
  if (origin.other && origin.ours && !sent_before(*origin.ours, *origin.other))
    origin.other.reset();
  if (!origin.other) return origin;
  // Looked for only when another file's copy holds the path. If several entries match, the last
  // one returned is kept.
  if (auto mine = sent_files_at(db, task.rule_id, folder_id, local.native())) {
    for (SentFile& entry : *mine)
      if (entry.remote == remote && entry.target_pool == task.target_pool &&
          moved_aside_from(entry.cloud_path, cloud_path))
        origin.moved = std::move(entry);
  }
  return origin;
}

void take_over_copy(Database& db, const QueueTask& task, std::int64_t folder_id,
                    const std::filesystem::path& local, const SentFile& other) {
  // Starting from a copy of `other` keeps its remote, cloud path, size, modification time and
  // `sent_at`; only the owner changes. The entry thus still tells when the upload really happened,
  // not when it was taken over.
  SentFile ours = other;
  ours.rule_id = task.rule_id;
  ours.folder_id = folder_id;
  ours.target_pool = task.target_pool;
  ours.local_path = local.native();
  log_info(kTarget, "{} es el archivo de la copia remota {}:{} tal como se envió; no se aparta ni "
                    "se vuelve a subir",
           lossy_path(local), other.remote, utf8_lossy(other.cloud_path));
  if (auto taken = take_over_sent_file(db, ours, other);
      !taken)
    log_warn(kTarget, "No se pudo guardar en el registro lo enviado (1 archivos): {}",
             taken.error());
}

bool newer_upload_completed(Database& db, const QueueTask& task) {
  const auto made = parse_time_text(task.created_at);
  // Without a readable creation time nothing can be called newer, so the task is not treated as
  // settled.
  if (!made) return false;
  // Starts with the task's own remote and gains the pool members found in the entries. If those
  // cannot be read, the final query still asks about the task's remote.
  std::vector<std::string> remotes{task.target_remote};
  if (auto entries = sent_files_of_path(db, task.rule_id, task.local_path.native())) {
    for (const SentFile& entry : *entries) {
      if (entry.target_pool != task.target_pool) continue;
      if (task.target_pool.empty() && entry.remote != task.target_remote) continue;
      // The remote is added before the entry's time is judged, so a member whose entry is too old
      // still takes part in the query for later tasks.
      if (std::find(remotes.begin(), remotes.end(), entry.remote) == remotes.end())
        remotes.push_back(entry.remote);
      // Sent since, as the file is now: a copy that read it before it
      // changed recorded another size or time.
      const auto sent = parse_time_text(entry.sent_at);
      const auto now = file_stamp(task.local_path);
      // Both halves are needed. For a task made at 10:00, an entry sent at 10:05 settles it only
      // while the file still has the recorded size and time; an edit at 10:10 leaves the entry
      // without effect.
      if (sent && *sent > *made && now && matches_sent(entry, *now)) return true;
    }
  }
  return newer_task_completed(db, task.rule_id, task.local_path.native(), remotes, task.created_at);
}

// The pointer leads into `by_local` and lasts only while that list is left unchanged. As lists are
// newest first, the first match is the newest entry at that remote.
const SentFile* TargetRecord::at(const std::string& local, const std::string& remote) const {
  const auto found = by_local.find(local);
  if (found == by_local.end()) return nullptr;
  for (const SentFile& entry : found->second)
    if (entry.remote == remote) return &entry;
  return nullptr;
}

const SentFile* TargetRecord::newest(const std::string& local) const {
  const auto found = by_local.find(local);
  if (found == by_local.end() || found->second.empty()) return nullptr;
  // The front is the newest only because load_target_record sorts each list before returning.
  return &found->second.front();
}

CopyOrigin TargetRecord::origin(const std::string& local, const std::string& remote,
                                const std::string& cloud_path) const {
  CopyOrigin origin;
  // Ours only while its copy is still at that path (a copy moved aside for
  // another folder's file keeps its entry under its new name).
  if (const SentFile* ours = at(local, remote); ours != nullptr && ours->cloud_path == cloud_path)
    origin.ours = *ours;
  const auto other = others_by_cloud.find(cloud_key(remote, cloud_path));
  // The same tie rule as copy_origin: with equal times the copy is ours and `other` stays empty.
  if (other != others_by_cloud.end() && (!origin.ours || sent_before(*origin.ours, other->second)))
    origin.other = other->second;
  // Looks the entry up again without asking for the same cloud path, because a copy moved aside is
  // recorded under its new name. In that case `ours` is empty, so `other` was taken without
  // comparing times.
  if (const SentFile* mine = at(local, remote);
      origin.other && mine != nullptr && moved_aside_from(mine->cloud_path, cloud_path))
    origin.moved = *mine;
  return origin;
}

TargetRecord load_target_record(Database& db, const QueueTask& task, std::int64_t folder_id) {
  TargetRecord record;
  auto entries = sent_files_of_rule(db, task.rule_id);
  // The record returned is then empty, so every lookup in it answers as if nothing had been sent.
  if (!entries) {
    log_warn(kTarget, "Regla '{}': no se pudo leer el registro de lo enviado: {}", task.rule_id,
             entries.error());
    return record;
  }
  // Normalised because the relative paths below are worked out from the text alone, where a
  // leftover `.` or `..` would give another result.
  const std::filesystem::path folder = task.local_path.lexically_normal();
  // Whether this copy sends the entry's file to the entry's cloud path.
  const auto sent_there_by_this_copy = [&](const SentFile& entry) {
    // The entry's path relative to the folder, such as `a/b.txt`, is joined to the task's target
    // path and must give the very cloud path stored.
    const std::filesystem::path local(entry.local_path);
    if (!path_within(local, folder, true)) return false;
    return joined_target(task.target_path, local.lexically_relative(folder).generic_string()) ==
           entry.cloud_path;
  };
  // Whether a file of this copy may land where the entry's copy is.
  const std::string below = task.target_path.empty() || task.target_path.ends_with('/')
                                ? task.target_path
                                : task.target_path + '/';
  // The prefix ends in a slash, so a target `backup` reaches `backup/x` but not `backup2/x`. An
  // empty target gives an empty prefix, which reaches every cloud path.
  const auto in_reach = [&](const SentFile& entry) {
    return entry.cloud_path.starts_with(below);
  };
  for (SentFile& entry : *entries) {
    if (entry.target_pool != task.target_pool) continue;
    if (task.target_pool.empty() && entry.remote != task.target_remote) continue;
    const bool ours = entry.folder_id == folder_id;
    // An entry of this folder can go into both maps: when its copy lies where this task would not
    // send that file, it may stand in the way of another file of the same copy.
    if ((!ours || !sent_there_by_this_copy(entry)) && in_reach(entry)) {
      const std::string key = cloud_key(entry.remote, entry.cloud_path);
      auto [at, added] = record.others_by_cloud.try_emplace(key, entry);
      // Only the newest entry per cloud path is kept, as origin compares just that one with ours.
      if (!added && sent_before(at->second, entry)) at->second = entry;
    }
    // This moves the entry away, so it has to come after the block above, which still reads and
    // copies it.
    if (ours) record.by_local[entry.local_path].push_back(std::move(entry));
  }
  // The comparison swaps its arguments to put the newest first, which `at` and `newest` rely on;
  // entries with unreadable times go last.
  for (auto& [local, list] : record.by_local)
    std::sort(list.begin(), list.end(),
              [](const SentFile& a, const SentFile& b) { return sent_before(b, a); });
  return record;
}

}  // namespace vk
