// The rule look-up of every event: the stored rule, less its targets on
// disabled remotes. Read afresh each time; nothing is cached.
#include <algorithm>
#include <set>

#include "lib/files.h"
#include "orchestrator/orchestrator.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {

// A failed read and a rule that is not stored both come out as nullopt here; a caller that must
// tell them apart uses `read_rule_view`.
std::optional<RuleView> filter_rules_by_disabled_remotes(Database& db, std::string_view rule_id) {
  return read_rule_view(db, rule_id).value_or(std::nullopt);
}

// Gives an error when the rule could not be read, an empty optional when it is not stored, and
// otherwise the view. A disabled rule is returned too, so callers check `enabled` themselves.
Result<std::optional<RuleView>> read_rule_view(Database& db, std::string_view rule_id) {
  auto read = load_sync_rule(db, rule_id);
  if (!read) return fail(std::move(read.error()));
  if (!*read) return std::optional<RuleView>();
  SyncRule& rule = **read;
  const std::vector<std::string> disabled = read_disabled_remotes(db);
  RuleView view{rule.id,       rule.source_path, {},
                rule.strategy, rule.sync_mode,   rule.conflict_strategy,
                rule.enabled,  disabled,         rule.filter_preset};
  // Only the target's own remote name is compared. The members of a pool target are not looked at,
  // which is why the view also carries the disabled names for later checks.
  for (auto& target : rule.targets) {
    if (std::find(disabled.begin(), disabled.end(), target.remote_name) == disabled.end())
      view.targets.push_back(std::move(target));
  }
  return std::optional<RuleView>(std::move(view));
}

namespace {

// A pool target counts as sending to each of its members. When the members cannot be read the
// answer is false.
bool sends_to(Database& db, const SyncTarget& target, const std::string& remote) {
  if (target.remote_name == remote) return true;
  if (!target.jbod_id) return false;
  auto members = get_jbod_members(db, *target.jbod_id);
  return members && std::any_of(members->begin(), members->end(),
                                [&](const auto& member) { return member.remote_name == remote; });
}

// Counts distinct remotes of enabled rules, pools taken member by member. With one rule sending to
// A and B, another to B and to a pool of B and C, and C disabled, the set ends as A and B and the
// result is 2.
Result<std::size_t> count_remotes_of(Database& db, bool mirroring_only) {
  auto rules = load_sync_rules(db);
  if (!rules) return fail(std::move(rules.error()));
  const std::vector<std::string> disabled = read_disabled_remotes(db);
  std::set<std::string> remotes;
  const auto add = [&](const std::string& remote) {
    if (std::find(disabled.begin(), disabled.end(), remote) == disabled.end())
      remotes.insert(remote);
  };
  for (const SyncRule& rule : *rules) {
    if (!rule.enabled || (mirroring_only && rule.strategy != "sync")) continue;
    for (const SyncTarget& target : rule.targets) {
      if (!target.jbod_id) {
        add(target.remote_name);
        continue;
      }
      auto members = get_jbod_members(db, *target.jbod_id);
      // One unreadable pool fails the whole count, since a total without its members could be too
      // low.
      if (!members) return fail(std::move(members.error()));
      for (const auto& member : *members) add(member.remote_name);
    }
  }
  return remotes.size();
}

// The rule's targets that give the task's path the task's cloud path, as
// the rule is now; none when the path is outside the rule's folder.
std::vector<const SyncTarget*> targets_giving(const std::string& source_path,
                                              const std::vector<SyncTarget>& targets,
                                              const QueueTask& task) {
  // The pointers lead into `targets`, so the caller must keep that vector alive and unchanged
  // while it uses them.
  std::vector<const SyncTarget*> giving;
  const std::filesystem::path source(source_path);
  // The text is empty both for the rule's folder itself and for a path outside it; the normalized
  // comparison that follows tells the two apart.
  const std::string relative = relative_target_text(source, task.local_path);
  // Outside the rule's folder now (the rule points elsewhere).
  if (relative.empty() && task.local_path.lexically_normal() != source.lexically_normal())
    return giving;
  // The cloud path is built again from the present target and must match exactly. For the relative
  // path a/b.txt, a target folder changed from x to y now gives y/a/b.txt, so a task made for
  // x/a/b.txt no longer fits.
  for (const SyncTarget& target : targets)
    if (join_target_path(target.remote_path, relative) == task.target_path)
      giving.push_back(&target);
  return giving;
}

// Overwrites only what the rule decides about how the task runs; its local path, remote and cloud
// path stay. An empty `target_pool` marks a target that is not a pool.
void take_rule_settings(QueueTask& task, const std::string& source_path,
                        const std::string& conflict_strategy, const std::string& filter_preset,
                        const SyncTarget& target) {
  task.conflict_strategy = conflict_strategy;
  task.filter_preset = filter_preset;
  task.rule_folder = source_path;  // a rule folder that is a link is followed
  task.target_pool = target.jbod_id.value_or(std::string());
}

}  // namespace

// On true the task has taken the rule's present settings; on false it is unchanged. A rule that
// cannot be read gives false here, unlike in `task_fits_rule`.
bool stalled_task_fits(Database& db, QueueTask& task) {
  auto rule = filter_rules_by_disabled_remotes(db, task.rule_id);
  if (!rule || !rule->enabled) return false;
  const auto& disabled = rule->disabled_remotes;
  // Needed besides the view's own filtering: a task placed on a pool member can have a disabled
  // remote although its pool target is still in the view.
  if (std::find(disabled.begin(), disabled.end(), task.target_remote) != disabled.end())
    return false;
  if (!metadata_readable(task.local_path)) return false;
  for (const SyncTarget* target : targets_giving(rule->source_path, rule->targets, task)) {
    if (!sends_to(db, *target, task.target_remote)) continue;
    take_rule_settings(task, rule->source_path, rule->conflict_strategy, rule->filter_preset,
                       *target);
    return true;
  }
  return false;
}

// Works from the stored rule, not the filtered view, so a target on a disabled remote still counts
// as a fit. The task changes only when a target matches.
bool task_fits_rule(Database& db, QueueTask& task) {
  auto read = load_sync_rule(db, task.rule_id);
  if (!read) return true;  // not known: the task goes as it was made
  const std::optional<SyncRule>& rule = *read;
  if (!rule || !rule->enabled) return false;
  for (const SyncTarget* target : targets_giving(rule->source_path, rule->targets, task)) {
    // A pool target is matched by the pool's id, whichever member the task was placed on. A plain
    // target needs the same remote and a task without a pool, so a task of a pool does not pass
    // for a direct upload to the same remote.
    const bool same = target->jbod_id
                          ? task.target_pool == *target->jbod_id
                          : task.target_pool.empty() && target->remote_name == task.target_remote;
    if (!same) continue;
    take_rule_settings(task, rule->source_path, rule->conflict_strategy, rule->filter_preset,
                       *target);
    return true;
  }
  return false;
}

Result<std::size_t> count_rule_remotes(Database& db) { return count_remotes_of(db, false); }

Result<std::size_t> count_mirroring_remotes(Database& db) { return count_remotes_of(db, true); }

// The returned function holds the database pointer itself and goes through `with_db` at each call.
// A null pointer makes each look-up answer nullopt.
RuleLookup make_rule_lookup(SharedDbPtr db) {
  return [db = std::move(db)](const std::string& rule_id) -> std::optional<RuleView> {
    if (!db) return std::nullopt;
    return with_db(*db, [&](Database& connection) {
      return filter_rules_by_disabled_remotes(connection, rule_id);
    });
  };
}

}  // namespace vk
