/*
 * Checks who may use the bot: how the stored text of allowed ids is read, how a user is matched
 * against it, and how approving a user rewrites it. Reading is forgiving, dropping pieces that are
 * not valid ids, and adding builds on that reading. The approval tests work on a real settings
 * table, because what matters there is the exact text left behind.
 */
#include <gtest/gtest.h>

#include "inbox/telegram_adapter/bot_fixture.h"

namespace vk::telegram {
namespace {

using Ids = std::vector<std::int64_t>;

// The text is split at commas only, and a bad piece is dropped without losing the others. "12 34"
// is one bad piece, not 1234 and not two ids. Duplicates and order are kept. Values must fit in a
// signed 64-bit number, so one past the maximum is dropped rather than wrapped.
TEST(AllowedIds, Readings) {
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"", {}},
      {" 123 , 456", {123, 456}},
      {"123;456", {}},
      {"+123", {123}},
      {"0123", {123}},
      {"-5", {-5}},
      {"12 34", {}},
      {"+-5", {}},
      {"+", {}},
      {"-", {}},
      {"5,,6,", {5, 6}},
      {"5,5", {5, 5}},
      {"123, +456, abc", {123, 456}},
      // Unicode white space around a piece (no-break space, ideographic space).
      {"\u00a0123\u3000,\t456\n", {123, 456}},
      {"9223372036854775807", {9223372036854775807}},
      {"9223372036854775808", {}},
      {"-9223372036854775808", {INT64_MIN}},
      {"١٢٣", {}},  // digits, but not ASCII ones
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(parse_allowed_ids(text), ids) << text;
}

TEST(AllowedIds, WhoIsLetIn) {
  EXPECT_TRUE(is_allowed_user("123, +456, abc", 456));
  EXPECT_FALSE(is_allowed_user("123, +456, abc", 789));
  // An empty list lets nobody in, not even id 0.
  EXPECT_FALSE(is_allowed_user("", 0));
  EXPECT_FALSE(is_allowed_user("12 34", 1234));
}

TEST(AuthRequest, CompactInDeclaredOrder) {
  // A missing username is written as null, so the key is still there.
  EXPECT_EQ(write_compact(TelegramAuthRequest{42, std::nullopt, "Test"}),
            R"({"user_id":42,"username":null,"first_name":"Test"})");
  EXPECT_EQ(write_compact(TelegramAuthRequest{-7, "ana", "Ana \"la\" Núñez"}),
            R"({"user_id":-7,"username":"ana","first_name":"Ana \"la\" Núñez"})");
}

class ApproveUser : public test::BotTest {};

TEST_F(ApproveUser, AddsInPlainFormAndWritesNothingForAListedId) {
  struct Case {
    std::optional<std::string> before;
    std::int64_t id;
    bool added;
    std::optional<std::string> after;
  };
  // Adding rebuilds the text from the ids that could be read: " 123 ,, abc, 456" plus 789 becomes
  // "123,456,789", losing "abc". An id already listed leaves the text untouched, so "5, 123" keeps
  // its space.
  const std::vector<Case> cases = {
      {" 123 ,, abc, 456", 789, true, "123,456,789"},
      {"123", 123, false, "123"},
      {"5, 123", 123, false, "5, 123"},
      {"5,5", 7, true, "5,5,7"},
      {std::nullopt, 42, true, "42"},
      {"", -3, true, "-3"},
  };
  for (const Case& c : cases) {
    // The row is removed first so that a case without a `before` value really starts with no
    // setting.
    with_db(*db_, [](Database& db) { return delete_settings(db, {"telegram_allowed_ids"}); });
    if (c.before) store("telegram_allowed_ids", *c.before);
    auto r = with_db(*db_, [&](Database& db) { return add_allowed_user(db, c.id); });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.added) << c.id;
    EXPECT_EQ(stored("telegram_allowed_ids"), c.after) << c.id;
  }
}

TEST_F(ApproveUser, AFailedReadWritesNothing) {
  // A table that cannot be read: the list is never rebuilt from nothing.
  with_db(*db_, [](Database& db) { return exec(db, "ALTER TABLE app_settings RENAME TO gone"); });
  auto r = with_db(*db_, [](Database& db) { return add_allowed_user(db, 5); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Error leyendo telegram_allowed_ids: ")) << r.error();
}

}  // namespace
}  // namespace vk::telegram
