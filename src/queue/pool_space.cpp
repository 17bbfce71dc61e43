// The pool members' room as the placement counts it: each member's record
// ("space_cache_<remote>", written from rclone's `about`), what was placed
// there since, the members found full, which remotes rclone.conf holds, and
// whether a member's breaker lets work through.
// rclone is asked on the loop's thread only, so neither the orchestrator nor
// a held database ever waits for it.
#include <sys/stat.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/logging.h"
#include "queue/queue.h"
#include "rclone/accounts.h"
#include "storage/accessors.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator::jbod";
// A member without a record, or found full, is asked at most this often.
constexpr auto kUnknownAskInterval = std::chrono::minutes(10);
// A member that took an upload is asked at most this often.
constexpr auto kRefreshInterval = std::chrono::minutes(1);
// The loop looks at rclone.conf and the members found full this often.
constexpr auto kLoopWake = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

// A decimal unsigned 64-bit number with an optional leading '+'; anything
// else counts as 0.
std::uint64_t parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// What identifies one state of rclone.conf: a change of it is a change of
// one of these.
struct ConfigStamp {
  bool present = false;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const ConfigStamp&) const = default;
};

ConfigStamp config_stamp(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return {};
  return {true, static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<std::uint64_t> recorded_free_space(Database& db, const std::string& remote) {
  auto stored = get_setting(db, "space_cache_" + remote);
  if (!stored || !*stored) return std::nullopt;
  const std::string& value = **stored;
  const auto colon = value.find(':');
  if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos)
    return std::nullopt;
  const std::uint64_t used = parse_count(std::string_view(value).substr(0, colon));
  const std::uint64_t total = parse_count(std::string_view(value).substr(colon + 1));
  return saturating_sub(total, used);
}

struct PoolSpace::State {
  struct Member {
    bool full = false;         // an upload failed for want of room, no answer since
    std::uint64_t landed = 0;  // completed since the last answer
    std::uint64_t landed_at_ask = 0;
    std::optional<Clock::time_point> asked_at;
    bool ask_wanted = false;
  };

  mutable std::mutex mutex;
  std::condition_variable_any wake;
  std::map<std::string, Member> members;
  // Bytes in flight: by task, then by remote.
  std::map<std::string, std::map<std::string, std::uint64_t>> reserved;
  std::map<std::string, std::uint64_t> in_flight;  // by remote

  std::optional<std::set<std::string>> configured;
  ConfigStamp listed_stamp;
  bool listing_wanted = true;
  std::set<std::string> warned;

  bool placement_wanted = false;
  std::function<void()> placement_hook;

  std::shared_ptr<CircuitBreakers> breakers;

  void want_ask_locked(const std::string& remote, Clock::duration interval) {
    Member& member = members[remote];
    const auto now = Clock::now();
    if (member.ask_wanted) return;
    if (member.asked_at && now - *member.asked_at < interval) return;
    member.ask_wanted = true;
    wake.notify_all();
  }
};

PoolSpace::PoolSpace(RcloneContext rclone, std::filesystem::path db_path)
    : rclone_(std::move(rclone)), db_path_(std::move(db_path)), state_(std::make_unique<State>()) {}

PoolSpace::~PoolSpace() = default;

std::optional<std::uint64_t> PoolSpace::room(Database& db, const std::string& remote) {
  const auto recorded = recorded_free_space(db, remote);
  std::lock_guard lock(state_->mutex);
  State::Member& member = state_->members[remote];
  if (member.full) return 0;
  if (!recorded) {
    state_->want_ask_locked(remote, kUnknownAskInterval);
    return std::nullopt;
  }
  const auto flight = state_->in_flight.find(remote);
  const std::uint64_t placed =
      member.landed + (flight == state_->in_flight.end() ? 0 : flight->second);
  return saturating_sub(*recorded, placed);
}

void PoolSpace::reserve(const std::string& task_id, const std::string& remote,
                        std::uint64_t bytes) {
  if (task_id.empty() || bytes == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->reserved[task_id][remote] += bytes;
  state_->in_flight[remote] += bytes;
}

void PoolSpace::release(const std::string& task_id, bool landed, const std::string& remote) {
  std::lock_guard lock(state_->mutex);
  auto task = state_->reserved.find(task_id);
  if (task == state_->reserved.end()) return;
  for (auto it = task->second.begin(); it != task->second.end();) {
    if (!remote.empty() && it->first != remote) {
      ++it;
      continue;
    }
    std::uint64_t& flight = state_->in_flight[it->first];
    flight = saturating_sub(flight, it->second);
    if (landed) state_->members[it->first].landed += it->second;
    it = task->second.erase(it);
  }
  if (task->second.empty()) state_->reserved.erase(task);
}

void PoolSpace::mark_full(const std::string& remote) {
  std::lock_guard lock(state_->mutex);
  State::Member& member = state_->members[remote];
  if (!member.full)
    log_warn(kTarget, "Miembro '{}' sin espacio: no recibe más archivos por ahora", remote);
  member.full = true;
  member.asked_at.reset();
  state_->want_ask_locked(remote, kUnknownAskInterval);
}

bool PoolSpace::marked_full(const std::string& remote) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->members.find(remote);
  return found != state_->members.end() && found->second.full;
}

void PoolSpace::after_upload(const std::string& remote) {
  std::lock_guard lock(state_->mutex);
  state_->want_ask_locked(remote, kRefreshInterval);
}

void PoolSpace::short_of_room(const std::string& remote) {
  std::lock_guard lock(state_->mutex);
  state_->want_ask_locked(remote, kUnknownAskInterval);
}

bool PoolSpace::configured(const std::string& remote) {
  const ConfigStamp now = config_stamp(rclone_.config_path);
  std::lock_guard lock(state_->mutex);
  if (!state_->configured || now != state_->listed_stamp) {
    if (!state_->listing_wanted) {
      state_->listing_wanted = true;
      state_->wake.notify_all();
    }
    return true;
  }
  return state_->configured->contains(remote);
}

bool PoolSpace::first_warning_for(const std::string& remote) {
  std::lock_guard lock(state_->mutex);
  return state_->warned.insert(remote).second;
}

void PoolSpace::set_breakers(std::shared_ptr<CircuitBreakers> breakers) {
  std::lock_guard lock(state_->mutex);
  state_->breakers = std::move(breakers);
}

bool PoolSpace::takes_work(const std::string& remote) {
  std::shared_ptr<CircuitBreakers> breakers;
  {
    std::lock_guard lock(state_->mutex);
    breakers = state_->breakers;
  }
  return !breakers || breakers->would_allow(remote);
}

void PoolSpace::members_changed() {
  std::lock_guard lock(state_->mutex);
  state_->placement_wanted = true;
  state_->wake.notify_all();
}

void PoolSpace::set_placement_hook(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->placement_hook = std::move(hook);
}

void PoolSpace::serve_once() {
  std::vector<std::string> asks;
  bool list = false;
  {
    std::lock_guard lock(state_->mutex);
    const auto now = Clock::now();
    for (auto& [remote, member] : state_->members) {
      // A full member is asked again now and then: room may have been made.
      if (member.full && (!member.asked_at || now - *member.asked_at >= kUnknownAskInterval))
        member.ask_wanted = true;
      if (!member.ask_wanted) continue;
      member.ask_wanted = false;
      member.asked_at = now;
      member.landed_at_ask = member.landed;
      asks.push_back(remote);
    }
    if (config_stamp(rclone_.config_path) != state_->listed_stamp || !state_->configured)
      state_->listing_wanted = true;
    list = state_->listing_wanted;
    state_->listing_wanted = false;
  }

  if (list) {
    const ConfigStamp before = config_stamp(rclone_.config_path);
    auto remotes = list_remotes(rclone_);
    // The listing may itself rewrite rclone.conf (its first encryption);
    // a change by anyone else meanwhile is listed again on the next pass.
    const ConfigStamp after = config_stamp(rclone_.config_path);
    std::lock_guard lock(state_->mutex);
    if (remotes) {
      std::set<std::string> names;
      for (const RemoteEntry& entry : *remotes) names.insert(entry.name);
      state_->configured = std::move(names);
      state_->listed_stamp = after;
      state_->listing_wanted = state_->listing_wanted || before != after;
      state_->warned.clear();
    } else {
      log_debug(kTarget, "No se pudieron listar las cuentas configuradas: {}", remotes.error());
    }
  }

  // Side by side: members that never answer cost one time limit together.
  std::vector<Result<RemoteSpaceInfo>> answers(asks.size(), fail(std::string()));
  {
    std::vector<std::jthread> askers;
    askers.reserve(asks.size());
    for (std::size_t i = 0; i < asks.size(); ++i)
      askers.emplace_back([&, i] { answers[i] = get_remote_space(rclone_, asks[i]); });
  }

  bool grew = false;
  std::optional<Database> db;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const std::string& remote = asks[i];
    const Result<RemoteSpaceInfo>& space = answers[i];
    if (!space) {
      log_debug(kTarget, "Espacio de '{}' no actualizado: {}", remote, space.error());
      continue;
    }
    std::optional<std::uint64_t> used = space->used;
    if (!used && space->total && space->free) used = saturating_sub(*space->total, *space->free);
    if (!used || !space->total) {
      log_debug(kTarget, "Espacio de '{}' no actualizado: el remoto no informa usado y total",
                remote);
      continue;
    }
    if (!db) {
      auto opened = open_plain_connection(db_path_);
      if (!opened) {
        log_warn(kTarget, "No se pudo guardar el espacio de '{}': {}", remote, opened.error());
        break;
      }
      db.emplace(std::move(*opened));
    }
    const auto before = recorded_free_space(*db, remote);
    if (auto stored =
            set_setting(*db, "space_cache_" + remote, fmt::format("{}:{}", *used, *space->total));
        !stored) {
      log_warn(kTarget, "No se pudo guardar el espacio de '{}': {}", remote, stored.error());
      continue;
    }
    const std::uint64_t free = saturating_sub(*space->total, *used);
    log_debug(kTarget, "Espacio de '{}': {}B libres de {}B", remote, free, *space->total);
    std::lock_guard lock(state_->mutex);
    State::Member& member = state_->members[remote];
    if (member.full || (before && free > *before)) grew = true;
    member.full = false;
    member.landed = saturating_sub(member.landed, member.landed_at_ask);
    member.landed_at_ask = 0;
  }

  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mutex);
    if (grew || state_->placement_wanted) hook = state_->placement_hook;
    state_->placement_wanted = false;
  }
  if (hook) hook();
}

void PoolSpace::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(state_->mutex);
      state_->wake.wait_for(lock, stop, kLoopWake, [&] {
        if (state_->listing_wanted || state_->placement_wanted) return true;
        for (const auto& [remote, member] : state_->members)
          if (member.ask_wanted) return true;
        return false;
      });
      if (stop.stop_requested()) return;
    }
    serve_once();
  }
}

}  // namespace vk
