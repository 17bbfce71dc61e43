// Where one path of a rule goes: one task per target, a pool target resolved
// to the first member in fill order whose cached free space holds the file.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "orchestrator/orchestrator.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";
constexpr std::string_view kJbodTarget = "zadurivud_ivo::orchestrator::jbod";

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

// A decimal unsigned 64-bit number with an optional leading '+'; anything
// else counts as 0.
std::uint64_t parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

// Free bytes of a member from its "used:total" setting; empty for unlimited
// (no setting, or not exactly two parts).
std::optional<std::uint64_t> cached_free_space(Database& db, const std::string& remote) {
  auto stored = get_setting(db, "space_cache_" + remote);
  if (!stored || !*stored) return std::nullopt;
  const std::string& value = **stored;
  const auto colon = value.find(':');
  if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos)
    return std::nullopt;
  const std::uint64_t used = parse_count(std::string_view(value).substr(0, colon));
  const std::uint64_t total = parse_count(std::string_view(value).substr(colon + 1));
  return used > total ? 0 : total - used;
}

std::uint64_t path_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size < 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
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

bool is_disabled(const std::vector<std::string>& disabled, const std::string& remote) {
  return std::find(disabled.begin(), disabled.end(), remote) != disabled.end();
}

}  // namespace

Result<PoolChoice> resolve_jbod_target(Database& db, std::string_view jbod_id,
                                       std::uint64_t file_size, std::string_view remote_path,
                                       const std::vector<std::string>& disabled_remotes) {
  auto members = get_jbod_members(db, jbod_id);
  if (!members)
    return fail(fmt::format("Error leyendo miembros de JBOD '{}': {}", jbod_id, members.error()));
  if (members->empty()) return fail(fmt::format("JBOD '{}' no tiene miembros asignados", jbod_id));

  std::vector<std::string> tried;
  for (const auto& member : *members) {
    // A disabled account receives nothing, not even through its pool.
    if (is_disabled(disabled_remotes, member.remote_name)) {
      log_debug(kJbodTarget, "JBOD '{}': remote '{}' desactivado, probando siguiente", jbod_id,
                member.remote_name);
      continue;
    }
    tried.push_back(member.remote_name);
    const auto free = cached_free_space(db, member.remote_name);
    if (!free || *free >= file_size) {
      log_debug(kJbodTarget, "JBOD '{}': archivo ({}B) → remote '{}' (libre: {}B)", jbod_id,
                file_size, member.remote_name,
                free ? std::to_string(*free) : std::string("desconocido"));
      return PoolChoice{member.remote_name, std::string(remote_path)};
    }
    log_debug(kJbodTarget,
              "JBOD '{}': remote '{}' sin espacio (libre: {}B < archivo: {}B), probando siguiente",
              jbod_id, member.remote_name, *free, file_size);
  }
  if (tried.empty()) return fail(fmt::format("JBOD '{}' no tiene miembros activos", jbod_id));
  std::string names;
  for (const auto& name : tried) names += (names.empty() ? "" : ", ") + name;
  return fail(fmt::format(
      "JBOD '{}' lleno — ningún miembro ({}) tiene espacio para el archivo ({}B)", jbod_id, names,
      file_size));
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
                                       const std::vector<std::string>& disabled_remotes) {
  const auto relative = target_relative_path(source_path, path);
  if (!relative) return {};
  const std::uint64_t size = path_size(path);
  std::vector<QueueTask> tasks;
  for (const auto& target : targets) {
    std::string remote = target.remote_name;
    if (target.jbod_id && db != nullptr) {
      auto choice =
          resolve_jbod_target(*db, *target.jbod_id, size, target.remote_path, disabled_remotes);
      if (!choice) {
        log_error(kJbodTarget, "JBOD resolver falló para '{}': {}", *target.jbod_id, choice.error());
        continue;
      }
      remote = std::move(choice->remote_name);
    }
    QueueTask task;
    if (target.jbod_id) task.target_pool = *target.jbod_id;
    task.id = new_task_id();
    task.rule_id = rule_id;
    task.local_path = path;
    task.target_remote = std::move(remote);
    task.target_path = join_target_path(target.remote_path, *relative);
    task.operation = strategy;
    task.created_at = task_timestamp_now();
    task.conflict_strategy = conflict_strategy;
    task.rule_folder = source_path;
    tasks.push_back(std::move(task));
  }
  return tasks;
}

}  // namespace vk
