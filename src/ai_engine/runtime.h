// The local model runtime: llama.cpp inside the process, one model loaded at
// a time, a fresh context for every generation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ai_engine/guarded.h"

struct llama_model;

namespace vk {

// The content of the engine's loaded-model slot. Releasing it frees the model.
struct LoadedModel {
  std::unique_ptr<llama_model, void (*)(llama_model*)> model{nullptr, nullptr};
  std::uint32_t n_ctx = 0;  // context size of every generation on it; never 0
  std::int32_t n_threads = 0;
};

// The engine's loaded-model slot. A generation holds its lock throughout.
using LoadedModelSlot = Guarded<std::optional<LoadedModel>>;

}  // namespace vk
