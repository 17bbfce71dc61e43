// Target paths and pool members by cached free space.
#include <gtest/gtest.h>

#include "orchestrator/orchestrator.h"
#include "queue/engine_fixture.h"

namespace vk {
namespace {

using namespace std::chrono;

TEST(TargetPaths, RelativePathJoinedUnderTheBase) {
  struct Case {
    const char* base;
    const char* relative;
    const char* joined;
  };
  // A slash is added only where the base does not already end in one, and backslashes in the base
  // become slashes. An empty base still gets the separator, so "a/b.txt" turns into "/a/b.txt",
  // while two empty parts stay empty instead of becoming "/".
  const Case cases[] = {
      {"Backup", "a/b.txt", "Backup/a/b.txt"},   {"Backup/", "a/b.txt", "Backup/a/b.txt"},
      {"", "a/b.txt", "/a/b.txt"},               {"Fotos\\2024", "a/b.txt", "Fotos/2024/a/b.txt"},
      {"Fotos\\2024\\", "", "Fotos/2024/"},      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_target_path(c.base, c.relative), c.joined) << c.base;
}

TEST(TargetPaths, RelativeToTheSourceFolderComponentByComponent) {
  struct Case {
    const char* source;
    const char* path;
    const char* relative;
  };
  // An empty result has two meanings here: the path is the source folder itself, or it lies
  // outside. "/home/u/Documents" begins with the same letters as "/home/u/Doc", so the match must
  // go by whole components and not by a string prefix. Doubled slashes and "." components vanish
  // from the result.
  const Case cases[] = {
      {"/home/u/Docs", "/home/u/Docs/a/b.txt", "a/b.txt"},
      {"/home/u/Docs/", "/home/u/Docs//a/./b.txt", "a/b.txt"},
      {"/home/u/Docs", "/home/u/Docs", ""},
      {"/home/u/Docs", "/home/u/Documents/a.txt", ""},  // not inside
      {"/home/u/Docs", "/elsewhere/a.txt", ""},
      // A backslash is a character of the name here, not a separator.
      {"/home/u/Docs", "/home/u/Docs/a\\b.txt", "a\\b.txt"},
      {"/home/u/Docs", "/home/u/Docs/..\\victim.txt", "..\\victim.txt"},
      // A name that is not UTF-8 keeps its own bytes.
      {"/home/u/Docs", "/home/u/Docs/sub/bad\xff.txt", "sub/bad\xff.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relative_target_text(c.source, c.path), c.relative) << c.path;
}

// Whatever the separators, nothing under a target may climb out of it.
TEST(TargetPaths, PathsThatWouldLeaveTheTargetAreRefused) {
  struct Case {
    const char* path;
    std::optional<std::string> relative;
  };
  // Unlike relative_target_text, this tells the folder itself (an empty string) from a refused
  // path (nullopt). A ".." component is refused even when the path would end inside, as "sub/.."
  // does, while "..a" is an ordinary name.
  const Case cases[] = {
      {"/home/u/Docs/a/b.txt", "a/b.txt"},
      {"/home/u/Docs", ""},
      {"/home/u/Docs/..\\victim.txt", "..\\victim.txt"},  // one name, no climb
      {"/home/u/Docs/..a", "..a"},
      {"/home/u/Docs/../victim.txt", std::nullopt},
      {"/home/u/Docs/sub/../../victim.txt", std::nullopt},
      {"/home/u/Docs/sub/..", std::nullopt},
      {"/home/u/Documents/a.txt", std::nullopt},  // not inside the folder at all
      {"/elsewhere", std::nullopt},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(target_relative_path("/home/u/Docs", c.path), c.relative) << c.path;
    const std::string warning = std::string("Ruta fuera del destino, omitida: ") + c.path;
    // The condition tests whether the optional holds a value, not whether the text is empty, so
    // the folder itself must log nothing. A refused path must be logged exactly once.
    EXPECT_EQ(test::count_of(log.text(), warning), c.relative ? 0 : 1) << log.text();
  }
}

class PoolTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base SetUp has to run first, because it prepares the database used here. B is inserted
    // before A but has the higher fill_order, so a choice made by insertion order would fail the
    // tests. 'jbod_2' is left without members on purpose.
    sql("INSERT INTO jbods (id, name) VALUES ('jbod_1', 'Pool'), ('jbod_2', 'Vacío');"
        "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES "
        "('jbod_1', 'B', 1), ('jbod_1', 'A', 0)");
  }
  void space(const std::string& remote, const std::string& value) {
    // The cached value is text of the form "used:total". A failed ASSERT leaves only this helper,
    // so the calling test would still go on.
    ASSERT_TRUE(set_setting(db, "space_cache_" + remote, value).has_value());
  }
  // The member chosen, or the failure text.
  std::string choose(std::uint64_t size, const std::vector<std::string>& disabled = {}) {
    // Folding success and failure into one string lets a table state either outcome in a single
    // column. The path given must come back unchanged, since the pool decides the remote and not
    // the folder.
    auto choice = resolve_jbod_target(db, "jbod_1", size, "Backup", disabled);
    if (!choice) return choice.error();
    EXPECT_EQ(choice->remote_path, "Backup");
    return choice->remote_name;
  }
};

TEST_F(PoolTest, FirstMemberInFillOrderWithRoom) {
  struct Case {
    const char* space_a;  // nullptr: no setting
    const char* space_b;
    std::uint64_t size;
    std::vector<std::string> disabled;
    std::string chosen;
  };
  const std::string full_a = "JBOD 'jbod_1' lleno — ningún miembro (A) tiene espacio para el archivo (1B)";
  // "900:1000" leaves 100 free, so 50 bytes stay on A and 200 move on to B, which has no cached
  // value and counts as unlimited. An exact fit is accepted: 1000 bytes go into 1000 free. The
  // full-pool message lists the members in fill order, and a pool whose members are all disabled
  // gets a different text from one that is full.
  const Case cases[] = {
      {"900:1000", nullptr, 50, {}, "A"},
      {"900:1000", nullptr, 200, {}, "B"},
      {"1000:1000", "1000:1000", 1, {}, "JBOD 'jbod_1' lleno — ningún miembro (A, B) tiene "
                                        "espacio para el archivo (1B)"},
      {"1000:1000", "1000:1000", 0, {}, "A"},   // an empty file fits anywhere
      {"5", "1000:1000", 10, {}, "A"},          // one part: unknown, so unlimited
      {"1:2:3", "1000:1000", 10, {}, "A"},      // three parts likewise
      {"2000:1000", nullptr, 1, {}, "B"},       // used above total: no room, no wrap-around
      {"x:1000", "1000:1000", 1000, {}, "A"},   // unreadable used: the whole total is free
      {"0:+1000", "1000:1000", 1000, {}, "A"},  // a leading plus is a number
      {"0:x", nullptr, 1, {}, "B"},             // unreadable total: nothing free
      {nullptr, nullptr, 10, {"A"}, "B"},       // a disabled member receives nothing
      {nullptr, nullptr, 10, {"A", "B"}, "JBOD 'jbod_1' no tiene miembros activos"},
  };
  for (const auto& c : cases) {
    // The rounds share one database, so a value left by the previous case would otherwise stand in
    // where nullptr means no setting.
    sql("DELETE FROM app_settings WHERE key LIKE 'space_cache_%'");
    if (c.space_a) space("A", c.space_a);
    if (c.space_b) space("B", c.space_b);
    EXPECT_EQ(choose(c.size, c.disabled), c.chosen)
        << (c.space_a ? c.space_a : "-") << " " << c.size;
  }
}

TEST_F(PoolTest, DebugLinesNameTheChoice) {
  space("A", "900:1000");
  test::LogCapture log;
  // A has 1000 - 900 = 100 bytes free, too few for 200, so one line must explain the skip and
  // another the choice of B. B has no cached space, and the unit is still appended to the word for
  // unknown, giving "desconocidoB".
  EXPECT_EQ(choose(200), "B");
  const std::string text = log.text();
  EXPECT_NE(text.find("JBOD 'jbod_1': remote 'A' sin espacio (libre: 100B < archivo: 200B), "
                      "probando siguiente"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("JBOD 'jbod_1': archivo (200B) → remote 'B' (libre: desconocidoB)"),
            std::string::npos)
      << text;
}

TEST_F(PoolTest, EmptyPoolAndPoolTargetsInResolveTargets) {
  // A pool without members has its own message, distinct from the one for a pool whose members are
  // all disabled.
  auto none = resolve_jbod_target(db, "jbod_2", 1, "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "JBOD 'jbod_2' no tiene miembros asignados");

  test::write_file(source() / "a" / "b.txt", "12345");
  space("A", "998:1000");
  // The first two targets carry a pool id and go through the pool choice, while the third names
  // its remote directly. With "998:1000" A has 2 bytes left for a 5-byte file.
  const std::vector<SyncTarget> targets = {target("Pool", "Backup", "jbod_1"),
                                           target("Empty", "X", "jbod_2"), target("C", "")};
  test::LogCapture log;
  auto tasks = resolve_targets("r1", source().string(), source() / "a" / "b.txt", targets, "sync",
                               "keep_newest", &db);
  EXPECT_NE(log.text().find("JBOD resolver falló para 'jbod_2': JBOD 'jbod_2' no tiene miembros "
                            "asignados"),
            std::string::npos);
  // Three targets give two tasks: the empty pool is logged and dropped without stopping the target
  // after it, and the remaining order is kept. ASSERT guards the indexing below.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].target_remote, "B");  // 5 bytes do not fit in A's 2
  EXPECT_EQ(tasks[0].target_path, "Backup/a/b.txt");
  EXPECT_EQ(tasks[1].target_remote, "C");
  EXPECT_EQ(tasks[1].target_path, "/a/b.txt");
  for (const auto& task : tasks) {
    EXPECT_EQ(task.rule_id, "r1");
    EXPECT_EQ(task.local_path, source() / "a" / "b.txt");
    EXPECT_EQ(task.operation, "sync");
    EXPECT_EQ(task.conflict_strategy, "keep_newest");
    EXPECT_EQ(task.status, TaskStatus::Pending);
    EXPECT_EQ(task.retry_count, 0u);
    EXPECT_EQ(task.max_retries, 5u);
    // The creation time must spell out the UTC offset as "+00:00"; a "Z" suffix would fail here.
    EXPECT_TRUE(task.created_at.ends_with("+00:00")) << task.created_at;
  }
  // Both tasks come from the same rule and file, so the id is what tells them apart.
  EXPECT_NE(tasks[0].id, tasks[1].id);

  // Without a connection a pool target is taken by its own name.
  auto unresolved = resolve_targets("r1", source().string(), source() / "a" / "b.txt",
                                    {targets[0]}, "copy", "keep_local", nullptr);
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(unresolved[0].target_remote, "Pool");
}

}  // namespace
}  // namespace vk
