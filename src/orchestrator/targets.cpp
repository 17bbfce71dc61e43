// Where one path of a rule goes: one task per target, a pool target placed
// on one of its members (`place_task_in_pool`).
#include <algorithm>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "orchestrator/orchestrator.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

// The components of a path as a comparison sees them: no empty ones from
// repeated or trailing separators, no "." after the first.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

// `path` relative to `source_path`, component by component, as the bytes of
// its names joined by '/'; none when `path` is not the folder or inside it.
std::optional<std::string> relative_components(const std::filesystem::path& source_path,
                                               const std::filesystem::path& path) {
  const auto prefix = components(source_path);
  const auto full = components(path);
  if (full.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), full.begin()))
    return std::nullopt;
  std::string relative;
  for (std::size_t i = prefix.size(); i < full.size(); ++i) {
    if (!relative.empty()) relative.push_back('/');
    relative += full[i];
  }
  // A backslash separates folders only where it is the platform's
  // separator; elsewhere it is a character of the name like any other.
  if constexpr (std::filesystem::path::preferred_separator == '\\')
    std::replace(relative.begin(), relative.end(), '\\', '/');
  return relative;
}

bool has_parent_step(std::string_view relative) {
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<PoolChoice> resolve_jbod_target(Database& db, std::string_view jbod_id,
                                       std::uint64_t file_size, std::string_view remote_path,
                                       const std::vector<std::string>& disabled_remotes,
                                       PoolSpace* space) {
  PoolRequest request{std::string(jbod_id), file_size, disabled_remotes, {}, {}, {}};
  request.cloud_folder = std::string(remote_path);
  auto member = place_in_pool(db, space, request);
  if (!member) return fail(member.error());
  return PoolChoice{std::move(*member), std::string(remote_path)};
}

std::string relative_target_text(const std::filesystem::path& source_path,
                                 const std::filesystem::path& path) {
  return relative_components(source_path, path).value_or(std::string());
}

std::optional<std::string> target_relative_path(const std::filesystem::path& source_path,
                                                const std::filesystem::path& path) {
  auto relative = relative_components(source_path, path);
  // A ".." would climb out of the target folder at the remote: the upload
  // would write, and the removal delete, beside it.
  if (relative && !has_parent_step(*relative)) return relative;
  log_warn(kTarget, "Ruta fuera del destino, omitida: {}", lossy_path(path));
  return std::nullopt;
}

std::string join_target_path(std::string_view base_path, std::string_view relative) {
  std::string target(base_path);
  std::replace(target.begin(), target.end(), '\\', '/');
  if (relative.empty()) return target;
  if (target.empty() || !target.ends_with('/')) target.push_back('/');
  target += relative;
  return target;
}

std::vector<QueueTask> resolve_targets(const std::string& rule_id, const std::string& source_path,
                                       const std::filesystem::path& path,
                                       const std::vector<SyncTarget>& targets,
                                       const std::string& strategy,
                                       const std::string& conflict_strategy, Database* db,
                                       const std::vector<std::string>& disabled_remotes,
                                       PoolSpace* space) {
  const auto relative = target_relative_path(source_path, path);
  if (!relative) return {};
  const std::optional<MountKey> mount_key = task_mount_key(path, source_path);
  std::vector<QueueTask> tasks;
  for (const auto& target : targets) {
    QueueTask task;
    task.id = new_task_id();
    task.rule_id = rule_id;
    task.local_path = path;
    task.target_remote = target.remote_name;
    task.target_path = join_target_path(target.remote_path, *relative);
    task.operation = strategy;
    task.created_at = task_timestamp_now();
    task.conflict_strategy = conflict_strategy;
    task.rule_folder = source_path;
    task.mount_key = mount_key;
    if (target.jbod_id) task.target_pool = *target.jbod_id;
    if (target.jbod_id && db != nullptr) {
      if (!place_task_in_pool(*db, space, task, disabled_remotes)) continue;
    }
    tasks.push_back(std::move(task));
  }
  return tasks;
}

}  // namespace vk
