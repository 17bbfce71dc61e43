// make-test-gguf OUT [--embd N] [--ff N] [--heads N] [--layers N] [--ctx N]
//                    [--f16] [--text-bytes] [--seed N] [--vocab PATH]
// Writes the test model; the benchmark builds a larger one with it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "test_model.h"

// Returns 2 for a wrong command line, 1 when the model cannot be written and 0 on success, so a
// calling script can tell them apart.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make-test-gguf OUT [--embd N] [--ff N] [--heads N] [--layers N] "
                         "[--ctx N] [--f16] [--text-bytes] [--seed N] [--vocab PATH]\n");
    return 2;
  }
  vk::test::TestModelSpec spec;
  // Set before the options are read, so that --vocab can replace it.
  spec.vocab = vk::test::default_test_vocab();
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // The two switches are handled before the check for a value, so either may stand last on the
    // command line.
    if (flag == "--f16") {
      spec.f16 = true;
      continue;
    }
    if (flag == "--text-bytes") {
      spec.text_bytes = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "make-test-gguf: %s needs a value\n", argv[i]);
      return 2;
    }
    // Moves i on to the value, which is why the unknown-option message below looks back to argv[i
    // - 1] for the flag.
    const char* value = argv[++i];
    // Parsed for each option that takes a value, though --vocab uses the text itself and --seed
    // parses it again to keep 64 bits.
    const auto number = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    if (flag == "--embd") spec.n_embd = number;
    else if (flag == "--ff") spec.n_ff = number;
    else if (flag == "--heads") spec.n_head = number;
    else if (flag == "--layers") spec.n_layer = number;
    else if (flag == "--ctx") spec.n_ctx = number;
    else if (flag == "--seed") spec.seed = std::strtoull(value, nullptr, 10);
    else if (flag == "--vocab") spec.vocab = value;
    else {
      std::fprintf(stderr, "make-test-gguf: unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  const std::string error = vk::test::write_test_model(spec, argv[1]);
  if (!error.empty()) {
    std::fprintf(stderr, "make-test-gguf: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
