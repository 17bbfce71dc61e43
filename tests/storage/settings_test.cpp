/*
 * These tests check how settings are written, read, deleted and listed in the app_settings table,
 * and which of them are encrypted there. Most run on a fixture that sets the crypto key, then
 * opens a database; they write through the settings functions and compare the result with the raw
 * column, so encryption in the file and decryption on reading are checked separately. The last
 * test stands outside the fixture because it needs a process in which no key has been set.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "storage/db.h"
#include "storage/temp_dir.h"

namespace vk {
namespace {

constexpr std::string_view kDeviceId =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SettingsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    init_crypto(kDeviceId);
    // If opening fails, the assertion below ends SetUp with a fatal failure and gtest does not run
    // the test body, so tests may use db without checking it.
    auto opened = open_database(db_path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = std::move(*opened);
  }

  // The value column exactly as it sits in the file.
  std::vector<std::string> stored(std::string_view key) {
    // Goes round get_setting, so no decryption takes place. Comparing the whole vector with a
    // single element also proves that the key has exactly one row.
    return test::query_rows(db, "SELECT value FROM app_settings WHERE key = ?1", key);
  }

  Database db;
};

TEST_F(SettingsTest, PlainValuesRoundTripAndOverwrite) {
  // The outer result is success and the inner optional is empty: a key that was never written is
  // not an error.
  EXPECT_EQ(*get_setting(db, "max_workers"), std::nullopt);

  const std::pair<std::string, std::string> cases[] = {
      {"max_workers", "4"},
      {"theme", ""},  // present and empty, not absent
      {"ai_config", R"({"provider":"openai","model":"x"})"},
      {"k'; DROP TABLE app_settings; --", "v'); DELETE FROM app_settings; --"},
      {"Theme", "dark"},  // keys are case-sensitive
  };
  for (const auto& [key, value] : cases) {
    ASSERT_TRUE(set_setting(db, key, value).has_value()) << key;
  }
  // Reading starts only after every write is done, so a key that overwrote another ("Theme" over
  // "theme") or a quoted text run as SQL would show up here.
  for (const auto& [key, value] : cases) {
    auto read = get_setting(db, key);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, std::optional<std::string>(value)) << key;
    EXPECT_EQ(stored(key), std::vector<std::string>{value});
  }
  EXPECT_EQ(*get_setting(db, "theme"), std::optional<std::string>(""));

  ASSERT_TRUE(set_setting(db, "max_workers", "8").has_value());
  EXPECT_EQ(*get_setting(db, "max_workers"), std::optional<std::string>("8"));
  // The second write replaced the row: 4 became 8 and the count is still 1.
  EXPECT_EQ(test::query_rows(db, "SELECT count(*) FROM app_settings WHERE key = 'max_workers'"),
            std::vector<std::string>{"1"});
}

TEST_F(SettingsTest, SecretKeysAreEncryptedInTheFile) {
  const std::string secret = "sk-test-1234567890";
  for (const char* key : {"ai_openai_api_key", "ai_deepseek_api_key", "ai_google_api_key",
                          "quilm_access_token", "quilm_refresh_token"}) {
    ASSERT_TRUE(set_setting(db, key, secret).has_value()) << key;
    const auto first = stored(key);
    // Must be fatal, since first[0] is read next.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with("ENC:")) << key;
    EXPECT_EQ(first[0].find(secret), std::string::npos);
    EXPECT_EQ(*get_setting(db, key), std::optional<std::string>(secret)) << key;

    // The same secret again: the stored text has to change while the value read back stays equal.
    ASSERT_TRUE(set_setting(db, key, secret).has_value());
    EXPECT_NE(stored(key), first) << "a fresh nonce on every write";
    EXPECT_EQ(*get_setting(db, key), std::optional<std::string>(secret));
  }

  // The empty secret is encrypted too.
  ASSERT_TRUE(set_setting(db, "ai_openai_api_key", "").has_value());
  // Four characters of "ENC:" plus 40 more, so even an empty secret leaves a non-empty payload in
  // the column.
  EXPECT_EQ(stored("ai_openai_api_key").at(0).size(), 44u);
  EXPECT_EQ(*get_setting(db, "ai_openai_api_key"), std::optional<std::string>(""));
}

TEST_F(SettingsTest, StoredTextIsReadAsIsWhenItIsNotAnEncryptedValue) {
  const std::string encrypted = encrypt_value("hidden");
  ASSERT_TRUE(encrypted.starts_with("ENC:"));
  struct Case {
    const char* key;
    std::string raw;  // written by a direct statement
    std::string read;
  };
  // Decryption needs both a secret key name and a text that really decrypts. The same encrypted
  // text comes back untouched under "theme" but as "hidden" under "quilm_access_token", and a bad
  // payload after "ENC:" is returned as it is, not as an error.
  const Case cases[] = {
      {"ai_openai_api_key", "sk-plain-from-an-old-version", "sk-plain-from-an-old-version"},
      {"ai_google_api_key", "ENC:not base64!", "ENC:not base64!"},
      {"theme", encrypted, encrypted},  // never decrypted under a plain key
      {"quilm_access_token", encrypted, "hidden"},
  };
  for (const Case& c : cases) {
    auto insert = Statement::prepare(db, "INSERT INTO app_settings (key, value) VALUES (?1, ?2)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(c.key, c.raw).has_value());
    ASSERT_TRUE(insert->run().has_value());
    EXPECT_EQ(*get_setting(db, c.key), std::optional<std::string>(c.read)) << c.key;
  }
}

TEST_F(SettingsTest, AlreadyEncryptedTextIsNotEncryptedTwice) {
  const std::string encrypted = encrypt_value("token");
  ASSERT_TRUE(set_setting(db, "quilm_refresh_token", encrypted).has_value());
  EXPECT_EQ(stored("quilm_refresh_token"), std::vector<std::string>{encrypted});
  // Had the text been encrypted a second time, one decryption would give back the "ENC:" text
  // instead of "token".
  EXPECT_EQ(*get_setting(db, "quilm_refresh_token"), std::optional<std::string>("token"));
}

TEST_F(SettingsTest, DatabaseErrorsAreReturned) {
  auto plain = open_plain_connection(dir() / "empty.db");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(get_setting(*plain, "theme").error(), "no such table: app_settings");
  EXPECT_EQ(set_setting(*plain, "theme", "dark").error(), "no such table: app_settings");

  // A default-constructed Database has no open connection; only the failure is checked, not its
  // wording.
  Database closed;
  EXPECT_FALSE(get_setting(closed, "theme").has_value());
  EXPECT_FALSE(set_setting(closed, "theme", "dark").has_value());
}

// Runs in a fresh process, where the local key has never been set: a secret
// must then be refused rather than stored in the clear.
TEST_F(SettingsTest, DeletionBindsEachKeyAndTouchesNoOther) {
  for (std::string_view key : {"a", "b", "c'", "keep"}) ASSERT_TRUE(set_setting(db, key, "v"));
  // A key that would change the statement if it were spliced into the text.
  ASSERT_TRUE(delete_settings(db, {"a", "x') OR ('1'='1", "c'"}));
  // Of the four keys "a" and "c'" are gone. The middle key of the list matches no row, which does
  // not make the call fail; spliced in, its OR would have matched every row.
  EXPECT_EQ(test::query_rows(db, "SELECT key FROM app_settings ORDER BY key"),
            (std::vector<std::string>{"b", "keep"}));
  // An empty list succeeds and deletes nothing, so both remaining rows are still counted.
  ASSERT_TRUE(delete_settings(db, {}));
  EXPECT_EQ(test::query_rows(db, "SELECT COUNT(*) FROM app_settings"),
            std::vector<std::string>{"2"});
}

TEST_F(SettingsTest, ListingGivesStoredTextsAndLeavesOutUnreadablePairs) {
  ASSERT_TRUE(set_setting(db, "max_workers", "4"));
  ASSERT_TRUE(set_setting(db, "telegram_bot_token", "123:secreto"));
  // A blob in the value column is the unreadable pair: three rows exist, two are listed, and the
  // listing still succeeds.
  ASSERT_TRUE(exec(db, "INSERT INTO app_settings (key, value) VALUES ('blob', x'00ff')"));
  auto pairs = list_stored_settings(db);
  ASSERT_TRUE(pairs) << pairs.error();
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0], (std::pair<std::string, std::string>{"max_workers", "4"}));
  EXPECT_EQ((*pairs)[1].first, "telegram_bot_token");
  // The listing hands out the column's text without decrypting it, so callers get the encrypted
  // token.
  EXPECT_EQ(std::vector<std::string>{(*pairs)[1].second}, stored("telegram_bot_token"));
  EXPECT_NE((*pairs)[1].second, "123:secreto");

  ASSERT_TRUE(exec(db, "DROP TABLE app_settings"));
  auto missing = list_stored_settings(db);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Error leyendo settings: no such table")) << missing.error();
}

TEST(SettingsWithoutKeyTest, SecretIsRefusedBeforeCryptoIsInitialised) {
  // The threadsafe style runs the test binary again for the child, so a key set by earlier tests
  // in this process is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto path = std::filesystem::temp_directory_path() /
                          ("vk_storage_nokey_" + std::to_string(getpid()) + ".db");
        auto db = open_database(path);
        bool ok = db.has_value();
        if (ok) {
          // The order matters: the secret is refused, then no row may be left behind by the
          // refusal, then a plain key must still be writable without a crypto key.
          ok = !set_setting(*db, "ai_openai_api_key", "sk-secret").has_value() &&
               *get_setting(*db, "ai_openai_api_key") == std::nullopt &&
               set_setting(*db, "theme", "dark").has_value();
        }
        db = Database();
        for (const char* suffix : {"", "-wal", "-shm"}) {
          // Removed by hand because _Exit runs no destructors. The handle is replaced first to
          // close the database, and remove just returns false for a side file that does not exist.
          std::filesystem::remove(path.string() + suffix);
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vk
