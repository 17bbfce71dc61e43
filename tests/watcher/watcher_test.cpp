#include "watcher/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.h"
#include "watcher/support.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 3s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return check();
}

class LiveWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("vk_watch_");
    root_ = dir_ / "origen";
    fs::create_directory(root_);
    log_.emplace(dir_);
  }
  void TearDown() override {
    stop();
    log_.reset();
    fs::remove_all(dir_);
  }

  void start(std::uint64_t debounce_ms, WatchFilter filter = {"none", {}}) {
    const std::size_t before = log_->with("Watcher activo para").size();
    thread_ = std::jthread([this, debounce_ms, filter](std::stop_token stop) {
      auto ended = start_watcher(root_, "rule-w", filter, debounce_ms, events_, stop, {},
                                 [this](OrchestratorEvent event) { unsent_.push_back(event); });
      result_ = ended;
      done_ = true;
    });
    ASSERT_TRUE(eventually([&] { return log_->with("Watcher activo para").size() > before; }));
  }
  // Whether the watch ended by itself with its folder gone.
  bool ended_with_folder_gone() {
    if (!eventually([&] { return done_.load(); }, 8s)) return false;
    thread_.join();
    return result_.has_value() && *result_ == WatchEnd::FolderGone;
  }

  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // Events until none came for `quiet`.
  std::vector<OrchestratorEvent> collect(std::chrono::milliseconds quiet) {
    std::vector<OrchestratorEvent> out;
    while (auto event = events_->receive_for(quiet)) out.push_back(std::move(*event));
    return out;
  }

  static std::set<fs::path> paths_of(const std::vector<OrchestratorEvent>& events) {
    std::set<fs::path> paths;
    for (const auto& e : events) paths.insert(e.paths.begin(), e.paths.end());
    return paths;
  }

  fs::path dir_;
  fs::path root_;
  std::optional<test::LogLines> log_;
  EventSender events_ = std::make_shared<EventChannel>(kEventChannelSlots);
  std::jthread thread_;
  Result<WatchEnd> result_ = fail("not run");
  std::atomic<bool> done_{false};
  std::vector<OrchestratorEvent> unsent_;  // written by the watcher's thread until it ends
};

TEST_F(LiveWatcherTest, AWriteGivesOneChangedAfterTheDebounce) {
  start(kWatcherDebounceMs);
  const auto written = Clock::now();
  test::write_file(root_ / "nota.txt", "hola");
  auto event = events_->receive_for(4s);
  const auto waited = Clock::now() - written;
  ASSERT_TRUE(event.has_value());
  EXPECT_GE(waited, 1950ms);
  EXPECT_LT(waited, 3500ms);
  EXPECT_EQ(event->kind, OrchestratorEventKind::Changed);
  EXPECT_EQ(event->rule_id, "rule-w");
  EXPECT_EQ(event->paths, std::vector<fs::path>{root_ / "nota.txt"});
  EXPECT_FALSE(events_->receive_for(1s).has_value());
  EXPECT_EQ(log_->with("Watcher activo para '" + root_.string() +
                       "' (regla: rule-w, debounce: 2000ms)")
                .size(),
            1u);
}

TEST_F(LiveWatcherTest, ARemovedFileGivesRemoved) {
  test::write_file(root_ / "viejo.txt", "x");
  start(200);
  fs::remove(root_ / "viejo.txt");
  const auto events = collect(800ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, OrchestratorEventKind::Removed);
  EXPECT_EQ(events[0].paths, std::vector<fs::path>{root_ / "viejo.txt"});
  EXPECT_TRUE(events[0].folders.empty());
}

// A folder that goes, removed or moved away, is told apart from a file, in
// a batch and in a single event alike.
TEST_F(LiveWatcherTest, AFolderThatGoesIsToldApartFromAFile) {
  fs::create_directories(root_ / "borrada");
  fs::create_directories(root_ / "movida");
  fs::create_directories(root_ / "sola");
  for (int i = 0; i < 60; ++i) test::write_file(root_ / "borrada" / ("f" + std::to_string(i)), "x");
  start(200);
  fs::remove_all(root_ / "borrada");
  fs::rename(root_ / "movida", dir_ / "fuera");
  const auto batch = collect(800ms);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].kind, OrchestratorEventKind::Batch);
  EXPECT_EQ(batch[0].paths.size(), 62u);
  EXPECT_EQ(std::set<fs::path>(batch[0].folders.begin(), batch[0].folders.end()),
            (std::set<fs::path>{root_ / "borrada", root_ / "movida"}));

  fs::remove(root_ / "sola");
  const auto single = collect(800ms);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].kind, OrchestratorEventKind::Removed);
  EXPECT_EQ(single[0].folders, std::vector<fs::path>{root_ / "sola"});
}

TEST_F(LiveWatcherTest, FilesWrittenAtOnceIntoNewFoldersAreSeenAndTheFoldersWatched) {
  start(200);
  fs::create_directories(root_ / "nueva" / "honda");
  test::write_file(root_ / "nueva" / "a.txt", "a");
  test::write_file(root_ / "nueva" / "honda" / "b.txt", "b");
  // The new folder's copy carries what is below it: nothing else goes.
  EXPECT_EQ(paths_of(collect(800ms)), std::set<fs::path>{root_ / "nueva"});

  test::write_file(root_ / "nueva" / "honda" / "c.txt", "c");
  const auto later = collect(800ms);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].paths, std::vector<fs::path>{root_ / "nueva" / "honda" / "c.txt"});
}

TEST_F(LiveWatcherTest, AFolderMovedInIsScannedAndWatched) {
  fs::create_directories(dir_ / "fuera" / "sub");
  test::write_file(dir_ / "fuera" / "sub" / "x.txt", "x");
  start(200);
  fs::rename(dir_ / "fuera", root_ / "dentro");
  EXPECT_EQ(paths_of(collect(800ms)), std::set<fs::path>{root_ / "dentro"});
  test::write_file(root_ / "dentro" / "sub" / "y.txt", "y");
  const auto later = collect(800ms);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].paths, std::vector<fs::path>{root_ / "dentro" / "sub" / "y.txt"});
}

TEST_F(LiveWatcherTest, AFolderMovedOutIsNoLongerReported) {
  fs::create_directories(root_ / "sale");
  start(200);
  fs::rename(root_ / "sale", dir_ / "fuera");
  const auto moved = collect(800ms);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].kind, OrchestratorEventKind::Removed);
  test::write_file(dir_ / "fuera" / "z.txt", "z");
  EXPECT_TRUE(collect(800ms).empty());
}

TEST_F(LiveWatcherTest, MoreThanFiftyFilesCoalesceIntoOneBatch) {
  start(1000);
  std::set<fs::path> written;
  for (int i = 0; i < 60; ++i) {
    const fs::path path = root_ / ("f" + std::to_string(i) + ".txt");
    written.insert(path);
    test::write_file(path, "x");
  }
  const auto events = collect(2000ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, OrchestratorEventKind::Batch);
  EXPECT_EQ(events[0].paths.size(), 60u);
  EXPECT_EQ(paths_of(events), written);
  EXPECT_EQ(log_->with("Coalescing: 60 archivos agrupados en batch").size(), 1u);
}

TEST_F(LiveWatcherTest, FilteredNamesMakeNoEvents) {
  start(200);
  for (const char* name : {"Thumbs.db", "~$informe.docx", ".~lock.hoja.ods#", "desktop.ini"}) {
    test::write_file(root_ / name, "x");
  }
  test::write_file(root_ / "informe.docx", "x");
  const auto events = collect(800ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].paths, std::vector<fs::path>{root_ / "informe.docx"});
}

TEST_F(LiveWatcherTest, AStopEndsTheWatcherCleanly) {
  start(200);
  stop();
  ASSERT_TRUE(result_.has_value()) << result_.error();
  EXPECT_EQ(log_->with("Canal del watcher cerrado, deteniendo").size(), 1u);
}

// The program's own folders inside the watched folder: what it writes there
// (the database and its journal, rclone's configuration, the web view's
// storage and cache, made while watching) is never reported, but a file
// received in the inbox is, as is every other file.
TEST_F(LiveWatcherTest, TheProgramsOwnFoldersMakeNoEventsButTheInbox) {
  test::ScopedEnv home("HOME", root_.string());
  test::ScopedEnv appdata("APPDATA", std::nullopt);
  test::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  const fs::path own = root_ / ".config/Veltrimak";
  fs::create_directories(own / "inbox");
  fs::create_directories(root_ / ".cache");
  fs::create_directories(root_ / ".local/share");
  start(200);
  for (const char* name : {"veltrimak.db", "veltrimak.db-wal", "rclone.conf", ".config_key"})
    test::write_file(own / name, "x");
  fs::create_directories(own / "models");
  test::write_file(own / "models/m.gguf", "x");
  fs::create_directories(root_ / ".cache/com.veltrimak.app/WebKitCache");
  test::write_file(root_ / ".cache/com.veltrimak.app/WebKitCache/c", "x");
  fs::create_directories(root_ / ".local/share/com.veltrimak.app");
  test::write_file(root_ / ".local/share/com.veltrimak.app/localstorage", "x");
  test::write_file(own / "inbox/recibido.pdf", "x");
  test::write_file(root_ / "a.txt", "x");
  EXPECT_EQ(paths_of(collect(800ms)),
            (std::set<fs::path>{own / "inbox/recibido.pdf", root_ / "a.txt"}));

  // Still nothing once they change again.
  test::write_file(own / "veltrimak.db-wal", "xy");
  test::write_file(root_ / ".cache/com.veltrimak.app/WebKitCache/c", "xy");
  EXPECT_TRUE(collect(800ms).empty());
}

// The watched folder removed: the removals of its files stand, the folder
// itself is not reported, and the watch ends by itself.
TEST_F(LiveWatcherTest, ARemovedFolderEndsTheWatchWithoutReportingItself) {
  test::write_file(root_ / "a.txt", "x");
  start(200);
  fs::remove_all(root_);
  EXPECT_TRUE(ended_with_folder_gone());
  const auto events = collect(300ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, OrchestratorEventKind::Removed);
  EXPECT_EQ(events[0].paths, std::vector<fs::path>{root_ / "a.txt"});
}

// Moved away, the folder is not followed: neither the change made just
// before the move nor the edits in the moved folder become events (under
// its old name they would read as removals).
TEST_F(LiveWatcherTest, AFolderMovedAwayIsNotFollowed) {
  test::write_file(root_ / "x.txt", "x");
  start(200);
  test::write_file(root_ / "x.txt", "nuevo");
  fs::rename(root_, dir_ / "origen.old");
  test::write_file(dir_ / "origen.old/x.txt", "otra vez");
  test::write_file(dir_ / "origen.old/y.txt", "y");
  EXPECT_TRUE(ended_with_folder_gone());
  EXPECT_TRUE(collect(500ms).empty());
}

// A parent folder renamed leaves no event on the folder's own watch; the
// folder is still found gone, before anything under it is reported.
TEST_F(LiveWatcherTest, AParentRenamedIsFoundBeforeAnyEvent) {
  root_ = dir_ / "padre" / "origen";
  fs::create_directories(root_);
  start(200);
  fs::rename(dir_ / "padre", dir_ / "padre2");
  test::write_file(dir_ / "padre2/origen/z.txt", "z");
  EXPECT_TRUE(ended_with_folder_gone());
  EXPECT_TRUE(collect(300ms).empty());
}

TEST_F(LiveWatcherTest, TheFolderItselfIsNeverAChange) {
  start(200);
  fs::permissions(root_, fs::perms::group_write, fs::perm_options::add);
  fs::last_write_time(root_, fs::file_time_type::clock::now());
  EXPECT_TRUE(collect(800ms).empty());
}

// A stop hands on the removals still waiting out the debounce, the one the
// kernel has not yet been asked for included; a change waiting there is
// left to the next start's whole-folder copy. With the orchestrator's
// channel closed (the program closing), they go to the unsent sink.
TEST_F(LiveWatcherTest, AStopHandsOnTheRemovalsStillInTheDebounce) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "channel closed" : "channel open");
    done_ = false;
    unsent_.clear();
    test::write_file(root_ / "a.txt", "a");
    test::write_file(root_ / "b.txt", "b");
    start(kWatcherDebounceMs);
    fs::remove(root_ / "a.txt");
    test::write_file(root_ / "b.txt", "cambio");
    std::this_thread::sleep_for(100ms);
    test::write_file(root_ / "c.txt", "c");
    fs::remove(root_ / "c.txt");
    if (closed) events_->close();
    stop();
    ASSERT_TRUE(result_.has_value()) << result_.error();
    const std::vector<OrchestratorEvent> got = closed ? unsent_ : collect(100ms);
    std::set<fs::path> removed;
    for (const auto& e : got) {
      EXPECT_EQ(e.kind, OrchestratorEventKind::Removed);
      removed.insert(e.paths.begin(), e.paths.end());
    }
    EXPECT_EQ(removed, (std::set<fs::path>{root_ / "a.txt", root_ / "c.txt"}));
    events_ = std::make_shared<EventChannel>(kEventChannelSlots);
    fs::remove(root_ / "b.txt");
  }
}

TEST_F(LiveWatcherTest, AMissingFolderCannotBeWatched) {
  root_ = dir_ / "no-existe";
  auto result = start_watcher(root_, "rule-w", {"none", {}}, 200, events_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "No se pudo vigilar '" + root_.string() + "': No such file or directory");
}

struct ErrorTextCase {
  int error_number;
  std::vector<std::string> contains;
};

void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << "errno " << c.error_number; }

class InotifyErrorTextTest : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(InotifyErrorTextTest, NamesTheLimitToRaise) {
  const std::string text = inotify_error_text(GetParam().error_number, "/datos/fotos");
  for (const std::string& part : GetParam().contains) {
    EXPECT_NE(text.find(part), std::string::npos) << text << " lacks " << part;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InotifyErrorTextTest,
    ::testing::Values(
        ErrorTextCase{ENOSPC,
                      {"Límite de vigilancias de inotify alcanzado al vigilar '/datos/fotos'",
                       "Aumenta fs.inotify.max_user_watches"}},
        ErrorTextCase{EMFILE,
                      {"Límite de instancias de inotify", "fs.inotify.max_user_instances",
                       "fs.inotify.max_user_watches"}},
        ErrorTextCase{EACCES, {"No se pudo vigilar '/datos/fotos': Permission denied"}}));

// ---- supervisors -----------------------------------------------------------

struct SupervisorCase {
  void (*run)(const WatcherArgs&, std::stop_token, std::chrono::milliseconds);
  std::string restart_prefix;  // level, target and the text up to the rule id
  std::string abandon_prefix;
  std::string start_line;      // empty: none
  bool logs_clean_end;
};

void PrintTo(const SupervisorCase& c, std::ostream* os) { *os << (c.logs_clean_end ? "start-up" : "rule saved"); }

class SupervisorTest : public ::testing::TestWithParam<SupervisorCase> {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir("vk_super_"); }
  void TearDown() override { fs::remove_all(dir_); }

  WatcherArgs args(const fs::path& folder) {
    return WatcherArgs{folder, "r1", "Fotos", {"none", {}}, 200, std::make_shared<EventChannel>(10),
                       {}};
  }
  fs::path dir_;
};

// While it lives the process can open no new file descriptor: the soft
// limit is lowered to one above the highest in use and every free one below
// it is taken.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int highest = spare;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    taken_.push_back(spare);
    for (int fd; (fd = ::dup(spare)) >= 0;) taken_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A folder that is there but cannot be watched (no inotify instance to be
// had): ten restarts, then the rule is given up.
TEST_P(SupervisorTest, AFolderThatCannotBeWatchedIsRetriedTenTimesThenAbandoned) {
  const SupervisorCase& c = GetParam();
  test::LogLines log(dir_);
  {
    NoFreeDescriptors exhausted;
    c.run(args(dir_), {}, 1ms);
  }
  const auto restarts = log.with(c.restart_prefix);
  ASSERT_EQ(restarts.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(restarts[i].find(c.restart_prefix + "'r1' falló (" + std::to_string(i + 1) +
                               "/10): Límite de instancias de inotify"),
              std::string::npos)
        << restarts[i];
    EXPECT_NE(restarts[i].find(" — reiniciando en 5s"), std::string::npos) << restarts[i];
  }
  const auto abandoned = log.with(
      c.abandon_prefix + "'r1' abandonado tras 10 fallos: Límite de instancias de inotify");
  EXPECT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(log.with(c.start_line.empty() ? "Arrancando" : c.start_line).size(),
            c.start_line.empty() ? 0u : 1u);
  EXPECT_TRUE(log.with("no disponible").empty());
}

TEST_P(SupervisorTest, AStoppedWatcherEndsTheSupervision) {
  const SupervisorCase& c = GetParam();
  test::LogLines log(dir_);
  std::jthread supervisor([&](std::stop_token stop) { c.run(args(dir_), stop, 1ms); });
  ASSERT_TRUE(eventually([&] { return !log.with("Watcher activo para").empty(); }));
  supervisor.request_stop();
  supervisor.join();
  EXPECT_EQ(log.with("INFO zadurivud_ivo: Watcher 'r1' detenido limpiamente").size(),
            c.logs_clean_end ? 1u : 0u);
  EXPECT_TRUE(log.with("falló").empty());
}

// A folder missing when the supervisor starts is no failure: it is said
// once, looked for meanwhile, and watched once it is there, with the
// catch-up coming with that watch and only then.
TEST_P(SupervisorTest, AMissingFolderIsWatchedOnceItIsThereWithTheWholeFolderFirst) {
  test::LogLines log(dir_);
  const fs::path folder = dir_ / "llega-tarde";
  const WatcherArgs watched = args(folder);
  std::jthread supervisor([&](std::stop_token stop) { GetParam().run(watched, stop, 300ms); });
  const std::string missing =
      "WARN zadurivud_ivo::watcher: Carpeta de la regla 'Fotos' no disponible: '" +
      folder.string() + "'";
  ASSERT_TRUE(eventually([&] { return !log.with(missing).empty(); }));
  // Several looks find nothing; none is a failure, and none is said again.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(watched.sender->receive_for(10ms).has_value());
  EXPECT_TRUE(log.with("falló").empty());
  EXPECT_EQ(log.with(missing).size(), 1u);
  fs::create_directories(folder);

  const auto first = watched.sender->receive_for(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rule_id, "r1");
  EXPECT_EQ(first->kind, OrchestratorEventKind::Changed);
  EXPECT_EQ(first->paths, std::vector<fs::path>{folder});
  EXPECT_EQ(log.with("INFO zadurivud_ivo::watcher: Regla 'Fotos': sincronización inicial de la "
                     "carpeta")
                .size(),
            1u);
  // The watch was in place before the catch-up: a file written now has an
  // event of its own.
  test::write_file(folder / "nuevo.txt", "x");
  const auto next = watched.sender->receive_for(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->paths, std::vector<fs::path>{folder / "nuevo.txt"});
  supervisor.request_stop();
}

// Removed, then replaced by a file, then made again: the rule's watch comes
// back with its whole-folder copy, and what is written in it is seen. No
// failure is counted meanwhile.
TEST_P(SupervisorTest, AFolderThatGoesAwayIsWatchedAgainOnceItIsBack) {
  test::LogLines log(dir_);
  const fs::path folder = dir_ / "vuelve";
  fs::create_directories(folder);
  const WatcherArgs watched = args(folder);
  std::jthread supervisor([&](std::stop_token stop) { GetParam().run(watched, stop, 300ms); });
  const auto first = watched.sender->receive_for(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->paths, std::vector<fs::path>{folder});

  fs::remove_all(folder);
  const std::string gone =
      "WARN zadurivud_ivo::watcher: Carpeta de la regla 'Fotos' no disponible: '" +
      folder.string() + "'";
  ASSERT_TRUE(eventually([&] { return !log.with(gone).empty(); }, 5s));
  test::write_file(folder, "un archivo, no una carpeta");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(log.with("Watcher activo para").size(), 1u);
  fs::remove(folder);
  fs::create_directories(folder);

  const auto again = watched.sender->receive_for(5s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, OrchestratorEventKind::Changed);
  EXPECT_EQ(again->paths, std::vector<fs::path>{folder});
  test::write_file(folder / "nuevo.txt", "x");
  const auto next = watched.sender->receive_for(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->paths, std::vector<fs::path>{folder / "nuevo.txt"});
  EXPECT_EQ(log.with(gone).size(), 1u);
  EXPECT_EQ(log.with("sincronización inicial de la carpeta").size(), 2u);
  EXPECT_TRUE(log.with("falló").empty());
  supervisor.request_stop();
}

TEST_P(SupervisorTest, AStopCutsTheWaitForAMissingFolder) {
  test::LogLines log(dir_);
  const auto started = Clock::now();
  std::jthread supervisor(
      [&](std::stop_token stop) { GetParam().run(args(dir_ / "falta"), stop, 30s); });
  ASSERT_TRUE(eventually([&] { return !log.with("no disponible").empty(); }));
  supervisor.request_stop();
  supervisor.join();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(log.with("falló").empty());
  EXPECT_TRUE(log.with("Watcher activo para").empty());
}

INSTANTIATE_TEST_SUITE_P(
    BothVariants, SupervisorTest,
    ::testing::Values(
        SupervisorCase{start_watchers_task, "WARN zadurivud_ivo: Watcher ",
                       "ERROR zadurivud_ivo: Watcher ", "", true},
        SupervisorCase{start_rule_watcher, "WARN zadurivud_ivo::commands: Watcher dinámico ",
                       "ERROR zadurivud_ivo::commands: Watcher dinámico ",
                       "INFO zadurivud_ivo::commands: Arrancando watcher dinámico para nueva "
                       "regla: r1",
                       false}));

TEST(WatcherArgsForRule, UsesThePresetButNeitherExcludesNorTheDebounceSetting) {
  SyncRule rule;
  rule.id = "r9";
  rule.name = "Datos";
  rule.source_path = "/datos";
  rule.filter_preset = "office";
  rule.custom_excludes = {"*.tmp"};
  const WatcherArgs args = watcher_args_for_rule(rule, nullptr);
  EXPECT_EQ(args.folder, fs::path("/datos"));
  EXPECT_EQ(args.rule_id, "r9");
  EXPECT_EQ(args.rule_name, "Datos");
  EXPECT_EQ(args.filter.filter_preset, "office");
  EXPECT_TRUE(args.filter.custom_excludes.empty());
  EXPECT_EQ(args.debounce_ms, 2000u);
}

}  // namespace
}  // namespace vk
