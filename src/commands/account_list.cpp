/*
 * Answers the page's account commands by joining rclone's configuration, what the remotes say
 * about themselves, and the pools and disabled list in the database. The two listing handlers drop
 * crypt remotes, build an entry per remaining remote and store the names they listed before
 * answering. A single account goes through the same filter and the same account_info, so its
 * figures are built as in the full listing. Switching and removal change the database, and removal
 * goes to rclone first.
 */
#include <algorithm>

#include <fmt/format.h>

#include "commands/account_commands.h"
#include "orchestrator/orchestrator.h"
#include "commands/account_internal.h"
#include "commands/app_state.h"
#include "lib/logging.h"
#include "quilm/tokens.h"
#include "rclone/accounts.h"
#include "rclone/config_commands.h"
#include "records/app_records.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";
// Toggling writes under this key, while read_disabled_remotes does the reading. Both must name the
// same setting, or a switched-off account would still be listed as enabled.
constexpr std::string_view kDisabledKey = "disabled_remotes";

// Gives a JSON array without whitespace: the names a and b become ["a","b"], and no names become
// []. The replace handler matters because dump throws on invalid UTF-8 by default; here a bad byte
// becomes the replacement character instead.
std::string compact_names(const std::vector<std::string>& names) {
  return Json(names).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The remotes the listings show: a "crypt" remote wraps another listed one.
std::vector<RemoteEntry> listed_accounts(const std::vector<RemoteEntry>& remotes) {
  std::vector<RemoteEntry> listed;
  for (const RemoteEntry& remote : remotes)
    if (remote.type != "crypt") listed.push_back(remote);
  return listed;
}

// The lookup has two layers: the outer says whether the query worked, the inner whether the remote
// is in a pool. A failed query gives the same nullopt as a remote without a pool, so it cannot
// stop a listing.
std::optional<std::string> pool_of(AppState& state, const std::string& remote) {
  auto pool = with_db(*state.db, [&](Database& db) { return find_jbod_of_remote(db, remote); });
  if (!pool) return std::nullopt;
  return *pool;
}

// Turns a remote's description into the page's record. An answer with used 500 and no total gives
// connected, 500 of 0, and space_unsupported set, so the page must look at that flag before
// trusting the zero. When the space query failed, the byte fields and connected keep their
// defaults and the reason goes to the log.
CloudAccountInfo account_info(AppState& state, const RemoteEntry& remote,
                              const RemoteDescription& description,
                              const std::vector<std::string>& disabled) {
  CloudAccountInfo info;
  info.remote_name = remote.name;
  info.provider = remote.type;
  info.display_name = description.display_name;
  if (const auto& space = description.space) {
    info.connected = true;
    info.used_bytes = space->used.value_or(0);
    info.total_bytes = space->total.value_or(0);
    // An answer without a total (a WebDAV server that reports no quota
    // answers "{}") tells no space: unknown, not 0 of 0.
    info.space_unsupported = !space->total.has_value();
  } else {
    info.space_unsupported = description.space_unsupported;
    log_warn(kTarget, "Error consultando espacio de '{}': {}", remote.name, space.error());
  }
  // The setting holds the names switched off, so an account that was never toggled counts as
  // enabled without needing a row anywhere.
  info.enabled = std::ranges::find(disabled, remote.name) == disabled.end();
  info.jbod_id = pool_of(state, remote.name);
  return info;
}

// Expects the filtered listing, so crypt remotes stay out of the stored names. The whole list is
// replaced, which also drops accounts that have since been removed.
void store_remote_names(AppState& state, const std::vector<RemoteEntry>& listed) {
  std::vector<std::string> names;
  for (const RemoteEntry& remote : listed) names.push_back(remote.name);
  with_db(*state.db, [&](Database& db) {
    // Only the backup export reads it; a failed write just keeps the older list.
    (void)set_setting(db, "all_remote_names", compact_names(names));
  });
}

// Returns a copy, so callers can search it for each account without holding the connection.
std::vector<std::string> disabled_remotes(AppState& state) {
  return with_db(*state.db, [](Database& db) { return read_disabled_remotes(db); });
}

Answer get_cluster_info(const CallContext& c) {
  auto state = c.require<AppState>();
  // A remote that did not answer in time is asked nothing more.
  const RcloneContext rclone = state->rclone.for_one_command();
  auto remotes = list_remotes(rclone);
  // A failed listing is answered as an empty list, not as an error. Returning here also skips
  // store_remote_names, so the stored names are not overwritten with nothing.
  if (!remotes) {
    log_warn(kTarget, "No se pudieron listar remotes: {}", remotes.error());
    return serialize_cloud_accounts({});
  }
  const std::vector<std::string> disabled = disabled_remotes(*state);
  const std::vector<RemoteEntry> listed = listed_accounts(*remotes);
  std::vector<std::string> names;
  for (const RemoteEntry& remote : listed) names.push_back(remote.name);
  // Every account at once: silent ones cost the listing one time limit.
  const std::vector<RemoteDescription> described = describe_remotes(rclone, names);

  std::vector<CloudAccountInfo> accounts;
  // Pairs by position: names was filled in the order of listed, so described[i] must belong to
  // listed[i]. Sorting or filtering one of them in between would give accounts each other's
  // figures.
  for (std::size_t i = 0; i < listed.size(); ++i)
    accounts.push_back(account_info(*state, listed[i], described[i], disabled));
  store_remote_names(*state, listed);
  const auto connected = std::ranges::count(accounts, true, &CloudAccountInfo::connected);
  log_info(kTarget, "Clúster: {} cuentas, {} conectadas", accounts.size(), connected);
  return serialize_cloud_accounts(accounts);
}

// The accounts as rclone's configuration holds them, no server asked: the
// page lists them at once and asks each one's figures with
// `get_cloud_account`.
Answer list_cloud_accounts(const CallContext& c) {
  auto state = c.require<AppState>();
  auto remotes = list_remotes(state->rclone);
  // Unlike get_cluster_info, this reports the failure, so the page can tell it from a user with no
  // accounts.
  if (!remotes) return fail(fmt::format("No se pudieron listar remotes: {}", remotes.error()));
  const std::vector<std::string> disabled = disabled_remotes(*state);
  const std::vector<RemoteEntry> listed = listed_accounts(*remotes);
  // Without the dump each account is named by its remote name.
  const RcloneConfigDump dump = config_dump(state->rclone).value_or(RcloneConfigDump{});
  std::vector<CloudAccountEntry> entries;
  for (const RemoteEntry& remote : listed) {
    entries.push_back(CloudAccountEntry{
        remote.name, remote.type, configured_display_name(dump, remote.name),
        std::ranges::find(disabled, remote.name) == disabled.end(), pool_of(*state, remote.name)});
  }
  store_remote_names(*state, listed);
  return serialize_cloud_account_entries(entries);
}

// One account of `get_cluster_info`, asked on its own.
Answer get_cloud_account(const CallContext& c) {
  auto name = c.arg<std::string>("remoteName");
  if (!name) return fail(name.error());
  auto state = c.require<AppState>();
  const RcloneContext rclone = state->rclone.for_one_command();
  auto remotes = list_remotes(rclone);
  if (!remotes) return fail(fmt::format("No se pudieron listar remotes: {}", remotes.error()));
  const std::vector<RemoteEntry> listed = listed_accounts(*remotes);
  // The search runs over the filtered list, so the name of a crypt remote is answered as not
  // configured, even though rclone holds it.
  const auto remote = std::ranges::find(listed, *name, &RemoteEntry::name);
  if (remote == listed.end()) return fail(fmt::format("Cuenta no configurada: '{}'", *name));
  // One name goes in, so front() is its description. The name has been found in the configuration
  // by now, and an unknown one is never asked about.
  const std::vector<RemoteDescription> described = describe_remotes(rclone, {*name});
  return serialize_cloud_account(
      account_info(*state, *remote, described.front(), disabled_remotes(*state)));
}

// Reads the disabled list, changes it and writes it back whole. With ["a"] stored, disabling b
// gives ["a","b"], disabling b again changes nothing, and enabling a then leaves ["b"].
Answer toggle_cloud_account(const CallContext& c) {
  auto name = c.arg<std::string>("remoteName");
  if (!name) return fail(name.error());
  auto enabled = c.arg<bool>("enabled");
  if (!enabled) return fail(enabled.error());
  log_info(kTarget, "Alternando estado de cuenta {} -> enabled: {}", *name, *enabled);
  auto state = c.require<AppState>();
  // Held across the read and the write, so two changes cannot start from the same old list and
  // lose one of them. It is taken before the connection; code that needs both must keep that
  // order, or two threads could block each other.
  std::lock_guard one_writer(disabled_remotes_mutex());
  return with_db(*state->db, [&](Database& db) -> Answer {
    std::vector<std::string> disabled = read_disabled_remotes(db);
    if (*enabled) {
      std::erase(disabled, *name);
    } else if (std::ranges::find(disabled, *name) == disabled.end()) {
      disabled.push_back(*name);
    }
    if (auto stored = set_setting(db, kDisabledKey, compact_names(disabled)); !stored)
      return fail(stored.error());
    return answer_null();
  });
}

// True when rclone's configuration, read again, no longer holds the remote.
bool remote_is_gone(const RcloneContext& rclone, const std::string& name) {
  // A listing that fails yields false: not knowing counts as still there, so the caller reports
  // the deletion error instead of carrying on.
  auto remotes = list_remotes(rclone);
  return remotes && std::ranges::find(*remotes, name, &RemoteEntry::name) == remotes->end();
}

// rclone's configuration goes first and the database follows. If the deletion fails and the remote
// is still configured, the handler returns before touching the pool, so a remote that still exists
// keeps its membership.
Answer remove_cloud_account(const CallContext& c) {
  auto state = c.require<AppState>();
  auto name = c.arg<std::string>("remoteName");
  if (!name) return fail(name.error());
  log_info(kTarget, "Eliminando cuenta cloud: {}", *name);
  if (auto deleted = delete_remote(state->rclone, *name); !deleted) {
    // A remote already gone from the configuration is removed all the same:
    // otherwise its pool membership could never be taken away.
    if (!remote_is_gone(state->rclone, *name)) return fail(deleted.error());
    log_warn(kTarget, "La cuenta '{}' ya no está en la configuración de rclone: {}", *name,
             deleted.error());
  }
  with_db(*state->db, [&](Database& db) {
    auto pool = find_jbod_of_remote(db, *name);
    // An account in no pool ends only this lambda; the backup trigger and the null answer below
    // still run.
    if (!pool || !*pool) return;
    (void)remove_pool_member(db, **pool, *name);
    log_info(kTarget, "Cuenta '{}' eliminada del JBOD '{}'", *name, **pool);
  });
  log_info(kTarget, "Cuenta '{}' eliminada correctamente", *name);
  with_db(*state->db, [](Database& db) { trigger_config_backup(db); });
  return answer_null();
}

Answer check_rclone_command(const CallContext& c) {
  auto version = check_rclone(c.require<AppState>()->rclone);
  if (!version) return fail(version.error());
  return Json(*version).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Answer list_backends_command(const CallContext& c) {
  auto state = c.require<AppState>();
  auto names = state->backends->get(state->rclone);
  if (!names) return fail(names.error());
  return Json(*names).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The answer is the bare count, which is already valid JSON: two removed accounts give 2.
Answer cleanup_duplicates_command(const CallContext& c) {
  auto removed = cleanup_duplicate_accounts(c.require<AppState>()->rclone.for_one_command());
  if (!removed) return fail(removed.error());
  return std::to_string(*removed);
}

}  // namespace

// The toggle works on the database alone and is the one Sync entry. Handlers that wait for rclone
// or a provider belong in Async.
void register_account_commands(CommandTable& table) {
  table.add("get_cluster_info", RunMode::Async, get_cluster_info);
  table.add("list_cloud_accounts", RunMode::Async, list_cloud_accounts);
  table.add("get_cloud_account", RunMode::Async, get_cloud_account);
  table.add("toggle_cloud_account", RunMode::Sync, toggle_cloud_account);
  table.add("remove_cloud_account", RunMode::Async, remove_cloud_account);
  table.add("add_cloud_account", RunMode::Async, add_cloud_account);
  table.add("check_rclone", RunMode::Async, check_rclone_command);
  table.add("list_rclone_backends", RunMode::Async, list_backends_command);
  table.add("cleanup_duplicate_accounts", RunMode::Async, cleanup_duplicates_command);
}

}  // namespace vk
