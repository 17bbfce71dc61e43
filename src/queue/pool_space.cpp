// The pool members' room as the placement counts it: each member's record
// ("space_cache_<remote>", or for a member whose files lie on this machine
// "space_cache_<remote>:<cloud folder>", written from rclone's `about`),
// what was placed there since, the members that refused a file for want of
// room, which remotes rclone.conf holds, and whether a member's breaker lets
// work through.
// rclone is asked on the loop's thread only, so neither the orchestrator nor
// a held database ever waits for it.
#include <sys/stat.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/logging.h"
#include "queue/queue.h"
#include "rclone/accounts.h"
#include "rclone/config_commands.h"
#include "rclone/remote_places.h"
#include "storage/accessors.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator::jbod";
// A member without a record is asked at most this often.
constexpr auto kUnknownAskInterval = std::chrono::minutes(10);
// A member that took an upload is asked at most this often.
constexpr auto kRefreshInterval = std::chrono::minutes(1);
// The loop looks at rclone.conf and the members found full this often.
constexpr auto kLoopWake = std::chrono::seconds(5);
// How long a member that refused a file for want of room takes nothing,
// and how often it is asked meanwhile; VELTRIMAK_FULL_MEMBER_SECS (whole
// seconds, a setting for tests) stands for it.
constexpr auto kFullHold = std::chrono::minutes(10);
constexpr const char* kFullHoldVariable = "VELTRIMAK_FULL_MEMBER_SECS";

using Clock = std::chrono::steady_clock;

Clock::duration full_hold() {
  if (const char* text = std::getenv(kFullHoldVariable)) {
    unsigned seconds = 0;
    const std::string_view value(text);
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error == std::errc() && end == value.data() + value.size() && seconds > 0)
      return std::chrono::seconds(seconds);
  }
  return kFullHold;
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

// The remotes whose files end in a folder of this machine (a `local`
// remote, or a wrapper of one): their room is that of the disk the folder
// is on, not the account's.
std::set<std::string> remotes_on_this_machine(const RemotePlaces& places) {
  std::set<std::string> out;
  for (const auto& [remote, roots] : places) {
    for (const PlaceRoot& root : roots)
      if (root.storage == kLocalStorage) out.insert(remote);
  }
  return out;
}

// A cloud folder as its room is recorded: without trailing '/' (a lone "/"
// stays).
std::string folder_key(std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  return std::string(folder);
}

// What used and total bytes of an answer the record holds: used as total
// less what the answer calls free when it says both (a disk keeps blocks
// only its administrator may fill), else as it says.
std::optional<std::pair<std::uint64_t, std::uint64_t>> recorded_figures(
    const RemoteSpaceInfo& space) {
  if (!space.total) return std::nullopt;
  if (space.free) return std::pair{saturating_sub(*space.total, *space.free), *space.total};
  if (space.used) return std::pair{*space.used, *space.total};
  return std::nullopt;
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

std::optional<FullMark> full_mark_after(const FullMark& mark, std::uint64_t free,
                                        Clock::time_point asked_at, Clock::duration hold) {
  if (!mark.free_before) return FullMark{mark.refused_at, free};
  if (asked_at - mark.refused_at >= hold && free > *mark.free_before) return std::nullopt;
  return mark;
}

struct PoolSpace::State {
  // One member as one cloud folder of it sees it.
  struct Spot {
    std::string remote;
    std::string folder;
    auto operator<=>(const Spot&) const = default;
  };
  struct SpotState {
    std::uint64_t landed = 0;  // completed since the last answer
    std::uint64_t landed_at_ask = 0;
    std::uint64_t in_flight = 0;
    bool ask_wanted = false;
    std::optional<FullMark> full;  // a file refused for want of room there
  };
  // One question of rclone: a member's whole account, or one folder of a
  // member whose files lie on this machine.
  struct Question {
    std::optional<Clock::time_point> asked_at;
    std::optional<std::uint64_t> last_free;  // the last figure this run
    bool asking = false;                     // taken by the loop, not answered yet
  };

  mutable std::mutex mutex;
  std::condition_variable_any wake;
  // Told after each pass of the loop, and when it ends.
  std::condition_variable_any answered;
  bool running = false;  // the loop has started and not ended
  std::map<Spot, SpotState> spots;
  std::map<std::string, Question> questions;  // by `question_of`
  // Bytes in flight, by task.
  std::map<std::string, std::map<Spot, std::uint64_t>> reserved;
  Clock::duration hold = full_hold();

  std::optional<std::set<std::string>> configured;
  // The members whose room depends on the folder; none until rclone.conf
  // was read, and meanwhile each counts as one account.
  std::optional<std::set<std::string>> on_this_machine;
  ConfigStamp listed_stamp;
  bool listing_wanted = true;
  std::set<std::string> warned;

  bool placement_wanted = false;
  std::function<void()> placement_hook;

  std::shared_ptr<CircuitBreakers> breakers;

  // The question whose answer a spot's room is: also the name of its
  // record after "space_cache_".
  std::string question_of(const Spot& spot) const {
    if (on_this_machine && on_this_machine->contains(spot.remote))
      return spot.remote + ':' + spot.folder;
    return spot.remote;
  }

  // Each spot that `question`'s answer stands for, with what it knows.
  template <class Visit>
  void for_spots_of(const std::string& question, Visit visit) {
    for (auto& [spot, known] : spots)
      if (question_of(spot) == question) visit(spot, known);
  }

  void want_ask_locked(const Spot& spot, Clock::duration interval) {
    SpotState& known = spots[spot];
    const auto now = Clock::now();
    if (known.ask_wanted) return;
    const Question& question = questions[question_of(spot)];
    if (question.asked_at && now - *question.asked_at < interval) return;
    known.ask_wanted = true;
    wake.notify_all();
  }
};

PoolSpace::PoolSpace(RcloneContext rclone, std::filesystem::path db_path)
    : rclone_(std::move(rclone)), db_path_(std::move(db_path)), state_(std::make_unique<State>()) {}

PoolSpace::~PoolSpace() = default;

std::optional<std::uint64_t> PoolSpace::room(Database& db, const std::string& remote,
                                             std::string_view folder) {
  const State::Spot spot{remote, folder_key(folder)};
  std::string question;
  bool places_known = false;
  {
    std::lock_guard lock(state_->mutex);
    question = state_->question_of(spot);
    places_known = state_->on_this_machine.has_value();
  }
  // Until rclone.conf is read, a record of the folder says the member's
  // files lie on this machine.
  auto recorded = places_known ? std::nullopt : recorded_free_space(db, remote + ':' + spot.folder);
  if (!recorded) recorded = recorded_free_space(db, question);
  std::lock_guard lock(state_->mutex);
  state_->spots.try_emplace(spot);
  bool full = false;
  std::uint64_t placed = 0;
  state_->for_spots_of(question, [&](const State::Spot&, const State::SpotState& known) {
    full = full || known.full.has_value();
    placed += known.landed + known.in_flight;
  });
  if (full) return 0;
  if (!recorded) {
    state_->want_ask_locked(spot, kUnknownAskInterval);
    return std::nullopt;
  }
  return saturating_sub(*recorded, placed);
}

std::optional<std::uint64_t> PoolSpace::room_once_read(Database& db, const std::string& remote,
                                                       std::string_view folder,
                                                       Clock::duration limit) {
  auto known = room(db, remote, folder);
  if (known) return known;
  const State::Spot spot{remote, folder_key(folder)};
  const auto until = Clock::now() + limit;
  {
    std::unique_lock lock(state_->mutex);
    // Read: the figure came, the question got its answer (a failure too), or
    // the member is not one whose room is that of a folder here.
    const auto read = [&] {
      if (!state_->running) return true;
      if (!state_->on_this_machine) return false;  // rclone.conf not read yet
      if (!state_->on_this_machine->contains(remote)) return true;
      const State::Question& question = state_->questions[state_->question_of(spot)];
      if (question.last_free) return true;
      const auto at = state_->spots.find(spot);
      return !question.asking && (at == state_->spots.end() || !at->second.ask_wanted);
    };
    if (!state_->answered.wait_until(lock, until, read)) {
      log_debug(kTarget, "Espacio de '{}' en '{}' sin leer tras esperarlo", remote, spot.folder);
    }
  }
  return room(db, remote, folder);
}

void PoolSpace::reserve(const std::string& task_id, const std::string& remote,
                        std::string_view folder, std::uint64_t bytes) {
  if (task_id.empty() || bytes == 0) return;
  const State::Spot spot{remote, folder_key(folder)};
  std::lock_guard lock(state_->mutex);
  state_->reserved[task_id][spot] += bytes;
  state_->spots[spot].in_flight += bytes;
}

void PoolSpace::release(const std::string& task_id, bool landed, const std::string& remote) {
  std::lock_guard lock(state_->mutex);
  auto task = state_->reserved.find(task_id);
  if (task == state_->reserved.end()) return;
  for (auto it = task->second.begin(); it != task->second.end();) {
    if (!remote.empty() && it->first.remote != remote) {
      ++it;
      continue;
    }
    State::SpotState& known = state_->spots[it->first];
    known.in_flight = saturating_sub(known.in_flight, it->second);
    if (landed) known.landed += it->second;
    it = task->second.erase(it);
  }
  if (task->second.empty()) state_->reserved.erase(task);
}

void PoolSpace::mark_full(const std::string& remote, std::string_view folder) {
  const State::Spot spot{remote, folder_key(folder)};
  std::lock_guard lock(state_->mutex);
  State::SpotState& known = state_->spots[spot];
  // A later refusal holds the member longer; the room to outgrow stays the
  // last answer before the first one.
  if (known.full) {
    known.full->refused_at = Clock::now();
    return;
  }
  log_warn(kTarget, "Miembro '{}' sin espacio: no recibe más archivos por ahora", remote);
  known.full = FullMark{Clock::now(), state_->questions[state_->question_of(spot)].last_free};
  // Asked at once: when no answer came before the refusal, the figure after
  // it is the one a later answer must outgrow.
  known.ask_wanted = true;
  state_->wake.notify_all();
}

bool PoolSpace::marked_full(const std::string& remote, std::string_view folder) const {
  const State::Spot spot{remote, folder_key(folder)};
  std::lock_guard lock(state_->mutex);
  const std::string question = state_->question_of(spot);
  for (const auto& [other, known] : state_->spots)
    if (known.full && state_->question_of(other) == question) return true;
  return false;
}

void PoolSpace::after_upload(const std::string& remote, std::string_view folder) {
  std::lock_guard lock(state_->mutex);
  state_->want_ask_locked({remote, folder_key(folder)}, kRefreshInterval);
}

void PoolSpace::short_of_room(const std::string& remote, std::string_view folder) {
  std::lock_guard lock(state_->mutex);
  state_->want_ask_locked({remote, folder_key(folder)}, kUnknownAskInterval);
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

namespace {

// One question for the loop to ask, and what it is about.
struct Ask {
  std::string question;  // the record's name after "space_cache_"
  std::string remote;
  std::optional<std::string> folder;  // a member on this machine: the cloud folder
  Clock::time_point at;
};

}  // namespace

void PoolSpace::serve_once() {
  bool list = false;
  {
    std::lock_guard lock(state_->mutex);
    if (config_stamp(rclone_.config_path) != state_->listed_stamp || !state_->configured)
      state_->listing_wanted = true;
    list = state_->listing_wanted;
    state_->listing_wanted = false;
  }

  // What rclone.conf holds first: it decides which questions the members'
  // room takes.
  if (list) {
    const ConfigStamp before = config_stamp(rclone_.config_path);
    auto remotes = list_remotes(rclone_);
    auto dump = remotes ? config_dump(rclone_) : Result<RcloneConfigDump>(fail(std::string()));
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
    if (dump)
      state_->on_this_machine = remotes_on_this_machine(remote_places_from_dump(*dump));
    else if (remotes)
      log_debug(kTarget, "No se pudo leer la configuración de rclone: {}", dump.error());
  }

  std::vector<Ask> asks;
  {
    std::lock_guard lock(state_->mutex);
    const auto now = Clock::now();
    std::set<std::string> chosen;
    for (auto& [spot, known] : state_->spots) {
      const std::string question = state_->question_of(spot);
      const auto& asked_at = state_->questions[question].asked_at;
      // A member that refused a file is asked again now and then: room may
      // have been made.
      if (known.full && (!asked_at || now - *asked_at >= state_->hold)) known.ask_wanted = true;
      if (!known.ask_wanted) continue;
      if (!chosen.insert(question).second) continue;
      const bool by_folder = question != spot.remote;
      asks.push_back(
          Ask{question, spot.remote, by_folder ? std::optional(spot.folder) : std::nullopt, now});
    }
    for (const Ask& ask : asks) {
      state_->questions[ask.question].asked_at = ask.at;
      state_->questions[ask.question].asking = true;
      state_->for_spots_of(ask.question, [](const State::Spot&, State::SpotState& known) {
        known.ask_wanted = false;
        known.landed_at_ask = known.landed;
      });
    }
  }

  // Side by side: members that never answer cost one time limit together.
  std::vector<Result<RemoteSpaceInfo>> answers(asks.size(), fail(std::string()));
  {
    std::vector<std::jthread> askers;
    askers.reserve(asks.size());
    for (std::size_t i = 0; i < asks.size(); ++i)
      askers.emplace_back([&, i] {
        const Ask& ask = asks[i];
        if (!ask.folder) {
          answers[i] = get_remote_space(rclone_, ask.remote);
          return;
        }
        FolderSpaceAnswer found = ask_folder_space(rclone_, ask.remote, *ask.folder);
        if (found.answer.space && found.measured != *ask.folder)
          log_debug(kTarget, "Espacio de '{}' medido en '{}': '{}' aún no existe", ask.remote,
                    found.measured, *ask.folder);
        answers[i] = std::move(found.answer.space);
      });
  }

  bool grew = false;
  std::optional<Database> db;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const Ask& ask = asks[i];
    const Result<RemoteSpaceInfo>& space = answers[i];
    if (!space) {
      log_debug(kTarget, "Espacio de '{}' no actualizado: {}", ask.question, space.error());
      continue;
    }
    const auto figures = recorded_figures(*space);
    if (!figures) {
      log_debug(kTarget, "Espacio de '{}' no actualizado: el remoto no informa usado y total",
                ask.question);
      continue;
    }
    const auto [used, total] = *figures;
    if (!db) {
      auto opened = open_plain_connection(db_path_);
      if (!opened) {
        log_warn(kTarget, "No se pudo guardar el espacio de '{}': {}", ask.question,
                 opened.error());
        break;
      }
      db.emplace(std::move(*opened));
    }
    const auto before = recorded_free_space(*db, ask.question);
    if (auto stored =
            set_setting(*db, "space_cache_" + ask.question, fmt::format("{}:{}", used, total));
        !stored) {
      log_warn(kTarget, "No se pudo guardar el espacio de '{}': {}", ask.question, stored.error());
      continue;
    }
    const std::uint64_t free = saturating_sub(total, used);
    log_debug(kTarget, "Espacio de '{}': {}B libres de {}B", ask.question, free, total);
    if (before && free > *before) grew = true;
    std::lock_guard lock(state_->mutex);
    state_->questions[ask.question].last_free = free;
    const Clock::duration hold = state_->hold;
    state_->for_spots_of(ask.question, [&](const State::Spot& spot, State::SpotState& known) {
      known.landed = saturating_sub(known.landed, known.landed_at_ask);
      known.landed_at_ask = 0;
      if (!known.full) return;
      known.full = full_mark_after(*known.full, free, ask.at, hold);
      if (known.full) {
        log_debug(kTarget, "Miembro '{}' sigue sin espacio: {}B libres (antes de rechazar: {}B)",
                  spot.remote, free, *known.full->free_before);
        return;
      }
      log_info(kTarget,
               "Miembro '{}' vuelve a tener espacio ({}B libres): recibe archivos de nuevo",
               spot.remote, free);
      grew = true;
    });
  }

  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mutex);
    for (const Ask& ask : asks) state_->questions[ask.question].asking = false;
    if (grew || state_->placement_wanted) hook = state_->placement_hook;
    state_->placement_wanted = false;
  }
  state_->answered.notify_all();
  if (hook) hook();
}

void PoolSpace::run(std::stop_token stop) {
  {
    std::lock_guard lock(state_->mutex);
    state_->running = true;
  }
  for (;;) {
    {
      std::unique_lock lock(state_->mutex);
      state_->wake.wait_for(lock, stop, kLoopWake, [&] {
        if (state_->listing_wanted || state_->placement_wanted) return true;
        for (const auto& [spot, known] : state_->spots)
          if (known.ask_wanted) return true;
        return false;
      });
      if (stop.stop_requested()) {
        state_->running = false;
        state_->answered.notify_all();
        return;
      }
    }
    serve_once();
  }
}

}  // namespace vk
