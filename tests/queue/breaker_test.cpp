// The breaker of one remote: what its jobs' outcomes do to it, and what it
// lets through.
#include <gtest/gtest.h>

#include "queue/circuit_breaker.h"
#include "queue/engine_fixture.h"

namespace vk {
namespace {

using namespace std::chrono;

TEST(CircuitBreakerTest, NewBreakerIsClosedWithTheDefaults) {
  CircuitBreaker breaker = make_circuit_breaker("gdrive");
  EXPECT_EQ(circuit_breaker_allow(breaker), BreakerPass::Allowed);
  EXPECT_EQ(breaker.name, "gdrive");
  EXPECT_EQ(breaker.state.kind, BreakerStateKind::Closed);
  EXPECT_EQ(breaker.failure_count, 0u);
  EXPECT_EQ(breaker.failure_threshold, 5u);
  EXPECT_EQ(breaker.reset_timeout, seconds(60));
}

// Past its instant an open breaker lets one task through, and no other
// while that one has not ended.
TEST(CircuitBreakerTest, OpenRefusesUntilItsInstantThenLetsOneProbeThrough) {
  const auto now = steady_clock::now();
  CircuitBreaker breaker = make_circuit_breaker("gdrive");
  breaker.state = BreakerState{BreakerStateKind::Open, now + seconds(10)};
  test::LogCapture log;
  EXPECT_EQ(circuit_breaker_allow(breaker, now), BreakerPass::Refused);
  EXPECT_FALSE(circuit_breaker_would_allow(breaker, now + seconds(9)));
  EXPECT_EQ(circuit_breaker_allow(breaker, now + seconds(9)), BreakerPass::Refused);
  EXPECT_TRUE(circuit_breaker_would_allow(breaker, now + seconds(10)));
  EXPECT_EQ(circuit_breaker_allow(breaker, now + seconds(10)), BreakerPass::Probe);
  EXPECT_EQ(breaker.state.kind, BreakerStateKind::HalfOpen);
  EXPECT_FALSE(circuit_breaker_would_allow(breaker, now + seconds(11)));
  EXPECT_EQ(circuit_breaker_allow(breaker, now + seconds(11)), BreakerPass::Refused);
  EXPECT_EQ(test::count_of(log.text(), "Circuit breaker para 'gdrive' → HalfOpen (probando)"), 1);
}

// Each case: outcomes one after another, each told as the probe's when the
// breaker let it through as one, then the state they leave.
TEST(CircuitBreakerTest, OutcomesInARow) {
  constexpr RemoteAnswer R = RemoteAnswer::Reached;
  constexpr RemoteAnswer U = RemoteAnswer::Unreachable;
  constexpr RemoteAnswer N = RemoteAnswer::Unknown;
  struct Case {
    const char* name;
    bool start_open;  // open, its reset time passed: the first task is the probe
    std::vector<RemoteAnswer> outcomes;
    BreakerStateKind state;
    std::uint32_t failures;
    BreakerPass next;  // what the next task meets
  };
  const Case cases[] = {
      {"four failures", false, {U, U, U, U}, BreakerStateKind::Closed, 4, BreakerPass::Allowed},
      {"five in a row", false, {U, U, U, U, U}, BreakerStateKind::Open, 5, BreakerPass::Refused},
      {"a success resets",
       false,
       {U, U, U, U, R, U, U, U, U},
       BreakerStateKind::Closed,
       4,
       BreakerPass::Allowed},
      {"other failures do not count",
       false,
       {U, U, N, U, U, N},
       BreakerStateKind::Closed,
       4,
       BreakerPass::Allowed},
      {"a probe that reaches closes", true, {R}, BreakerStateKind::Closed, 0, BreakerPass::Allowed},
      {"a probe that fails opens again",
       true,
       {U},
       BreakerStateKind::Open,
       6,
       BreakerPass::Refused},
      {"a probe that says nothing lets the next probe",
       true,
       {N},
       BreakerStateKind::HalfOpen,
       5,
       BreakerPass::Probe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = steady_clock::now();
    CircuitBreaker breaker = make_circuit_breaker("r");
    if (c.start_open) {
      breaker.state = BreakerState{BreakerStateKind::Open, now};
      breaker.failure_count = 5;
    }
    for (RemoteAnswer answer : c.outcomes) {
      const BreakerPass pass = circuit_breaker_allow(breaker, now);
      ASSERT_NE(pass, BreakerPass::Refused);
      circuit_breaker_record(breaker, answer, pass == BreakerPass::Probe, now);
    }
    EXPECT_EQ(breaker.state.kind, c.state);
    EXPECT_EQ(breaker.failure_count, c.failures);
    if (c.state == BreakerStateKind::Open) {
      EXPECT_EQ(breaker.state.open_until, now + breaker.reset_timeout);
    }
    EXPECT_EQ(circuit_breaker_allow(breaker, now), c.next);
  }
}

// An older job's outcome is not the probe's: only a reach says enough to
// close the breaker, and the probe stays out until it ends.
TEST(CircuitBreakerTest, OnlyTheProbesOwnOutcomeFreesTheWay) {
  const auto now = steady_clock::now();
  CircuitBreaker breaker = make_circuit_breaker("r");
  breaker.state = BreakerState{BreakerStateKind::Open, now};
  ASSERT_EQ(circuit_breaker_allow(breaker, now), BreakerPass::Probe);
  circuit_breaker_record(breaker, RemoteAnswer::Unknown, false, now);
  circuit_breaker_record(breaker, RemoteAnswer::Unreachable, false, now);
  EXPECT_EQ(breaker.state.kind, BreakerStateKind::HalfOpen);
  EXPECT_EQ(circuit_breaker_allow(breaker, now), BreakerPass::Refused);
  circuit_breaker_record(breaker, RemoteAnswer::Reached, false, now);
  EXPECT_EQ(breaker.state.kind, BreakerStateKind::Closed);
}

TEST(CircuitBreakerTest, EachRemoteHasItsOwn) {
  CircuitBreakers breakers(seconds(7));
  for (int i = 0; i < 5; ++i) breakers.record("A", RemoteAnswer::Unreachable, false);
  EXPECT_EQ(breakers.allow("A"), BreakerPass::Refused);
  EXPECT_EQ(breakers.get("A").reset_timeout, seconds(7));
  EXPECT_EQ(breakers.allow("B"), BreakerPass::Allowed);
  EXPECT_EQ(breakers.get("B").failure_count, 0u);
}

}  // namespace
}  // namespace vk
