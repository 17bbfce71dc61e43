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

bool removed_for_record(const std::filesystem::path& rule_folder,
                        const std::filesystem::path& path) {
  if (path_is_gone(path)) return true;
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
  const auto earlier = load_folder_check(db, rule.id).value_or(std::nullopt);
  if (sent_from->empty() || known) {
    look.verdict = sent_from->empty() ? FolderVerdict::Fresh : FolderVerdict::Known;
    // A live look leaves a replaced check as it was: only a look after an
    // unwatched time says the folder is the one again.
    if (settle || !earlier || earlier->identity != now->identity)
      (void)store_folder_check(db, rule.id, FolderCheck{now->identity, now->shown, {}, false});
    return look;
  }
  look.verdict = FolderVerdict::Replaced;
  // The folder the newest entries came from is the one the user expects.
  const std::string previous = sent_from->back().identity;
  const std::string previous_shown = shown_folder(previous);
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

void note_replaced_content(Database& db, const RuleView& rule, const FolderLook& look,
                           std::size_t known) {
  log_warn(kTarget,
           "Regla '{}': ninguno de los {} archivos que el registro conoce en '{}' es el que se "
           "envió; se trata como otra carpeta y no se elimina nada",
           rule.id, known, lossy_path(rule.source_path));
  (void)store_folder_check(
      db, rule.id, FolderCheck{look.folder.identity, look.folder.shown, look.folder.shown, true});
}

void fit_record_to_rule(Database& db, const SyncRule& rule, const std::optional<SyncRule>& before) {
  // Judged on every target the rule has, disabled or not: an account
  // switched off for a while keeps what it holds.
  const RuleView view{rule.id,           rule.source_path,       rule.targets, rule.strategy,
                      rule.sync_mode,    rule.conflict_strategy, rule.enabled, {},
                      rule.filter_preset};
  const bool now_mirroring = rule.strategy == "sync" && (!before || before->strategy != "sync");
  if (before && before->source_path != rule.source_path) (void)forget_folder_check(db, rule.id);
  auto entries = sent_files_of_rule(db, rule.id);
  if (!entries) {
    log_warn(kTarget, "Regla '{}': no se pudo leer el registro de lo enviado: {}", rule.id,
             entries.error());
    return;
  }
  std::size_t dropped = 0;
  for (const SentFile& entry : *entries) {
    const bool fits = entry_target(view, entry) != nullptr;
    if (fits && !(now_mirroring && removed_for_record(rule.source_path, entry.local_path)))
      continue;
    if (auto forgotten = forget_sent_file(db, entry); forgotten && *forgotten > 0) ++dropped;
  }
  if (dropped > 0)
    log_info(kTarget,
             "Regla '{}': {} archivos salen del registro de lo enviado; sus copias en la nube se "
             "conservan",
             rule.id, dropped);
}

}  // namespace vk
