// The copy of a folder onto a pool: each file goes to the member that holds
// it, the others together where they fit, and what a member without room
// refused goes on to the next.
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "lib/logging.h"
#include "lib/path_text.h"
#include "queue/folder_copy.h"
#include "queue/record.h"
#include "rclone/accounts.h"
#include "rclone/arguments.h"
#include "rclone/errors.h"
#include "records/rclone_answers.h"
#include "storage/accessors.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator::jbod";

// The sizes of the files below the target on `remote`, by their path below
// it (none there yet: empty); none when the listing fails.
std::optional<std::unordered_map<std::string, std::uint64_t>> sizes_on_member(
    const RcloneRun& run, const std::string& remote, const std::string& target_path) {
  auto spec = remote_spec(remote, target_path);
  if (!spec) return std::nullopt;
  auto entries = list_files_below(run, *spec, false);
  if (!entries) return std::nullopt;
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (RemoteFileInfo& entry : *entries) sizes.emplace(std::move(entry.Path), entry.Size);
  return sizes;
}

// What a listing shows at a path below its folder.
SeenObject seen_in(const std::unordered_map<std::string, std::uint64_t>& listing,
                   const std::string& relative) {
  const auto found = listing.find(relative);
  return found == listing.end() ? SeenObject() : SeenObject(found->second);
}

// What stood below the target on each member before the copy sent it
// anything, as one listing of it showed; none: the listing failed.
using MemberListings =
    std::map<std::string, std::optional<std::unordered_map<std::string, std::uint64_t>>>;

const std::optional<std::unordered_map<std::string, std::uint64_t>>& listed_before(
    MemberListings& listed, const RcloneRun& run, const std::string& member,
    const std::string& target_path) {
  auto [at, added] = listed.try_emplace(member);
  if (added) at->second = sizes_on_member(run, member, target_path);
  return at->second;
}

// What each holder has of its files, from one listing of it (kept in
// `listed`): the size it holds, so an unchanged file needs no room there; a
// file it does not have (a folder copy's row covers files made after it) is
// held by no one. A listing that fails leaves the holders as they were,
// sizes unknown.
void see_what_holders_hold(const RcloneRun& run, const std::string& target_path,
                           const std::vector<SendableFile>& files, std::vector<PoolFile>& placing,
                           MemberListings& listed) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!placing[i].holder) continue;
    const auto& sizes = listed_before(listed, run, *placing[i].holder, target_path);
    if (!sizes) continue;
    const auto found = sizes->find(utf8_lossy(files[i].relative));
    if (found == sizes->end()) {
      placing[i].holder.reset();
      placing[i].held_size.reset();
    } else {
      placing[i].held_size = found->second;
    }
  }
}

}  // namespace

bool remove_pool_copy(const RcloneContext& rclone, const std::string& remote,
                      const std::string& target_path) {
  auto spec = remote_spec(remote, target_path);
  if (!spec) return false;
  auto run = run_rclone(rclone.without_password(), {"deletefile", *spec}, "");
  const std::string shown = utf8_lossy(*spec);
  if (run && run->success) {
    log_info(kTarget, "Copia eliminada de '{}': {}", remote, shown);
    return true;
  }
  const std::string text =
      run ? run->error_summary.value_or(run->stderr) : std::string(run.error());
  const std::string names[] = {*spec};
  if (says_object_missing(text, names)) {
    log_debug(kTarget, "Nada que eliminar en {}", shown);
    return true;
  }
  log_warn(kTarget, "No se pudo eliminar la copia de {}: {}", shown, text);
  return false;
}

LeftoverVerdict leftover_verdict(const std::optional<StoodBefore>& before, const SeenObject& after,
                                 std::uint64_t file_size) {
  if (!after) return LeftoverVerdict::NothingThere;
  const bool emptied = *after == 0 && file_size > 0;
  if (!before) return emptied ? LeftoverVerdict::Remove : LeftoverVerdict::Keep;
  if (!before->object) return LeftoverVerdict::Remove;
  if (before->sent_by_rule && emptied && *before->object > 0) return LeftoverVerdict::Remove;
  return LeftoverVerdict::Keep;
}

namespace {

// Acts on the verdict for what a refused run left at `target_path`.
void settle_leftover(const RcloneContext& rclone, const std::string& remote,
                     const std::string& target_path, const std::optional<StoodBefore>& before,
                     const SeenObject& after, std::uint64_t file_size) {
  const std::string shown = remote + ":" + utf8_lossy(target_path);
  switch (leftover_verdict(before, after, file_size)) {
    case LeftoverVerdict::NothingThere:
      return;
    case LeftoverVerdict::Remove:
      (void)remove_pool_copy(rclone, remote, target_path);
      return;
    case LeftoverVerdict::Keep:
      if (!before)
        log_info(kTarget, "Se conserva {} ({}B): nada indica que lo dejara la subida rechazada",
                 shown, *after);
      else if (after == before->object)
        log_info(kTarget, "Se conserva {} ({}B): ya estaba allí antes de la subida rechazada",
                 shown, *after);
      else
        log_warn(kTarget,
                 "Se conserva {}: ya estaba allí antes de la subida rechazada, que lo dejó en {}B "
                 "(antes {}B)",
                 shown, *after, before->object.value_or(0));
      return;
  }
}

std::string leaf_of(const std::string& target_path) {
  const std::size_t slash = target_path.rfind('/');
  return slash == std::string::npos ? target_path : target_path.substr(slash + 1);
}

}  // namespace

void remove_failed_upload(const RcloneContext& rclone, const std::string& remote,
                          const std::string& target_path, const std::optional<StoodBefore>& before,
                          std::uint64_t local_size) {
  // A listing of a file's own path lists that file alone, by its name.
  const auto there = sizes_on_member(rclone.without_password(), remote, target_path);
  if (!there) {
    log_warn(kTarget, "No se pudo ver qué dejó en {}:{} la subida rechazada; se conserva", remote,
             utf8_lossy(target_path));
    return;
  }
  if (there->empty()) return;
  const auto found = there->find(leaf_of(target_path));
  if (there->size() != 1 || found == there->end()) {
    log_info(kTarget, "Se conserva {}:{}: no es un archivo", remote, utf8_lossy(target_path));
    return;
  }
  settle_leftover(rclone, remote, target_path, before, found->second, local_size);
}

SyncOutcome copy_folder_to_pool(const JobContext& context, const QueueTask& task,
                                ConflictStrategy strategy, Database& db, const fs::path& folder,
                                std::vector<SendableFile> files, const CopyRecord& record) {
  PoolSpace* space = context.space.get();
  const std::string& pool = task.target_pool;
  // Each file's holder is the member the record names for it.
  std::vector<PoolFile> placing(files.size());
  std::vector<std::optional<SentFile>> held(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    placing[i].size = files[i].size;
    if (const SentFile* entry = record.target.newest(files[i].path.native())) {
      placing[i].holder = entry->remote;
      placing[i].held_size = entry->size;
      held[i] = *entry;
    }
  }
  const RcloneRun run = context.rclone.without_password();
  // What each member holds below the target before this copy sends it
  // anything: what a refused run leaves there goes only where it was not.
  MemberListings before_runs;
  see_what_holders_hold(run, task.target_path, files, placing, before_runs);
  const std::vector<std::string> disabled = read_disabled_remotes(db);
  const std::string cloud_folder = pool_cloud_folder(task);
  PoolFiles placed = place_pool_files(db, space, pool, cloud_folder, disabled, placing, task.id);
  // A holder whose breaker holds work back keeps its files, which wait for
  // it; what the other members take goes first, whatever that one answers.
  if (space != nullptr)
    std::stable_partition(placed.groups.begin(), placed.groups.end(),
                          [&](const auto& group) { return space->takes_work(group.first); });
  std::deque<std::pair<std::string, std::vector<std::size_t>>> work(placed.groups.begin(),
                                                                    placed.groups.end());
  std::vector<std::size_t> unplaced = std::move(placed.unplaced);
  std::string unplaced_reason = std::move(placed.unplaced_reason);

  SyncOutcome outcome = nothing_sent();
  std::vector<std::pair<std::string, std::vector<std::size_t>>> sent;  // in the order sent
  const auto took = [&](const std::string& member, std::size_t file) {
    auto at = std::find_if(sent.begin(), sent.end(),
                           [&](const auto& entry) { return entry.first == member; });
    if (at == sent.end()) at = sent.insert(sent.end(), {member, {}});
    at->second.push_back(file);
  };
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < files.size(); ++i) index_of.emplace(files[i].relative, i);

  std::vector<SentFile> arrived_whole;  // files a full member took whole, for the record
  // A member that refused files of its share for want of room (all of them,
  // or some, by name): it is marked full; of those files, what arrived whole
  // stays, what the run made of the rest goes (what stood there before
  // stays), and the rest is placed on the others.
  const auto settle_refused = [&](const std::string& member, const QueueTask& share,
                                  const std::vector<const SendableFile*>& refused) {
    space->mark_full(member, cloud_folder);
    const auto there = sizes_on_member(run, member, task.target_path);
    if (!there)
      log_warn(kTarget,
               "JBOD '{}': no se pudo ver qué dejó en '{}' la copia rechazada de {}; se conserva",
               pool, member, lossy_path(folder));
    const auto& before = before_runs[member];
    std::vector<std::size_t> again;
    for (const SendableFile* file : refused) {
      const std::size_t i = index_of.at(file->relative);
      const std::string relative = utf8_lossy(file->relative);
      const SeenObject after = there ? seen_in(*there, relative) : std::nullopt;
      std::optional<StoodBefore> stood;
      if (before) stood = StoodBefore{seen_in(*before, relative), placing[i].holder == member};
      // Another device's file of the same size, which stood there before,
      // is no copy of this one.
      const bool foreign = stood && stood->object && !stood->sent_by_rule;
      if (after && *after == file->size && !foreign) {
        took(member, i);
        if (record.folder && file_stamp(file->path) == walk_stamp(*file))
          arrived_whole.push_back(sent_entry(share, record.folder->id, file->path,
                                             joined_target(task.target_path, file->relative),
                                             walk_stamp(*file)));
        continue;
      }
      if (there)
        settle_leftover(context.rclone, member, joined_target(task.target_path, file->relative),
                        stood, after, file->size);
      placing[i].excluded.push_back(member);
      again.push_back(i);
    }
    log_warn(kTarget, "JBOD '{}': '{}' sin espacio; {} archivos de {} pasan a otro miembro", pool,
             member, again.size(), lossy_path(folder));
    std::vector<PoolFile> subset;
    for (std::size_t i : again) subset.push_back(placing[i]);
    PoolFiles next = place_pool_files(db, space, pool, cloud_folder, disabled, subset, task.id);
    for (auto& [next_member, local] : next.groups) {
      std::vector<std::size_t> mapped;
      for (std::size_t k : local) mapped.push_back(again[k]);
      work.emplace_back(next_member, std::move(mapped));
    }
    for (std::size_t k : next.unplaced) unplaced.push_back(again[k]);
    if (unplaced_reason.empty()) unplaced_reason = next.unplaced_reason;
  };

  // A member that did not answer and holds files of the copy: they wait for
  // it, and the copy fails on it once the others have what they took.
  std::optional<std::pair<std::string, Result<RcloneOutput>>> waiting_on_member;
  while (!work.empty()) {
    auto [member, indexes] = std::move(work.front());
    work.pop_front();
    QueueTask share = task;
    share.target_remote = member;
    CopyRecord on_member = record;
    on_member.size_only = size_only_at(context, member);
    std::vector<SendableFile> group;
    for (std::size_t i : indexes) group.push_back(files[i]);
    group = settled_files(std::move(group), context, share, strategy, db, on_member);
    if (cut_by_end(context)) return cut_off();
    if (space != nullptr && !group.empty())
      (void)listed_before(before_runs, run, member, task.target_path);
    log_debug(kTarget, "Copia de {} a '{}': {} archivos", lossy_path(folder), member, group.size());
    SyncOutcome one = send_files(context, share, folder, group, &db, on_member);
    // What the member's run recorded stays; the rest runs at the next start.
    if ((!one.output || !one.output->success) && cut_by_end(context)) return cut_off();
    outcome.ran = outcome.ran || one.ran;
    outcome.sent_bytes += one.sent_bytes;
    if (one.output && one.output->success) {
      for (const std::string& relative : one.recorded) took(member, index_of.at(relative));
      if (space != nullptr) space->release(task.id, true, member);
      if (space != nullptr && !one.out_of_room.empty()) {
        const std::unordered_set<std::string> named(one.out_of_room.begin(), one.out_of_room.end());
        std::vector<const SendableFile*> refused;
        for (const SendableFile& file : group)
          if (named.contains(file.relative)) refused.push_back(&file);
        settle_refused(member, share, refused);
      }
      continue;
    }
    const std::string given[] = {folder.native(), member + ":" + task.target_path};
    const std::string error_text =
        one.output ? one.output->error_summary.value_or(one.output->stderr) : std::string();
    const std::vector<std::string>& objects = one.listed;
    // A member that does not answer holds nothing up: the files of its
    // share it does not hold go to the others; those it holds wait for it,
    // and the copy fails on it (its next attempt comes) once the rest went.
    if (one.output && space != nullptr && is_transient_error(error_text, given, objects)) {
      space->release(task.id, false, member);
      std::vector<std::size_t> again;
      bool holds_some = false;
      for (const SendableFile& file : group) {
        const std::size_t i = index_of.at(file.relative);
        if (placing[i].holder == member) {
          holds_some = true;
          continue;
        }
        placing[i].excluded.push_back(member);
        again.push_back(i);
      }
      std::vector<PoolFile> subset;
      for (std::size_t i : again) subset.push_back(placing[i]);
      PoolFiles next = place_pool_files(db, space, pool, cloud_folder, disabled, subset, task.id);
      if (!again.empty() && (next.groups.empty() || !next.unplaced.empty())) {
        outcome.output = std::move(one.output);
        outcome.listed = std::move(one.listed);
        outcome.remote = member;
        return outcome;
      }
      if (is_connection_advice(humanize_rclone_error(error_text, given, objects)))
        outcome.unreachable.push_back(member);
      if (!again.empty())
        log_warn(kTarget,
                 "JBOD '{}': '{}' no responde ({}); {} archivos de {} pasan a otro miembro", pool,
                 member, humanize_rclone_error(error_text, given, objects), again.size(),
                 lossy_path(folder));
      if (holds_some) waiting_on_member.emplace(member, std::move(one.output));
      for (auto& [next_member, local] : next.groups) {
        std::vector<std::size_t> mapped;
        for (std::size_t k : local) mapped.push_back(again[k]);
        work.emplace_back(next_member, std::move(mapped));
      }
      continue;
    }
    if (!one.output || space == nullptr || !says_out_of_room(error_text, given, objects)) {
      outcome.output = std::move(one.output);
      outcome.listed = std::move(one.listed);
      outcome.remote = member;
      return outcome;
    }

    space->release(task.id, false, member);
    std::vector<const SendableFile*> refused;
    for (const SendableFile& file : group) refused.push_back(&file);
    settle_refused(member, share, refused);
  }

  // The copy's own row names the member that took most; every file another
  // member took has a row of its own, so the copy's row covers none of them.
  std::size_t most = 0;
  for (const auto& [member, indexes] : sent) {
    if (indexes.size() > most) {
      most = indexes.size();
      outcome.remote = member;
    }
  }
  record_sent(db, arrived_whole);
  std::vector<std::string> placed_paths;
  for (const auto& [member, indexes] : sent) {
    if (space != nullptr) space->after_upload(member, cloud_folder);
    for (std::size_t i : indexes) {
      const SendableFile& file = files[i];
      placed_paths.push_back(file.path.native());
      if (member != outcome.remote)
        (void)insert_transfer(db, TransferRecord{task.id, history_name(file), lossy_path(file.path),
                                                 member, "completed", file.size, 0, std::nullopt});
      // The new version is complete: an older one on another member goes,
      // and its entry once it is gone.
      if (held[i] && held[i]->remote != member &&
          remove_pool_copy(context.rclone, held[i]->remote, held[i]->cloud_path))
        (void)forget_sent_file(db, *held[i]);
    }
  }
  (void)remove_unplaced_tasks(db, task.rule_id, pool, placed_paths);

  if (!unplaced.empty()) {
    log_error(kTarget, "JBOD resolver falló para '{}': {} archivos de {}: {}", pool,
              unplaced.size(), lossy_path(folder), unplaced_reason);
    for (std::size_t i : unplaced) {
      const SendableFile& file = files[i];
      QueueTask row = task;
      row.id = new_task_id();
      row.local_path = file.path;
      row.target_remote = pool;
      row.target_path = joined_target(task.target_path, file.relative);
      row.created_at = task_timestamp_now();
      row.retry_count = 0;
      row.last_error = unplaced_reason;
      if (auto stored = store_unplaced_task(db, row); !stored)
        log_warn(kTarget, "No se pudo guardar la tarea sin miembro: {}", stored.error());
      (void)insert_transfer(db, TransferRecord{task.id, history_name(file), lossy_path(file.path),
                                               pool, "failed", file.size, 0, unplaced_reason});
    }
  }
  // What a member that did not answer holds waits for it: the copy fails on
  // it, and its next attempt comes.
  if (waiting_on_member) {
    outcome.output = std::move(waiting_on_member->second);
    outcome.remote = waiting_on_member->first;
  }
  return outcome;
}

}  // namespace vk
