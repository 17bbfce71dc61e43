#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "commands/app_state.h"
#include "commands/sync_commands.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/rule_folder.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/rule_runner.h"
#include "quilm/tokens.h"
#include "rclone/accounts.h"
#include "rclone/remote_places.h"
#include "records/app_records.h"
#include "storage/accessors.h"
#include "storage/rule_overlaps.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";

// Every target must name a pool or an rclone remote that exists: a rule whose
// uploads could only fail is refused before anything is stored.
Result<void> check_targets(SharedDb& shared, const RcloneContext& rclone, const SyncRule& rule) {
  std::optional<std::vector<RemoteEntry>> remotes;
  for (const SyncTarget& target : rule.targets) {
    if (target.jbod_id) {
      auto exists = with_db(shared, [&](Database& db) { return jbod_exists(db, *target.jbod_id); });
      if (!exists) return fail(exists.error());
      if (!*exists) return fail(fmt::format("el JBOD '{}' del destino no existe", *target.jbod_id));
      continue;
    }
    if (!remotes) {
      auto listed = list_remotes(rclone);
      if (!listed) return fail(listed.error());
      remotes = std::move(*listed);
    }
    if (std::ranges::find(*remotes, target.remote_name, &RemoteEntry::name) == remotes->end()) {
      return fail(fmt::format("la cuenta '{}' del destino no está configurada", target.remote_name));
    }
  }
  return {};
}

// Two rules that send different local files into one cloud folder (the
// same, or one inside the other, in one storage, whatever remotes name it)
// overwrite and delete each other's copies: a new rule, or a new folder or
// target of one, is refused then. A save that keeps them as they were (the
// switch among them) is not. Nor is a cloud folder that climbs out of its
// remote's root with "..", which would write beside that root.
Result<void> check_overlaps(SharedDb& shared, const RcloneContext& rclone, const SyncRule& rule) {
  if (auto climbs = cloud_folder_error(rule)) {
    auto rules = with_db(shared, [](Database& db) { return load_sync_rules(db); });
    if (!rules) return fail(rules.error());
    std::optional<SyncRule> before;
    if (auto stored = std::ranges::find(*rules, rule.id, &SyncRule::id); stored != rules->end())
      before = *stored;
    if (changes_destinations(rule, before))
      return fail(fmt::format("{}; escríbela sin ese '..'", *climbs));
  }
  const RemotePlaces places = read_remote_places(rclone);
  auto overlap = with_db(shared, [&](Database& db) { return overlap_on_save(db, rule, places); });
  if (!overlap) return fail(overlap.error());
  if (*overlap)
    return fail(fmt::format("{}; elige otra carpeta en la nube para esta regla",
                            describe_overlap(**overlap)));
  return {};
}

// A folder chosen now (a new rule, or a new folder of a stored one) must be
// a folder that is there: a rule on anything else would copy nothing and say
// so nowhere. A stored rule keeps its folder whatever state it is in, so the
// page's switch (which saves the rule as it is) is never refused. When the
// stored rules cannot be read the rule counts as new.
Result<void> check_new_folder(SharedDb& shared, const SyncRule& rule) {
  auto rules = with_db(shared, [](Database& db) { return load_sync_rules(db); });
  if (rules) {
    auto stored = std::ranges::find(*rules, rule.id, &SyncRule::id);
    if (stored != rules->end() && stored->source_path == rule.source_path) return {};
  }
  std::error_code error;
  const std::filesystem::path folder(rule.source_path);
  if (!std::filesystem::exists(folder, error))
    return fail(fmt::format("carpeta no encontrada: '{}'", rule.source_path));
  if (!is_folder(folder)) return fail(fmt::format("no es una carpeta: '{}'", rule.source_path));
  return {};
}

Answer get_sync_rules(const CallContext& c) {
  auto state = c.require<AppState>();
  auto rules = with_db(*state->db, [](Database& db) { return load_sync_rules(db); });
  if (!rules) {
    log_error(kTarget, "Error leyendo reglas de SQLite: {}", rules.error());
    return std::string("[]");
  }
  // Looked at outside the lock: a folder on a slow mount holds nobody up.
  std::vector<bool> available;
  for (const SyncRule& rule : *rules) available.push_back(is_folder(rule.source_path));
  return serialize_listed_sync_rules(*rules, available);
}

// What the last look found at each rule's folder, for the rules' cards:
// another disk or folder than the one its files were sent from, files gone
// while it was not watched that were not removed in the cloud.
Answer get_rule_folder_states(const CallContext& c) {
  auto state = c.require<AppState>();
  return with_db(*state->db, [](Database& db) -> Answer {
    auto rules = load_sync_rules(db);
    if (!rules) return std::string("[]");
    std::vector<RuleFolderState> states;
    for (const SyncRule& rule : *rules) {
      auto check = load_folder_check(db, rule.id);
      if (!check || !*check) continue;
      states.push_back(RuleFolderState{
          rule.id, (*check)->replaced, (*check)->shown, (*check)->previous_shown,
          static_cast<std::uint64_t>(std::max<std::int64_t>((*check)->unmirrored, 0))});
    }
    return serialize_rule_folder_states(states);
  });
}

Answer save_sync_rule(const CallContext& c) {
  auto rule = c.arg<SyncRule>("rule");
  if (!rule) return fail(rule.error());
  if (!rule_folder_allowed(rule->source_path, RuleFolderOrigin::Desktop))
    return fail("Error guardando regla: carpeta no permitida");
  auto state = c.require<AppState>();
  if (auto checked = check_new_folder(*state->db, *rule); !checked)
    return fail(fmt::format("Error guardando regla: {}", checked.error()));
  if (auto checked = check_targets(*state->db, state->rclone, *rule); !checked) {
    return fail(fmt::format("Error guardando regla: {}", checked.error()));
  }
  if (auto checked = check_overlaps(*state->db, state->rclone, *rule); !checked)
    return fail(fmt::format("Error guardando regla: {}", checked.error()));
  auto stored = with_db(*state->db, [&](Database& db) -> Result<void> {
    std::optional<SyncRule> before;
    if (auto rules = load_sync_rules(db))
      for (SyncRule& stored_rule : *rules)
        if (stored_rule.id == rule->id) before = std::move(stored_rule);
    if (auto inserted = insert_sync_rule(db, *rule); !inserted) return inserted;
    // What the rule sent from its old folder or to its old targets is no
    // longer its to delete.
    fit_record_to_rule(db, *rule, before);
    return {};
  });
  if (!stored) return fail(fmt::format("Error guardando regla: {}", stored.error()));
  log_info(kTarget, "Regla guardada: {} ({})", rule->name, rule->id);
  with_db(*state->db, [](Database& db) { trigger_config_backup(db); });
  if (auto runner = c.find<RuleRunner>()) runner->apply(*rule);
  return answer_null();
}

Answer delete_sync_rule(const CallContext& c) {
  auto id = c.arg<std::string>("ruleId");
  if (!id) return fail(id.error());
  auto state = c.require<AppState>();
  Answer answer = with_db(*state->db, [&](Database& db) -> Answer {
    auto ran = delete_rule_row(db, *id);
    if (!ran) return fail(fmt::format("Error eliminando regla: {}", ran.error()));
    log_info(kTarget, "Regla eliminada: {}", *id);
    trigger_config_backup(db);
    return answer_null();
  });
  if (answer) {
    if (auto runner = c.find<RuleRunner>()) runner->stop(*id);
  }
  return answer;
}

}  // namespace

void register_rule_commands(CommandTable& table) {
  table.add("get_sync_rules", RunMode::Sync, get_sync_rules);
  table.add("get_rule_folder_states", RunMode::Sync, get_rule_folder_states);
  table.add("save_sync_rule", RunMode::Sync, save_sync_rule);
  table.add("delete_sync_rule", RunMode::Sync, delete_sync_rule);
}

}  // namespace vk
