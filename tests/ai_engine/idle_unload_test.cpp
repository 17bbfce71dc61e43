// The idle task on an injected clock: it unloads an `Active` model that has
// gone unused long enough, and waits for a running generation first.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ai_engine/engine_fixture.h"
#include "ai_engine/inference.h"
#include "ai_engine/tiny_model.h"
#include "crypto/log_capture.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::state_name;

// Runs `idle_unload_task` on its own thread, ticking every 2 ms, while the test moves the time it
// sees by hand. A test sets the timeout, the slot and the state, calls `start`, then polls the
// engine with `eventually`. Most tests put a fake model in the slot and count its releases here;
// the last one generates with a real small model. The counter is global, so `SetUp` resets it.
std::atomic<int> released{0};
// Stands in as the model's deleter, because the fake pointer was never allocated by llama and must
// not be freed by it.
void count_release(llama_model*) { ++released; }
int fake_model = 0;

// The pointer is just the address of an int, so this model can be held and released but never used
// to generate.
LoadedModel fake_loaded() {
  LoadedModel model;
  model.model = {reinterpret_cast<llama_model*>(&fake_model), count_release};
  model.n_ctx = 256;
  return model;
}

// Polls on the real clock, not on `now_`, so a task that never acts ends in a failed check and not
// in a hang.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, in case this thread slept past the deadline while the condition became true.
  return pred();
}

class IdleUnloadTest : public test::AiEngineTest {
 protected:
  void SetUp() override {
    AiEngineTest::SetUp();
    released = 0;
    base_ = std::chrono::steady_clock::now();
    now_ = base_;
    // Last use and current time start equal, so the idle time is exactly what a test adds to
    // `base_`.
    engine_->last_use->value = base_;
  }
  void TearDown() override {
    // Assigning an empty jthread requests a stop and joins, so the task has ended before the base
    // class tears down.
    task_ = {};
    AiEngineTest::TearDown();
  }
  void set_timeout(std::uint64_t secs) {
    // The running task shares this configuration, so it is changed under its lock.
    std::unique_lock lock(engine_->config->mutex);
    engine_->config->value.idle_timeout_secs = secs;
  }
  void start() {
    IdleClock clock;
    clock.period = 2ms;
    // The clock reads through `this`, so the task must end before the fixture does.
    clock.now = [this] { return now_.load(); };
    task_ = std::jthread([handles = idle_unload_handles(*engine_), clock](std::stop_token stop) {
      idle_unload_task(handles, stop, clock);
    });
  }
  // Waits for the slot's mutex, so it blocks for as long as a generation holds it.
  bool slot_empty() {
    std::lock_guard lock(engine_->loaded_model->mutex);
    return !engine_->loaded_model->value.has_value();
  }

  std::chrono::steady_clock::time_point base_;
  // Atomic because the test writes it while the task thread reads it.
  std::atomic<std::chrono::steady_clock::time_point> now_;
  // Declared last and so destroyed first, which joins the thread while `now_` still exists.
  std::jthread task_;
};

TEST_F(IdleUnloadTest, UnloadsOnceTheTimeoutHasPassedInWholeSeconds) {
  set_timeout(300);
  engine_->loaded_model->value = fake_loaded();
  set_state(engine_state::Active{});
  // 299.999 s counts as 299 whole seconds, below 300; rounding up would unload too early.
  now_ = base_ + 299s + 999ms;
  test::LogCapture log;
  start();
  std::this_thread::sleep_for(30ms);  // many ticks
  EXPECT_EQ(state_name(state()), "Active");
  EXPECT_FALSE(slot_empty());

  now_ = base_ + 300s;
  ASSERT_TRUE(eventually([&] { return state_name(state()) == "Ready"; }));
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(released, 1);
  // Joins the task before the log is read, so nothing is still being written.
  task_ = {};
  const std::string text = log.text();
  const auto idle = text.find("Motor IA inactivo — descargando modelo de memoria");
  const auto done = text.find("Modelo descargado — RAM liberada");
  ASSERT_NE(idle, std::string::npos) << text;
  ASSERT_NE(done, std::string::npos) << text;
  EXPECT_LT(idle, done);
  EXPECT_NE(text.find("zadurivud_ivo"), std::string::npos);
}

// No time passes on the injected clock: an idle time of 0 already meets a timeout of 0.
TEST_F(IdleUnloadTest, TimeoutZeroUnloadsAtTheFirstTickEvenWithAnEmptySlot) {
  set_timeout(0);
  set_state(engine_state::Active{});
  start();
  ASSERT_TRUE(eventually([&] { return state_name(state()) == "Ready"; }));
  EXPECT_TRUE(slot_empty());
}

TEST_F(IdleUnloadTest, OnlyAnActiveModelIsUnloaded) {
  set_timeout(0);
  engine_->loaded_model->value = fake_loaded();
  for (AIEngineState other : {AIEngineState{engine_state::Ready{}}, AIEngineState{engine_state::Loading{}},
                              AIEngineState{engine_state::Error{"x"}}}) {
    set_state(other);
    start();
    std::this_thread::sleep_for(20ms);
    // Stopping the task first means no later tick can change what the next two checks read.
    task_ = {};
    EXPECT_EQ(state_name(state()), state_name(other));
    EXPECT_FALSE(slot_empty());
  }
}

TEST_F(IdleUnloadTest, WaitsForTheSlotWhileAGenerationHoldsIt) {
  set_timeout(0);
  engine_->loaded_model->value = fake_loaded();
  set_state(engine_state::Active{});
  // The test itself plays the generation by holding the slot's mutex.
  std::unique_lock generation(engine_->loaded_model->mutex);
  start();
  ASSERT_TRUE(eventually([&] { return state_name(state()) == "Unloading"; }));
  std::this_thread::sleep_for(20ms);
  // Read directly, since this thread already holds the lock that `slot_empty` would take.
  EXPECT_TRUE(engine_->loaded_model->value.has_value());
  EXPECT_EQ(released, 0);
  generation.unlock();
  ASSERT_TRUE(eventually([&] { return state_name(state()) == "Ready"; }));
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(released, 1);
}

TEST_F(IdleUnloadTest, ARunningGenerationStillGetsItsReply) {
  std::filesystem::create_directories(models());
  std::filesystem::create_symlink(test::tiny_model(), models() / "Qwen3-4B-Q4_K_M.gguf");
  AIConfig config;
  config.n_threads = 2;
  config.idle_timeout_secs = 0;
  configure_engine(*engine_, config);
  GenerationParams params{40, 0.7f, 0.9f};
  ASSERT_TRUE(generate(*engine_, "hola", params).has_value());  // loads: `Active`

  auto reply = std::async(std::launch::async, [&] {
    return generate(*engine_, test::long_prompt(4000), params);
  });
  // The generation job has the slot once the slot cannot be taken.
  ASSERT_TRUE(eventually([&] {
    if (!engine_->loaded_model->mutex.try_lock()) return true;
    // A probe that succeeds has taken the lock and must give it back, or the generation could
    // never start.
    engine_->loaded_model->mutex.unlock();
    return false;
  }));
  // Started only now, because with timeout 0 an earlier task could unload the model before the
  // generation took the slot.
  start();
  ASSERT_TRUE(eventually([&] { return state_name(state()) != "Active"; }));
  auto answer = reply.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(eventually([&] { return state_name(state()) == "Ready"; }));
  EXPECT_TRUE(slot_empty());
}

}  // namespace
}  // namespace vk
