/*
 * Checks what the integrity accessor returns and logs, first for a prepared database and then for
 * one damaged on purpose.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/log_capture.h"
#include "storage/accessors.h"
#include "storage/db_fixture.h"

namespace vk {
namespace {

using IntegrityTest = test::PreparedDbTest;

TEST_F(IntegrityTest, SoundDatabaseIsOkAndSilent) {
  test::LogCapture log;
  EXPECT_EQ(check_integrity(db), true);
  EXPECT_EQ(log.text(), "");
}

TEST_F(IntegrityTest, DamagedIndexIsReportedWithTheFirstLine) {
  const auto path = dir() / "damaged.db";
  ASSERT_NO_FATAL_FAILURE(test::make_damaged_database(path));
  auto damaged = Database::open(path);
  ASSERT_TRUE(damaged.has_value());
  test::LogCapture log;
  auto sound = check_integrity(*damaged);
  const std::string text = log.text();
  // Damage found is a successful result that holds false, not an error, so the result is tested
  // first and its value after.
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_FALSE(*sound);
  EXPECT_NE(text.find("¡Error de integridad en la base de datos!: "), std::string::npos) << text;
  EXPECT_NE(text.find("t_v"), std::string::npos) << text;
}

}  // namespace
}  // namespace vk
