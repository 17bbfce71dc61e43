// Which member of a storage pool takes a file: the member that holds it
// while that member has room, else the first in fill order with room whose
// breaker lets work through; a folder's files placed together where they
// fit, else one by one.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "queue/queue.h"
#include "records/json_conventions.h"
#include "storage/accessors.h"
#include "storage/sent_record.h"
#include "storage/settings.h"
#include "storage/tasks.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator::jbod";
// How long a folder's placement waits for the first figure of a member whose
// files lie on this machine (its `about` reads a local disk).
constexpr auto kFirstFigureWait = std::chrono::seconds(10);

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string free_text(const std::optional<std::uint64_t>& free) {
  return free ? std::to_string(*free) : std::string("desconocido");
}

std::optional<std::uint64_t> room_of(Database& db, PoolSpace* space, const std::string& remote,
                                     const std::string& folder) {
  return space != nullptr ? space->room(db, remote, folder) : recorded_free_space(db, remote);
}

bool fits(const std::optional<std::uint64_t>& free, std::uint64_t size) {
  return !free || *free >= size;
}

// The members a placement may choose, in fill order: neither disabled nor
// absent from rclone.conf.
struct Candidates {
  std::vector<std::string> usable;
  bool any_member = false;
};

Result<Candidates> candidates(Database& db, PoolSpace* space, const std::string& pool_id,
                              const std::vector<std::string>& disabled) {
  auto members = get_jbod_members(db, pool_id);
  if (!members)
    return fail(fmt::format("Error leyendo miembros de JBOD '{}': {}", pool_id, members.error()));
  Candidates out;
  out.any_member = !members->empty();
  for (const auto& member : *members) {
    // A disabled account receives nothing, not even through its pool.
    if (listed(disabled, member.remote_name)) {
      log_debug(kTarget, "JBOD '{}': remote '{}' desactivado, probando siguiente", pool_id,
                member.remote_name);
      continue;
    }
    // A member whose section left rclone.conf would fail every upload.
    if (space != nullptr && !space->configured(member.remote_name)) {
      if (space->first_warning_for(member.remote_name))
        log_warn(kTarget, "JBOD '{}': '{}' no es una cuenta configurada; se omite", pool_id,
                 member.remote_name);
      continue;
    }
    out.usable.push_back(member.remote_name);
  }
  return out;
}

void reserve(PoolSpace* space, const std::string& task_id, const std::string& remote,
             const std::string& folder, std::uint64_t size) {
  if (space != nullptr) space->reserve(task_id, remote, folder, size);
}

struct PathInfo {
  std::uint64_t size = 0;
  bool folder = false;
};

// 0 when the path cannot be looked at (it vanished in between): the task
// is made all the same and its job finds the file gone.
PathInfo path_info(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size < 0) return {};
  return {S_ISDIR(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size),
          S_ISDIR(info.st_mode)};
}

bool all_members_disabled(Database& db, const std::string& pool_id,
                          const std::vector<std::string>& disabled) {
  auto members = get_jbod_members(db, pool_id);
  if (!members) return false;
  return std::all_of(members->begin(), members->end(), [&](const JbodMemberRow& member) {
    return listed(disabled, member.remote_name);
  });
}

}  // namespace

std::vector<std::string> read_disabled_remotes(Database& db) {
  auto stored = get_setting(db, "disabled_remotes");
  if (!stored || !*stored) return {};
  auto names = read_record_text<std::vector<std::string>>(**stored);
  return names ? std::move(*names) : std::vector<std::string>{};
}

namespace {

// `place_in_pool` among members already read, so a folder's files placed one
// by one read the pool once.
Result<std::string> place_among(Database& db, PoolSpace* space,
                                const Result<Candidates>& members, const PoolRequest& request) {
  const std::string& pool_id = request.pool_id;
  if (!members) return fail(members.error());
  if (!members->any_member)
    return fail(fmt::format("JBOD '{}' no tiene miembros asignados", pool_id));

  std::vector<std::string> tried;
  const auto choose = [&](const std::string& remote, const std::optional<std::uint64_t>& free) {
    log_debug(kTarget, "JBOD '{}': archivo ({}B) → remote '{}' (libre: {}B)", pool_id, request.size,
              remote, free_text(free));
    reserve(space, request.task_id, remote, request.cloud_folder, request.size);
    return remote;
  };
  // The holder keeps the file while it has room, so a new version replaces
  // the old one there rather than standing beside it elsewhere.
  if (request.holder && listed(members->usable, *request.holder) &&
      !listed(request.excluded, *request.holder)) {
    const auto free = room_of(db, space, *request.holder, request.cloud_folder);
    const std::uint64_t growth = growth_on_holder(request.size, request.held_size);
    if (fits(free, growth)) {
      log_debug(kTarget, "JBOD '{}': archivo ({}B) sigue en '{}' (libre: {}B)", pool_id,
                request.size, *request.holder, free_text(free));
      reserve(space, request.task_id, *request.holder, request.cloud_folder, growth);
      return *request.holder;
    }
  }
  // The first member with room whose breaker holds work back: the file
  // waits there when no other member takes it.
  std::optional<std::pair<std::string, std::optional<std::uint64_t>>> held_back;
  for (const std::string& remote : members->usable) {
    tried.push_back(remote);
    if (listed(request.excluded, remote)) {
      log_debug(kTarget, "JBOD '{}': remote '{}' ya rechazó este archivo, probando siguiente",
                pool_id, remote);
      continue;
    }
    const auto free = room_of(db, space, remote, request.cloud_folder);
    if (!fits(free, request.size)) {
      log_debug(
          kTarget,
          "JBOD '{}': remote '{}' sin espacio (libre: {}B < archivo: {}B), probando siguiente",
          pool_id, remote, *free, request.size);
      if (space != nullptr) space->short_of_room(remote, request.cloud_folder);
      continue;
    }
    // A member that does not answer would hold the file until its breaker
    // closes; another member takes it meanwhile.
    if (space != nullptr && !space->takes_work(remote)) {
      log_debug(kTarget,
                "JBOD '{}': remote '{}' no admite trabajo ahora (circuit breaker), "
                "probando siguiente",
                pool_id, remote);
      if (!held_back) held_back.emplace(remote, free);
      continue;
    }
    return choose(remote, free);
  }
  if (held_back && request.settle_on_held) return choose(held_back->first, held_back->second);
  if (held_back)
    return fail(fmt::format("JBOD '{}': ningún otro miembro admite trabajo ahora", pool_id));
  if (tried.empty()) return fail(fmt::format("JBOD '{}' no tiene miembros activos", pool_id));
  std::string names;
  for (const auto& name : tried) names += (names.empty() ? "" : ", ") + name;
  return fail(
      fmt::format("JBOD '{}' lleno — ningún miembro ({}) tiene espacio para el archivo ({}B)",
                  pool_id, names, request.size));
}

}  // namespace

Result<std::string> place_in_pool(Database& db, PoolSpace* space, const PoolRequest& request) {
  return place_among(db, space, candidates(db, space, request.pool_id, request.disabled), request);
}

std::optional<PoolHolding> pool_holder(Database& db, const QueueTask& task,
                                       std::int64_t folder_id) {
  if (folder_id == 0) {
    const auto folder = folder_now(db, task.rule_id, task.rule_folder);
    if (!folder || folder->id == 0) return std::nullopt;
    folder_id = folder->id;
  }
  auto entries = sent_files_at(db, task.rule_id, folder_id, task.local_path.native());
  if (!entries) return std::nullopt;
  std::optional<PoolHolding> newest;
  for (SentFile& entry : *entries) {
    if (entry.target_pool != task.target_pool) continue;
    if (newest && parse_time_text(entry.sent_at) <= parse_time_text(newest->entry.sent_at))
      continue;
    newest = PoolHolding{entry.remote, entry.size, entry};
  }
  return newest;
}

std::string pool_cloud_folder(const QueueTask& task) {
  std::size_t below = 1;
  if (!task.rule_folder.empty()) {
    // A path outside the rule's folder has the base itself as its target.
    const std::vector<std::string> path = path_names(task.local_path);
    const std::vector<std::string> rule = path_names(task.rule_folder);
    below = names_within(path, rule) ? path.size() - rule.size() : 0;
  }
  std::string folder = task.target_path;
  for (; below > 0; --below) {
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return {};
    folder.erase(slash == 0 ? 1 : slash);
  }
  return folder;
}

std::uint64_t growth_on_holder(std::uint64_t size, const std::optional<std::uint64_t>& held_size) {
  const std::uint64_t held = held_size.value_or(0);
  return size > held ? size - held : 0;
}

PoolRequest task_pool_request(Database& db, const QueueTask& task,
                              const std::vector<std::string>& disabled_remotes) {
  const PathInfo info = path_info(task.local_path);
  // A folder's files are placed by its job, which walks it; the member
  // named here only stands for the pool until then.
  PoolRequest request{task.target_pool,     info.size,    disabled_remotes,
                      task.refused_members, std::nullopt, info.folder ? std::string() : task.id};
  request.cloud_folder = pool_cloud_folder(task);
  if (!info.folder) {
    if (auto holding = pool_holder(db, task)) {
      request.holder = std::move(holding->member);
      request.held_size = holding->size;
    }
  }
  return request;
}

bool place_task_in_pool(Database& db, PoolSpace* space, QueueTask& task,
                        const std::vector<std::string>& disabled_remotes) {
  auto member = place_in_pool(db, space, task_pool_request(db, task, disabled_remotes));
  if (!member) {
    log_error(kTarget, "JBOD resolver falló para '{}': {}; sin subir: '{}'", task.target_pool,
              member.error(), lossy_path(task.local_path));
    // Members all disabled by the user: as for a disabled plain target,
    // nothing is owed.
    if (member.error() == fmt::format("JBOD '{}' no tiene miembros activos", task.target_pool) &&
        all_members_disabled(db, task.target_pool, disabled_remotes))
      return false;
    // Kept as a failed row of the pool, so the status counts it and the
    // file is placed again once the pool has room.
    QueueTask unplaced = task;
    unplaced.target_remote = task.target_pool;
    unplaced.last_error = member.error();
    if (auto stored = store_unplaced_task(db, unplaced); !stored)
      log_warn(kTarget, "No se pudo guardar la tarea sin miembro: {}", stored.error());
    return false;
  }
  task.target_remote = std::move(*member);
  // What this task now places supersedes a row no member had taken.
  (void)remove_unplaced_tasks(db, task.rule_id, task.target_pool, {task.local_path.native()});
  return true;
}

PoolFiles place_pool_files(Database& db, PoolSpace* space, const std::string& pool_id,
                           const std::string& cloud_folder,
                           const std::vector<std::string>& disabled,
                           const std::vector<PoolFile>& files, const std::string& task_id) {
  PoolFiles out;
  std::map<std::string, std::size_t> group_of;  // member → index in out.groups
  const auto take = [&](const std::string& member, std::size_t file) {
    auto [at, added] = group_of.emplace(member, out.groups.size());
    if (added) out.groups.push_back({member, {}});
    out.groups[at->second].second.push_back(file);
  };
  auto members = candidates(db, space, pool_id, disabled);
  const std::vector<std::string> usable = members ? members->usable : std::vector<std::string>{};
  // A disk of this machine whose room was never read is read first: handed
  // the whole folder unread, it would refuse for room what does not fit.
  if (space != nullptr)
    for (const std::string& member : usable)
      (void)space->room_once_read(db, member, cloud_folder, kFirstFigureWait);

  // Held files first, each holder's together while they fit.
  std::map<std::string, std::vector<std::size_t>> held;
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PoolFile& file = files[i];
    if (file.holder && listed(usable, *file.holder) && !listed(file.excluded, *file.holder))
      held[*file.holder].push_back(i);
    else
      rest.push_back(i);
  }
  // What a holder already holds takes no more room: only what grew counts.
  for (const auto& [holder, indexes] : held) {
    const auto free = room_of(db, space, holder, cloud_folder);
    std::uint64_t total = 0;
    for (std::size_t i : indexes) total += growth_on_holder(files[i].size, files[i].held_size);
    if (fits(free, total)) {
      reserve(space, task_id, holder, cloud_folder, total);
      for (std::size_t i : indexes) take(holder, i);
      continue;
    }
    std::uint64_t left = free.value_or(0);
    for (std::size_t i : indexes) {
      const std::uint64_t growth = growth_on_holder(files[i].size, files[i].held_size);
      if (growth <= left) {
        left -= growth;
        reserve(space, task_id, holder, cloud_folder, growth);
        take(holder, i);
      } else {
        rest.push_back(i);
      }
    }
  }
  if (rest.empty()) return out;
  std::sort(rest.begin(), rest.end());

  // The others together where they all fit, so a folder stays whole.
  PoolRequest together{pool_id, 0, disabled, {}, std::nullopt, task_id};
  together.cloud_folder = cloud_folder;
  for (std::size_t i : rest) {
    together.size += files[i].size;
    for (const std::string& member : files[i].excluded)
      if (!listed(together.excluded, member)) together.excluded.push_back(member);
  }
  if (auto member = place_among(db, space, members, together)) {
    for (std::size_t i : rest) take(*member, i);
    return out;
  }
  for (std::size_t i : rest) {
    PoolRequest one{pool_id, files[i].size, disabled, files[i].excluded, std::nullopt, task_id};
    one.cloud_folder = cloud_folder;
    auto member = place_among(db, space, members, one);
    if (member) {
      take(*member, i);
      continue;
    }
    if (out.unplaced.empty()) out.unplaced_reason = member.error();
    out.unplaced.push_back(i);
  }
  return out;
}

}  // namespace vk
