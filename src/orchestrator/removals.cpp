#include "orchestrator/removals.h"

#include <algorithm>
#include <set>

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "orchestrator/runs_in_flight.h"
#include "rclone/arguments.h"
#include "storage/pools.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

bool disabled(const RuleView& rule, const std::string& remote) {
  return std::find(rule.disabled_remotes.begin(), rule.disabled_remotes.end(), remote) !=
         rule.disabled_remotes.end();
}

std::optional<PendingDeletion> deletion_of(const RuleView& rule, const std::string& local_path,
                                           const std::string& remote, const std::string& cloud_path,
                                           DeletionKind kind) {
  auto spec = remote_spec(remote, cloud_path);
  if (!spec) {
    log_warn(kTarget, "Error ejecutando deletefile: {}", spec.error());
    return std::nullopt;
  }
  return PendingDeletion{0, rule.id, local_path, std::move(*spec), kind};
}

}  // namespace

const SyncTarget* entry_target(const RuleView& rule, const SentFile& entry) {
  if (disabled(rule, entry.remote)) return nullptr;
  const std::filesystem::path source(rule.source_path);
  const std::filesystem::path local(entry.local_path);
  const std::string relative = relative_target_text(source, local);
  if (relative.empty()) return nullptr;
  for (const SyncTarget& target : rule.targets) {
    const bool same_target = entry.target_pool.empty()
                                 ? !target.jbod_id && target.remote_name == entry.remote
                                 : target.jbod_id && *target.jbod_id == entry.target_pool;
    if (same_target && join_target_path(target.remote_path, relative) == entry.cloud_path)
      return &target;
  }
  return nullptr;
}

std::vector<PlannedDeletion> plan_removal(Database& db, const RuleView& rule,
                                          const std::filesystem::path& path, DeletionKind kind,
                                          std::int64_t folder_id) {
  std::vector<PlannedDeletion> plan;
  if (folder_id == 0) return plan;
  const auto relative = target_relative_path(rule.source_path, path);
  if (!relative || relative->empty()) return plan;
  auto entries = kind == DeletionKind::Folder
                     ? sent_files_below(db, rule.id, folder_id, path.native())
                     : sent_files_at(db, rule.id, folder_id, path.native());
  if (!entries) {
    log_warn(kTarget, "Regla '{}': no se pudo leer el registro de lo enviado: {}", rule.id,
             entries.error());
    return plan;
  }
  // A folder's `rmdirs` goes, once its files are gone, to each target and
  // remote they were sent to.
  std::set<std::pair<const SyncTarget*, std::string>> folders;
  for (SentFile& entry : *entries) {
    const SyncTarget* target = entry_target(rule, entry);
    if (target == nullptr) continue;
    auto deletion =
        deletion_of(rule, entry.local_path, entry.remote, entry.cloud_path, DeletionKind::File);
    if (!deletion) continue;
    folders.emplace(target, entry.remote);
    plan.push_back(PlannedDeletion{std::move(*deletion), std::move(entry)});
  }
  for (auto& [target, noted] : noted_deletions(db, rule, path, kind, folder_id, plan)) {
    folders.emplace(target, noted.notes.front().remote);
    plan.push_back(std::move(noted));
  }
  if (kind != DeletionKind::Folder) return plan;
  for (const auto& [target, remote] : folders) {
    if (auto deletion =
            deletion_of(rule, path.native(), remote,
                        join_target_path(target->remote_path, *relative), DeletionKind::Folder))
      plan.push_back(PlannedDeletion{std::move(*deletion), std::nullopt});
  }
  return plan;
}

bool folder_removal_fits(Database& db, const RuleView& rule, const PendingDeletion& row) {
  if (row.kind != DeletionKind::Folder) return false;
  const auto relative = target_relative_path(rule.source_path, row.local_path);
  if (!relative || relative->empty()) return false;
  const std::string remote = row.remote_spec.substr(0, row.remote_spec.find(':'));
  if (disabled(rule, remote)) return false;
  for (const SyncTarget& target : rule.targets) {
    bool sends_there = !target.jbod_id && target.remote_name == remote;
    if (target.jbod_id) {
      auto members = get_jbod_members(db, *target.jbod_id);
      sends_there = members &&
                    std::any_of(members->begin(), members->end(), [&](const JbodMemberRow& member) {
                      return member.remote_name == remote;
                    });
    }
    if (!sends_there) continue;
    auto spec = remote_spec(remote, join_target_path(target.remote_path, *relative));
    if (spec && *spec == row.remote_spec) return true;
  }
  return false;
}

namespace {

// What a log line and the card show of a folder of the record.
std::string shown_sent_folder(const SentFolder& folder) {
  return shown_folder(folder.apart_of.value_or(folder.identity));
}

}  // namespace

FolderLook look_at_rule_folder(Database& db, const RuleView& rule, bool settle) {
  FolderLook look;
  auto now = folder_now(db, rule.id, rule.source_path);
  if (!now) return look;
  look.folder = *now;
  auto sent_from = sent_folders_with_files(db, rule.id);
  if (!sent_from) {
    log_warn(kTarget, "Regla '{}': no se pudo leer el registro de lo enviado: {}", rule.id,
             sent_from.error());
    return look;
  }
  const bool known = std::any_of(sent_from->begin(), sent_from->end(),
                                 [&](const SentFolder& folder) { return folder.id == now->id; });
  // The folders that sent from the rule's path as it is now: one of them,
  // or a folder set apart from this one, is what should be there. A folder
  // the rule had before a save sent from elsewhere, and says nothing here.
  std::vector<const SentFolder*> here;
  for (const SentFolder& folder : *sent_from)
    if (folder.id != now->id && folder.source_path == rule.source_path &&
        folder.apart_of != now->identity)
      here.push_back(&folder);
  const auto earlier = load_folder_check(db, rule.id).value_or(std::nullopt);
  if (here.empty() || known) {
    look.verdict = known ? FolderVerdict::Known : FolderVerdict::Fresh;
    // A live look leaves a replaced check as it was: only a look after an
    // unwatched time says the folder is the one again.
    if (settle || !earlier || earlier->identity != now->identity)
      (void)store_folder_check(db, rule.id, FolderCheck{now->identity, now->shown, {}, false});
    return look;
  }
  look.verdict = FolderVerdict::Replaced;
  // The folder the newest entries came from is the one the user expects.
  const std::string previous_shown = shown_sent_folder(*here.back());
  if (!earlier || !earlier->replaced || earlier->identity != now->identity) {
    log_warn(kTarget,
             "Regla '{}': en '{}' hay otro disco o carpeta ({}) que aquel desde el que se "
             "enviaron sus archivos ({}); no se elimina nada en la nube por lo que falte en "
             "ella, y lo que se suba no sustituye las copias de la otra carpeta",
             rule.id, lossy_path(rule.source_path), now->shown, previous_shown);
  }
  (void)store_folder_check(db, rule.id,
                           FolderCheck{now->identity, now->shown, previous_shown, true});
  return look;
}

namespace {

// The folder's entries below the rule's folder; none, with a WARN, when
// they cannot be read.
std::vector<SentFile> entries_below_rule_folder(Database& db, const RuleView& rule,
                                                std::int64_t folder_id) {
  if (folder_id == 0) return {};
  auto entries = sent_files_below(db, rule.id, folder_id, rule.source_path);
  if (entries) return std::move(*entries);
  log_warn(kTarget, "Regla '{}': no se pudo leer el registro de lo enviado: {}", rule.id,
           entries.error());
  return {};
}

// What the record holds of the folder found now is another folder's from
// here on, but for the entries of files still there as they record them:
// those are the folder now's.
void set_apart(Database& db, const RuleView& rule, const FolderLook& look) {
  const std::vector<SentFile> theirs =
      entries_of_files_there(entries_below_rule_folder(db, rule, look.folder.id), rule.source_path);
  if (auto apart = set_folder_apart(db, look.folder.id, theirs, rule.source_path); !apart)
    log_warn(kTarget, "Regla '{}': no se pudo apartar en el registro lo enviado desde '{}': {}",
             rule.id, lossy_path(rule.source_path), apart.error());
}

}  // namespace

void note_replaced_content(Database& db, const RuleView& rule, const FolderLook& look,
                           const FolderTally& tally) {
  if (tally.as_sent == 0)
    log_warn(kTarget,
             "Regla '{}': ninguno de los {} archivos que el registro conoce en '{}' es el que se "
             "envió; se trata como otra carpeta y no se elimina nada",
             rule.id, tally.known, lossy_path(rule.source_path));
  else
    log_warn(kTarget,
             "Regla '{}': de los {} archivos que el registro conoce en '{}', {} no son los que se "
             "enviaron y ninguno falta; se trata como otra carpeta y no se elimina nada",
             rule.id, tally.known, lossy_path(rule.source_path), tally.changed);
  set_apart(db, rule, look);
  (void)store_folder_check(
      db, rule.id, FolderCheck{look.folder.identity, look.folder.shown, look.folder.shown, true});
}

UnwatchedVerdict judge_unwatched(const FolderTally& tally, VolumeNaming naming) {
  if (tally.known == 0) return UnwatchedVerdict::Nothing;
  if (tally.gone.empty()) {
    // A volume identifier says it is the disk: what changed are edits.
    if (naming == VolumeNaming::Identifier || looks_as_sent_for(tally, naming))
      return UnwatchedVerdict::Edits;
    return UnwatchedVerdict::Another;
  }
  // Some gone and none of the others what was sent: another folder with the
  // same identity (a card of the same make in the same reader, a folder
  // emptied and filled again).
  if (tally.as_sent == 0 && tally.gone.size() < tally.known) return UnwatchedVerdict::Another;
  if (looks_as_sent_for(tally, naming)) return UnwatchedVerdict::Mirrored;
  return naming == VolumeNaming::Identifier ? UnwatchedVerdict::Unmirrored
                                            : UnwatchedVerdict::UnmirroredApart;
}

namespace {

// The folder's entries that no removal seen is about: their deletions run
// on their own.
Result<std::vector<SentFile>> entries_in_folder(Database& db, const RuleView& rule,
                                                std::int64_t folder_id,
                                                const std::vector<std::string>& seen) {
  if (folder_id == 0) return std::vector<SentFile>{};
  auto entries = sent_files_below(db, rule.id, folder_id, rule.source_path);
  if (entries) leave_out_removals_seen(*entries, seen);
  return entries;
}

struct FolderBack {
  SentFolder folder;
  std::size_t entries = 0;
  FolderTally tally;
};

// A folder set apart from the one found now whose files are there as they
// were sent, while what the record holds of the one found now is not: that
// folder is back (the first card in again after another of the same make).
std::optional<FolderBack> folder_back(Database& db, const RuleView& rule, const FolderLook& look,
                                      const FolderTally& now, VolumeNaming naming,
                                      const std::vector<std::string>& seen) {
  if (now.known > 0 && looks_as_sent_for(now, naming)) return std::nullopt;
  auto apart = folders_set_apart_from(db, rule.id, look.folder.identity);
  if (!apart) return std::nullopt;
  std::optional<FolderBack> best;
  std::size_t best_as_sent = 0;
  for (SentFolder& folder : *apart) {
    auto entries = entries_in_folder(db, rule, folder.id, seen);
    if (!entries) continue;
    FolderTally tally = tally_folder(*entries, rule.source_path, rule.filter_preset);
    if (!looks_as_sent_for(tally, naming) || tally.as_sent < best_as_sent) continue;
    best_as_sent = tally.as_sent;
    best.emplace(FolderBack{std::move(folder), entries->size(), std::move(tally)});
  }
  return best;
}

// Not mirrored: the WARN with the counts, and the card says so. Where the
// identity does not tell one disk from another, the folder is also another
// one's for the uploads to come: its entries are set apart.
void not_mirrored(Database& db, const RuleView& rule, const FolderLook& look,
                  const FolderTally& tally, bool set_entries_apart) {
  if (tally.gone.size() == tally.known) {
    log_warn(kTarget,
             "Regla '{}': ninguno de los {} archivos que el registro conoce en '{}' sigue allí; "
             "no se elimina nada en la nube",
             rule.id, tally.known, lossy_path(rule.source_path));
  } else {
    log_warn(kTarget,
             "Regla '{}': de los {} archivos que el registro conoce en '{}', {} ya no están y {} "
             "no son los que se enviaron; no parece la carpeta desde la que se enviaron, y esas "
             "eliminaciones no se reflejan en la nube",
             rule.id, tally.known, lossy_path(rule.source_path), tally.gone.size(),
             tally.changed);
  }
  if (set_entries_apart) set_apart(db, rule, look);
  FolderCheck check{look.folder.identity, look.folder.shown, {}, false};
  check.unmirrored = static_cast<std::int64_t>(tally.gone.size());
  (void)store_folder_check(db, rule.id, check);
}

// What the record holds of the folder at the rule's path after a time
// nothing watched it, judged by content: the folder looked at, its tally
// (of a folder set apart from it that is back, which is taken back first),
// and the verdict. None when the folder is not the rule's or its record
// cannot be read.
struct ContentLook {
  FolderLook look;
  FolderTally tally;
  VolumeNaming naming = VolumeNaming::Source;
  UnwatchedVerdict verdict = UnwatchedVerdict::Nothing;
};
std::optional<ContentLook> look_at_content(Database& db, const RuleView& rule) {
  ContentLook content;
  content.look = look_at_rule_folder(db, rule, true);
  FolderLook& look = content.look;
  if (look.verdict != FolderVerdict::Known && look.verdict != FolderVerdict::Fresh)
    return std::nullopt;
  content.naming = volume_naming(look.folder.identity);
  auto seen = removals_seen(db, rule.id);
  if (!seen) return std::nullopt;
  auto entries = entries_in_folder(db, rule, look.folder.id, *seen);
  if (!entries) return std::nullopt;
  content.tally = tally_folder(*entries, rule.source_path, rule.filter_preset);
  if (auto back = folder_back(db, rule, look, content.tally, content.naming, *seen)) {
    const std::vector<SentFile> theirs = entries_of_files_there(
        entries_below_rule_folder(db, rule, look.folder.id), rule.source_path);
    if (auto taken = take_folder_back(db, back->folder, theirs); !taken) {
      log_warn(kTarget, "Regla '{}': no se pudo recuperar en el registro la carpeta '{}': {}",
               rule.id, lossy_path(rule.source_path), taken.error());
      return std::nullopt;
    }
    log_info(kTarget,
             "Regla '{}': en '{}' vuelve a estar la carpeta desde la que se enviaron {} archivos; "
             "lo que el registro guarda de la otra queda aparte",
             rule.id, lossy_path(rule.source_path), back->entries);
    look.folder.id = back->folder.id;
    content.tally = std::move(back->tally);
  }
  content.verdict = judge_unwatched(content.tally, content.naming);
  return content;
}

}  // namespace

UnwatchedLook look_after_unwatched(Database& db, const RuleView& rule) {
  UnwatchedLook result;
  auto content = look_at_content(db, rule);
  if (!content) return result;
  const FolderLook& look = content->look;
  FolderTally& tally = content->tally;
  result.folder_id = look.folder.id;
  switch (content->verdict) {
    case UnwatchedVerdict::Nothing:
      break;
    case UnwatchedVerdict::Edits:
      result.sent_them = tally.as_sent > 0;
      break;
    case UnwatchedVerdict::Another:
      note_replaced_content(db, rule, look, tally);
      result.folder_id = 0;
      break;
    case UnwatchedVerdict::Unmirrored:
    case UnwatchedVerdict::UnmirroredApart: {
      const bool apart = content->verdict == UnwatchedVerdict::UnmirroredApart;
      not_mirrored(db, rule, look, tally, apart);
      if (apart) result.folder_id = 0;
      break;
    }
    case UnwatchedVerdict::Mirrored:
      result.removed = std::move(tally.gone);
      result.sent_them = true;
      break;
  }
  return result;
}

void look_before_timed_copy(Database& db, const RuleView& rule) {
  // A volume identifier tells the disk: its copy needs no look, as before.
  const auto now = folder_now(db, rule.id, rule.source_path);
  if (!now || volume_naming(now->identity) == VolumeNaming::Identifier) return;
  auto content = look_at_content(db, rule);
  if (content && content->verdict == UnwatchedVerdict::Another)
    note_replaced_content(db, rule, content->look, content->tally);
}

void fit_record_to_rule(Database& db, const SyncRule& rule, const std::optional<SyncRule>& before) {
  // Judged on every target the rule has, disabled or not: an account
  // switched off for a while keeps what it holds.
  const RuleView view{rule.id,           rule.source_path,       rule.targets, rule.strategy,
                      rule.sync_mode,    rule.conflict_strategy, rule.enabled, {},
                      rule.filter_preset};
  const bool now_mirroring = rule.strategy == "sync" && (!before || before->strategy != "sync");
  // Another folder chosen for the rule is no other disk at its path.
  if (before && before->source_path != rule.source_path) (void)forget_folder_check(db, rule.id);
  auto entries = sent_files_of_rule(db, rule.id);
  if (!entries) {
    log_warn(kTarget, "Regla '{}': no se pudo leer el registro de lo enviado: {}", rule.id,
             entries.error());
    return;
  }
  std::size_t kept = 0;
  for (const SentFile& entry : *entries) {
    const bool fits = entry_target(view, entry) != nullptr;
    // A rule that starts mirroring never deletes what went before it did.
    if (now_mirroring && (fits ? removed_for_record(rule.source_path, entry.local_path)
                               : path_is_gone(entry.local_path))) {
      (void)forget_sent_file(db, entry);
      continue;
    }
    if (!fits) ++kept;
  }
  if (kept > 0)
    log_info(kTarget,
             "Regla '{}': {} archivos del registro de lo enviado ya no corresponden a la regla; "
             "se conservan en el registro, y sus copias en la nube también",
             rule.id, kept);
}

}  // namespace vk
