// The table of pending actions: creation, expiry, confirmation once, cancel.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "ai_engine/actions/actions_fixture.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Follows a pending action from creation through the table to its one confirmation, its cancelling
// or the clearing of the table. The fixture's propose builds a folder creation and stores it, and
// the tests then confirm by id and compare the returned result with what is on disk and in the
// table. Confirming takes the entry out whether the action ran, failed or had expired, so a later
// try with the same id gets the not-found error.
class PendingActionsTest : public ActionsTest {
 protected:
  // A pending folder creation inside the rule, stored in the table.
  PendingAction propose(const std::string& name = "made") {
    PendingAction a = action(PendingActionType::CreateFolder, {{"path", (rule / name).string()}});
    store_pending_action(table, a);
    return a;
  }
  PendingActions table;
};

TEST_F(PendingActionsTest, CreationGivesAFreshVersion4IdAndFiveMinutes) {
  // A fixed clock lets both times be compared exactly: created at 1,000,000.25 s, expired at
  // 1,000,300.25 s. The 250 ms would expose a creation time cut to whole seconds.
  const Clock::time_point at = Clock::time_point{} + 1'000'000s + 250ms;
  PendingAction a = create_pending_action(PendingActionType::Delete, "Delete 2 file(s)",
                                          {{"paths", "a, b"}}, [&] { return at; });
  PendingAction b = create_pending_action(PendingActionType::Delete, "Delete 2 file(s)",
                                          {{"paths", "a, b"}}, [&] { return at; });
  // The 4 opening the third group is the UUID version, and one of 8, 9, a or b opening the fourth
  // is its variant.
  EXPECT_TRUE(std::regex_match(
      a.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.id;
  // Type, text, parameters and clock are the same for both, so the id can't be derived from them
  // alone.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.created_at, at);
  EXPECT_EQ(a.expires_at, at + 300s);
  EXPECT_EQ(a.action_type, PendingActionType::Delete);
  EXPECT_EQ(a.description, "Delete 2 file(s)");
  EXPECT_EQ(a.params, (Json{{"paths", "a, b"}}));
  EXPECT_TRUE(table.actions.empty()) << "creating stores nothing";
}

TEST_F(PendingActionsTest, AnActionRunsOnceAndLeavesTheTable) {
  PendingAction a = propose();
  auto first = confirm_pending_action(table, a.id, allowed);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->success);
  EXPECT_EQ(first->action_id, a.id);
  EXPECT_TRUE(std::filesystem::is_directory(rule / "made"));
  EXPECT_TRUE(table.actions.empty());

  auto second = confirm_pending_action(table, a.id, allowed);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Acción no encontrada o ya expirada");
}

TEST_F(PendingActionsTest, ExpiryIsLaterThanTheLastMoment) {
  struct Case {
    const char* name;
    Clock::duration after_expiry;
    bool runs;
  };
  // The limit itself still counts as in time: creation plus 300 s runs, one nanosecond more
  // doesn't. The 1ns row compiles only where the system clock ticks at least that finely.
  for (const Case& c : {Case{"at expires_at", 0s, true}, Case{"1 ns later", 1ns, false},
                        Case{"301 s after creation", 1s, false}}) {
    SCOPED_TRACE(c.name);
    PendingAction a = propose(c.name);
    // The clock reads the test's own copy of the action, which stays valid after the table's entry
    // is removed.
    auto result =
        confirm_pending_action(table, a.id, allowed, [&] { return a.expires_at + c.after_expiry; });
    EXPECT_EQ(result.has_value(), c.runs);
    EXPECT_EQ(std::filesystem::exists(rule / c.name), c.runs);
    if (!c.runs) {
      EXPECT_EQ(result.error(), "La acción ha expirado. Vuelve a solicitarla.");
    }
    // Gone either way.
    auto again = confirm_pending_action(table, a.id, allowed);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Acción no encontrada o ya expirada");
  }
}

TEST_F(PendingActionsTest, CancelRemovesOnlyItsOwnIdAndAnUnknownIdIsFine) {
  PendingAction kept = propose("kept");
  PendingAction dropped = propose("dropped");
  cancel_pending_action(table, "no-such-id");
  cancel_pending_action(table, dropped.id.substr(1));  // ids are exact text
  // Both entries remain, so neither the unknown id nor the last 35 characters of a real one
  // matched anything.
  EXPECT_EQ(table.actions.size(), 2u);

  cancel_pending_action(table, dropped.id);
  auto confirmed = confirm_pending_action(table, dropped.id, allowed);
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error(), "Acción no encontrada o ya expirada");
  EXPECT_FALSE(std::filesystem::exists(rule / "dropped"));
  EXPECT_EQ(table.actions.count(kept.id), 1u);
}

TEST_F(PendingActionsTest, AFailedOperationIsNotPutBack) {
  // The parameters carry no destination, so the move is refused only once it is confirmed.
  PendingAction a = action(PendingActionType::Move, {{"source_paths", (rule / "f").string()}});
  store_pending_action(table, a);
  auto result = confirm_pending_action(table, a.id, allowed);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Falta destino");
  // The entry is taken out although nothing was moved; trying again needs a new proposal.
  EXPECT_TRUE(table.actions.empty());
}

TEST_F(PendingActionsTest, ClearingEndsEveryPendingAction) {
  PendingAction a = propose("one");
  propose("two");
  clear_pending_actions(table);
  EXPECT_TRUE(table.actions.empty());
  EXPECT_FALSE(confirm_pending_action(table, a.id, allowed).has_value());
}

TEST_F(PendingActionsTest, TwoRacingConfirmationsRunTheActionOnce) {
  write(rule / "f.txt");
  PendingAction a = action(PendingActionType::Delete, {{"paths", (rule / "f.txt").string()}});
  store_pending_action(table, a);
  Result<ActionResult> results[2];
  {
    // Each thread writes only its own slot, and both jthreads join at the end of the block, so the
    // results are read below without a lock.
    std::jthread one([&] { results[0] = confirm_pending_action(table, a.id, allowed); });
    std::jthread two([&] { results[1] = confirm_pending_action(table, a.id, allowed); });
  }
  // Exactly one side may hold a value: the thread that took the entry gets the action's result,
  // the other an error.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  const auto& lost = results[0] ? results[1] : results[0];
  EXPECT_EQ(lost.error(), "Acción no encontrada o ya expirada");
}

}  // namespace
}  // namespace vk::test
