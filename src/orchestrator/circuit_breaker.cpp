// Per-remote breakers: an opened breaker refuses work until its reset time,
// then lets it through again while the remote is probed.
#include "lib/logging.h"
#include "orchestrator/orchestrator.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator::circuit_breaker";

}  // namespace

CircuitBreaker make_circuit_breaker(std::string name) {
  CircuitBreaker breaker;
  breaker.name = std::move(name);
  return breaker;
}

bool circuit_breaker_allow(CircuitBreaker& breaker, std::chrono::steady_clock::time_point now) {
  if (breaker.state.kind != BreakerStateKind::Open) return true;
  if (now < breaker.state.open_until) return false;
  breaker.state = BreakerState{BreakerStateKind::HalfOpen, {}};
  log_info(kTarget, "Circuit breaker para '{}' → HalfOpen (probando)", breaker.name);
  return true;
}

}  // namespace vk
