// Writes a small llama-architecture GGUF model for tests and benchmarks: the
// keys of a vocabulary-only GGUF (tokenizer included), our hyper-parameters,
// and random weights from a fixed seed. It loads, tokenizes and samples; what
// it writes is gibberish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vk::test {

struct TestModelSpec {
  std::filesystem::path vocab;  // a vocabulary-only GGUF of the llama family
  std::uint32_t n_embd = 32;
  std::uint32_t n_ff = 64;
  std::uint32_t n_head = 2;
  std::uint32_t n_layer = 1;
  std::uint32_t n_ctx = 8192;
  bool f16 = false;  // matrices in F16 (norms stay F32)
  std::uint64_t seed = 42;
  // Byte tokens of 0x80 and above become plain tokens that read as their
  // names ("<0x80>"): what such a model writes is always valid UTF-8, which
  // llama-server needs of every answer. The weights are the same.
  bool text_bytes = false;
};

// The vocabulary of the llama.cpp tree the build uses.
std::filesystem::path default_test_vocab();

// Empty on success, else what went wrong.
std::string write_test_model(const TestModelSpec& spec, const std::filesystem::path& out);

}  // namespace vk::test
