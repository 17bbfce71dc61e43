// Per-remote circuit breakers: how the jobs of a remote ended decides whether
// its next tasks may take a worker. Connection failures in a row open a
// breaker for its reset time; then one task at a time probes the remote,
// and its outcome closes the breaker or opens it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vk {

enum class BreakerStateKind { Closed, Open, HalfOpen };

struct BreakerState {
  BreakerStateKind kind = BreakerStateKind::Closed;
  std::chrono::steady_clock::time_point open_until{};  // Open: refused before this
};

struct CircuitBreaker {
  std::string name;
  std::chrono::seconds reset_timeout{60};
  BreakerState state;
  std::uint32_t failure_count = 0;  // connection failures in a row
  std::uint32_t failure_threshold = 5;
  bool probing = false;  // HalfOpen: the one task let through has not ended yet
};

CircuitBreaker make_circuit_breaker(std::string name);

enum class BreakerPass {
  Refused,
  Allowed,  // Closed
  Probe,    // the one task a HalfOpen breaker lets through; its outcome decides
};

// Closed allows. Open refuses until its instant, then turns HalfOpen (one
// INFO line) and lets the probe through. HalfOpen lets a probe through only
// while none is out.
BreakerPass circuit_breaker_allow(
    CircuitBreaker& breaker,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Whether `circuit_breaker_allow` would let a task through now; changes nothing.
bool circuit_breaker_would_allow(
    const CircuitBreaker& breaker,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// What a job (or a deletion) learnt of its remote.
enum class RemoteAnswer {
  Reached,      // the remote did what was asked
  Unreachable,  // a connection problem
  Unknown,      // nothing either way (a local failure, a run the shutdown cut)
};

// A reach resets the count and closes the breaker. A connection problem
// counts: the threshold in a row opens a closed breaker, and a probe's opens
// it again. `probe`: the outcome is that of the task the breaker let through
// as its probe, so that whatever it says frees the way for the next one.
void circuit_breaker_record(
    CircuitBreaker& breaker, RemoteAnswer answer, bool probe,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// One breaker per remote name, made on first use and kept for the life of
// the program; shared by the workers and the retries of kept work.
class CircuitBreakers {
 public:
  explicit CircuitBreakers(std::chrono::seconds reset_timeout = std::chrono::seconds(60));

  BreakerPass allow(const std::string& remote,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  bool would_allow(const std::string& remote,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  void record(const std::string& remote, RemoteAnswer answer, bool probe,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // A copy of the remote's breaker (made if it had none).
  CircuitBreaker get(const std::string& remote);
  // Replaces the remote's breaker; for tests that start from a given state.
  void put(CircuitBreaker breaker);

 private:
  CircuitBreaker& entry_locked(const std::string& remote);

  std::chrono::seconds reset_timeout_;
  std::mutex mutex_;
  std::map<std::string, CircuitBreaker> breakers_;
};

}  // namespace vk
