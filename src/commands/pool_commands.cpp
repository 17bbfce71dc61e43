/*
 * Manages the pools that group rclone accounts. Pools and memberships are database rows, while the
 * accounts that exist, their types and their space come from rclone, and the listing joins the two
 * by remote name. Each command decodes its arguments before it asks for AppState, keeps its
 * database work inside with_db and makes its rclone calls outside it, so a slow account does not
 * hold up other users of the connection. Deleting checks the sync rules first, and adding moves an
 * account that already sits in another pool.
 */
#include "commands/pool_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/app_state.h"
#include "lib/logging.h"
#include "rclone/accounts.h"
#include "rclone/config_commands.h"
#include "rclone/remote_places.h"
#include "records/app_records.h"
#include "storage/accessors.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";

// Joins one membership row with what rclone says of the account. A remote that is no longer listed
// keeps its place with an empty provider, and a failed space query is only logged, so one bad
// account does not fail the whole listing.
JbodMember describe_member(const JbodMemberRow& row, const std::vector<RemoteEntry>& remotes,
                           const RemoteDescription& description) {
  JbodMember member;
  member.remote_name = row.remote_name;
  member.fill_order = row.fill_order;
  auto listed = std::ranges::find(remotes, row.remote_name, &RemoteEntry::name);
  member.provider = listed == remotes.end() ? "" : listed->type;
  member.display_name = description.display_name;
  if (description.space) {
    // An account may answer without one of the figures, for example without a total; the absent
    // one counts as 0.
    member.used_bytes = description.space->used.value_or(0);
    member.total_bytes = description.space->total.value_or(0);
  } else {
    log_warn(kTarget, "Error consultando espacio de '{}': {}", row.remote_name,
             description.space.error());
  }
  return member;
}

// Rules whose targets still name the pool; deleting it would let the next new
// pool, which takes the same id, silently receive their uploads.
Result<std::vector<std::string>> rules_targeting(Database& db, std::string_view jbod_id) {
  auto rules = load_sync_rules(db);
  // Unreadable rules are an error and not an empty list, which delete_jbod would take as leave to
  // delete.
  if (!rules) return fail(rules.error());
  std::vector<std::string> names;
  for (const SyncRule& rule : *rules) {
    for (const SyncTarget& target : rule.targets) {
      if (target.jbod_id && *target.jbod_id == jbod_id) {
        names.push_back(rule.name);
        // One match is enough: a rule with two targets on the same pool is named once.
        break;
      }
    }
  }
  return names;
}

// With "space" false no member is asked anything: each is named as the
// configuration names it and every figure is 0 (the rule editor needs the
// pools and their members only; the account list asks each account itself).
Answer get_jbods(const CallContext& c) {
  auto with_space = c.arg<std::optional<bool>>("space");
  if (!with_space) return fail(with_space.error());
  auto state = c.require<AppState>();
  auto pools = with_db(*state->db, [](Database& db) { return list_jbods(db); });
  if (!pools) return fail(fmt::format("Error leyendo JBODs: {}", pools.error()));
  // A member that did not answer in time is asked nothing more.
  const RcloneContext rclone = state->rclone.for_one_command();
  // If the remotes cannot be listed the pools are still answered, with empty providers.
  const std::vector<RemoteEntry> remotes =
      list_remotes(rclone).value_or(std::vector<RemoteEntry>{});
  // Two lists are built together: members[p] holds the rows of pool p, and names holds each remote
  // once across the pools, so an account found in two pools is asked only once.
  std::vector<std::vector<JbodMemberRow>> members;
  std::vector<std::string> names;
  for (const JbodRow& pool : *pools) {
    // A pool whose members cannot be read is shown as empty. The connection is taken anew for each
    // pool and let go before rclone is asked.
    auto rows = with_db(*state->db, [&](Database& db) { return get_jbod_members(db, pool.id); });
    members.push_back(rows.value_or(std::vector<JbodMemberRow>{}));
    for (const JbodMemberRow& row : members.back())
      if (std::ranges::find(names, row.remote_name) == names.end())
        names.push_back(row.remote_name);
  }
  // Without the dump no member is known to be on a server.
  const RcloneConfigDump dump = config_dump(rclone).value_or(RcloneConfigDump{});
  std::vector<RemoteDescription> described;
  // An argument left out counts as true; only an explicit false skips the queries.
  if (with_space->value_or(true)) {
    // Every member at once: silent ones cost the listing one time limit.
    described = describe_remotes(rclone, names);
  } else {
    // The empty RemoteSpaceInfo counts as a successful query, so describe_member sets both figures
    // to 0 and logs no warning.
    for (const std::string& name : names)
      described.push_back(
          RemoteDescription{configured_display_name(dump, name), RemoteSpaceInfo{}});
  }
  std::vector<JbodInfo> out;
  for (std::size_t p = 0; p < pools->size(); ++p) {
    JbodInfo info{(*pools)[p].id, (*pools)[p].name, {}, 0, 0};
    for (const JbodMemberRow& row : members[p]) {
      // The position in names is also the position in described, so both branches above must keep
      // that order. With pools {a, b} and {b}, names is a, b, and the second pool's b takes
      // described[1]. The search cannot miss, since names was filled from these same rows.
      const auto at = std::ranges::find(names, row.remote_name) - names.begin();
      info.members.push_back(
          describe_member(row, remotes, described[static_cast<std::size_t>(at)]));
      info.members.back().server = server_of_remote(dump, row.remote_name);
      // The pool's figures are the sums over its members, so an account whose space is unknown
      // makes the pool look smaller than it is.
      info.total_bytes += info.members.back().total_bytes;
      info.used_bytes += info.members.back().used_bytes;
    }
    out.push_back(std::move(info));
  }
  return serialize_jbod_infos(out);
}

Answer create_jbod(const CallContext& c) {
  auto name = c.arg<std::optional<std::string>>("name");
  if (!name) return fail(name.error());
  auto state = c.require<AppState>();
  return with_db(*state->db, [&](Database& db) -> Answer {
    // The id is chosen and inserted within one with_db call, so no other command on this
    // connection can take the same id in between.
    const std::string id = next_jbod_id(db);
    std::string pool_name = *name ? **name : "";
    // Only an absent name is replaced; an empty text from the page is kept as the name.
    if (!*name) {
      std::string number = id;
      // Strips the prefix to leave the number: "jbod_3" becomes "3" and the pool is named "JBOD
      // 3".
      for (auto at = number.find("jbod_"); at != std::string::npos; at = number.find("jbod_")) {
        number.erase(at, 5);
      }
      pool_name = "JBOD " + number;
    }
    auto inserted = insert_jbod(db, id, pool_name);
    if (!inserted) return fail(fmt::format("Error creando JBOD: {}", inserted.error()));
    log_info(kTarget, "JBOD creado: {} ({})", pool_name, id);
    return serialize_jbod_info(JbodInfo{id, pool_name, {}, 0, 0});
  });
}

Answer rename_jbod(const CallContext& c) {
  auto id = c.arg<std::string>("jbodId");
  if (!id) return fail(id.error());
  auto new_name = c.arg<std::string>("newName");
  if (!new_name) return fail(new_name.error());
  auto state = c.require<AppState>();
  return with_db(*state->db, [&](Database& db) -> Answer {
    auto renamed = set_jbod_name(db, *id, *new_name);
    if (!renamed) return fail(fmt::format("Error renombrando JBOD: {}", renamed.error()));
    log_info(kTarget, "JBOD '{}' renombrado a '{}'", *id, *new_name);
    return answer_null();
  });
}

Answer delete_jbod(const CallContext& c) {
  auto id = c.arg<std::string>("jbodId");
  if (!id) return fail(id.error());
  auto state = c.require<AppState>();
  return with_db(*state->db, [&](Database& db) -> Answer {
    // Check and deletion share one with_db call, so no rule saved through this connection can
    // start to target the pool between them.
    auto users = rules_targeting(db, *id);
    if (!users) return fail(fmt::format("Error eliminando JBOD: {}", users.error()));
    if (!users->empty()) {
      std::string list;
      // The rules are named in the error, as in "Fotos, Docs", so the user knows which ones to
      // change first.
      for (const auto& rule : *users) list += (list.empty() ? "" : ", ") + rule;
      return fail(fmt::format(
          "Error eliminando JBOD: el JBOD '{}' es destino de reglas de sincronización ({}); "
          "quítelo de esas reglas antes de eliminarlo",
          *id, list));
    }
    auto deleted = delete_jbod_row(db, *id);
    if (!deleted) return fail(fmt::format("Error eliminando JBOD: {}", deleted.error()));
    log_info(kTarget, "JBOD eliminado: {}", *id);
    return answer_null();
  });
}

Answer add_to_jbod(const CallContext& c) {
  auto id = c.arg<std::string>("jbodId");
  if (!id) return fail(id.error());
  auto remote = c.arg<std::string>("remoteName");
  if (!remote) return fail(remote.error());
  auto state = c.require<AppState>();
  const auto failure = [](const std::string& e) {
    return fail(fmt::format("Error añadiendo miembro: {}", e));
  };
  // A name that is no section of rclone.conf (a pool's id among them) would
  // fail every upload placed on it.
  auto remotes = list_remotes(state->rclone);
  // Without rclone's list the name cannot be checked, so nothing is added.
  if (!remotes) return failure(remotes.error());
  if (std::ranges::find(*remotes, *remote, &RemoteEntry::name) == remotes->end())
    return failure(fmt::format("'{}' no es una cuenta configurada", *remote));
  return with_db(*state->db, [&](Database& db) -> Answer {
    // Asked explicitly so that an unknown pool gets a clear error before any membership changes.
    auto exists = jbod_exists(db, *id);
    if (!exists) return failure(exists.error());
    if (!*exists) return failure(fmt::format("el JBOD '{}' no existe", *id));
    // The move out of the old pool and the new membership land together, so a
    // failure never leaves the account in no pool.
    auto tx = Transaction::begin(db, TransactionKind::Immediate);
    if (!tx) return failure(tx.error());
    auto old_pool = find_jbod_of_remote(db, *remote);
    // Three questions in order: did the lookup work, is the account in a pool, and is that pool a
    // different one. An account already in the target pool is not removed first.
    if (old_pool && *old_pool && **old_pool != *id) {
      auto removed = remove_pool_member(db, **old_pool, *remote);
      if (!removed) return failure(removed.error());
      log_info(kTarget, "Cuenta '{}' movida de JBOD '{}' a '{}'", *remote, **old_pool, *id);
    }
    // The new member goes last: after fill orders 0, 1 and 4 it gets 5. Taking the highest order
    // and not the member count matters once a removal has left a gap, since the count here, 3,
    // could fall before an existing member. An empty pool starts at 0.
    std::uint32_t order = 0;
    if (auto members = get_jbod_members(db, *id); members && !members->empty()) {
      order = std::ranges::max(*members, {}, &JbodMemberRow::fill_order).fill_order + 1;
    }
    auto added = set_pool_member(db, *id, *remote, order);
    if (!added) return failure(added.error());
    // Earlier failures return with tx uncommitted. The pool's space tracker must hear of the
    // member only after this commit, when the row is in place.
    if (auto committed = tx->commit(); !committed) return failure(committed.error());
    log_info(kTarget, "Cuenta '{}' añadida al JBOD '{}' (orden: {})", *remote, *id, order);
    // Files no member had room for may fit on the new one.
    if (state->pool_space) state->pool_space->members_changed();
    return answer_null();
  });
}

// Works on the database alone and asks rclone nothing, so unlike add_to_jbod it can run as Sync.
Answer remove_from_jbod(const CallContext& c) {
  auto id = c.arg<std::string>("jbodId");
  if (!id) return fail(id.error());
  auto remote = c.arg<std::string>("remoteName");
  if (!remote) return fail(remote.error());
  auto state = c.require<AppState>();
  return with_db(*state->db, [&](Database& db) -> Answer {
    auto removed = remove_pool_member(db, *id, *remote);
    if (!removed) return fail(fmt::format("Error eliminando miembro: {}", removed.error()));
    log_info(kTarget, "Cuenta '{}' eliminada del JBOD '{}'", *remote, *id);
    return answer_null();
  });
}

}  // namespace

// Makes sure a pool exists, as hard_reset needs after emptying the tables. Calling it again is
// harmless, because it inserts only when the count is 0. A count that cannot be read inserts
// nothing, and failures are logged and not reported to the caller.
void ensure_default_jbod(Database& db) {
  auto count = count_jbods(db);
  if (!count) {
    log_warn("zadurivud_ivo::commands", "Error contando JBODs: {}", count.error());
    return;
  }
  if (*count > 0) {
    log_debug("zadurivud_ivo::commands", "{} JBODs existentes, no se necesita seed", *count);
    return;
  }
  if (auto seeded = insert_jbod(db, "jbod_1", "JBOD 1"); seeded) {
    log_info("zadurivud_ivo::commands", "JBOD_1 creado automáticamente como pool por defecto");
  } else {
    log_warn("zadurivud_ivo::commands", "Error creando JBOD_1 por defecto: {}", seeded.error());
  }
}

void register_pool_commands(CommandTable& table) {
  table.add("get_jbods", RunMode::Async, get_jbods);
  table.add("create_jbod", RunMode::Sync, create_jbod);
  table.add("rename_jbod", RunMode::Sync, rename_jbod);
  table.add("delete_jbod", RunMode::Sync, delete_jbod);
  // Asks rclone which remotes exist: not on the window's thread.
  table.add("add_to_jbod", RunMode::Async, add_to_jbod);
  table.add("remove_from_jbod", RunMode::Sync, remove_from_jbod);
}

}  // namespace vk
