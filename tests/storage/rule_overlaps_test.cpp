// Rules whose cloud folders meet on one remote, and whether they send the
// same local files there.
#include "storage/rule_overlaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lib/path_text.h"
#include "storage/accessors.h"
#include "storage/db_fixture.h"

namespace vk {
namespace {

// Checks how two sync rules are judged when their cloud folders meet: the same, inside or holding,
// with no overlap if both would send the same local file to each shared path. Small builders make
// rules in memory, and a table passes them in pairs to rules_overlap. Later tests add links on
// disk, remotes mapped to places in one storage, the texts the user reads and the edits that count
// as a change of destination. The last one repeats the judgement against rules and pools stored in
// a database.
SyncTarget to_pool(const std::string& pool, const std::string& path) {
  return SyncTarget{"t-" + pool, "Pool " + pool, path, "jbod", "Pool " + pool, pool};
}
// The last field stays empty here, and that is what sets a plain remote apart from a pool target:
// a remote called "p1" must not be taken for the pool with that id.
SyncTarget to_remote(const std::string& remote, const std::string& path) {
  return SyncTarget{"t-" + remote, remote, path, "alias", remote, std::nullopt};
}

// The name is derived from the id, so rule "a" is "Regla a", which the table expects back as
// other_name. Ids must differ within a pair for the result to tell which rule was met.
SyncRule rule(const std::string& id, const std::string& folder, std::vector<SyncTarget> targets) {
  SyncRule out;
  out.id = id;
  out.name = "Regla " + id;
  out.source_path = folder;
  out.targets = std::move(targets);
  out.sync_mode = "realtime";
  out.strategy = "sync";
  out.enabled = true;
  return out;
}

TEST(RulesOverlap, FoldersThatMeetOnARemoteWithOtherLocalFiles) {
  // p1 and p2 share no member, so the same path on both never meets. "vacio" has no members at
  // all, so two rules on it can only be matched through the pool itself.
  const PoolMemberMap pools{{"p1", {"m1", "m2"}}, {"p2", {"m3"}}, {"vacio", {}}};
  struct Case {
    const char* name;
    SyncRule rule;
    SyncRule other;
    std::optional<OverlapKind> kind;  // none: no overlap
    // Left empty where the row does not check the place; the loop then skips that comparison.
    std::string place = {};
  };
  // The kind says where the first rule's cloud folder lies relative to the second's: "/" against
  // "/Docs" is Holds, "/Docs/Work" against "/Docs" is Inside. Nested local folders are sound only
  // if the cloud folders nest the same way. With /h/A sent to "/", the file /h/A/Work/f lands at
  // /Work/f; sending /h/A/Work to "/Otro" puts it at /Otro/f, where /h/A/Otro/f would also go, so
  // that pair overlaps. Paths are compared name by name, which keeps "/Docs2" outside "/Docs".
  const Case cases[] = {
      {"one pool's root, two local folders", rule("b", "/h/B", {to_pool("p1", "/")}),
       rule("a", "/h/A", {to_pool("p1", "/")}), OverlapKind::Same, "Pool p1"},
      {"the same folder written two ways", rule("b", "/h/B", {to_pool("p1", "Docs/")}),
       rule("a", "/h/A", {to_pool("p1", "/Docs")}), OverlapKind::Same, "Pool p1"},
      {"a folder in another letter case", rule("b", "/h/B", {to_pool("p1", "/docs")}),
       rule("a", "/h/A", {to_pool("p1", "/Docs")}), OverlapKind::Same},
      {"inside the other's", rule("b", "/h/B", {to_pool("p1", "/Docs/Work")}),
       rule("a", "/h/A", {to_pool("p1", "/Docs")}), OverlapKind::Inside},
      {"holding the other's", rule("b", "/h/B", {to_pool("p1", "/")}),
       rule("a", "/h/A", {to_pool("p1", "/Docs")}), OverlapKind::Holds},
      {"a member of the pool named as a remote", rule("b", "/h/B", {to_remote("m2", "/Docs")}),
       rule("a", "/h/A", {to_pool("p1", "/Docs")}), OverlapKind::Same, "m2"},
      {"one pool before it has members", rule("b", "/h/B", {to_pool("vacio", "/")}),
       rule("a", "/h/A", {to_pool("vacio", "/")}), OverlapKind::Same, "Pool vacio"},
      {"the same remote", rule("b", "/h/B", {to_remote("r", "Copia")}),
       rule("a", "/h/A", {to_remote("r", "Copia")}), OverlapKind::Same, "r"},
      {"the second target meets", rule("b", "/h/B", {to_pool("p2", "/B"), to_pool("p1", "/X")}),
       rule("a", "/h/A", {to_pool("p1", "/X/Y")}), OverlapKind::Holds},
      {"a nested local folder sent elsewhere", rule("b", "/h/A/Work", {to_pool("p1", "/Otro")}),
       rule("a", "/h/A", {to_pool("p1", "/")}), OverlapKind::Inside},
      {"a nested folder at another place below",
       rule("b", "/h/A/Work", {to_pool("p1", "/A/Trabajo")}),
       rule("a", "/h/A", {to_pool("p1", "/A")}), OverlapKind::Inside},
      {"the outer local folder inside the inner one", rule("b", "/h/A", {to_pool("p1", "/A/Work")}),
       rule("a", "/h/A/Work", {to_pool("p1", "/A")}), OverlapKind::Inside},
      // Sound pairs: the same local file goes to each shared remote path.
      {"the same local and remote folders", rule("b", "/h/A/", {to_pool("p1", "/A")}),
       rule("a", "/h/A", {to_pool("p1", "A")}), std::nullopt},
      {"a consistently nested pair", rule("b", "/h/Docs/Work", {to_pool("p1", "/Docs/Work")}),
       rule("a", "/h/Docs", {to_pool("p1", "/Docs")}), std::nullopt},
      {"a consistently holding pair", rule("b", "/h/Docs", {to_pool("p1", "/Docs")}),
       rule("a", "/h/Docs/Work", {to_pool("p1", "/Docs/Work")}), std::nullopt},
      {"nested in the remote's letter case",
       rule("b", "/h/Docs/Work", {to_pool("p1", "/docs/work")}),
       rule("a", "/h/Docs", {to_pool("p1", "/Docs")}), std::nullopt},
      // Folders that never meet.
      {"side by side", rule("b", "/h/B", {to_pool("p1", "/B")}),
       rule("a", "/h/A", {to_pool("p1", "/A")}), std::nullopt},
      {"a name that starts the other's", rule("b", "/h/B", {to_pool("p1", "/Docs2")}),
       rule("a", "/h/A", {to_pool("p1", "/Docs")}), std::nullopt},
      {"two pools", rule("b", "/h/B", {to_pool("p2", "/")}),
       rule("a", "/h/A", {to_pool("p1", "/")}), std::nullopt},
      {"a remote outside the pool", rule("b", "/h/B", {to_remote("fuera", "/")}),
       rule("a", "/h/A", {to_pool("p1", "/")}), std::nullopt},
      {"a remote named as the pool's id", rule("b", "/h/B", {to_remote("p1", "/")}),
       rule("a", "/h/A", {to_pool("p1", "/")}), std::nullopt},
      {"no targets", rule("b", "/h/B", {}), rule("a", "/h/A", {to_pool("p1", "/")}), std::nullopt},
      // Folders written with "." and "..", resolved before they are compared.
      {"'..' back to the other's folder", rule("b", "/h/B", {to_remote("r", "/B/../A")}),
       rule("a", "/h/A", {to_remote("r", "/A")}), OverlapKind::Same},
      {"'.' and '..' inside the other's", rule("b", "/h/B", {to_remote("r", "A/./x/../y")}),
       rule("a", "/h/A", {to_remote("r", "/A")}), OverlapKind::Inside},
      {"'..' away from the other's", rule("b", "/h/B", {to_remote("r", "/A/../B")}),
       rule("a", "/h/A", {to_remote("r", "/A")}), std::nullopt},
      {"above the root: the whole remote", rule("b", "/h/A", {to_remote("r", "/../A")}),
       rule("a", "/h/A", {to_remote("r", "/A")}), OverlapKind::Holds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto overlap = rules_overlap(c.rule, c.other, pools, {});
    // An assertion rather than an expectation, because the lines below read both optionals and
    // need them to agree. A mismatch ends the whole test, so the rows after it do not run.
    ASSERT_EQ(overlap.has_value(), c.kind.has_value());
    if (!overlap) continue;
    EXPECT_EQ(overlap->kind, *c.kind);
    EXPECT_EQ(overlap->other_id, "a");
    EXPECT_EQ(overlap->other_name, "Regla a");
    if (!c.place.empty()) {
      EXPECT_EQ(overlap->place, c.place);
    }
    // The judge is the same seen from the other side.
    EXPECT_TRUE(rules_overlap(c.other, c.rule, pools, {}).has_value());
  }
}

// Gives the link tests a real directory, since where a symbolic link leads can only be resolved on
// disk.
class RuleOverlapsOnDisk : public test::TempDirTest {};

// Local folders are compared as the system resolves them: a link to a
// rule's folder sends that folder's files.
TEST_F(RuleOverlapsOnDisk, ALinkToTheSameFolderSendsTheSameFiles) {
  std::filesystem::create_directories(dir() / "Docs");
  std::filesystem::create_directory_symlink(dir() / "Docs", dir() / "enlace");
  const PoolMemberMap pools{{"p1", {"m1"}}};
  // Both local folders resolve to Docs and both go to "/Docs", so each cloud path gets one and the
  // same file.
  EXPECT_FALSE(rules_overlap(rule("b", (dir() / "enlace").string(), {to_pool("p1", "/Docs")}),
                             rule("a", (dir() / "Docs").string(), {to_pool("p1", "/Docs")}), pools,
                             {}));
  // Here the other rule sends the parent folder to "/Docs". Its Docs/f lands at /Docs/Docs/f while
  // the link's f lands at /Docs/f, so the shared cloud folder receives different files.
  EXPECT_TRUE(rules_overlap(rule("b", (dir() / "enlace").string(), {to_pool("p1", "/Docs")}),
                            rule("a", dir().string(), {to_pool("p1", "/Docs")}), pools, {}));
}

// The local file system as a storage: remotes whose folders are one folder
// through a link meet there.
TEST_F(RuleOverlapsOnDisk, LocalFoldersAreComparedAsTheSystemResolvesThem) {
  std::filesystem::create_directories(dir() / "Docs");
  std::filesystem::create_directory_symlink(dir() / "Docs", dir() / "enlace");
  // Turns an absolute folder into the names below the root of the local storage. The path must be
  // absolute: the first name is dropped as the root, and a relative path would lose a real folder
  // instead.
  const auto local_root = [](const std::filesystem::path& folder) {
    std::vector<std::string> names = path_names(folder);
    names.erase(names.begin());  // the root, "/"
    return std::vector<PlaceRoot>{{std::string(kLocalStorage), names, {}, false}};
  };
  // "enlace" and "docs" start at one folder reached by two paths, while "fs" has no names and so
  // starts at the root of the file system.
  const RemotePlaces places{{"enlace", local_root(dir() / "enlace")},
                            {"docs", local_root(dir() / "Docs")},
                            {"fs", {{std::string(kLocalStorage), {}, {}, true}}}};
  // Each remote gets a local folder of its own, so a meeting is never excused by both rules
  // sending the same files.
  const auto on = [](const std::string& remote, const std::string& path) {
    return rule(remote, "/h/" + remote, {to_remote(remote, path)});
  };
  const auto overlap = rules_overlap(on("enlace", "/x"), on("docs", "x"), {}, places);
  ASSERT_TRUE(overlap.has_value());
  EXPECT_EQ(overlap->kind, OverlapKind::Same);
  // On "fs" the cloud path is the full disk path, so Docs/x/y lies inside the folder x that
  // "enlace" reaches through its link.
  EXPECT_TRUE(rules_overlap(on("fs", (dir() / "Docs" / "x" / "y").string()), on("enlace", "/x"), {},
                            places));
  EXPECT_FALSE(rules_overlap(on("enlace", "/x"), on("docs", "/y"), {}, places));
}

TEST(RulesOverlap, AFolderAboveItsRemotesRootIsNamed) {
  // Steps are counted from the remote's root: "x" goes down one, the first ".." returns to the
  // root and the second climbs above it. The first target is sound, so the message must name the
  // second, with its path as written.
  EXPECT_EQ(
      cloud_folder_error(rule("a", "/h/A", {to_remote("r", "/A"), to_pool("p1", "x/../../B")})),
      "la carpeta en la nube 'x/../../B' de 'Pool p1' sube por encima de su raíz");
  // Ending exactly at the root is allowed: A, back, B, stay, back never goes above it.
  EXPECT_EQ(cloud_folder_error(rule("a", "/h/A", {to_remote("r", "/A/../B/./..")})), std::nullopt);
}

TEST(RulesOverlap, OnlyAChangeOfFolderOrTargetsIsJudged) {
  const SyncRule stored = rule("a", "/h/A", {to_pool("p1", "/A"), to_remote("r", "Copia")});
  SyncRule switched = stored;
  switched.enabled = false;
  switched.name = "Otro nombre";
  switched.sync_mode = "manual";
  // A target's display name is only a label, so changing it must not count as a new destination,
  // unlike its path.
  switched.targets[0].display_name = "Pool renombrado";
  SyncRule moved = stored;
  moved.source_path = "/h/B";
  SyncRule repathed = stored;
  repathed.targets[1].remote_path = "Otra";
  SyncRule retargeted = stored;
  retargeted.targets.pop_back();
  // With no stored rule to compare against, as for a new one, the destinations always count as
  // changed.
  EXPECT_TRUE(changes_destinations(stored, std::nullopt));
  EXPECT_FALSE(changes_destinations(switched, stored));
  EXPECT_TRUE(changes_destinations(moved, stored));
  EXPECT_TRUE(changes_destinations(repathed, stored));
  EXPECT_TRUE(changes_destinations(retargeted, stored));
}

TEST(RulesOverlap, TheUserReadsWhichRuleAndWhere) {
  // The rule's own folder comes first and the other rule's second. Where both place names are
  // equal, the text gives the place once.
  EXPECT_EQ(describe_overlap(
                RuleOverlap{"a", "Trabajo", "JBOD 1", "/", "/Docs", OverlapKind::Holds, "JBOD 1"}),
            "la carpeta en la nube '/' de 'JBOD 1' contiene la carpeta '/Docs' de la regla "
            "'Trabajo', que envía allí otros archivos");
  EXPECT_EQ(
      describe_overlap(RuleOverlap{"a", "Fotos", "m1", "/F/2024", "/F", OverlapKind::Inside, "m1"}),
      "la carpeta en la nube '/F/2024' de 'm1' está dentro de la carpeta '/F' de la regla "
      "'Fotos', que envía allí otros archivos");
  // Two remotes that reach one storage: both are named.
  EXPECT_EQ(
      describe_overlap(RuleOverlap{"a", "R6", "s1", "/Same", "/Same", OverlapKind::Same, "s2"}),
      "la carpeta en la nube '/Same' de 's1' es la misma que la carpeta '/Same' de 's2', de "
      "la regla 'R6', que envía allí otros archivos ('s1' y 's2' guardan en el mismo sitio)");
}

class StoredRuleOverlaps : public test::PreparedDbTest {};

// Against the stored rules and pools: a save is judged against every other
// rule, enabled or not, and the stored pairs are found once each.
TEST_F(StoredRuleOverlaps, ASaveMeetsEveryOtherStoredRuleAndEachPairIsFoundOnce) {
  ASSERT_TRUE(insert_jbod(db, "p1", "Pool p1").has_value());
  ASSERT_TRUE(set_pool_member(db, "p1", "m1", 0).has_value());
  SyncRule a = rule("a", "/h/A", {to_pool("p1", "/")});
  // Switched off on purpose: the save below must still be refused because of it.
  a.enabled = false;
  ASSERT_TRUE(insert_sync_rule(db, a).has_value());

  // The new rule names m1 directly, while rule a reaches it as a member of p1, so "/Fotos" falls
  // inside a's "/".
  auto refused = overlap_on_save(db, rule("b", "/h/B", {to_remote("m1", "/Fotos")}), {});
  ASSERT_TRUE(refused.has_value()) << refused.error();
  // Two layers: the outer one tells whether the check could run, the inner one whether it found an
  // overlap.
  ASSERT_TRUE(refused->has_value());
  EXPECT_EQ((*refused)->other_id, "a");
  EXPECT_EQ((*refused)->kind, OverlapKind::Inside);
  // The source folder differs from the stored one, so this save is judged, but a rule is never
  // compared with its own stored row.
  auto itself = overlap_on_save(db, rule("a", "/h/A2", {to_pool("p1", "/")}), {});
  ASSERT_TRUE(itself.has_value()) << itself.error();
  EXPECT_FALSE(itself->has_value());

  // Stored as they were before the check: each pair once, the newer first.
  ASSERT_TRUE(exec(db, "UPDATE sync_rules SET created_at = '2020-01-01 00:00:00'").has_value());
  ASSERT_TRUE(insert_sync_rule(db, rule("b", "/h/B", {to_pool("p1", "/B")})).has_value());
  // Dates are set by hand because inserts made moments apart might not differ, and the newer rule
  // of a pair is expected first. Rule c keeps its insertion time and is the newest.
  ASSERT_TRUE(exec(db, "UPDATE sync_rules SET created_at = '2021-01-01 00:00:00' WHERE id = 'b'")
                  .has_value());
  ASSERT_TRUE(insert_sync_rule(db, rule("c", "/h/A", {to_pool("p1", "/")})).has_value());
  // Identical to the stored rule b, so it passes although b overlaps a: saving without a change of
  // destination must not be blocked by an older conflict.
  auto switched = overlap_on_save(db, rule("b", "/h/B", {to_pool("p1", "/B")}), {});
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_FALSE(switched->has_value());
  auto pairs = stored_rule_overlaps(db, {});
  ASSERT_TRUE(pairs.has_value()) << pairs.error();
  // Three rules make three pairs, but a and c both send /h/A to the pool's root and so agree. Only
  // b, with other files in "/B", conflicts with each of them.
  ASSERT_EQ(pairs->size(), 2u);
  std::vector<std::string> named;
  for (const auto& [newer, overlap] : *pairs) named.push_back(newer.id + ">" + overlap.other_id);
  // Sorting drops the order of the pairs from the check, while the order inside each pair, newer
  // first, is still tested.
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"b>a", "c>b"}));
}

}  // namespace
}  // namespace vk
