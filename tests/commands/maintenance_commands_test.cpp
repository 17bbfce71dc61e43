#include "commands/maintenance_commands.h"

#include <fstream>
#include <thread>

#include "command_fixture.h"
#include "storage/settings.h"

namespace vk {
namespace {

using testing_support::CommandFixture;
using MaintenanceCommands = CommandFixture;

TEST_F(MaintenanceCommands, OpenInBrowserPassesTheAddressAsTheOnlyArgument) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const auto seen = dir_ / "seen";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << seen.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  EXPECT_FALSE(call("open_in_browser", R"({"url":"https://example.org/?q=a b"})").has_value());
  EXPECT_EQ(*call("open_in_browser", R"({"url":"https://example.org/?q=1;rm"})"), "null");
  for (int i = 0; i < 100 && !std::filesystem::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::setenv("PATH", old_path.c_str(), 1);
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "1|https://example.org/?q=1;rm|");
  EXPECT_FALSE(call("open_in_browser", R"({"url":"--help"})").has_value());
}

TEST_F(MaintenanceCommands, HardResetEmptiesTheConfigurationButKeepsTheChat) {
  const auto data = dir_ / ".config" / "Veltrimak";
  std::filesystem::create_directories(data);
  std::ofstream(data / "rclone.conf") << "[loc]\ntype = local\n";
  ASSERT_TRUE(open_database(data / "veltrimak.db"));
  // The command works on the data folder's database, as the program does.
  auto db = open_database(data / "veltrimak.db");
  state_->db = make_shared_db(std::move(*db));
  Database& conn = state_->db->db;
  ASSERT_TRUE(
      exec(conn,
           "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A');"
           "INSERT INTO jbod_members (jbod_id, remote_name) VALUES ('jbod_1', 'loc');"
           "INSERT INTO app_settings (key, value) VALUES ('wizard_completed', 'true');"
           "INSERT INTO assistant_threads (thread_id, identity_key) VALUES ('t1', 'desktop');"
           "INSERT INTO sync_rules (id, name, source_path, targets) "
           "VALUES ('r1', 'R', '/x', '[]');"
           "INSERT INTO pending_deletions (rule_id, local_path, remote_spec) "
           "VALUES ('r1', '/x/a.txt', 'loc:a.txt');"));
  ASSERT_TRUE(exec(conn, "INSERT INTO jbods (id, name) VALUES ('jbod_7', 'B');"));
  ASSERT_EQ(*call("hard_reset"), "null");
  EXPECT_FALSE(std::filesystem::exists(data / "rclone.conf"));
  for (const char* table :
       {"jbod_members", "app_settings", "sync_rules", "task_queue", "pending_deletions"}) {
    auto count = Statement::prepare(conn, fmt::format("SELECT COUNT(*) FROM {}", table));
    ASSERT_TRUE(count && count->step());
    EXPECT_EQ(*count->column_int64(0), 0) << table;
  }
  // The pools the user made are gone; the default pool is back, as a first
  // start makes it, so an account and a rule can be made without a restart.
  auto pools = call("get_jbods");
  ASSERT_TRUE(pools.has_value()) << pools.error();
  EXPECT_EQ(*pools,
            R"([{"id":"jbod_1","name":"JBOD 1","members":[],"total_bytes":0,"used_bytes":0}])");
  {
    auto threads = Statement::prepare(conn, "SELECT COUNT(*) FROM assistant_threads");
    ASSERT_TRUE(threads && threads->step());
    EXPECT_EQ(*threads->column_int64(0), 1);
  }
  // Without rclone.conf the reset still succeeds.
  EXPECT_EQ(*call("hard_reset"), "null");
}

}  // namespace
}  // namespace vk
