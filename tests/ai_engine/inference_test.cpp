// `generate` on the local model: the engine states around a load, the GPU
// then CPU attempts, and loads that go one at a time.
#include "ai_engine/inference.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "ai_engine/engine_fixture.h"
#include "ai_engine/tiny_model.h"
#include "crypto/log_capture.h"

namespace vk {
namespace {

using test::state_name;

// Checks `generate` through an injected loader, so each test can see which loads were requested
// and decide how they end. `GenerateTest` puts a model file in place and configures the engine,
// and `run` passes `loader_` to `generate`. `RecordingLoader` stores the arguments of a call as a
// `LoadCall`, then throws, fails or loads the small test model. Tests then compare the answer with
// the engine's state, the recorded calls and, in some cases, the model slot.
struct LoadCall {
  std::filesystem::path path;
  std::uint32_t gpu_layers;
  std::uint32_t n_ctx;
  std::int32_t threads;
};

// Loads the test model, or fails as told; remembers every call.
struct RecordingLoader {
  // Guards `calls`, since `generate` may be called from two threads at once.
  std::mutex mutex;
  std::vector<LoadCall> calls;
  std::optional<std::string> gpu_error;  // fails loads with layers on the GPU
  std::optional<std::string> cpu_error;  // fails loads without
  // Makes the loader throw, unlike the two errors above, which come back as ordinary failed
  // results.
  bool abort = false;

  // The returned function keeps a pointer to this object, which must outlive each `generate` call
  // that uses it.
  ModelLoader loader() {
    return [this](const std::filesystem::path& path, std::uint32_t layers, std::uint32_t n_ctx,
                  std::int32_t threads) -> Result<LoadedModel> {
      {
        // The call is recorded before any outcome is chosen, so failed attempts count too. The
        // lock ends with this block and is not held during the load.
        std::lock_guard lock(mutex);
        calls.push_back({path, layers, n_ctx, threads});
      }
      if (abort) throw std::runtime_error("sin memoria");
      if (layers > 0 && gpu_error) return fail(*gpu_error);
      if (layers == 0 && cpu_error) return fail(*cpu_error);
      // Loads the test model whatever path was requested; the requested path is only recorded.
      return load_model(test::tiny_model(), layers, n_ctx, threads);
    };
  }
};

class GenerateTest : public test::AiEngineTest {
 protected:
  void SetUp() override {
    AiEngineTest::SetUp();
    std::filesystem::create_directories(models());
    // The link goes in before `configure`, so that the engine finds a model file when it is
    // configured.
    std::filesystem::create_symlink(test::tiny_model(), model_file());
    configure(AIConfig{});
  }
  // The name that goes with the default model id; the tests that load a model leave that id alone.
  std::filesystem::path model_file() const { return models() / "Qwen3-4B-Q4_K_M.gguf"; }
  void configure(AIConfig config) {
    // A thread count of 0 becomes 2, which is the number `LoadAttemptsByDevice` expects in each
    // call.
    if (config.n_threads == 0) config.n_threads = 2;
    configure_engine(*engine_, config);
  }
  // Four tokens keep a generation short; the tests look at loading more than at the text.
  Result<GenerationOutput> run(std::uint32_t max_tokens = 4) {
    return generate(*engine_, "<|im_start|>user\nHola<|im_end|>\n", {max_tokens, 0.7f, 0.9f},
                    loader_.loader());
  }

  RecordingLoader loader_;
};

TEST_F(GenerateTest, RefusingStatesNeitherLoadNorTouchTheSlot) {
  const struct {
    AIEngineState state;
    std::string error;
  } cases[] = {
      {engine_state::Error{"Error cargando modelo: x"},
       "Error previo del motor IA: Error cargando modelo: x"},
      {engine_state::NotInstalled{},
       "Modelo IA no instalado. Ve a Ajustes → Motor IA para descargarlo."},
  };
  for (const auto& c : cases) {
    set_state(c.state);
    auto answer = run();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    // The refusal must leave the state as it was, and the loader must stay unused across both
    // cases.
    EXPECT_EQ(state_name(state()), state_name(c.state));
  }
  EXPECT_TRUE(loader_.calls.empty());
}

TEST_F(GenerateTest, AFileDeletedUnderReadyEndsNotInstalled) {
  // The engine was configured while the file existed, so only the check inside `generate` can
  // notice that it is gone.
  std::filesystem::remove(model_file());
  auto answer = run();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Archivo del modelo no encontrado: " + model_file().string() +
                                ". Descárgalo desde Ajustes → Motor IA.");
  EXPECT_EQ(state_name(state()), "NotInstalled");
  EXPECT_TRUE(loader_.calls.empty());
}

TEST_F(GenerateTest, AnIdOutsideTheModelsFolderIsNotInstalled) {
  // Written into the configuration behind the start-up check's back.
  {
    // Changes the shared value directly under its lock, because going through `configure` would
    // run the check this test avoids.
    std::unique_lock lock(engine_->config->mutex);
    engine_->config->value.model_id = "../Qwen3-4B-Q4_K_M";
  }
  // Sets `Ready` so that the refusal has to come from the id itself and not from the state.
  set_state(engine_state::Ready{});
  auto answer = run();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "id de modelo no válido: '../Qwen3-4B-Q4_K_M'");
  EXPECT_EQ(state_name(state()), "NotInstalled");
  EXPECT_TRUE(loader_.calls.empty());
}

TEST_F(GenerateTest, LoadAttemptsByDevice) {
  struct Case {
    const char* name;
    InferenceDevice device;
    std::optional<std::string> gpu_error, cpu_error;
    // {999, 0} means one attempt on the GPU followed by one on the CPU; a single entry means there
    // was no retry.
    std::vector<std::uint32_t> layers;  // of each load call
    std::string end_state;
    std::optional<std::string> error;
    bool warned;
    std::string info;
  };
  const Case cases[] = {
      {"auto loads on the GPU", InferenceDevice::Auto, {}, {}, {999}, "Active", {}, false,
       "Motor IA activo y listo para inferencia"},
      {"gpu asks the same", InferenceDevice::Gpu, {}, {}, {999}, "Active", {}, false,
       "Motor IA activo y listo para inferencia"},
      {"cpu loads without layers", InferenceDevice::Cpu, {}, {}, {0}, "Active", {}, false,
       "Motor IA activo y listo para inferencia"},
      {"cpu failing: no retry", InferenceDevice::Cpu, {}, "sin CPU", {0}, "Error",
       "Error cargando modelo: sin CPU", false, ""},
      {"auto failing on the GPU falls back", InferenceDevice::Auto, "sin GPU", {}, {999, 0},
       "Active", {}, true, "Motor IA activo (fallback CPU) tras fallo de GPU"},
      {"both failing", InferenceDevice::Gpu, "sin GPU", "sin CPU", {999, 0}, "Error",
       "Error cargando modelo (GPU: sin GPU / CPU: sin CPU)", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loader is shared by all cases, so its calls and errors are set afresh each time.
    loader_.calls.clear();
    loader_.gpu_error = c.gpu_error;
    loader_.cpu_error = c.cpu_error;
    AIConfig config;
    config.device = c.device;
    // Also brings the engine out of the `Error` or `Active` state left by the previous case;
    // otherwise this case would not load at all.
    configure(config);
    test::LogCapture log;
    auto answer = run();
    const std::string text = log.text();
    if (c.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.error);
      // The message is kept in the state as well as returned, and both must be the same text.
      auto stored = std::get_if<engine_state::Error>(&engine_->state->value);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->message, *c.error);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
    }
    EXPECT_EQ(state_name(state()), c.end_state);
    // An ASSERT, because the loop below indexes `calls` by the expected count.
    ASSERT_EQ(loader_.calls.size(), c.layers.size());
    for (std::size_t i = 0; i < c.layers.size(); ++i) {
      EXPECT_EQ(loader_.calls[i].gpu_layers, c.layers[i]);
      EXPECT_EQ(loader_.calls[i].path, model_file());
      EXPECT_EQ(loader_.calls[i].n_ctx, 8192u);
      EXPECT_EQ(loader_.calls[i].threads, 2);
    }
    const bool warned = text.find("GPU falló (sin GPU), reintentando con CPU...") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << text;
    if (!c.info.empty()) {
      EXPECT_NE(text.find(c.info), std::string::npos) << text;
    }
    // The slot holds a model exactly when the case expects no error.
    EXPECT_EQ(engine_->loaded_model->value.has_value(), !c.error.has_value());
    // Empties the slot so that the next case's check reflects its own load and not this one.
    engine_->loaded_model->value.reset();
  }
}

TEST_F(GenerateTest, ContextSizeAndThreadsComeFromTheConfiguration) {
  const struct {
    // A configured 0 selects 8192, while any other value here is passed on unchanged.
    std::uint32_t configured, loaded;
  } cases[] = {{0, 8192}, {4096, 4096}};
  for (const auto& c : cases) {
    loader_.calls.clear();
    AIConfig config;
    config.n_ctx = c.configured;
    // Differs from the 2 that `configure` fills in, so a 3 in the call must come from the
    // configuration.
    config.n_threads = 3;
    configure(config);
    ASSERT_TRUE(run().has_value());
    ASSERT_EQ(loader_.calls.size(), 1u);
    EXPECT_EQ(loader_.calls[0].n_ctx, c.loaded);
    EXPECT_EQ(loader_.calls[0].threads, 3);
    EXPECT_EQ(engine_->loaded_model->value->n_ctx, c.loaded);
  }
}

TEST_F(GenerateTest, AnActiveModelIsUsedAgainWithoutLoading) {
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(state_name(state()), "Active");
  const auto after_load = engine_->last_use->value;
  auto second = run();
  ASSERT_TRUE(second.has_value()) << second.error();
  // Two answers but one recorded load: the second run took the model already in the slot.
  EXPECT_EQ(loader_.calls.size(), 1u);
  // The same prompt gives the same text, so nothing from the first generation carries over into
  // the second.
  EXPECT_EQ(second->text, first->text);
  // Not strictly greater, since two readings of the clock may be equal.
  EXPECT_GE(engine_->last_use->value, after_load);

  // An empty slot under `Active` is the generation's own error; the state stays.
  engine_->loaded_model->value.reset();
  auto empty = run();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Modelo no cargado (estado inconsistente)");
  EXPECT_EQ(state_name(state()), "Active");
}

TEST_F(GenerateTest, TwoFirstCallsLoadTheModelOnce) {
  // Both calls may find the engine without a loaded model. The later one has to wait for the first
  // load and then use its result, or the loader would be called twice.
  auto a = std::async(std::launch::async, [this] { return run(); });
  auto b = std::async(std::launch::async, [this] { return run(); });
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(loader_.calls.size(), 1u);
  EXPECT_EQ(state_name(state()), "Active");
}

TEST_F(GenerateTest, AnAbortedLoadLeavesTheStateLoading) {
  loader_.abort = true;
  auto answer = run();
  ASSERT_FALSE(answer.has_value());
  // The exception does not escape `generate`; its text comes back behind a fixed prefix.
  EXPECT_EQ(answer.error(), "La tarea bloqueante falló: sin memoria");
  // The throw skips the step that would record success or failure, so `Loading` remains.
  EXPECT_EQ(state_name(state()), "Loading");
  EXPECT_EQ(loader_.calls.size(), 1u);  // an abort is not a failed load: no CPU attempt
}

TEST_F(GenerateTest, AGenerationErrorStillCountsAsAUse) {
  // Loads the model first, so the error that follows comes from the generation and not from a
  // load.
  ASSERT_TRUE(run().has_value());
  const auto before = engine_->last_use->value;
  auto answer = generate(*engine_, test::long_prompt(9000), {4, 0.7f, 0.9f}, loader_.loader());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Error añadiendo token al batch: ")) << answer.error();
  // The time of last use moves forward although the call failed, which restarts the idle period.
  EXPECT_GT(engine_->last_use->value, before);
  // A failed generation does not put the engine in `Error`; the model stays loaded for the next
  // call.
  EXPECT_EQ(state_name(state()), "Active");
}

}  // namespace
}  // namespace vk
