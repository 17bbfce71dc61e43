// The record of what each rule sent begins once, on a database that already
// has a history: each completed upload of a single file that still fits its
// rule gives an entry, its time not known. A file the history knows and that
// is gone by then was removed while nothing kept the record: its removal is
// not mirrored (one WARN per rule gives their number), unless a deletion
// stored for it already waits; the stored deletions the record does not
// back are dropped (one WARN gives their number).
#include <algorithm>
#include <map>
#include <set>

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/removals.h"
#include "queue/record.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";
constexpr std::string_view kSeededKey = "sent_record_seeded";

// SQLite's "YYYY-MM-DD HH:MM:SS" (UTC) as RFC 3339.
std::string rfc3339_of(std::string text) {
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  return text + "+00:00";
}

// The rule's pool that holds `remote` among its members, or "" for the
// rule's plain target on that remote; none when no target of the rule
// sends there.
std::optional<std::string> target_of(Database& db, const SyncRule& rule,
                                     const std::string& remote) {
  for (const SyncTarget& target : rule.targets) {
    if (!target.jbod_id) {
      if (target.remote_name == remote) return std::string();
      continue;
    }
    auto members = get_jbod_members(db, *target.jbod_id);
    if (members && std::any_of(members->begin(), members->end(),
                               [&](const JbodMemberRow& row) { return row.remote_name == remote; }))
      return *target.jbod_id;
  }
  return std::nullopt;
}

using DeletionKey = std::tuple<std::string, std::string, std::string>;  // rule, local, spec

// The entries one rule starts with, and how many files the history knew
// that were gone by then.
std::size_t seed_rule(Database& db, const SyncRule& rule, const std::vector<EarlierUpload>& uploads,
                      const std::set<DeletionKey>& stored, std::vector<SentFile>& out) {
  const RuleView view{rule.id,           rule.source_path,       rule.targets, rule.strategy,
                      rule.sync_mode,    rule.conflict_strategy, rule.enabled, {},
                      rule.filter_preset};
  std::set<std::string> gone;
  for (const std::string& indexed : file_index_paths_under(db, rule.source_path))
    if (removed_for_record(rule.source_path, indexed)) gone.insert(indexed);
  const auto folder = folder_for_sending(db, rule.id, rule.source_path);
  if (!folder) return gone.size();
  std::map<std::tuple<std::string, std::string, std::string>, SentFile> latest;
  for (const EarlierUpload& upload : uploads) {
    if (upload.rule_id != rule.id || is_folder(upload.local_path)) continue;
    const auto pool = target_of(db, rule, upload.remote);
    if (!pool) continue;
    SentFile entry{rule.id,       folder->id,        *pool,
                   upload.remote, upload.local_path, upload.cloud_path,
                   upload.size,   std::nullopt,      rfc3339_of(upload.completed_at)};
    if (entry_target(view, entry) == nullptr) continue;
    if (removed_for_record(rule.source_path, upload.local_path)) {
      const DeletionKey key{rule.id, upload.local_path, upload.remote + ":" + upload.cloud_path};
      if (!stored.contains(key)) {
        gone.insert(upload.local_path);
        continue;
      }
    }
    latest[{*pool, upload.remote, upload.local_path}] = std::move(entry);
  }
  for (auto& [key, entry] : latest) {
    gone.erase(entry.local_path);
    out.push_back(std::move(entry));
  }
  return gone.size();
}

}  // namespace

void seed_sent_record(Database& db) {
  auto seeded = get_setting(db, kSeededKey);
  if (!seeded || *seeded) return;
  auto rules = load_sync_rules(db);
  auto uploads = earlier_completed_uploads(db);
  auto deletions = load_pending_deletions(db);
  if (!rules || !uploads || !deletions) {
    log_warn(kTarget, "No se pudo leer el historial para empezar el registro de lo enviado");
    return;
  }
  std::set<DeletionKey> stored;
  for (const PendingDeletion& row : *deletions)
    stored.insert({row.rule_id, row.local_path, row.remote_spec});
  std::vector<SentFile> entries;
  for (const SyncRule& rule : *rules) {
    const std::size_t gone = seed_rule(db, rule, *uploads, stored, entries);
    if (gone > 0)
      log_warn(kTarget,
               "Regla '{}': {} archivos se quitaron de '{}' antes de que el programa guardara lo "
               "que envía; no se eliminan en la nube y sus copias se conservan",
               rule.name, gone, lossy_path(rule.source_path));
  }
  if (auto written = record_sent_files(db, entries); !written) {
    log_warn(kTarget, "No se pudo empezar el registro de lo enviado: {}", written.error());
    return;
  }
  // A stored deletion runs only where the record shows its file was sent.
  std::set<DeletionKey> backed;
  for (const SentFile& entry : entries)
    backed.insert({entry.rule_id, entry.local_path, entry.remote + ":" + entry.cloud_path});
  std::size_t dropped = 0;
  for (const PendingDeletion& row : *deletions) {
    if (row.kind == DeletionKind::File &&
        backed.contains({row.rule_id, row.local_path, row.remote_spec}))
      continue;
    if (row.kind == DeletionKind::Folder) {
      const std::string below = row.local_path + "/";
      if (std::any_of(entries.begin(), entries.end(), [&](const SentFile& entry) {
            return entry.rule_id == row.rule_id && entry.local_path.starts_with(below);
          }))
        continue;
    }
    (void)remove_pending_deletion(db, row.id);
    ++dropped;
  }
  if (dropped > 0)
    log_warn(kTarget,
             "{} eliminaciones guardadas por una versión anterior se descartan: nada muestra que "
             "el programa enviara esos archivos, y sus copias en la nube se conservan",
             dropped);
  if (auto marked = set_setting(db, kSeededKey, task_timestamp_now()); !marked)
    log_warn(kTarget, "No se pudo anotar el comienzo del registro de lo enviado: {}",
             marked.error());
  log_info(kTarget, "Registro de lo enviado iniciado: {} archivos del historial", entries.size());
}

}  // namespace vk
