// Storage pools on the upload side: the members' room as placement counts
// it, which member takes a file or a folder's files, and the jobs that move
// on to the next member when one runs out of room, with real rclone on alias
// remotes and a shell stand-in that makes member A refuse for want of room.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "lib/text.h"
#include "queue/engine_fixture.h"
#include "queue/folder_copy.h"
#include "rclone/errors.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class PoolJobTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    sql("INSERT INTO jbods (id, name) VALUES ('jbod_1', 'Pool');"
        "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES "
        "('jbod_1', 'A', 0), ('jbod_1', 'B', 1)");
    make_rule("r1", {target("Pool", "Backup", "jbod_1")});
    space = std::make_shared<PoolSpace>(rclone, db_path());
  }

  void record(const std::string& remote, const std::string& value) {
    ASSERT_TRUE(set_setting(db, "space_cache_" + remote, value).has_value());
  }

  QueueTask pool_task(const std::string& name, const std::string& content, const std::string& to) {
    test::write_file(source() / name, content);
    QueueTask task = make_task("r1", source() / name, to, "Backup/" + name);
    task.target_pool = "jbod_1";
    task.rule_folder = source();
    return task;
  }

  // The record says the pool's member `remote` holds the file, sent there
  // earlier at its size then (or 0 when it is not there yet).
  void plant_upload(const fs::path& path, const std::string& remote) {
    const std::string relative = path.lexically_relative(source()).generic_string();
    was_sent("r1", path, remote, "Backup/" + relative, "jbod_1");
  }

  // The copy of source/d to the pool, run to its end.
  void copy_folder_d() {
    QueueTask folder = make_task("r1", source() / "d", "A", "Backup/d");
    folder.target_pool = "jbod_1";
    folder.rule_folder = source();
    start_pool_workers();
    EXPECT_TRUE(queue->enqueue(folder).has_value());
    EXPECT_TRUE(wait_status(folder.id, "completed"));
  }

  std::string holder_of(const fs::path& path) {
    QueueTask task = make_task("r1", path, "", "");
    task.target_pool = "jbod_1";
    task.rule_folder = source();
    auto holding = pool_holder(db, task);
    return holding ? holding->member : "none";
  }

  // Every folder copy to member A meets a refused connection.
  void member_a_refuses_folder_copies() {
    fake_rclone(
        "[ \"$1\" = copy ] && case \"$3\" in A:*) echo 'ERROR : dial tcp 127.0.0.1:1: "
        "connect: connection refused' >&2; exit 1;; esac");
  }

  void start_pool_workers() {
    WorkerOptions options = fast_options();
    options.pool_space = space;
    start_workers(options);
  }

  std::shared_ptr<PoolSpace> space;
};

TEST_F(PoolJobTest, RoomCountsWhatWasPlacedSinceTheLastAnswer) {
  EXPECT_EQ(space->room(db, "A", "Backup"), std::nullopt);  // no record: unlimited
  record("A", "600:1000");
  EXPECT_EQ(space->room(db, "A", "Backup"), 400u);
  space->reserve("t1", "A", "Backup", 150);
  space->reserve("t2", "A", "Backup/", 100);  // the same folder
  EXPECT_EQ(space->room(db, "A", "Backup"), 150u);
  space->release("t2", false);  // never arrived
  EXPECT_EQ(space->room(db, "A", "Backup"), 250u);
  space->release("t1", true);  // arrived: counts until the member is asked again
  EXPECT_EQ(space->room(db, "A", "Backup"), 250u);
  space->reserve("t3", "A", "Backup", 1000);
  EXPECT_EQ(space->room(db, "A", "Backup"), 0u);  // no wrap-around

  space->mark_full("B", "Backup");
  EXPECT_EQ(space->room(db, "B", "Backup"), 0u);
  EXPECT_TRUE(space->marked_full("B", "Backup"));
  // Until rclone.conf is read, each member counts as one account.
  EXPECT_EQ(space->room(db, "B", "Otra"), 0u);
}

// A member whose files lie on this machine (the alias A) is asked about the
// nearest folder of the pool's cloud folder that exists, and recorded for
// that cloud folder; a cloud account (the WebDAV W, which does not answer)
// is asked once for the whole account, whatever the folder.
TEST_F(PoolJobTest, AMemberOnThisMachineIsMeasuredWhereThePoolsFilesGo) {
  std::filesystem::create_directories(remote_dir("A") / "Backup");
  test::write_file(db_path().parent_path() / "rclone.conf",
                   test::read_file(db_path().parent_path() / "rclone.conf") +
                       "[W]\ntype = webdav\nurl = http://127.0.0.1:9/dav\nvendor = other\n");
  fake_rclone("[ \"$1\" = about ] && echo \"$2\" >> '" + calls_log() + "'");
  space->serve_once();  // reads rclone.conf
  space->after_upload("A", "Backup/Fotos/2024");
  space->after_upload("W", "Backup/Fotos/2024");
  space->after_upload("W", "Otra");
  space->reserve("t1", "A", "Backup/Fotos/2024", 10);
  space->release("t1", true);
  space->serve_once();
  const std::string said = calls();
  std::vector<std::string> asked;
  for (std::string_view line : split_lines(said)) asked.emplace_back(line);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"A:Backup", "A:Backup/Fotos", "A:Backup/Fotos/2024", "W:"}));
  const std::string value =
      one("SELECT value FROM app_settings WHERE key = 'space_cache_A:Backup/Fotos/2024'");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(value, parts, std::regex("(\\d+):(\\d+)"))) << value;
  EXPECT_LE(std::stoull(parts[1]), std::stoull(parts[2]));
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key IN ('space_cache_A', "
                "'space_cache_W')"),
            "0");
  // What landed before the answer is in the answer.
  EXPECT_EQ(space->room(db, "A", "Backup/Fotos/2024"),
            recorded_free_space(db, "A:Backup/Fotos/2024"));
  // Another folder of the same member has a record of its own.
  EXPECT_EQ(space->room(db, "A", "Otra"), std::nullopt);

  // At most once a minute after uploads: a second one asks nothing.
  record("A:Backup/Fotos/2024", "1:2");
  space->after_upload("A", "Backup/Fotos/2024");
  space->serve_once();
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key = 'space_cache_A:Backup/Fotos/2024'"),
            "1:2");
}

TEST_F(PoolJobTest, AMemberWithoutRecordIsAskedOnceAndAGrowingRecordPlacesAgain) {
  int placements = 0;
  space->set_placement_hook([&] { ++placements; });
  EXPECT_EQ(space->room(db, "C", "Backup"), std::nullopt);
  EXPECT_EQ(space->room(db, "C", "Backup"), std::nullopt);
  space->serve_once();
  EXPECT_NE(one("SELECT value FROM app_settings WHERE key = 'space_cache_C:Backup'"), "<none>");
  EXPECT_EQ(placements, 0);  // a first record is no growth

  space->members_changed();
  space->serve_once();
  EXPECT_EQ(placements, 1);
}

// What decides a member that refused a file for want of room: it takes
// nothing within the hold, and after it only an answer showing more room
// than the last one before the refusal (or, when none came before it, than
// the first one after it) lets it take files again.
TEST(FullMark, OnlyMoreRoomThanBeforeTheRefusalAfterTheHoldEndsIt) {
  using namespace std::chrono_literals;
  const auto refused = std::chrono::steady_clock::now();
  const auto hold = std::chrono::minutes(10);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> free_before;
    std::uint64_t free;
    std::chrono::steady_clock::duration after;
    bool ends;
    std::optional<std::uint64_t> free_before_then;  // what the mark holds on to
  };
  const Case cases[] = {
      {"the same figure, at once", 1000, 1000, 0s, false, 1000},
      {"more room, within the hold", 1000, 5000, 9min, false, 1000},
      {"the same figure, after the hold", 1000, 1000, 11min, false, 1000},
      {"less room, after the hold", 1000, 10, 11min, false, 1000},
      {"more room, after the hold", 1000, 1001, 11min, true, {}},
      {"more room, once the hold is over", 1000, 1001, 10min, true, {}},
      {"no answer before: the first one stands for it", std::nullopt, 9999, 11min, false, 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark =
        full_mark_after(FullMark{refused, c.free_before}, c.free, refused + c.after, hold);
    EXPECT_EQ(!mark, c.ends);
    if (mark) {
      EXPECT_EQ(mark->free_before, c.free_before_then);
      EXPECT_EQ(mark->refused_at, refused);
    }
  }
}

// The same through the loop, on rclone's answers for a folder of a 2 MiB
// tmpfs (fixtures/about/capture.sh): the member is asked at once after its
// refusal and again after the hold; the figure it gave before, repeated,
// holds it; 512 KiB given back ends the mark and places again what no
// member took.
TEST_F(PoolJobTest, AFullMarkHoldsWhileAboutRepeatsTheFigureBeforeTheRefusal) {
  const fs::path fixtures = fs::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/about";
  const fs::path answer = root() / "about.json";
  fs::copy_file(fixtures / "tmpfs_taken.stdout", answer);
  fake_rclone("[ \"$1\" = about ] && { echo \"$2\" >> '" + calls_log() + "'; cat '" +
              answer.string() + "'; exit 0; }");
  test::ScopedEnv seconds{"VELTRIMAK_FULL_MEMBER_SECS", "1"};
  PoolSpace held(rclone, db_path());
  int placements = 0;
  held.set_placement_hook([&] { ++placements; });
  held.serve_once();  // reads rclone.conf
  held.after_upload("A", "Backup");
  held.serve_once();
  EXPECT_EQ(held.room(db, "A", "Backup"), 1048576u);

  held.mark_full("A", "Backup");
  EXPECT_EQ(held.room(db, "A", "Backup"), 0u);
  held.serve_once();  // asked at once
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  held.serve_once();  // asked again after the hold: the same figure
  EXPECT_EQ(test::count_of(calls(), "A:Backup\n"), 3);
  EXPECT_TRUE(held.marked_full("A", "Backup"));
  EXPECT_EQ(held.room(db, "A", "Backup"), 0u);
  EXPECT_EQ(placements, 0);

  fs::copy_file(fixtures / "tmpfs_freed.stdout", answer, fs::copy_options::overwrite_existing);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  held.serve_once();
  EXPECT_EQ(test::count_of(calls(), "A:Backup\n"), 4);
  EXPECT_FALSE(held.marked_full("A", "Backup"));
  EXPECT_EQ(held.room(db, "A", "Backup"), 1572864u);
  EXPECT_EQ(placements, 1);
}

// What a refused run left at a file's path goes only where the program made
// it.
TEST(Leftovers, OnlyWhatTheRefusedRunMadeGoes) {
  struct Case {
    const char* name;
    std::optional<StoodBefore> before;  // none: no listing before the run
    SeenObject after;
    std::uint64_t file_size;
    LeftoverVerdict verdict;
  };
  const std::optional<StoodBefore> unknown;
  const StoodBefore nothing{};
  const StoodBefore other_device{70, false};
  const StoodBefore sent{70, true};
  const Case cases[] = {
      {"nothing left", nothing, std::nullopt, 100, LeftoverVerdict::NothingThere},
      {"nothing left, nothing known before", unknown, std::nullopt, 100,
       LeftoverVerdict::NothingThere},
      {"a new object cut short", nothing, 40, 100, LeftoverVerdict::Remove},
      {"a new empty object", nothing, 0, 100, LeftoverVerdict::Remove},
      {"another device's file, left as it was", other_device, 70, 100, LeftoverVerdict::Keep},
      {"another device's file, emptied by the run", other_device, 0, 100, LeftoverVerdict::Keep},
      {"another device's file, now whole", other_device, 100, 100, LeftoverVerdict::Keep},
      {"the copy the rule sent, left as it was", sent, 70, 100, LeftoverVerdict::Keep},
      {"the copy the rule sent, emptied by the run", sent, 0, 100, LeftoverVerdict::Remove},
      {"an empty copy the rule sent", StoodBefore{0, true}, 0, 100, LeftoverVerdict::Keep},
      {"an empty object, nothing known before", unknown, 0, 100, LeftoverVerdict::Remove},
      {"an object, nothing known before", unknown, 40, 100, LeftoverVerdict::Keep},
      {"an empty object of an empty file", unknown, 0, 0, LeftoverVerdict::Keep},
  };
  for (const Case& c : cases)
    EXPECT_EQ(leftover_verdict(c.before, c.after, c.file_size), c.verdict) << c.name;
}

TEST_F(PoolJobTest, PlacementPrefersTheHolderThenFillOrder) {
  struct Case {
    const char* record_a;  // nullptr: none
    const char* record_b;
    std::uint64_t size;
    std::optional<std::string> holder;
    std::optional<std::uint64_t> held_size;
    std::vector<std::string> excluded;
    std::string chosen;
  };
  const Case cases[] = {
      {nullptr, nullptr, 10, std::nullopt, std::nullopt, {}, "A"},
      {nullptr, nullptr, 10, "B", std::nullopt, {}, "B"},  // the holder keeps its file
      // What it holds takes no more room: only what the file grew by counts
      // (the whole file when the size it holds is not known).
      {"900:1000", "0:1000", 200, "A", 150, {}, "A"},
      {"900:1000", "0:1000", 200, "A", std::nullopt, {}, "B"},
      {"900:1000", "0:1000", 200, "A", 50, {}, "B"},  // it grew past the holder's room
      {"0:1000", nullptr, 10, std::nullopt, std::nullopt, {"A"}, "B"},  // a refusal is passed
      {"0:1000",
       "0:1000",
       10,
       "A",
       std::nullopt,
       {"A", "B"},
       "JBOD 'jbod_1' lleno — ningún miembro (A, B) tiene espacio para el archivo (10B)"},
      {"1000:1000",
       "990:1000",
       50,
       std::nullopt,
       std::nullopt,
       {},
       "JBOD 'jbod_1' lleno — ningún miembro (A, B) tiene espacio para el archivo (50B)"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM app_settings WHERE key LIKE 'space_cache_%'");
    if (c.record_a) record("A", c.record_a);
    if (c.record_b) record("B", c.record_b);
    auto member = place_in_pool(
        db, space.get(), PoolRequest{"jbod_1", c.size, {}, c.excluded, c.holder, "", c.held_size});
    EXPECT_EQ(member ? *member : member.error(), c.chosen) << c.size;
  }
}

// A member whose breaker refuses work is passed over as a full one is,
// unless it holds the file; it takes the file only when no other member
// with room takes work (the file then waits there), and placing goes back
// to the pool's order once the breaker closes.
TEST_F(PoolJobTest, AMemberWhoseBreakerRefusesIsPassedOverUntilItCloses) {
  auto breakers = std::make_shared<CircuitBreakers>();
  space->set_breakers(breakers);
  CircuitBreaker open = make_circuit_breaker("A");
  open.state = BreakerState{BreakerStateKind::Open,
                            std::chrono::steady_clock::now() + std::chrono::hours(1)};
  breakers->put(open);
  struct Case {
    const char* name;
    const char* record_b;  // nullptr: none
    std::optional<std::string> holder;
    std::vector<std::string> excluded;
    bool settle_on_held;
    std::string chosen;
  };
  const Case cases[] = {
      {"the next member takes it", nullptr, std::nullopt, {}, true, "B"},
      {"the member holding it keeps it", nullptr, "A", {}, true, "A"},
      {"no other member has room: it waits on the first", "1000:1000", std::nullopt, {}, true, "A"},
      {"no other member takes it, and none is to wait",
       "1000:1000",
       std::nullopt,
       {},
       false,
       "JBOD 'jbod_1': ningún otro miembro admite trabajo ahora"},
      {"the other refused this change", nullptr, std::nullopt, {"B"}, true, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM app_settings WHERE key LIKE 'space_cache_%'");
    if (c.record_b) record("B", c.record_b);
    PoolRequest request{"jbod_1", 10, {}, c.excluded, c.holder, ""};
    request.settle_on_held = c.settle_on_held;
    auto member = place_in_pool(db, space.get(), request);
    EXPECT_EQ(member ? *member : member.error(), c.chosen);
  }
  // Probing, its one task out: still passed over.
  open.state = BreakerState{BreakerStateKind::HalfOpen, {}};
  open.probing = true;
  breakers->put(open);
  sql("DELETE FROM app_settings WHERE key LIKE 'space_cache_%'");
  EXPECT_EQ(place_in_pool(db, space.get(), PoolRequest{"jbod_1", 10, {}, {}, {}, ""}).value_or(""),
            "B");
  breakers->record("A", RemoteAnswer::Reached, true);
  EXPECT_EQ(place_in_pool(db, space.get(), PoolRequest{"jbod_1", 10, {}, {}, {}, ""}).value_or(""),
            "A");
}

TEST_F(PoolJobTest, FilesPlacedInARowSeeWhatTheEarlierOnesTook) {
  record("A", "0:1000");
  for (int i = 0; i < 3; ++i) {
    auto member = place_in_pool(
        db, space.get(), PoolRequest{"jbod_1", 400, {}, {}, std::nullopt, "t" + std::to_string(i)});
    ASSERT_TRUE(member.has_value()) << member.error();
    EXPECT_EQ(*member, i < 2 ? "A" : "B") << i;
  }
}

TEST_F(PoolJobTest, AMemberThatIsNoRemoteIsPassedOverWithOneWarning) {
  sql("UPDATE jbod_members SET fill_order = fill_order + 1;"
      "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES ('jbod_1', 'ghost', 0)");
  space->serve_once();  // learns what rclone.conf holds
  test::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    auto member = place_in_pool(db, space.get(), PoolRequest{"jbod_1", 1, {}, {}, {}, ""});
    EXPECT_EQ(member.value_or(member.error()), "A");
  }
  EXPECT_EQ(test::count_of(log.text(), "JBOD 'jbod_1': 'ghost' no es una cuenta configurada"), 1);
}

TEST_F(PoolJobTest, AFolderIsPlacedByItsHoldersThenWholeThenFileByFile) {
  struct Case {
    const char* record_a;
    const char* record_b;
    std::vector<PoolFile> files;
    std::vector<std::string> groups;  // "member:indexes"
    std::vector<std::size_t> unplaced;
  };
  const Case cases[] = {
      // Unknown room everywhere: all together on the first member.
      {nullptr, nullptr, {{100, {}, {}}, {200, {}, {}}}, {"A:0,1"}, {}},
      // Held files stay with their holder; the rest together on the first.
      {nullptr, nullptr, {{100, "B", {}}, {200, {}, {}}, {50, "B", {}}}, {"B:0,2", "A:1"}, {}},
      // 300 bytes fit on no member whole: one by one, first fit each.
      {"800:1000", "850:1000", {{150, {}, {}}, {150, {}, {}}}, {"A:0", "B:1"}, {}},
      // A holder keeps its files while it has room for what they grew by:
      // unchanged ones take nothing more, those beyond its room go on (a
      // size not known counts whole).
      {"900:1000", nullptr, {{60, "A", {}, 60}, {600, "A", {}, 600}}, {"A:0,1"}, {}},
      {"900:1000", nullptr, {{60, "A", {}}, {60, "A", {}}}, {"A:0", "B:1"}, {}},
      // Nothing fits anywhere.
      {"1000:1000", "1000:1000", {{10, {}, {}}, {0, {}, {}}}, {"A:1"}, {0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    sql("DELETE FROM app_settings WHERE key LIKE 'space_cache_%'");
    if (c.record_a) record("A", c.record_a);
    if (c.record_b) record("B", c.record_b);
    PoolSpace fresh(rclone, db_path());
    const PoolFiles placed =
        place_pool_files(db, &fresh, "jbod_1", "Backup", {}, c.files, "t" + std::to_string(n++));
    std::vector<std::string> groups;
    for (const auto& [member, indexes] : placed.groups) {
      std::string text = member + ":";
      for (std::size_t i = 0; i < indexes.size(); ++i)
        text += (i ? "," : "") + std::to_string(indexes[i]);
      groups.push_back(text);
    }
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(placed.unplaced, c.unplaced);
    if (!c.unplaced.empty()) {
      EXPECT_NE(placed.unplaced_reason.find("lleno"), std::string::npos);
    }
  }
}

TEST_F(PoolJobTest, AFullMemberHandsTheFileToTheNextAndRemovesWhatItLeft) {
  fake_rclone("[ \"$1\" = copyto ] && case \"$3\" in A:*) : > '" +
              (remote_dir("A") / "Backup/big.bin").string() +
              "'; echo 'ERROR : big.bin: Failed to copy: preallocate: file too big for "
              "remaining disk space' >&2; exit 1;; esac");
  fs::create_directories(remote_dir("A") / "Backup");
  const QueueTask task = pool_task("big.bin", std::string(4096, 'x'), "A");
  start_pool_workers();
  ASSERT_TRUE(queue->enqueue(task).has_value());

  ASSERT_TRUE(test::wait_for([&] { return fs::exists(remote_dir("B") / "Backup/big.bin"); }));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(test::read_file(remote_dir("B") / "Backup/big.bin"), std::string(4096, 'x'));
  EXPECT_FALSE(fs::exists(remote_dir("A") / "Backup/big.bin"));  // the empty leftover went
  EXPECT_TRUE(space->marked_full("A", "Backup"));
  // The first task left no row; the one on B is the file's upload.
  EXPECT_EQ(rows("SELECT target_remote, status FROM task_queue"),
            (std::vector<std::string>{"B|completed"}));
  EXPECT_EQ(rows("SELECT target_name, status FROM transfer_history"),
            (std::vector<std::string>{"B|completed"}));
}

// A member that refuses the connection holds nothing of a file it was never
// given: one refusal hands the file to the next member. A file it holds
// waits for it, and once its breaker is open a new file goes on without
// trying it.
TEST_F(PoolJobTest, AFileHeldBackByItsMembersBreakerGoesToTheNextMember) {
  fake_rclone("[ \"$1\" = copyto ] && case \"$3\" in A:*) echo \"$2\" >> '" + calls_log() +
              "'; echo 'ERROR : dial tcp 127.0.0.1:1: connect: connection refused' >&2; "
              "exit 1;; esac");
  WorkerOptions options = fast_options(2);
  options.breakers = std::make_shared<CircuitBreakers>(std::chrono::seconds(3600));
  options.pool_space = space;
  space->set_breakers(options.breakers);
  const QueueTask first = pool_task("nuevo.txt", "nuevo", "A");
  const QueueTask held = pool_task("suyo.txt", "de A", "A");
  plant_upload(held.local_path, "A");
  start_workers(options);
  test::LogCapture log;
  ASSERT_TRUE(queue->enqueue(first).has_value());
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(remote_dir("B") / "Backup/nuevo.txt"); }));
  EXPECT_EQ(test::count_of(calls(), "nuevo.txt"), 1);
  EXPECT_TRUE(test::wait_for([&] { return holder_of(source() / "nuevo.txt") == "B"; }));

  // The held file's refused attempts open A's breaker; it still waits for A.
  ASSERT_TRUE(queue->enqueue(held).has_value());
  ASSERT_TRUE(test::wait_for(
      [&] { return options.breakers->get("A").state.kind == BreakerStateKind::Open; }));
  const QueueTask later = pool_task("otro.txt", "otro", "A");
  ASSERT_TRUE(queue->enqueue(later).has_value());
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(remote_dir("B") / "Backup/otro.txt"); }));
  EXPECT_FALSE(test::wait_for([&] { return fs::exists(remote_dir("B") / "Backup/suyo.txt"); },
                              std::chrono::milliseconds(800)));
  EXPECT_NE(status_of(held.id), "<none>");
  EXPECT_EQ(status_of(first.id), "<none>");
  EXPECT_EQ(status_of(later.id), "<none>");
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_queue WHERE target_remote = 'B' AND status = "
                "'completed'"),
            "2");
  EXPECT_EQ(test::count_of(calls(), "otro.txt"), 0);  // never sent to A
  stop_workers();
  const std::string said = log.text();
  for (const char* name : {"nuevo.txt", "otro.txt"})
    EXPECT_EQ(test::count_of(said, "JBOD 'jbod_1': 'A' no responde; " + (source() / name).string() +
                                       " pasa a 'B'"),
              1)
        << name << "\n"
        << said;
}

// An upload whose check of what arrived the server could not answer (rclone
// 1.60's output against OpenSSH's SFTP server stopped during its `md5sum`,
// tests/rclone/fixtures/hash_checks) may have left the file whole on its
// member: the retry goes there, not to the next member as after a refused
// connection.
TEST_F(PoolJobTest, AFileWhoseCheckItsMemberCouldNotAnswerIsTriedAgainThere) {
  const fs::path fixtures = fs::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/hash_checks";
  const std::string replayed = (root() / "replayed").string();
  fake_rclone("echo \"$1 $3\" >> '" + calls_log() + "'\nif [ \"$1\" = copyto ] && [ ! -e '" +
              replayed + "' ]; then\n  : > '" + replayed + "'\n  cat '" +
              (fixtures / "outage.stdout").string() + "'\n  cat '" +
              (fixtures / "outage.stderr").string() + "' >&2\n  exit 1\nfi");
  // The captured upload's name.
  const QueueTask task = pool_task("photo.jpg", "foto", "A");
  test::LogCapture log;
  start_pool_workers();
  ASSERT_TRUE(queue->enqueue(task).has_value());
  ASSERT_TRUE(wait_status(task.id, "completed"));
  stop_workers();
  EXPECT_EQ(test::count_of(calls(), "copyto A:Backup/photo.jpg"), 2);
  EXPECT_EQ(test::count_of(calls(), "copyto B:"), 0);
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/photo.jpg"), "foto");
  EXPECT_FALSE(fs::exists(remote_dir("B") / "Backup/photo.jpg"));
  const std::string said = log.text();
  EXPECT_EQ(test::count_of(said, "no responde"), 0) << said;
  EXPECT_EQ(test::count_of(said, "⟳ Reintento 1/5 para " + task.local_path.string() +
                                     " (espera: 0s): " + advice_for(AdviceFamily::Connection, "")),
            1)
      << said;
}

// A folder's copy on a pool whose member holding one of its files does not
// answer: the files the other member takes arrive all the same, and the one
// held waits for its member.
TEST_F(PoolJobTest, AFolderCopySendsWhatTheOthersTakeBeforeAMemberThatDoesNotAnswer) {
  member_a_refuses_folder_copies();
  auto breakers = std::make_shared<CircuitBreakers>();
  CircuitBreaker open = make_circuit_breaker("A");
  open.state = BreakerState{BreakerStateKind::Open,
                            std::chrono::steady_clock::now() + std::chrono::hours(1)};
  breakers->put(open);
  space->set_breakers(breakers);
  test::write_file(source() / "d/held.txt", "en A");
  test::write_file(source() / "d/new.txt", "nuevo");
  plant_upload(source() / "d/held.txt", "A");
  test::write_file(remote_dir("A") / "Backup/d/held.txt", "antes en A");
  QueueTask folder = make_task("r1", source() / "d", "B", "Backup/d");
  folder.target_pool = "jbod_1";
  folder.rule_folder = source();
  PoolSpace* shared = space.get();
  process_task(folder, JobContext{queue, rclone, "",
                                  [](std::uint32_t) { return std::chrono::seconds(3600); },
                                  std::shared_ptr<PoolSpace>(shared, [](PoolSpace*) {})});
  EXPECT_EQ(test::read_file(remote_dir("B") / "Backup/d/new.txt"), "nuevo");
  EXPECT_FALSE(fs::exists(remote_dir("B") / "Backup/d/held.txt"));
  EXPECT_EQ(status_of(folder.id), "retry_pending");
}

// A folder's copy whose first member refuses the connection goes to the
// next: that member's breaker hears the refusal, and the one the files went
// to hears that it answered; neither is told the other's answer.
TEST_F(PoolJobTest, AFolderCopyMovedOffARefusingMemberTellsEachBreakerItsOwnAnswer) {
  member_a_refuses_folder_copies();
  auto breakers = std::make_shared<CircuitBreakers>();
  CircuitBreaker a = make_circuit_breaker("A");
  a.failure_count = a.failure_threshold - 1;  // refused before
  breakers->put(a);
  CircuitBreaker b = make_circuit_breaker("B");
  b.failure_count = 2;
  breakers->put(b);
  test::write_file(source() / "d/one.txt", "uno");
  test::write_file(source() / "d/two.txt", "dos");
  std::vector<JobOutcome> outcomes;
  std::mutex outcomes_mutex;
  WorkerOptions options = fast_options();
  options.pool_space = space;
  options.breakers = breakers;
  options.on_outcome = [&](const JobOutcome& outcome) {
    std::lock_guard lock(outcomes_mutex);
    outcomes.push_back(outcome);
  };
  start_workers(options);
  QueueTask folder = make_task("r1", source() / "d", "A", "Backup/d");
  folder.target_pool = "jbod_1";
  folder.rule_folder = source();
  ASSERT_TRUE(queue->enqueue(folder).has_value());
  ASSERT_TRUE(wait_status(folder.id, "completed"));
  EXPECT_EQ(test::read_file(remote_dir("B") / "Backup/d/one.txt"), "uno");
  {
    std::lock_guard lock(outcomes_mutex);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.front().remote, "B");
    EXPECT_EQ(outcomes.front().unreachable, std::vector<std::string>{"A"});
  }
  EXPECT_EQ(breakers->allow("A"), BreakerPass::Refused);
  EXPECT_EQ(breakers->get("B").failure_count, 0u);
}

// A member that left the pool, or whose account was disabled, after its
// task was placed gets nothing more: the task is placed again before it
// runs, and a pool left without members keeps the file as its failed row.
TEST_F(PoolJobTest, ATaskWhoseMemberLeftThePoolIsPlacedAgainBeforeItRuns) {
  fake_rclone("[ \"$1\" = copyto ] && echo \"$3\" >> '" + calls_log() + "'");
  start_pool_workers();
  const QueueTask left = pool_task("fuera.txt", "fuera", "A");
  sql("DELETE FROM jbod_members WHERE remote_name = 'A'");
  ASSERT_TRUE(queue->enqueue(left).has_value());
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(remote_dir("B") / "Backup/fuera.txt"); }));
  ASSERT_TRUE(wait_idle());

  sql("INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES ('jbod_1', 'A', 2);"
      "INSERT INTO app_settings (key, value) VALUES ('disabled_remotes', '[\"B\"]')");
  const QueueTask disabled = pool_task("apagada.txt", "apagada", "B");
  ASSERT_TRUE(queue->enqueue(disabled).has_value());
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(remote_dir("A") / "Backup/apagada.txt"); }));
  ASSERT_TRUE(wait_idle());

  sql("DELETE FROM jbod_members");
  const QueueTask alone = pool_task("sola.txt", "sola", "A");
  ASSERT_TRUE(queue->enqueue(alone).has_value());
  ASSERT_TRUE(test::wait_for([&] {
    return one("SELECT status, target_remote FROM task_queue WHERE local_path = '" +
               alone.local_path.string() + "'") == "failed|jbod_1";
  }));
  EXPECT_EQ(calls(), "B:Backup/fuera.txt\nA:Backup/apagada.txt\n");
  for (const QueueTask* task : {&left, &disabled, &alone})
    EXPECT_EQ(status_of(task->id), "<none>") << task->local_path;
  EXPECT_EQ(rows("SELECT target_name FROM transfer_history ORDER BY id"),
            (std::vector<std::string>{"B", "A"}));
}

TEST_F(PoolJobTest, AFileNoMemberTakesEndsAsTheFailedRowOfThePool) {
  fake_rclone(
      "[ \"$1\" = copyto ] && { echo 'ERROR : f: Failed to copy: 507 Insufficient Storage' >&2; "
      "exit 1; }");
  record("B", "1000:1000");
  const QueueTask task = pool_task("f.bin", "contenido", "A");
  start_pool_workers();
  ASSERT_TRUE(queue->enqueue(task).has_value());
  // The member's failed row becomes the pool's.
  ASSERT_TRUE(test::wait_for(
      [&] { return one("SELECT status, target_remote FROM task_queue") == "failed|jbod_1"; }));
  EXPECT_EQ(one("SELECT target_remote, target_path, last_error FROM task_queue"),
            "jbod_1|Backup/f.bin|El almacenamiento de destino está lleno. Libera espacio o añade "
            "otra cuenta.");
  EXPECT_EQ(count_tasks(db).failed, 1u);
}

// When no member takes the file, what the refused run left at its path on
// the member goes only where the run made it: the copy the holder had
// stays, unless the run emptied it (rclone's local backend truncates the
// file before it finds the disk full), and so does another device's file
// that the record knows nothing of; an empty object the run made goes.
TEST_F(PoolJobTest, ARefusedUploadRemovesOnlyWhatItMade) {
  const fs::path copy = remote_dir("A") / "Backup/f.txt";
  struct Case {
    const char* name;
    bool held;                         // the record says A holds the file
    std::optional<std::string> stood;  // what was at the path before the run
    bool run_empties;                  // the run leaves an empty object there
    std::optional<std::string> left;   // what is there afterwards
  };
  const Case cases[] = {
      {"the holder's copy, left as it was", true, "antes", false, "antes"},
      {"the holder's copy, emptied", true, "antes", true, std::nullopt},
      {"another device's file, left as it was", false, "de otro equipo", false, "de otro equipo"},
      {"an empty object the run made", false, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_rclone("[ \"$1\" = copyto ] && { " +
                std::string(c.run_empties ? ": > '" + copy.string() + "'; " : "") +
                "echo 'ERROR : f.txt: Failed to copy: preallocate: file too big for remaining "
                "disk space' >&2; exit 1; }");
    record("B", "1000:1000");
    const QueueTask task = pool_task("f.txt", "la versión nueva", "A");
    fs::remove(copy);
    if (c.stood) test::write_file(copy, *c.stood);
    if (c.held) plant_upload(task.local_path, "A");
    PoolSpace fresh(rclone, db_path());
    process_task(task, JobContext{queue, rclone, "", retry_delay_secs,
                                  std::shared_ptr<PoolSpace>(&fresh, [](PoolSpace*) {})});
    EXPECT_EQ(status_of(task.id), "failed");
    EXPECT_EQ(fs::exists(copy), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(test::read_file(copy), *c.left);
    }
    sql("DELETE FROM task_queue; DELETE FROM transfer_history; DELETE FROM sent_files");
  }
}

TEST_F(PoolJobTest, ANewVersionOnAnotherMemberRemovesTheOldCopy) {
  const QueueTask task = pool_task("grows.txt", "ahora mucho más grande", "B");
  test::write_file(remote_dir("A") / "Backup/grows.txt", "antes");
  plant_upload(task.local_path, "A");
  start_pool_workers();
  ASSERT_TRUE(queue->enqueue(task).has_value());
  ASSERT_TRUE(wait_status(task.id, "completed"));
  EXPECT_EQ(test::read_file(remote_dir("B") / "Backup/grows.txt"), "ahora mucho más grande");
  EXPECT_FALSE(fs::exists(remote_dir("A") / "Backup/grows.txt"));
  EXPECT_EQ(holder_of(task.local_path), "B");
}

TEST_F(PoolJobTest, AFolderCopySplitsOverTheMembersAndEachFileKnowsItsMember) {
  test::write_file(source() / "d/held.txt", "en B");
  test::write_file(source() / "d/one.txt", "uno");
  test::write_file(source() / "d/two.txt", "dos");
  plant_upload(source() / "d/held.txt", "B");
  test::write_file(remote_dir("B") / "Backup/d/held.txt", "en B");
  copy_folder_d();

  EXPECT_TRUE(fs::exists(remote_dir("B") / "Backup/d/held.txt"));
  EXPECT_FALSE(fs::exists(remote_dir("A") / "Backup/d/held.txt"));
  EXPECT_TRUE(fs::exists(remote_dir("A") / "Backup/d/one.txt"));
  EXPECT_TRUE(fs::exists(remote_dir("A") / "Backup/d/two.txt"));
  for (const char* name : {"one.txt", "two.txt"})
    EXPECT_EQ(holder_of(source() / "d" / name), "A") << name;
  EXPECT_EQ(holder_of(source() / "d/held.txt"), "B");
}

// A folder's copy that its member refuses for want of room: what arrived
// whole stays; of the rest, what the run made goes (an empty object, and a
// file cut short where the listing before the run showed nothing), and what
// another device put there before the run stays, even at the file's size;
// every file not whole there goes to the next member.
TEST_F(PoolJobTest, AFolderCopyOnAFullMemberSendsTheRestToTheNext) {
  const fs::path on_a = remote_dir("A") / "Backup/d";
  fake_rclone("[ \"$1\" = copy ] && case \"$3\" in A:*) mkdir -p '" + on_a.string() +
              "'; printf 'uno' > '" + (on_a / "one.txt").string() + "'; : > '" +
              (on_a / "two.txt").string() + "'; printf 'cu' > '" + (on_a / "four.txt").string() +
              "'; echo 'ERROR : two.txt: Failed to copy: preallocate: file too big for remaining "
              "disk space' >&2; exit 1;; esac");
  test::write_file(source() / "d/one.txt", "uno");
  test::write_file(source() / "d/two.txt", "dos");
  test::write_file(source() / "d/three.txt", "tres");
  test::write_file(source() / "d/four.txt", "cuatro");
  test::write_file(source() / "d/five.txt", "cinco");
  test::write_file(on_a / "three.txt", "de otro equipo");
  test::write_file(on_a / "five.txt", "CINCO");
  copy_folder_d();

  EXPECT_EQ(test::read_file(on_a / "one.txt"), "uno");
  EXPECT_FALSE(fs::exists(on_a / "two.txt"));
  EXPECT_FALSE(fs::exists(on_a / "four.txt"));
  EXPECT_EQ(test::read_file(on_a / "three.txt"), "de otro equipo");
  EXPECT_EQ(test::read_file(on_a / "five.txt"), "CINCO");
  for (const char* name : {"two.txt", "three.txt", "four.txt", "five.txt"}) {
    EXPECT_EQ(test::read_file(remote_dir("B") / "Backup/d" / name),
              test::read_file(source() / "d" / name))
        << name;
    EXPECT_EQ(holder_of(source() / "d" / name), "B") << name;
  }
  EXPECT_FALSE(fs::exists(remote_dir("B") / "Backup/d/one.txt"));
  EXPECT_EQ(holder_of(source() / "d/one.txt"), "A");
  EXPECT_TRUE(space->marked_full("A", "Backup"));
  EXPECT_EQ(count_tasks(db).failed, 0u);
}

}  // namespace
}  // namespace vk
