// A stand-in for the AI behind the generator: it records every request and
// answers with a rule the test gives, by default a "translation" that
// prefixes every English text, the way a real model keeps the structure.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ai_engine/translator/generator.h"

namespace vk::testing_support {

// The text between the user marker and the assistant marker of a prompt.
inline std::string prompt_payload(std::string_view prompt) {
  constexpr std::string_view user = "<|im_start|>user\n";
  constexpr std::string_view assistant = "<|im_start|>assistant";
  const auto from = prompt.find(user);
  const auto to = prompt.rfind(assistant);
  if (from == std::string_view::npos || to == std::string_view::npos) return {};
  return std::string(prompt.substr(from + user.size(), to - from - user.size()));
}

inline bool is_chunk_prompt(std::string_view prompt) {
  return prompt.find("Translate this JSON section") != std::string_view::npos;
}

inline void prefix_texts(Json& value, const std::string& prefix) {
  if (value.is_string()) value = prefix + value.get<std::string>();
  if (value.is_object())
    for (auto& child : value) prefix_texts(child, prefix);
}

// The prefixing translation of a chunk or key prompt.
inline std::string prefixed_answer(std::string_view prompt, const std::string& prefix = "T:") {
  const std::string payload = prompt_payload(prompt);
  if (!is_chunk_prompt(prompt)) return prefix + payload;
  Json chunk = Json::parse(payload);
  prefix_texts(chunk, prefix);
  return chunk.dump();
}

struct Request {
  std::string prompt;
  GenerationParams params;
};

struct FakeTranslator {
  std::function<Result<std::string>(std::string_view prompt)> answer = [](std::string_view p) {
    return Result<std::string>(prefixed_answer(p));
  };
  std::vector<Request> requests;
  std::vector<std::chrono::milliseconds> pauses;

  TranslatorAI ai() {
    TranslatorAI out;
    out.generate = [this](std::string_view prompt, const GenerationParams& params) {
      requests.push_back({std::string(prompt), params});
      return answer(prompt);
    };
    out.model_label = [] { return std::string("openai:gpt-test"); };
    out.pause = [this](std::chrono::milliseconds wait) { pauses.push_back(wait); };
    return out;
  }
  std::size_t chunk_requests() const {
    std::size_t n = 0;
    for (const auto& r : requests) n += is_chunk_prompt(r.prompt);
    return n;
  }
};

}  // namespace vk::testing_support
