#include "queue/record.h"

#include <sys/stat.h>

#include <algorithm>

#include "lib/folder_identity.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "queue/queue.h"
#include "storage/rules.h"
#include "storage/sent_notes.h"
#include "storage/tasks.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

std::int64_t nanoseconds(const struct timespec& at) {
  return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
}

// Whether `a` was sent before `b`; a time that cannot be read counts as
// the earliest.
bool sent_before(const SentFile& a, const SentFile& b) {
  const auto first = parse_time_text(a.sent_at);
  const auto second = parse_time_text(b.sent_at);
  if (!second) return false;
  return !first || *first < *second;
}

std::string cloud_key(const std::string& remote, const std::string& cloud_path) {
  return remote + ':' + cloud_path;
}

// The folder at the rule's path (the stored rule's when the task carries
// none), its identity read; none when it is not there or cannot be looked
// at.
std::optional<RecordFolder> identity_at(Database& db, const std::string& rule_id,
                                        std::filesystem::path rule_folder) {
  if (rule_folder.empty()) {
    auto stored = load_rule_source(db, rule_id);
    if (!stored || !*stored) return std::nullopt;
    rule_folder = **stored;
  }
  auto identity = folder_identity(rule_folder);
  if (!identity) {
    log_debug(kTarget, "Regla '{}': no se pudo identificar la carpeta '{}': {}", rule_id,
              lossy_path(rule_folder), identity.error());
    return std::nullopt;
  }
  return RecordFolder{0, identity_text(*identity), identity_summary(*identity)};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
    return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim)};
}

FileStamp walk_stamp(const SendableFile& file) { return {file.size, file.modified_ns}; }

std::string shown_folder(const std::string& identity) {
  auto read = read_identity_text(identity);
  return read ? identity_summary(*read) : identity;
}

std::optional<RecordFolder> folder_for_sending(Database& db, const std::string& rule_id,
                                               const std::filesystem::path& rule_folder) {
  auto folder = identity_at(db, rule_id, rule_folder);
  if (!folder) return std::nullopt;
  auto id = sent_folder_id(db, rule_id, folder->identity);
  if (!id) {
    log_warn(kTarget, "Regla '{}': no se pudo guardar la carpeta de origen en el registro: {}",
             rule_id, id.error());
    return std::nullopt;
  }
  folder->id = *id;
  return folder;
}

std::optional<RecordFolder> folder_now(Database& db, const std::string& rule_id,
                                       const std::filesystem::path& rule_folder) {
  auto folder = identity_at(db, rule_id, rule_folder);
  if (!folder) return std::nullopt;
  auto id = known_sent_folder(db, rule_id, folder->identity);
  if (!id) return std::nullopt;
  folder->id = id->value_or(0);
  return folder;
}

SentFile sent_entry(const QueueTask& task, std::int64_t folder_id,
                    const std::filesystem::path& local, const std::string& cloud_path,
                    const FileStamp& stamp) {
  return SentFile{task.rule_id, folder_id,  task.target_pool,  task.target_remote,  local.native(),
                  cloud_path,   stamp.size, stamp.modified_ns, task_timestamp_now()};
}

void record_sent(Database& db, const std::vector<SentFile>& entries) {
  if (auto written = record_sent_files(db, entries); !written) {
    log_warn(kTarget, "No se pudo guardar en el registro lo enviado ({} archivos): {}",
             entries.size(), written.error());
    return;
  }
  // The entry stands for what the notes said may have been sent.
  if (auto forgotten = forget_notes_of(db, entries); !forgotten)
    log_warn(kTarget, "No se pudieron quitar del registro las notas de {} archivos enviados: {}",
             entries.size(), forgotten.error());
}

bool changed_since_sent(const SentFile& entry, const FileStamp& now) {
  if (now.size != entry.size) return true;
  if (entry.modified_ns) return now.modified_ns != *entry.modified_ns;
  const auto sent = parse_time_text(entry.sent_at);
  return sent && SysTime(std::chrono::microseconds(now.modified_ns / 1000)) > *sent;
}

bool matches_sent(const SentFile& entry, const FileStamp& now) {
  if (now.size != entry.size) return false;
  return !entry.modified_ns || now.modified_ns == *entry.modified_ns;
}

CopyOrigin copy_origin(Database& db, const QueueTask& task, std::int64_t folder_id,
                       const std::string& remote, const std::string& cloud_path,
                       const std::filesystem::path& local) {
  CopyOrigin origin;
  auto there = sent_files_to(db, task.rule_id, remote, cloud_path);
  if (!there) return origin;
  for (SentFile& entry : *there) {
    const bool ours = entry.folder_id == folder_id && entry.local_path == local.native() &&
                      entry.target_pool == task.target_pool;
    std::optional<SentFile>& slot = ours ? origin.ours : origin.other;
    if (!ours && entry.folder_id == folder_id) continue;
    if (!slot || sent_before(*slot, entry)) slot = std::move(entry);
  }
  // Ours was sent after the other folder's copy: the copy there is ours.
  if (origin.other && origin.ours && !sent_before(*origin.ours, *origin.other))
    origin.other.reset();
  return origin;
}

bool newer_upload_completed(Database& db, const QueueTask& task) {
  const auto made = parse_time_text(task.created_at);
  if (!made) return false;
  std::vector<std::string> remotes{task.target_remote};
  if (auto entries = sent_files_of_path(db, task.rule_id, task.local_path.native())) {
    for (const SentFile& entry : *entries) {
      if (entry.target_pool != task.target_pool) continue;
      if (task.target_pool.empty() && entry.remote != task.target_remote) continue;
      if (std::find(remotes.begin(), remotes.end(), entry.remote) == remotes.end())
        remotes.push_back(entry.remote);
      // Sent since, as the file is now: a copy that read it before it
      // changed recorded another size or time.
      const auto sent = parse_time_text(entry.sent_at);
      const auto now = file_stamp(task.local_path);
      if (sent && *sent > *made && now && matches_sent(entry, *now)) return true;
    }
  }
  return newer_task_completed(db, task.rule_id, task.local_path.native(), remotes, task.created_at);
}

const SentFile* TargetRecord::at(const std::string& local, const std::string& remote) const {
  const auto found = by_local.find(local);
  if (found == by_local.end()) return nullptr;
  for (const SentFile& entry : found->second)
    if (entry.remote == remote) return &entry;
  return nullptr;
}

const SentFile* TargetRecord::newest(const std::string& local) const {
  const auto found = by_local.find(local);
  if (found == by_local.end() || found->second.empty()) return nullptr;
  return &found->second.front();
}

CopyOrigin TargetRecord::origin(const std::string& local, const std::string& remote,
                                const std::string& cloud_path) const {
  CopyOrigin origin;
  // Ours only while its copy is still at that path (a copy moved aside for
  // another folder's file keeps its entry under its new name).
  if (const SentFile* ours = at(local, remote); ours != nullptr && ours->cloud_path == cloud_path)
    origin.ours = *ours;
  const auto other = others_by_cloud.find(cloud_key(remote, cloud_path));
  if (other != others_by_cloud.end() && (!origin.ours || sent_before(*origin.ours, other->second)))
    origin.other = other->second;
  return origin;
}

TargetRecord load_target_record(Database& db, const QueueTask& task, std::int64_t folder_id) {
  TargetRecord record;
  auto entries = sent_files_of_rule(db, task.rule_id);
  if (!entries) {
    log_warn(kTarget, "Regla '{}': no se pudo leer el registro de lo enviado: {}", task.rule_id,
             entries.error());
    return record;
  }
  for (SentFile& entry : *entries) {
    if (entry.target_pool != task.target_pool) continue;
    if (task.target_pool.empty() && entry.remote != task.target_remote) continue;
    if (entry.folder_id == folder_id) {
      record.by_local[entry.local_path].push_back(std::move(entry));
      continue;
    }
    const std::string key = cloud_key(entry.remote, entry.cloud_path);
    auto [at, added] = record.others_by_cloud.try_emplace(key, entry);
    if (!added && sent_before(at->second, entry)) at->second = std::move(entry);
  }
  for (auto& [local, list] : record.by_local)
    std::sort(list.begin(), list.end(),
              [](const SentFile& a, const SentFile& b) { return sent_before(b, a); });
  return record;
}

}  // namespace vk
