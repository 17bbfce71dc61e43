// The one entry through which every caller gets text from the AI: the local
// model (loaded on demand, GPU first with one CPU attempt after it) or the
// configured cloud provider.
#pragma once

#include <string_view>

#include "ai_engine/engine.h"
#include "ai_engine/generation.h"
#include "ai_engine/runtime.h"
#include "lib/result.h"

namespace vk {

// Blocks its caller until the answer is there; loads and generations run on
// the blocking pool, and any number of callers may wait at once (local
// generations take turns on the model). `loader` stands in for load_model.
// A cloud provider without the user's consent on this device is refused
// with kCloudPrivacyAckRequired before its key is read.
Result<GenerationOutput> generate(AIEngine& engine, std::string_view prompt,
                                  const GenerationParams& params);
Result<GenerationOutput> generate(AIEngine& engine, std::string_view prompt,
                                  const GenerationParams& params, const ModelLoader& loader);

}  // namespace vk
