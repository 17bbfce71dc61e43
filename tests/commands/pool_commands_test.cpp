/*
 * Drives the pool commands through the fixture's JSON `call` and checks both the answers and the
 * membership rows left behind. Set-up writes an rclone.conf with four local remotes, since a
 * member is accepted only when its name has a section there. Tests mostly insert pools by SQL to
 * fix their ids, change them through the commands, then read the result back with `members` or,
 * where derived fields matter, with `get_jbods`.
 */
#include "commands/pool_commands.h"

#include <fstream>

#include "command_fixture.h"
#include "storage/accessors.h"

namespace vk {
namespace {

using testing_support::CommandFixture;

class PoolCommands : public CommandFixture {
 protected:
  // The stream closes on return, so the sections are on disk before a test body sends its first
  // command.
  void SetUp() override {
    CommandFixture::SetUp();
    const auto data = dir_ / ".config" / "Veltrimak";
    std::filesystem::create_directories(data);
    std::ofstream conf(data / "rclone.conf");
    for (const char* name : {"gd1", "gd2", "gd3", "loc"}) conf << "[" << name << "]\ntype = local\n\n";
  }
  // Gives each row as `name:fill_order` plus a trailing space, in the order the accessor returns
  // them; a pool without members gives an empty string.
  std::string members(const std::string& pool) {
    auto rows = get_jbod_members(db(), pool);
    std::string out;
    for (const auto& row : *rows) out += row.remote_name + ":" + std::to_string(row.fill_order) + " ";
    return out;
  }
};

TEST_F(PoolCommands, DefaultPoolIsSeededOnce) {
  ensure_default_jbod(db());
  // The second call must leave the one pool alone; a duplicate would show as another element in
  // the list.
  ensure_default_jbod(db());
  EXPECT_EQ(*call("get_jbods"), R"([{"id":"jbod_1","name":"JBOD 1","members":[],"total_bytes":0,"used_bytes":0}])");
}

TEST_F(PoolCommands, CreateTakesTheNextNumberAndTheDefaultName) {
  // The gap in the ids tells the numbering rules apart: the highest plus one gives 8, while a
  // count would give 3 and the first free number 2.
  ASSERT_TRUE(exec(db(), "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A'), ('jbod_7', 'B')"));
  EXPECT_EQ(*call("create_jbod"), R"({"id":"jbod_8","name":"JBOD 8","members":[],"total_bytes":0,"used_bytes":0})");
  // A null name counts as none given, so the default is used; the empty string below is a given
  // name and is kept.
  EXPECT_EQ(*call("create_jbod", R"({"name":null})"), R"({"id":"jbod_9","name":"JBOD 9","members":[],"total_bytes":0,"used_bytes":0})");
  EXPECT_EQ(*call("create_jbod", R"({"name":""})"), R"({"id":"jbod_10","name":"","members":[],"total_bytes":0,"used_bytes":0})");
  EXPECT_FALSE(call("create_jbod", R"({"name":5})").has_value());
}

TEST_F(PoolCommands, AddingMovesBetweenPoolsAndAppendsInOrder) {
  ASSERT_TRUE(exec(db(), "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A'), ('jbod_2', 'B')"));
  for (const char* remote : {"gd1", "gd2", "gd3"}) {
    ASSERT_EQ(*call("add_to_jbod", std::string(R"({"jbodId":"jbod_1","remoteName":")") + remote + "\"}"), "null");
  }
  EXPECT_EQ(members("jbod_1"), "gd1:0 gd2:1 gd3:2 ");
  // Re-adding the last member moves it past itself.
  ASSERT_EQ(*call("add_to_jbod", R"({"jbodId":"jbod_1","remoteName":"gd3"})"), "null");
  // The new order is the pool's highest plus one, with the row being moved still counted: 2 + 1 =
  // 3, which leaves 2 unused.
  EXPECT_EQ(members("jbod_1"), "gd1:0 gd2:1 gd3:3 ");
  ASSERT_EQ(*call("add_to_jbod", R"({"jbodId":"jbod_2","remoteName":"gd1"})"), "null");
  // Those that stay keep their numbers, so the order has gaps after a move or a removal; an empty
  // pool starts at 0.
  EXPECT_EQ(members("jbod_1"), "gd2:1 gd3:3 ");
  EXPECT_EQ(members("jbod_2"), "gd1:0 ");
  ASSERT_EQ(*call("remove_from_jbod", R"({"jbodId":"jbod_1","remoteName":"gd2"})"), "null");
  EXPECT_EQ(members("jbod_1"), "gd3:3 ");
}

TEST_F(PoolCommands, AddingToAMissingPoolKeepsTheOldMembership) {
  ASSERT_TRUE(exec(db(), "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A')"));
  ASSERT_EQ(*call("add_to_jbod", R"({"jbodId":"jbod_1","remoteName":"gd1"})"), "null");
  // gd1 is a configured remote, so only the missing pool can cause the refusal. The move must be
  // all or nothing, or gd1 would end up in no pool.
  Answer a = call("add_to_jbod", R"({"jbodId":"jbod_9","remoteName":"gd1"})");
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().starts_with("Error añadiendo miembro: ")) << a.error();
  EXPECT_EQ(members("jbod_1"), "gd1:0 ");
}

TEST_F(PoolCommands, DeleteCascadesButRefusesAPoolARuleTargets) {
  ASSERT_TRUE(exec(db(), "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A'), ('jbod_2', 'B')"));
  ASSERT_EQ(*call("add_to_jbod", R"({"jbodId":"jbod_2","remoteName":"gd1"})"), "null");
  SyncRule rule;
  rule.id = "r1";
  rule.name = "Fotos";
  rule.source_path = "/tmp";
  rule.sync_mode = "manual";
  rule.strategy = "copy";
  rule.filter_preset = "none";
  rule.conflict_strategy = "keep_local";
  rule.targets.push_back(SyncTarget{"t1", "", "Fotos", "jbod", "B", std::string("jbod_2")});
  ASSERT_TRUE(insert_sync_rule(db(), rule));

  Answer refused = call("delete_jbod", R"({"jbodId":"jbod_2"})");
  ASSERT_FALSE(refused.has_value());
  // The refusal names the rule, which tells the user what holds the pool.
  EXPECT_NE(refused.error().find("Fotos"), std::string::npos) << refused.error();
  EXPECT_EQ(members("jbod_2"), "gd1:0 ");

  ASSERT_TRUE(exec(db(), "DELETE FROM sync_rules"));
  ASSERT_EQ(*call("delete_jbod", R"({"jbodId":"jbod_2"})"), "null");
  EXPECT_EQ(members("jbod_2"), "");
  // An unknown id is no error for delete or rename: both answer null as a success does.
  EXPECT_EQ(*call("delete_jbod", R"({"jbodId":"nope"})"), "null");
  EXPECT_EQ(*call("rename_jbod", R"({"jbodId":"nope","newName":"x"})"), "null");
}

// A name that is no section of rclone.conf, a pool's id among them, is no
// member: every upload placed on it would fail.
TEST_F(PoolCommands, AddingRefusesANameThatIsNoConfiguredRemote) {
  ASSERT_TRUE(exec(db(), "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A'), ('jbod_2', 'B')"));
  // `GD1` differs from the configured `gd1` only in case, so the match is case-sensitive.
  for (const char* name : {"ghost", "jbod_2", "GD1", ""}) {
    Answer refused = call("add_to_jbod", std::string(R"({"jbodId":"jbod_1","remoteName":")") +
                                             name + "\"}");
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(),
              std::string("Error añadiendo miembro: '") + name + "' no es una cuenta configurada");
  }
  EXPECT_EQ(members("jbod_1"), "");
}

// Each member says which SFTP or FTP server it finally names and where a
// cloud folder starts there, an alias's root included; the editor's note
// reads it. Nothing is asked of the servers.
TEST_F(PoolCommands, EachMemberSaysWhereItsPathStartsOnAServer) {
  {
    // Appending keeps the sections from set-up, among them `loc`, which the last alias points to.
    std::ofstream conf(dir_ / ".config" / "Veltrimak" / "rclone.conf", std::ios::app);
    conf << "[nas]\ntype = sftp\nhost = 127.0.0.1\nport = 9\n\n"
            "[casa]\ntype = alias\nremote = nas:/srv\n\n"
            "[fuera]\ntype = alias\nremote = loc:/srv\n";
  }
  ASSERT_TRUE(exec(db(), "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A')"));
  for (const char* name : {"nas", "casa", "fuera"})
    ASSERT_EQ(
        *call("add_to_jbod", std::string(R"({"jbodId":"jbod_1","remoteName":")") + name + "\"}"),
        "null");
  const Json members = Json::parse(*call("get_jbods", R"({"space":false})"))[0]["members"];
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0]["server"],
            Json::parse(R"({"type":"sftp","remote":"nas","start":"cloud_folder"})"));
  // The alias leads to `nas` with the absolute path /srv, so the start is the root and the server
  // named is `nas`, not `casa`.
  EXPECT_EQ(members[1]["server"], Json::parse(R"({"type":"sftp","remote":"nas","start":"root"})"));
  // This alias ends at a local remote, so there is no server to name.
  EXPECT_TRUE(members[2]["server"].is_null());
}

TEST_F(PoolCommands, ListingReportsLiveSpaceOfLocalMembersAndUnknownOnes) {
  ASSERT_TRUE(exec(db(), "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A')"));
  ASSERT_EQ(*call("add_to_jbod", R"({"jbodId":"jbod_1","remoteName":"loc"})"), "null");
  // A member whose section left rclone.conf since it was added.
  ASSERT_TRUE(exec(db(), "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) "
                         "VALUES ('jbod_1', 'gone', 1)"));

  Json pools = Json::parse(*call("get_jbods"));
  ASSERT_EQ(pools.size(), 1u);
  const Json& m = pools[0]["members"];
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["remote_name"], "loc");
  EXPECT_EQ(m[0]["provider"], "local");
  // The figure comes from the machine running the test, so only its being above zero can be
  // checked.
  EXPECT_GT(m[0]["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(m[1]["provider"], "");
  // With no section to read, the display name falls back to the remote's name and the space counts
  // as 0, so the pool's total below equals that of `loc` alone.
  EXPECT_EQ(m[1]["display_name"], "gone");
  EXPECT_EQ(m[1]["total_bytes"], 0);
  EXPECT_EQ(pools[0]["total_bytes"], m[0]["total_bytes"]);
}

}  // namespace
}  // namespace vk
