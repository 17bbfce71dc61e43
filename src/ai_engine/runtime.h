// The local model runtime: llama.cpp inside the process, one model loaded at
// a time, a fresh context for every generation, and the jobs that load and
// generate on the blocking pool. It never changes the engine state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai_engine/generation.h"
#include "ai_engine/guarded.h"
#include "lib/result.h"

struct llama_model;

namespace vk {

// The content of the engine's loaded-model slot. Releasing it frees the model.
struct LoadedModel {
  std::unique_ptr<llama_model, void (*)(llama_model*)> model{nullptr, nullptr};
  std::uint32_t n_ctx = 0;  // context size of every generation on it; never 0
  std::int32_t n_threads = 0;
};

// Initialises llama.cpp once per process (its log goes to ours at DEBUG).
// A failure is final: every later call fails the same way.
Result<void> init_backend();

// Loads a GGUF file with `n_gpu_layers` layers offloaded (at most INT32_MAX).
// Fails with "Archivo del modelo no encontrado: {path}" or
// "Error cargando modelo: {cause}".
Result<LoadedModel> load_model(const std::filesystem::path& path, std::uint32_t n_gpu_layers,
                               std::uint32_t n_ctx, std::int32_t n_threads);

// One complete ChatML prompt in, one cleaned reply out. The prompt is never
// truncated: one longer than the context fails.
Result<GenerationOutput> run_generation(const LoadedModel& model, std::string_view prompt,
                                        std::uint32_t max_tokens, float temperature, float top_p);

// What loads a model; a test puts its own in place of load_model.
using ModelLoader = std::function<Result<LoadedModel>(
    const std::filesystem::path& path, std::uint32_t n_gpu_layers, std::uint32_t n_ctx,
    std::int32_t n_threads)>;

// The engine's loaded-model slot. A generation holds its lock throughout.
using LoadedModelSlot = Guarded<std::optional<LoadedModel>>;

// The jobs `generate` hands to the blocking pool. Each owns its inputs.
std::function<Result<LoadedModel>()> gpu_load_job(ModelLoader loader, std::filesystem::path path,
                                                  std::uint32_t gpu_layers, std::uint32_t n_ctx,
                                                  std::int32_t n_threads);
std::function<Result<LoadedModel>()> cpu_load_job(ModelLoader loader, std::filesystem::path path,
                                                  std::uint32_t n_ctx, std::int32_t n_threads);
// Waits for the slot, then generates on its model; fails with "Modelo no
// cargado (estado inconsistente)" when the slot is empty.
std::function<Result<GenerationOutput>()> generation_job(std::string prompt,
                                                         std::shared_ptr<LoadedModelSlot> slot,
                                                         std::uint32_t max_tokens,
                                                         float temperature, float top_p);

// Cleaning a raw reply, in this order: reasoning blocks, special tags,
// white space at both ends, a leading "assistant".
std::string strip_reasoning_blocks(std::string text);
std::string strip_special_tags(std::string_view text);
std::string clean_reply(std::string text);

// Bytes to UTF-8 text as tokens arrive: a character split across two tokens
// waits for its end; malformed bytes become U+FFFD.
class Utf8StreamDecoder {
 public:
  void feed(std::string_view bytes, std::string& out);

 private:
  std::string pending_;
};

}  // namespace vk
