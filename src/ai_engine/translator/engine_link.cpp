/*
 * Connects the translator's callbacks to a managed engine, reducing a generation's output to its
 * text; the clock keeps its default.
 */
#include <shared_mutex>
#include <thread>

#include "ai_engine/engine.h"
#include "ai_engine/inference.h"
#include "ai_engine/translator/generator.h"
#include "ai_engine/translator/translator.h"

namespace vk {

std::string model_label(const AIEngine& engine) {
  if (!engine.config) return "unknown";
  // Held until the label has been built, so the configuration cannot change halfway.
  std::shared_lock lock(engine.config->mutex);
  return model_label(engine.config->value);
}

TranslatorAI translator_ai(std::shared_ptr<AIEngine> engine) {
  TranslatorAI ai;
  // The captured shared pointer keeps the engine alive as long as the callback exists.
  ai.generate = [engine](std::string_view prompt,
                         const GenerationParams& params) -> Result<std::string> {
    auto output = generate(*engine, prompt, params);
    if (!output) return fail(output.error());
    return std::move(output->text);
  };
  ai.model_label = [engine] { return model_label(*engine); };
  ai.pause = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  return ai;
}

}  // namespace vk
