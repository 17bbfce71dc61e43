// What a local removal deletes at the remote, read from the record of what
// each rule sent and nothing else: a removed file's copy goes only where the
// record says this rule sent it, from the folder that is at the rule's path
// now, under a target the rule still has, at the cloud path the rule gives
// that file today. Shared by the event loop and the deletions' runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/orchestrator.h"
#include "queue/record.h"
#include "storage/deletions.h"
#include "storage/sent_notes.h"
#include "storage/sent_record.h"

namespace vk {

// The rule's target the entry was sent under, while the rule still has it
// (its remote not disabled) and gives the entry's file that cloud path now;
// none otherwise.
const SyncTarget* entry_target(const RuleView& rule, const SentFile& entry);

// One deletion a removal makes, with the record's entry whose copy it
// deletes (none for a folder's `rmdirs`), and the notes of runs that may
// have left a copy there (without an entry, the copy goes only when it is
// what one of them says was sent).
struct PlannedDeletion {
  PendingDeletion deletion;
  std::optional<SentFile> entry;
  std::vector<SentNote> notes{};
};

// Whether a folder's stored `rmdirs` still fits the rule: its remote_spec
// is the folder's cloud path under one of the rule's targets (a pool's
// through one of its members). `rmdirs` takes only folders left empty, so
// it needs no entry of its own, and the entries below it are gone once
// their deletions have run.
bool folder_removal_fits(Database& db, const RuleView& rule, const PendingDeletion& row);

// The deletions a removal of `path` under `rule` makes from what the folder
// `folder_id` sent: for a file, one per entry of it that fits the rule and
// one per other cloud path its notes name (`noted_deletions`); for
// a folder, those of every file the record holds below it, then one `rmdirs`
// of the folder's cloud path on each remote those were on. None for a path
// outside the rule's folder or the rule's folder itself.
std::vector<PlannedDeletion> plan_removal(Database& db, const RuleView& rule,
                                          const std::filesystem::path& path, DeletionKind kind,
                                          std::int64_t folder_id);

// What the record makes of the folder at the rule's path now, before a
// removal is derived from it.
enum class FolderVerdict {
  Unknown,   // not there, or its identity cannot be read: nothing is derived
  Fresh,     // the rule has sent nothing yet
  Known,     // the folder the rule's files were sent from
  Replaced,  // another disk or folder: nothing is derived from it
};
struct FolderLook {
  FolderVerdict verdict = FolderVerdict::Unknown;
  RecordFolder folder;
};

// Looks at the rule's folder: another identity than any the rule sent from
// (while it sent from some) is a replaced folder, with one WARN naming the
// rule and both folders, and the rule's check stored as replaced. `settle`:
// a look after an unwatched time (the start, the folder back), whose
// verdict also clears a replaced check; a live look only sets it.
FolderLook look_at_rule_folder(Database& db, const RuleView& rule, bool settle);

// Another folder with the identity of the one found now (another card of
// the same make, a folder emptied and filled again), told by its content
// (`UnwatchedVerdict::Another`). The record's entries from it are set apart
// for good, as a folder of their own, but for those of files still there
// as they record them, which stay the folder's now; the rule's check is
// stored as replaced with the same folder. One WARN with the counts.
void note_replaced_content(Database& db, const RuleView& rule, const FolderLook& look,
                           const FolderTally& tally);

// What a look after a time nothing watched the rule's folder makes of what
// the record holds of it.
enum class UnwatchedVerdict {
  Nothing,          // the record knows no file there
  Edits,            // none gone: what changed goes up as edits
  Mirrored,         // it looks like the folder that sent them: the files gone are removed
  Unmirrored,       // it does not: the files gone stay at the remote
  UnmirroredApart,  // and its identity tells no disk apart: its entries are set apart too
  Another,          // another folder by its content (`note_replaced_content`)
};
// Nothing gone: edits where the identity has a volume identifier, however
// many; elsewhere edits while the folder looks as sent with its changed
// files counted (`looks_as_sent_for`), another folder when none is as sent
// or more than half are not. Some gone: another folder when none of the
// others is as sent, else mirrored only while the folder looks as sent.
UnwatchedVerdict judge_unwatched(const FolderTally& tally, VolumeNaming naming);

// What a look after an unwatched time (the start, the folder back) makes of
// the folder at the rule's path, from what the record holds of it (the
// rule's filter applied): a folder set apart from it whose files are there
// as sent, while the folder's own are not, is taken back (the entries of
// files there as they record them coming with it); then `judge_unwatched`
// decides. Another folder is set apart (`note_replaced_content`); files
// gone from a folder that does not look as sent leave one WARN with the
// counts, their entries stay, and the rule's check counts them as not
// mirrored. `folder_id`: the folder removals are judged against (0: none);
// `removed`: the local paths gone whose removals go; `sent_them`: the
// folder is judged the one that sent what the record holds (one of its
// files at least is there as sent, and the removals pass).
struct UnwatchedLook {
  std::int64_t folder_id = 0;
  std::vector<std::string> removed;
  bool sent_them = false;
};
UnwatchedLook look_after_unwatched(Database& db, const RuleView& rule);

// Before an interval, daily, manual or forced copy of a rule no watcher
// watches, whose folder's identity has no volume identifier: the same
// judgement by content, for the uploads alone. Another folder is set apart
// (`note_replaced_content`), so the copies it names are moved aside before
// the folder's files go up; no removal is derived.
void look_before_timed_copy(Database& db, const RuleView& rule);

}  // namespace vk
