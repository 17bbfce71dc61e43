// Where each remote stores its files, read from what rclone 1.60 prints for
// `config dump` (fixtures/config_dump/capture.sh: remotes that wrap, combine
// or repeat others), and the rules whose cloud folders meet there.
#include "rclone/remote_places.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rclone/driver_support.h"
#include "storage/rule_overlaps.h"

namespace vk {
namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/config_dump";

// Gives no places when the fixture cannot be parsed. The check is an EXPECT because an ASSERT
// returns without a value and so cannot stand in a function that returns one.
RemotePlaces captured_places() {
  auto dump = parse_rclone_config_dump(test::read_file(kFixtures / "places.json"));
  EXPECT_TRUE(dump.has_value()) << dump.error();
  return dump ? remote_places_from_dump(*dump) : RemotePlaces{};
}

// Builds a rule with one target. The id shows up again in the rule's name ("a" gives "Regla a"),
// which the overlap text quotes, and in the target's id ("t-a").
SyncRule rule_on(const std::string& id, const std::string& folder, const std::string& remote,
                 const std::string& path) {
  SyncRule rule;
  rule.id = id;
  rule.name = "Regla " + id;
  rule.source_path = folder;
  rule.targets = {SyncTarget{"t-" + id, remote, path, "alias", remote, std::nullopt}};
  rule.strategy = "sync";
  return rule;
}

// Each row makes two rules and compares them in both directions. The folders are written as each
// remote names them, so a row passes only if both names are first brought to the storage behind
// them.
TEST(RemotePlaces, FoldersMeetInOneStorageWhateverRemotesNameIt) {
  const RemotePlaces places = captured_places();
  // The local folder behind s1, written out so that the local remote can name a folder below it.
  const std::string shared = "/tmp/vk-capture-places/shared";
  // The kind is told from the first folder's side: s1 at "/" Holds shared/Same/Sub, while s3 at
  // "/X" is Inside rA's "/Docs".
  struct Case {
    const char* name;
    std::string remote, path, other_remote, other_path;
    std::optional<OverlapKind> kind;  // none: the pair passes
    // Different local folders by default, so that two rules meeting in the cloud send different
    // files there. The rows that set them show the exception: "/h/C" to cb's root and "/h/C/docs"
    // to rA's "/Docs" put each file in the same place, because cb's "/docs" is rA's "/Docs".
    std::string folder = "/h/A", other_folder = "/h/B";
  };
  const Case cases[] = {
      {"two aliases of one folder", "s1", "/Same", "s2", "/Same", OverlapKind::Same},
      {"an alias written with '..'", "s1", "/Same", "s2b", "Same", OverlapKind::Same},
      {"an alias and the local remote", "s1", "/", "loc", shared + "/Same/Sub", OverlapKind::Holds},
      {"a relative alias twice", "rel1", "/x", "rel2", "x/", OverlapKind::Same},
      {"an alias onto a remote's folder", "s3", "/", "rA", "/", OverlapKind::Inside},
      {"inside the folder an alias wraps", "s3", "/X", "rA", "/Docs", OverlapKind::Inside},
      {"an alias of an alias", "s4", "/", "rA", "/Docs/Sub/Deep", OverlapKind::Holds},
      {"'..' inside the path", "rA", "/B/../A", "rA", "/A", OverlapKind::Same},
      {"'.' and another letter case of the url", "rA", "/A/./", "rA2", "a", OverlapKind::Same},
      {"a url inside another's", "rAdocs", "/", "rA", "/Docs", OverlapKind::Same},
      {"crypt", "cr", "/", "rA", "/Secret", OverlapKind::Same},
      {"chunker", "ch", "/X", "rA", "/Big", OverlapKind::Inside},
      {"compress", "co", "/", "rA", "/Packed/x", OverlapKind::Holds},
      {"hasher", "ha", "/a", "rA", "/Hashed/a", OverlapKind::Same},
      {"a union's first upstream", "un", "/Z", "s2", "/Z", OverlapKind::Same},
      {"a union's read-only upstream", "un", "/Z", "rA", "/Docs/Union Dos/Z", OverlapKind::Same},
      {"a combined remote's folder", "cb", "/docs/x", "rA", "/Docs/x", OverlapKind::Same},
      {"a combined remote's root", "cb", "/", "sf1", "/srv/fotos/y", OverlapKind::Holds},
      {"sftp with the same host, port and user", "sf1", "/srv", "sf2", "/srv", OverlapKind::Same},
      {"s3 with one endpoint, other keys", "bk1", "/bucket", "bk2", "/bucket/x",
       OverlapKind::Holds},
      {"drive with one account's token", "gd1", "/D", "gd2", "/D", OverlapKind::Same},
      {"a '..' above the root", "rA", "/../x", "rA", "/Otra", OverlapKind::Holds},
      // Pairs that pass.
      {"side by side in one folder", "s1", "/A", "s2", "/B", std::nullopt},
      {"the same local folder to one place", "s1", "/Same", "s2", "/Same", std::nullopt, "/h/A",
       "/h/A"},
      {"a combined remote, consistently", "cb", "/", "rA", "/Docs", std::nullopt, "/h/C",
       "/h/C/docs"},
      {"another user at the url", "rA", "/A", "rAbea", "/A", std::nullopt},
      {"another port", "rA", "/A", "rAport", "/A", std::nullopt},
      {"beside the folder an alias wraps", "s3", "/X", "rA", "/Otra", std::nullopt},
      {"sftp on another port", "sf1", "/srv", "sf3", "/srv", std::nullopt},
      {"drive with another account's token", "gd1", "/D", "gd3", "/D", std::nullopt},
      {"another upstream of a combined remote", "cb", "/mis fotos", "rA", "/Docs", std::nullopt},
      {"the folder beside crypt's", "cr", "/", "rA", "/Plain", std::nullopt},
      {"an alias of a remote not configured", "ghost", "/", "rA", "/Docs", std::nullopt},
      {"ftp and smb on one host", "ft", "/", "sm", "/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncRule rule = rule_on("b", c.folder, c.remote, c.path);
    const SyncRule other = rule_on("a", c.other_folder, c.other_remote, c.other_path);
    const auto overlap = rules_overlap(rule, other, {}, places);
    // Fatal, because the lines below read both optionals. It leaves the whole test, so the rows
    // after a wrong one are not tried.
    ASSERT_EQ(overlap.has_value(), c.kind.has_value());
    // The judge is the same seen from the other side.
    EXPECT_EQ(rules_overlap(other, rule, {}, places).has_value(), c.kind.has_value());
    // Neither side has a value here, as the row expects the pair to pass.
    if (!overlap) continue;
    EXPECT_EQ(overlap->kind, *c.kind);
    // The places are the remotes as the two rules name them, not the storage they share.
    EXPECT_EQ(overlap->place, c.remote);
    EXPECT_EQ(overlap->other_place, c.other_remote);
  }
}

// A pool counts as each of its members, wherever they store.
TEST(RemotePlaces, APoolMeetsWhatItsMembersReach) {
  const RemotePlaces places = captured_places();
  // "/Docs" is the pool's folder on each member, so on s1 it holds the "/Docs/x" that the other
  // rule writes through s2.
  SyncRule on_pool = rule_on("b", "/h/B", "Pool", "/Docs");
  // With a pool id the members listed for p1 are compared in place of the target's own remote,
  // which is why the overlap below names s1 and not Pool.
  on_pool.targets[0].jbod_id = "p1";
  // sf1 comes first and does not meet s2, so the search has to go on to the second member.
  const PoolMemberMap pools{{"p1", {"sf1", "s1"}}};
  const auto overlap = rules_overlap(on_pool, rule_on("a", "/h/A", "s2", "/Docs/x"), pools, places);
  ASSERT_TRUE(overlap.has_value());
  EXPECT_EQ(overlap->kind, OverlapKind::Holds);
  EXPECT_EQ(overlap->place, "s1");
  // The sentence follows the kind (Holds reads "contiene") and names the other rule by its name.
  // It ends with the two remotes that share the storage, as their names alone would not tell the
  // user why the folders meet.
  EXPECT_EQ(describe_overlap(*overlap),
            "la carpeta en la nube '/Docs' de 's1' contiene la carpeta '/Docs/x' de 's2', de la "
            "regla 'Regla a', que envía allí otros archivos ('s1' y 's2' guardan en el mismo "
            "sitio)");
  // sf3 differs from sf1 by its port and s1 is a local folder, so neither member reaches it.
  EXPECT_FALSE(rules_overlap(on_pool, rule_on("a", "/h/A", "sf3", "/Docs"), pools, places));
}

// Remotes that wrap each other in a loop stand for one place of their own.
TEST(RemotePlaces, ALoopOfAliasesEnds) {
  const RemotePlaces places = captured_places();
  // The index [0] below needs a place to be there, so a loop that gave none has to stop the test
  // here.
  ASSERT_EQ(places.at("loop1").size(), 1u);
  EXPECT_EQ(places.at("loop1")[0].storage, places.at("loop2")[0].storage);
  // As both names share one storage, their roots are one folder and two rules with different local
  // folders overlap there.
  EXPECT_TRUE(rules_overlap(rule_on("b", "/h/B", "loop1", "/"), rule_on("a", "/h/A", "loop2", "/"),
                            {}, places));
}

// Without the configuration, remotes count by their names alone: a pair of
// aliases of one folder is not seen, the same remote still is.
TEST(RemotePlaces, WithoutTheConfigurationOnlyTheNamesCount) {
  // The last argument is an empty map of places: no remote can be traced to its storage.
  EXPECT_FALSE(rules_overlap(rule_on("b", "/h/B", "s1", "/Same"),
                             rule_on("a", "/h/A", "s2", "/Same"), {}, {}));
  // The path is still tidied without the configuration: "/B/../Same" becomes "/Same" before the
  // two are compared.
  EXPECT_TRUE(rules_overlap(rule_on("b", "/h/B", "s1", "/Same"),
                            rule_on("a", "/h/A", "s1", "/B/../Same"), {}, {}));
}

// Where a pool's cloud folder starts on the SFTP or FTP server a remote
// finally names, through aliases (fixtures/config_dump/capture_servers.sh):
// rclone joins each alias's root onto the next, so the innermost root that
// is not empty decides; with none the cloud folder's own path does.
TEST(RemotePlaces, WhereAPathStartsOnTheServerAnAliasNames) {
  // A failed parse ends the test here, since the dump is read for every row below.
  auto dump = parse_rclone_config_dump(test::read_file(kFixtures / "servers.json"));
  ASSERT_TRUE(dump.has_value()) << dump.error();
  using enum ServerPathStart;
  struct Case {
    const char* remote;
    std::optional<MemberServer> server;
  };
  // The remote in the result is the one that finally names the server, not the one asked for: casa
  // and chain both give nas. The last eight rows expect no server at all.
  const Case cases[] = {
      {"nas", MemberServer{"sftp", "nas", CloudFolder}},
      {"viejo", MemberServer{"ftp", "viejo", CloudFolder}},
      {"casa", MemberServer{"sftp", "nas", CloudFolder}},
      {"casa_home", MemberServer{"sftp", "nas", Home}},
      {"casa_srv", MemberServer{"sftp", "nas", Root}},
      {"casa_sub", MemberServer{"sftp", "nas", Home}},
      {"ftp_alias", MemberServer{"ftp", "viejo", CloudFolder}},
      {"chain", MemberServer{"sftp", "nas", CloudFolder}},
      {"chain_srv", MemberServer{"sftp", "nas", Root}},
      {"chain_sub", MemberServer{"sftp", "nas", Home}},
      {"opts", MemberServer{"sftp", "nas", Root}},
      {"disk", std::nullopt},
      {"on_disk", std::nullopt},
      {"a_path", std::nullopt},
      {"on_dav", std::nullopt},
      {"on_crypt", std::nullopt},
      {"ghost", std::nullopt},
      {"loop1", std::nullopt},
      {"nadie", std::nullopt},
  };
  // Compares the servers as text, so that a failure prints both in readable form. The start
  // appears as its number, and no server as "none".
  const auto shown = [](const std::optional<MemberServer>& server) {
    return server ? fmt::format("{} {} {}", server->type, server->remote,
                                static_cast<int>(server->start))
                  : std::string("none");
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown(server_of_remote(*dump, c.remote)), shown(c.server)) << c.remote;
}

// Apart from the tests above, which read captured dumps: here the configuration is a file and an
// rclone program is run to read it.
class ReadRemotePlaces : public test::DriverTest {};

TEST_F(ReadRemotePlaces, AConfigurationThatCannotBeReadGivesNoPlacesAndOneLine) {
  // The two remotes differ by a slash at the end alone, and must still come out as one storage.
  write_conf("[s1]\ntype = alias\nremote = " + (home / "shared").string() + "\n\n[s2]\n" +
             "type = alias\nremote = " + (home / "shared").string() + "/\n");
  // Read once with a working program, so that the empty result further down can be put down to the
  // failing one and not to the file.
  const RemotePlaces read = read_remote_places(rclone);
  ASSERT_EQ(read.count("s1"), 1u);
  EXPECT_EQ(read.at("s1")[0].storage, read.at("s2")[0].storage);

  // Fails as rclone does on a broken file: the reason on standard error, which the warning has to
  // quote, and exit code 1.
  fake_rclone("echo 'Failed to load config file: unexpected EOF' >&2; exit 1\n");
  test::LogCapture log;
  // A failure is an empty map and not an error, so callers go on and compare remotes by name, as
  // the test without the configuration shows.
  EXPECT_TRUE(read_remote_places(rclone).empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("No se pudo leer la configuración de rclone (Error en config dump: Failed "
                      "to load config file: unexpected EOF): las carpetas en la nube de las "
                      "reglas se comparan solo por el nombre de su cuenta"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vk
