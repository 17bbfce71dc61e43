// Tables `sent_files` and `sent_folders`: the record of what each rule sent.
// An entry says that a completed upload of this rule put this local file at
// this cloud path of this remote (a pool's member among them), read from the
// folder with this identity, with the size and modification time the file
// had just before rclone read it. Remote deletions and conflict checks are
// made on this record alone; it goes with its rule (foreign key), it is this
// device's own (no backup carries it) and a factory reset empties it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk {

// One rule's folder as it was found at the rule's path: another disk, or
// another folder behind a link, is another identity. A folder set apart is
// what an earlier folder with the same identity sent (another card of the
// same make, a folder emptied and filled again): it keeps its entries under
// an identity of its own, which no folder at a path ever has, until it is
// taken back.
struct SentFolder {
  std::int64_t id = 0;
  std::string rule_id;
  std::string identity;  // the identity's stored text
  std::string source_path;  // the rule's folder it was last sent from (empty: not known)
  std::optional<std::string> apart_of;  // set apart: the identity it had
};

struct SentFile {
  std::string rule_id;
  std::int64_t folder_id = 0;
  std::string target_pool;  // the rule's target when it is a pool; empty for a plain remote
  std::string remote;       // where the copy is: the target's remote, or the pool's member
  std::string local_path;   // the file's path, its own bytes
  std::string cloud_path;   // inside `remote`, '/'-separated, its own bytes
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;  // none: not known (taken from older history)
  std::string sent_at;                      // RFC 3339 UTC: when the upload completed
};

// The id of the rule's folder with this identity, made when new; a
// `source_path` given is noted as the rule's folder it is sent from.
Result<std::int64_t> sent_folder_id(Database& db, std::string_view rule_id,
                                    std::string_view identity,
                                    std::string_view source_path = {});
// Notes `source_path` (when given) as the rule's folder the folder of the
// record is sent from.
Result<void> note_folder_source(Database& db, std::int64_t folder_id,
                                std::string_view source_path);
// The same without making it: none when the rule never sent from it.
Result<std::optional<std::int64_t>> known_sent_folder(Database& db, std::string_view rule_id,
                                                      std::string_view identity);
// The folders the rule sent from that still hold entries, or notes of
// runs that handed their files to rclone (sent_notes.h), oldest first.
Result<std::vector<SentFolder>> sent_folders_with_files(Database& db, std::string_view rule_id);
// The folders set apart from `identity` that still hold entries, oldest first.
Result<std::vector<SentFolder>> folders_set_apart_from(Database& db, std::string_view rule_id,
                                                       std::string_view identity);
// Sets the folder apart: it keeps its entries and takes an identity of its
// own, so the folder found with its old identity starts afresh. In the same
// transaction `theirs`, entries of it whose files are at their paths now as
// they record them, go to the folder with the identity it had (made when
// new, noted as sent from `source_path`), each replacing that folder's
// entry of its path and target, as an upload that finds its file's copy
// there takes it over.
Result<void> set_folder_apart(Database& db, std::int64_t folder_id,
                              const std::vector<SentFile>& theirs = {},
                              std::string_view source_path = {});
// The folder set apart is the one at its old identity again; the folder
// that held that identity (if any) is set apart in its place, `theirs` of
// its entries going to the folder taken back as `set_folder_apart` moves
// them.
Result<void> take_folder_back(Database& db, const SentFolder& apart,
                              const std::vector<SentFile>& theirs = {});
// The folder is now known by `identity` (the same folder, read another
// way), and the folders set apart from it are set apart from `identity`;
// false, and nothing changed, when another folder of the rule already has it.
Result<bool> rename_sent_folder(Database& db, std::int64_t folder_id, std::string_view identity);

// Writes entries, each replacing the one of its rule, folder, target,
// remote and local path, in one transaction; an entry of a rule that no
// longer exists is left out.
Result<void> record_sent_files(Database& db, const std::vector<SentFile>& files);

// The entries of one local file sent from one folder, to every target.
Result<std::vector<SentFile>> sent_files_at(Database& db, std::string_view rule_id,
                                            std::int64_t folder_id, std::string_view local_path);
// The entries of the files below `folder_path` (at any depth) sent from
// one folder, in path order.
Result<std::vector<SentFile>> sent_files_below(Database& db, std::string_view rule_id,
                                               std::int64_t folder_id,
                                               std::string_view folder_path);
// Every entry of one rule's target sent from one folder (`remote` empty:
// every member of a pool target).
Result<std::vector<SentFile>> sent_files_of_target(Database& db, std::string_view rule_id,
                                                   std::int64_t folder_id,
                                                   std::string_view target_pool,
                                                   std::string_view remote);
// The entries, from any folder of the rule, that put a copy at this cloud
// path of this remote, newest first: where the copy there came from.
Result<std::vector<SentFile>> sent_files_to(Database& db, std::string_view rule_id,
                                            std::string_view remote, std::string_view cloud_path);
// The entries of one local file, from every folder and to every target.
Result<std::vector<SentFile>> sent_files_of_path(Database& db, std::string_view rule_id,
                                                 std::string_view local_path);
// Every entry of one rule.
Result<std::vector<SentFile>> sent_files_of_rule(Database& db, std::string_view rule_id);

// Removes the entry of the key fields (rule, folder, target, remote, local
// path). Rows removed.
Result<std::int64_t> forget_sent_file(Database& db, const SentFile& key);
// Writes `entry` and removes `replaced` (when given, and not `entry`'s own
// key) in one transaction: the file an entry names is known under another
// folder or path now.
Result<void> take_over_sent_file(Database& db, const SentFile& entry,
                                 const std::optional<SentFile>& replaced);
// The entry's copy was moved to `cloud_path` (kept beside another
// folder's file of its name). Rows changed.
Result<std::int64_t> move_sent_file(Database& db, const SentFile& key, std::string_view cloud_path);
// Removes every entry and folder of the rule, and what was last found at
// its path. Entries removed.
Result<std::int64_t> forget_rule_record(Database& db, std::string_view rule_id);

// ---- what was last found at a rule's path ---------------------------------------

// The folder the last look found at a rule's path, and whether it was
// another disk or folder than the one the rule's files were sent from.
struct FolderCheck {
  std::string identity;
  std::string shown;           // what the user reads of it
  std::string previous_shown;  // the folder the files were sent from, when replaced
  bool replaced = false;
  // Files missing since the folder was last watched whose removals were not
  // mirrored, the folder not looking like the one that sent them.
  std::int64_t unmirrored = 0;
};
Result<void> store_folder_check(Database& db, std::string_view rule_id, const FolderCheck& check);
// None when the rule's folder was never looked at.
Result<std::optional<FolderCheck>> load_folder_check(Database& db, std::string_view rule_id);
Result<void> forget_folder_check(Database& db, std::string_view rule_id);

// ---- what the record started from -------------------------------------------

// A completed upload of one file, as the history kept it before the record:
// a `completed` task row with its `completed` history row of the same path.
struct EarlierUpload {
  std::string rule_id;
  std::string local_path;  // the task row's own bytes
  std::string remote;
  std::string cloud_path;
  std::uint64_t size = 0;
  std::string completed_at;  // SQLite's "YYYY-MM-DD HH:MM:SS" (UTC)
};

// Oldest first; rows that cannot be read are left out.
Result<std::vector<EarlierUpload>> earlier_completed_uploads(Database& db);

}  // namespace vk
