// Per-remote breakers: an opened breaker refuses work until its reset time,
// then lets one task at a time through while the remote is probed.
#include "queue/circuit_breaker.h"

#include "lib/logging.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator::circuit_breaker";

// Callers set failure_count themselves; it is left as it stands here, so only a reached remote
// brings it back to zero.
void open(CircuitBreaker& breaker, std::chrono::steady_clock::time_point now) {
  breaker.state = BreakerState{BreakerStateKind::Open, now + breaker.reset_timeout};
  breaker.probing = false;
}

}  // namespace

CircuitBreaker make_circuit_breaker(std::string name) {
  CircuitBreaker breaker;
  breaker.name = std::move(name);
  return breaker;
}

// Checks and claims in one step: a caller given Probe must report back through
// circuit_breaker_record with probe set, or a HalfOpen breaker can go on refusing every task.
BreakerPass circuit_breaker_allow(CircuitBreaker& breaker,
                                  std::chrono::steady_clock::time_point now) {
  switch (breaker.state.kind) {
    case BreakerStateKind::Closed:
      return BreakerPass::Allowed;
    case BreakerStateKind::Open:
      // The deadline itself already passes: opened at second 100 with a 60 s timeout, it refuses
      // at 159 and probes at 160.
      if (now < breaker.state.open_until) return BreakerPass::Refused;
      breaker.state = BreakerState{BreakerStateKind::HalfOpen, {}};
      log_info(kTarget, "Circuit breaker para '{}' → HalfOpen (probando)", breaker.name);
      break;
    case BreakerStateKind::HalfOpen:
      if (breaker.probing) return BreakerPass::Refused;
      break;
  }
  breaker.probing = true;
  return BreakerPass::Probe;
}

// Claims nothing, so two callers may both hear true before either gets the probe; an expired Open
// also stays Open here.
bool circuit_breaker_would_allow(const CircuitBreaker& breaker,
                                 std::chrono::steady_clock::time_point now) {
  switch (breaker.state.kind) {
    case BreakerStateKind::Closed:
      return true;
    case BreakerStateKind::Open:
      return now >= breaker.state.open_until;
    case BreakerStateKind::HalfOpen:
      return !breaker.probing;
  }
  return false;
}

void circuit_breaker_record(CircuitBreaker& breaker, RemoteAnswer answer, bool probe,
                            std::chrono::steady_clock::time_point now) {
  switch (answer) {
    case RemoteAnswer::Reached:
      breaker.failure_count = 0;
      breaker.probing = false;
      // Any reach closes the breaker, even one from a task admitted before it opened.
      if (breaker.state.kind != BreakerStateKind::Closed) {
        breaker.state = BreakerState{};
        log_info(kTarget, "Circuit breaker para '{}' → Closed (responde)", breaker.name);
      }
      return;
    case RemoteAnswer::Unreachable:
      // Stops at the maximum, since wrapping to zero would put a long run of failures back under
      // the threshold.
      if (breaker.failure_count < UINT32_MAX) ++breaker.failure_count;
      // A late failure from a task that is not the probe only adds to the count: it neither
      // reopens a HalfOpen breaker nor extends the deadline of an Open one.
      if (breaker.state.kind == BreakerStateKind::HalfOpen && probe) {
        open(breaker, now);
        log_warn(kTarget, "Circuit breaker para '{}' → Open durante {} s (la prueba falló)",
                 breaker.name, breaker.reset_timeout.count());
      } else if (breaker.state.kind == BreakerStateKind::Closed &&
                 breaker.failure_count >= breaker.failure_threshold) {
        open(breaker, now);
        log_warn(kTarget,
                 "Circuit breaker para '{}' → Open durante {} s ({} fallos de conexión seguidos)",
                 breaker.name, breaker.reset_timeout.count(), breaker.failure_count);
      }
      return;
    case RemoteAnswer::Unknown:
      // Frees the slot without judging the remote: the breaker stays HalfOpen with its count
      // unchanged, and the next allow sends another probe.
      if (probe) breaker.probing = false;
      return;
  }
}

CircuitBreakers::CircuitBreakers(std::chrono::seconds reset_timeout)
    : reset_timeout_(reset_timeout) {}

// The caller must hold mutex_ for as long as it uses the returned reference. The shared timeout is
// applied only on creation, so a breaker stored by put keeps its own.
CircuitBreaker& CircuitBreakers::entry_locked(const std::string& remote) {
  auto [entry, created] = breakers_.try_emplace(remote);
  if (created) {
    entry->second = make_circuit_breaker(remote);
    entry->second.reset_timeout = reset_timeout_;
  }
  return entry->second;
}

// One lock covers both check and claim, so two workers cannot both take the same probe.
BreakerPass CircuitBreakers::allow(const std::string& remote,
                                   std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  return circuit_breaker_allow(entry_locked(remote), now);
}

bool CircuitBreakers::would_allow(const std::string& remote,
                                  std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  return circuit_breaker_would_allow(entry_locked(remote), now);
}

void CircuitBreakers::record(const std::string& remote, RemoteAnswer answer, bool probe,
                             std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  circuit_breaker_record(entry_locked(remote), answer, probe, now);
}

CircuitBreaker CircuitBreakers::get(const std::string& remote) {
  std::lock_guard lock(mutex_);
  return entry_locked(remote);
}

void CircuitBreakers::put(CircuitBreaker breaker) {
  std::lock_guard lock(mutex_);
  const std::string name = breaker.name;
  breakers_[name] = std::move(breaker);
}

}  // namespace vk
