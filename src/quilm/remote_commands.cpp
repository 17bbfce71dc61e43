// The twelve remote commands. Each yields one result text and never fails
// as a whole. The texts keep the member order the companion knows; every
// value that carries outside text goes in through the JSON writer, so a
// crafted name cannot add members of its own.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "lib/logging.h"
#include "lib/rule_folder.h"
#include "network/reply_limits.h"
#include "orchestrator/orchestrator.h"
#include "quilm/remote_control.h"
#include "quilm/tokens.h"
#include "rclone/accounts.h"
#include "records/app_records.h"
#include "records/sync_rule.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::quilm::poller";
// Must stay equal to the "reason" that `queue_force_logout` writes into its payload;
// `force_logout` refuses every other text.
constexpr std::string_view kLogoutReason = "new_login_from_other_device";
constexpr std::uint32_t kHistoryRows = 50;
constexpr std::uint32_t kFileRows = 100;

// Compact, on one line. The replace handler turns bytes that are not valid UTF-8 into U+FFFD; the
// default handler would throw, and a command has to end in a text.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON string literal of `text`, escaped.
std::string json_quoted(std::string_view text) { return dump(Json(std::string(text))); }

// The doubled braces are literal ones for fmt, and `json_quoted` brings its own quotes, so the
// placeholder stands bare: the error `no "x"` becomes {"error":"no \"x\""}.
std::string error_text(std::string_view error) {
  return fmt::format(R"({{"error":{}}})", json_quoted(error));
}

// Takes the pause mutex itself, so a caller must not already hold it. Without a flag the program
// counts as not paused.
bool read_paused(const RemoteControl& control) {
  if (!control.paused) return false;
  std::lock_guard lock(control.paused->mutex);
  return control.paused->paused;
}

// The payload as a JSON value; none for an absent payload or one that is no JSON.
std::optional<Json> payload_json(const std::optional<std::string>& payload) {
  // An absent payload and an unreadable one look the same to callers, which answer both with one
  // error.
  if (!payload) return std::nullopt;
  auto value = read_record_text<Json>(*payload);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A string member, else the empty text; a boolean member, else true.
std::string text_member(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only a real JSON boolean false turns something off: a missing member, the string "false" or the
// number 0 all read as true.
bool flag_member(const Json& value, const char* key) {
  if (!value.is_object()) return true;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() ? it->get<bool>() : true;
}

// Errors travel in the same "message" member as a reply, so the companion shows them as chat text.
// An absent payload goes to the assistant as an empty message.
std::string ai_chat(const RemoteControl& control, const std::optional<std::string>& payload) {
  const std::string message = payload.value_or("");
  // Each message is stored and carried in every later prompt of the thread.
  if (message.size() > kRemoteChatMessageMaxBytes)
    return dump(Json{{"message", "Error IA: mensaje demasiado largo (máx. 32 KB)"}});
  // The summary takes and releases the connection before the assistant is called, so a slow reply
  // does not keep other users of the database waiting.
  const std::string status = remote_status_summary(control);
  Result<std::string> reply = control.assistant
                                  ? control.assistant(message, status)
                                  : Result<std::string>(fail("el asistente no está disponible"));
  if (!reply) {
    log_warn(kTarget, "ai_chat remoto falló: {}", reply.error());
    return dump(Json{{"message", fmt::format("Error IA: {}", reply.error())}});
  }
  return dump(Json{{"message", *reply}});
}

std::string get_rules(const RemoteControl& control) {
  auto rules = with_db(*control.db, [](Database& db) { return load_sync_rules(db); });
  if (!rules) return "[]";
  return serialize_sync_rules(*rules);
}

std::string get_files(const RemoteControl& control) {
  auto paths = with_db(*control.db, [](Database& db) { return latest_file_paths(db, kFileRows); });
  return dump(Json(paths));
}

// The count covers triggers the channel accepted, not finished syncs: with three enabled rules and
// room for two events, the answer says "rules_synced":2. Without an event sender it says 0 and is
// still ok.
std::string force_sync(const RemoteControl& control) {
  // The connection stays held during the whole loop, which is why the sends below must not block.
  return with_db(*control.db, [&](Database& db) -> std::string {
    auto rules = load_sync_rules(db);
    if (!rules) return error_text(rules.error());
    std::uint32_t sent = 0;
    for (const SyncRule& rule : *rules) {
      // A disabled rule is skipped and not counted; a forced sync does not override the switch.
      if (!rule.enabled) continue;
      // Never waits for room: a full channel drops the trigger.
      OrchestratorEvent event{rule.id, OrchestratorEventKind::Changed, {rule.source_path}};
      if (control.events && control.events->try_send(std::move(event))) ++sent;
    }
    return fmt::format(R"({{"ok":true,"rules_synced":{}}})", sent);
  });
}

// As the interface's pause: the flag for the status, and the queue held
// back so that no new transfer starts (running ones finish).
std::string set_pause(const RemoteControl& control, bool paused) {
  // The lock ends with this block, before the queue is called, so the pause mutex is never held
  // while the queue does its own work.
  if (control.paused) {
    std::lock_guard lock(control.paused->mutex);
    control.paused->paused = paused;
  }
  if (control.queue) control.queue->set_paused(paused);
  return paused ? R"({"ok":true,"paused":true})" : R"({"ok":true,"paused":false})";
}

// Works in two stages: the check, the change and the reread share one hold of the connection, then
// the runner is adjusted after it is released. The refusal and the reread rule leave the lambda
// through the captured variables.
std::string toggle_rule(const RemoteControl& control, const std::optional<std::string>& payload) {
  auto value = payload_json(payload);
  if (!value) return R"({"error":"Invalid payload"})";
  const std::string rule_id = text_member(*value, "rule_id");
  const bool enabled = flag_member(*value, "enabled");
  // Checked after both members are read, so a payload that is valid JSON but no object also ends
  // here, since `text_member` gives the empty text for it.
  if (rule_id.empty()) return R"({"error":"rule_id missing"})";
  std::optional<SyncRule> rule;
  std::optional<std::string> refused_folder;
  bool reread = false;
  auto changed = with_db(*control.db, [&](Database& db) -> Result<std::int64_t> {
    // Turning a rule on remotely sends its folder to the cloud with no word
    // on the desktop: only a folder a remote command could name itself.
    if (enabled) {
      // The folder is judged from the stored rule, not from the payload. If the rules cannot be
      // loaded, the command stops here with nothing changed. Turning a rule off skips this check.
      auto rules = load_sync_rules(db);
      if (!rules) return fail(std::move(rules.error()));
      auto it = std::ranges::find(*rules, rule_id, &SyncRule::id);
      if (it != rules->end() && !rule_folder_allowed(it->source_path, RuleFolderOrigin::Outside)) {
        refused_folder = it->source_path;
        // A placeholder success that leaves before the write; the caller recognises the refusal by
        // `refused_folder`, not by this number.
        return 0;
      }
    }
    auto rows = set_rule_enabled(db, rule_id, enabled);
    if (!rows) return rows;
    // `reread` separates two cases that both leave `rule` empty: the list was read and the rule is
    // not in it, so its runner is stopped, or the list could not be read, so the runner is left
    // alone.
    if (auto rules = load_sync_rules(db)) {
      reread = true;
      auto it = std::ranges::find(*rules, rule_id, &SyncRule::id);
      if (it != rules->end()) rule = *it;
    }
    return rows;
  });
  if (!changed) return error_text(changed.error());
  if (refused_folder) {
    log_warn(kTarget, "Activación remota rechazada para la regla {}: carpeta no permitida: {}",
             rule_id, *refused_folder);
    return error_text(fmt::format(
        "La carpeta de la regla no se puede activar a distancia: {}. Actívala desde el escritorio.",
        *refused_folder));
  }
  // The watcher or timer follows the stored rule, as after an edit.
  if (control.runner && reread) {
    if (rule) {
      control.runner->apply(*rule);
    } else {
      // Reached for an id with no stored rule; the answer below is still ok.
      control.runner->stop(rule_id);
    }
  }
  // fmt writes a bool as true or false, which is already a JSON literal; only the id needs
  // quoting.
  return fmt::format(R"({{"ok":true,"rule_id":{},"enabled":{}}})", json_quoted(rule_id), enabled);
}

// The setting lists the disabled accounts, so enabling removes a name and disabling adds one. With
// ["a","b"] stored, enabling "a" leaves ["b"], and disabling "c" gives ["a","b","c"].
std::string toggle_cloud_account(const RemoteControl& control, const std::optional<std::string>& payload) {
  auto value = payload_json(payload);
  if (!value) return R"({"error":"Invalid payload"})";
  const std::string name = text_member(*value, "remote_name");
  const bool enabled = flag_member(*value, "enabled");
  if (name.empty()) return R"({"error":"remote_name missing"})";
  // Covers the whole read, change and write of the list, so two writers that both take it cannot
  // lose each other's change. It is taken before the connection; code that needs both must keep
  // that order or risk a deadlock.
  std::lock_guard one_writer(disabled_remotes_mutex());
  return with_db(*control.db, [&](Database& db) -> std::string {
    std::vector<std::string> disabled = read_disabled_remotes(db);
    const bool listed = std::ranges::find(disabled, name) != disabled.end();
    // An account that is not listed is already enabled, so nothing is written.
    if (enabled && !listed)
      return fmt::format(R"({{"ok":true,"remote_name":{},"enabled":true}})", json_quoted(name));
    if (enabled) {
      std::erase(disabled, name);
    } else if (!listed) {
      // Added only when absent, so repeated disabling leaves no duplicates.
      disabled.push_back(name);
    }
    if (auto stored = set_setting(db, "disabled_remotes", dump(Json(disabled))); !stored)
      return error_text(stored.error());
    return fmt::format(R"({{"ok":true,"remote_name":{},"enabled":{}}})", json_quoted(name),
                       enabled);
  });
}

// Three checks, each with its own error text: the payload parses, it has a string "reason", and
// that reason is the known one. Only then is local state cleared.
std::string force_logout(const RemoteControl& control, const std::optional<std::string>& payload) {
  auto value = payload_json(payload);
  if (!value) return R"({"ok":false,"error":"parse_error"})";
  if (!value->is_object() || !value->contains("reason") || !(*value)["reason"].is_string())
    return R"({"ok":false,"error":"invalid_payload"})";
  if ((*value)["reason"].get<std::string>() != kLogoutReason) return R"({"ok":false,"error":"unknown_reason"})";
  // False leaves the re-link flag off, unlike the clearing after a refused refresh. The reply can
  // still be uploaded, because the poller holds its own copy of the access token for this cycle.
  with_db(*control.db, [](Database& db) { clear_quilm_local_state(db, false); });
  log_warn(kTarget, "Sesión cerrada remotamente: nuevo login desde otro dispositivo");
  return R"({"ok":true,"action":"logged_out","reason":"new_login_from_other_device"})";
}

// The monitor's latest probe when it has one; else one probe of our own,
// taken without holding the connection.
bool is_online(const RemoteControl& control) {
  // A monitor without a probe yet falls through to a probe of our own. Any status but Offline
  // counts as online.
  if (control.monitor) {
    if (auto status = latest_network_status(*control.monitor)) return *status != NetworkStatus::Offline;
  }
  return check_connectivity() != NetworkStatus::Offline;
}

std::string get_app_status(const RemoteControl& control) {
  // Asked before the connection is taken, since a probe may have to wait for the network.
  const bool online = is_online(control);
  const TaskCounts tasks = with_db(*control.db, [](Database& db) { return count_tasks(db); });
  const bool paused = read_paused(control);
  return serialize_app_status(make_app_status(tasks.active, tasks.queued, tasks.failed, paused, online));
}

// Remotes are listed and described with the connection free; the database is used only for the
// short read before and the short write after.
std::string get_cluster_info(const RemoteControl& control) {
  const RcloneContext rclone = control.rclone.for_one_command();
  auto remotes = list_remotes(rclone);
  if (!remotes) return error_text(remotes.error());
  const std::vector<std::string> disabled =
      with_db(*control.db, [](Database& db) { return read_disabled_remotes(db); });
  std::vector<RemoteEntry> listed;
  // Crypt remotes are left out of the answer and also of the count and names stored below.
  for (const RemoteEntry& remote : *remotes)
    if (remote.type != "crypt") listed.push_back(remote);
  std::vector<std::string> asked;
  for (const RemoteEntry& remote : listed) asked.push_back(remote.name);
  // Every account at once: silent ones cost the answer one time limit.
  const std::vector<RemoteDescription> described = describe_remotes(rclone, asked);
  Json entries = Json::array();
  Json names = Json::array();
  // Entries are matched by position: `asked` was filled in the order of `listed`, so
  // `described[i]` belongs to `listed[i]`. Filtering or sorting only one of them would give
  // accounts each other's figures.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const RemoteEntry& remote = listed[i];
    Json entry = Json::object();
    entry["remote_name"] = remote.name;
    entry["provider"] = remote.type;
    entry["display_name"] = described[i].display_name;
    const Result<RemoteSpaceInfo>& space = described[i].space;
    if (!space)
      log_warn(kTarget, "Error consultando espacio de '{}': {}", remote.name, space.error());
    // Zero has two meanings, told apart by "connected": with false the query failed, with true the
    // account answered without giving that figure.
    entry["used_bytes"] = space ? space->used.value_or(0) : 0;
    entry["total_bytes"] = space ? space->total.value_or(0) : 0;
    entry["connected"] = space.has_value();
    entry["enabled"] = std::ranges::find(disabled, remote.name) == disabled.end();
    entries.push_back(std::move(entry));
    names.push_back(remote.name);
  }
  // Stored from the same list as the answer, so count and names agree. A failed write is ignored
  // because the answer does not depend on it.
  with_db(*control.db, [&](Database& db) {
    (void)set_setting(db, "total_remote_count", std::to_string(entries.size()));
    (void)set_setting(db, "all_remote_names", dump(names));
  });
  return dump(entries);
}

std::string get_transfer_history(const RemoteControl& control) {
  auto history = with_db(*control.db, [](Database& db) { return load_transfer_history(db, kHistoryRows); });
  if (!history) return error_text(history.error());
  return serialize_transfer_entries(*history);
}

}  // namespace

std::string remote_status_summary(const RemoteControl& control) {
  // Both counts come from one hold of the connection. The pause flag is read after that hold has
  // ended.
  auto [tasks, rules] = with_db(*control.db, [](Database& db) {
    return std::pair{count_tasks(db), count_sync_rules(db)};
  });
  return fmt::format("Active transfers: {}, Queued: {}, Total rules: {}, Online: yes, Paused: {}", tasks.active,
                     tasks.queued, rules, read_paused(control) ? "yes" : "no");
}

// Types are matched exactly, case included. Commands that take no payload ignore one that is sent,
// and an unknown type is echoed back escaped through `error_text`.
std::string remote_command_result(const RemoteControl& control, std::string_view type,
                                  const std::optional<std::string>& payload) {
  if (type == "ai_chat") return ai_chat(control, payload);
  if (type == "get_rules") return get_rules(control);
  if (type == "get_files") return get_files(control);
  if (type == "force_sync") return force_sync(control);
  if (type == "pause_sync") return set_pause(control, true);
  if (type == "resume_sync") return set_pause(control, false);
  if (type == "toggle_rule") return toggle_rule(control, payload);
  if (type == "force_logout") return force_logout(control, payload);
  if (type == "get_app_status") return get_app_status(control);
  if (type == "get_cluster_info") return get_cluster_info(control);
  if (type == "get_transfer_history") return get_transfer_history(control);
  if (type == "toggle_cloud_account") return toggle_cloud_account(control, payload);
  return error_text(fmt::format("Unknown command: {}", type));
}

}  // namespace vk
