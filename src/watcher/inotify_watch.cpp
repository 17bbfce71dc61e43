#include "watcher/inotify_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/own_folders.h"
#include "lib/path_text.h"

namespace vk {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string inotify_error_text(int error_number, const fs::path& path) {
  const std::string shown = lossy_path(path);
  if (error_number == ENOSPC) {
    return fmt::format(
        "Límite de vigilancias de inotify alcanzado al vigilar '{}': el sistema no admite más "
        "carpetas vigiladas. Aumenta fs.inotify.max_user_watches (por ejemplo: sudo sysctl "
        "fs.inotify.max_user_watches=524288)",
        shown);
  }
  if (error_number == EMFILE) {
    return fmt::format(
        "Límite de instancias de inotify alcanzado al vigilar '{}': hay demasiados vigilantes "
        "abiertos. Aumenta fs.inotify.max_user_instances y fs.inotify.max_user_watches (por "
        "ejemplo: sudo sysctl fs.inotify.max_user_instances=512)",
        shown);
  }
  return fmt::format("No se pudo vigilar '{}': {}", shown,
                     os_error(error_number));
}

namespace {

constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;
// What the root's own watch says when the folder is no longer at its path.
constexpr std::uint32_t kRootGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
// The root is also looked at this often: a parent folder renamed, or a root
// that is a link pointed elsewhere, makes no event on the root's watch.
constexpr auto kRootCheckPeriod = std::chrono::seconds(5);

// Running out of kernel resources makes the watch incomplete for good;
// anything else concerns one directory only.
bool is_limit_error(int error_number) {
  return error_number == ENOSPC || error_number == EMFILE || error_number == ENOMEM;
}

bool vanished(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

struct PendingPath {
  fs::path path;
  Clock::time_point first;
  Clock::time_point last;
  bool folder_gone = false;  // it last left as a directory
};

// How add_tree treats the directory it starts from and what it finds.
struct TreeWalk {
  bool follow_top = false;    // the root may itself be a link to a folder
  bool top_required = false;  // a failure on the top directory ends the walk
  bool record = false;        // every entry found counts as changed
};

struct PendingError {
  std::string text;
  bool overflow = false;
  Clock::time_point at;
};

struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

// How the root left: removed (its files were removed before it, and their
// removals stand), or gone elsewhere (moved, unmounted, replaced), where
// nothing seen under it says anything about the rule's files.
enum class RootLoss { Removed, Elsewhere };

}  // namespace

struct InotifyWatch::State {
  fs::path root;
  Clock::duration debounce;
  std::shared_ptr<DeliveryChannel> out;
  std::optional<OwnFoldersInTree> own;  // never watched nor reported
  int inotify_fd = -1;
  int stop_fd = -1;
  std::atomic<bool> stop_requested{false};
  std::thread thread;
  int root_wd = -1;
  std::optional<FolderId> root_id;
  bool root_lost = false;

  // Owned by the watch thread once it runs.
  std::unordered_map<int, fs::path> dir_of_wd;
  std::map<std::string, int> wd_of_dir;
  std::vector<PendingPath> pending;
  std::unordered_map<std::string, std::size_t> pending_index;
  std::vector<PendingError> errors;
  std::optional<Clock::time_point> hold_until;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // A path is handed out once it has been quiet for the debounce, or after
  // twice the debounce when it keeps changing (a file being written on).
  Clock::time_point due(const PendingPath& p) const {
    return std::min(p.last + debounce, p.first + 2 * debounce);
  }
  Clock::time_point due(const PendingError& e) const { return e.at + debounce; }

  PendingPath& touch(const fs::path& path, Clock::time_point now) {
    auto [it, inserted] = pending_index.try_emplace(path.native(), pending.size());
    if (inserted) {
      pending.push_back({path, now, now});
    } else {
      pending[it->second].last = now;
    }
    return pending[it->second];
  }

  void add_error(std::string text, Clock::time_point now, bool overflow = false) {
    errors.push_back({std::move(text), overflow, now});
  }

  // errno of a failed watch, or 0.
  int add_watch(const fs::path& dir, bool follow) {
    const std::uint32_t mask = follow ? kEventMask : (kEventMask | IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask);
    if (wd < 0) return errno;
    // The same directory reached under a new name (moved) keeps its wd.
    if (auto old = dir_of_wd.find(wd); old != dir_of_wd.end()) wd_of_dir.erase(old->second.native());
    dir_of_wd[wd] = dir;
    wd_of_dir[dir.native()] = wd;
    return 0;
  }

  // Watches `top` and every directory below it, each before it is listed,
  // so nothing created meanwhile is missed (a directory that has just
  // appeared is recorded whole). A limit error, or a required top that
  // cannot be watched, ends the walk and is returned; other failures become
  // pending errors. Links below the top are not entered, so a link cycle
  // cannot make the walk endless.
  Result<void> add_tree(const fs::path& top, TreeWalk how, Clock::time_point now) {
    std::vector<fs::path> stack{top};
    bool first = true;
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      const bool must_watch = first && how.top_required;
      const bool follow = first && how.follow_top;
      first = false;
      // The program's own folders go unwatched, all but a kept one inside.
      if (!must_watch && own->holds(dir)) {
        if (auto kept = own->kept_in(dir)) stack.push_back(std::move(*kept));
        continue;
      }
      const int err = add_watch(dir, follow);
      if (err != 0) {
        if (must_watch || is_limit_error(err)) return fail(inotify_error_text(err, dir));
        if (!vanished(err)) add_error(inotify_error_text(err, dir), now);
        continue;
      }
      DIR* listing = ::opendir(dir.c_str());
      if (listing == nullptr) continue;
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path child = dir / name;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat info {};
          is_dir = ::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (how.record && !own->holds(child)) touch(child, now);
        if (is_dir) stack.push_back(std::move(child));
      }
      ::closedir(listing);
    }
    return {};
  }

  // A directory that left (or is leaving) the tree under this name.
  void forget_tree(const fs::path& dir) {
    const auto drop = [&](std::map<std::string, int>::iterator it) {
      ::inotify_rm_watch(inotify_fd, it->second);
      dir_of_wd.erase(it->second);
      return wd_of_dir.erase(it);
    };
    if (auto it = wd_of_dir.find(dir.native()); it != wd_of_dir.end()) drop(it);
    const std::string prefix = dir.native() + "/";
    for (auto it = wd_of_dir.lower_bound(prefix);
         it != wd_of_dir.end() && it->first.starts_with(prefix);) {
      it = drop(it);
    }
  }

  void handle(const inotify_event& event, Clock::time_point now) {
    if (event.mask & IN_Q_OVERFLOW) {
      add_error(fmt::format("La cola de eventos del kernel se desbordó: se perdieron cambios en "
                            "'{}'; se sincroniza la carpeta completa",
                            lossy_path(root)),
                now, true);
      // Directories made while events were lost have no watch yet.
      if (auto added = add_tree(root, {.follow_top = true}, now); !added) add_error(added.error(), now);
      return;
    }
    const auto dir = dir_of_wd.find(event.wd);
    if (dir == dir_of_wd.end()) return;
    if (event.wd == root_wd) {
      if (event.mask & kRootGoneMask) {
        lose_root(event.mask & IN_DELETE_SELF ? RootLoss::Removed : RootLoss::Elsewhere);
        return;
      }
      // The root itself is never a change of the rule.
      if (event.len == 0) return;
    }
    if (event.mask & IN_UNMOUNT) return;  // the IN_IGNORED that follows drops the watch
    if (event.mask & IN_IGNORED) {
      wd_of_dir.erase(dir->second.native());
      dir_of_wd.erase(dir);
      return;
    }
    const fs::path path = event.len > 0 ? dir->second / event.name : dir->second;
    if (event.len > 0 && own->holds(path)) {
      // An own folder made inside the tree still has its kept folder watched.
      if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
        if (auto added = add_tree(path, {.record = true}, now); !added)
          add_error(added.error(), now);
      }
      return;
    }
    PendingPath& pending_path = touch(path, now);
    if (!(event.mask & IN_ISDIR)) return;
    if (event.mask & (IN_MOVED_FROM | IN_DELETE)) pending_path.folder_gone = true;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) pending_path.folder_gone = false;
    if (event.mask & IN_MOVED_FROM) {
      forget_tree(path);
    } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      if (auto added = add_tree(path, {.record = true}, now); !added) add_error(added.error(), now);
    }
  }

  // Once the root is lost, nothing more is read: what follows happened
  // under a folder that is no longer the rule's.
  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!root_lost) {
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: drained
      const Clock::time_point now = Clock::now();
      for (ssize_t offset = 0; offset < n && !root_lost;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*event, now);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void lose_root(RootLoss loss) {
    root_lost = true;
    errors.clear();
    if (loss == RootLoss::Elsewhere) {
      pending.clear();
      pending_index.clear();
    }
  }

  // Whether the root is still the folder first watched; reads what the
  // kernel holds first, so a removal is told by its own events.
  bool root_in_place() {
    read_events();
    if (!root_lost && folder_id(root) != root_id) lose_root(RootLoss::Elsewhere);
    return !root_lost;
  }

  // Hands out every pending path at once, with no wait for the debounce.
  void deliver_all(const std::function<bool(const fs::path&)>& wanted) {
    WatchDelivery delivery;
    for (PendingPath& p : pending) {
      if (!wanted(p.path)) continue;
      if (p.folder_gone) delivery.gone_folders.push_back(p.path);
      delivery.paths.push_back(std::move(p.path));
    }
    pending.clear();
    pending_index.clear();
    if (!delivery.paths.empty()) (void)out->send(std::move(delivery));
  }

  // Hands out what is due, and says when to look again (none: nothing pending).
  std::optional<Clock::time_point> deliver_due(Clock::time_point now) {
    std::optional<Clock::time_point> earliest, later;
    const auto note = [&](Clock::time_point when) {
      if (when <= now) {
        if (!earliest || when < *earliest) earliest = when;
      } else if (!later || when < *later) {
        later = when;
      }
    };
    for (const auto& p : pending) note(due(p));
    for (const auto& e : errors) note(due(e));
    if (!earliest) return later;
    // Changes that fall due shortly after the first one (a burst of files)
    // go out together, waiting at most a quarter of the debounce.
    if (!hold_until) hold_until = *earliest + debounce / 4;
    if (later && *later <= *hold_until) return later;
    hold_until.reset();
    if (!root_in_place()) return std::nullopt;

    std::vector<PendingError> kept_errors;
    for (auto& e : errors) {
      if (due(e) > now) {
        kept_errors.push_back(std::move(e));
        continue;
      }
      WatchDelivery delivery;
      delivery.error = std::move(e.text);
      if (e.overflow) delivery.rescan = root;
      (void)out->send(std::move(delivery));
    }
    errors = std::move(kept_errors);

    WatchDelivery delivery;
    std::vector<PendingPath> kept;
    for (auto& p : pending) {
      if (due(p) <= now) {
        if (p.folder_gone) delivery.gone_folders.push_back(p.path);
        delivery.paths.push_back(std::move(p.path));
      } else {
        kept.push_back(std::move(p));
      }
    }
    pending = std::move(kept);
    pending_index.clear();
    for (std::size_t i = 0; i < pending.size(); ++i) pending_index[pending[i].path.native()] = i;
    if (!delivery.paths.empty()) (void)out->send(std::move(delivery));

    std::optional<Clock::time_point> next;
    for (const auto& p : pending) next = next ? std::min(*next, due(p)) : due(p);
    for (const auto& e : errors) next = next ? std::min(*next, due(e)) : due(e);
    return next;
  }

  void run() {
    std::optional<Clock::time_point> wake = deliver_due(Clock::now());
    Clock::time_point next_check = Clock::now() + kRootCheckPeriod;
    while (!stop_requested.load() && !root_lost) {
      const Clock::time_point until = wake ? std::min(*wake, next_check) : next_check;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      const int timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents & POLLIN) read_events();
      if (Clock::now() >= next_check) {
        if (!root_in_place()) break;
        next_check = Clock::now() + kRootCheckPeriod;
      }
      if (root_lost) break;
      wake = deliver_due(Clock::now());
    }
    if (root_lost) {
      // The removals seen before the root itself went stand; then the end.
      deliver_all([](const fs::path&) { return true; });
      WatchDelivery gone;
      gone.folder_gone = true;
      (void)out->send(std::move(gone));
    } else if (stop_requested.load()) {
      // Closing: removals seen but not yet handed out, those the kernel
      // still holds included, go now, so that none is lost with the watch.
      read_events();
      if (!root_lost) deliver_all([](const fs::path& path) { return !metadata_readable(path); });
    }
    out->close();
  }
};

InotifyWatch::InotifyWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

InotifyWatch::~InotifyWatch() {
  stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void InotifyWatch::stop() {
  if (state_->stop_requested.exchange(true)) return;
  const std::uint64_t one = 1;
  if (::write(state_->stop_fd, &one, sizeof one) < 0) {
    // The flag alone still ends the loop at its next wake-up.
  }
}

Result<std::unique_ptr<InotifyWatch>> InotifyWatch::start(const fs::path& root,
                                                          std::chrono::milliseconds debounce,
                                                          std::shared_ptr<DeliveryChannel> out) {
  auto state = std::make_unique<State>();
  state->root = root;
  state->debounce = debounce;
  state->out = std::move(out);
  state->own.emplace(OwnFolders::current(), root);
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return fail(inotify_error_text(errno, root));
  state->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->stop_fd < 0) return fail(inotify_error_text(errno, root));

  state->root_id = folder_id(root);
  if (auto added = state->add_tree(root, {.follow_top = true, .top_required = true}, Clock::now()); !added) {
    return fail(added.error());
  }
  if (auto wd = state->wd_of_dir.find(root.native()); wd != state->wd_of_dir.end())
    state->root_wd = wd->second;

  std::unique_ptr<InotifyWatch> watch(new InotifyWatch(std::move(state)));
  State* running = watch->state_.get();
  try {
    running->thread = std::thread([running] { running->run(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("No se pudo arrancar el hilo del watcher: {}", e.what()));
  }
  return watch;
}

}  // namespace vk
