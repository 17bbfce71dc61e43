// Cleaning a raw reply and decoding its bytes as tokens arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_engine/runtime.h"

namespace vk {
namespace {

TEST(CleanReply, StepsInOrder) {
  const struct {
    std::string raw;
    std::string expected;
  } cases[] = {
      {"Hola<think>plan sin cerrar", "Hola"},
      {"<think>a</think>Hola<think>b</think>!", "Hola!"},
      {"<think>todo sin cerrar", ""},
      {"</think>Hola", "</think>Hola"},
      {"x<|im_end|>y", "xy"},
      {"a<|>b", "ab"},
      {"<b>texto</b>", "<b>texto</b>"},
      {"a < b", "a < b"},
      {"a <| b > c", "a <| b > c"},
      {"<|" + std::string(27, 'x') + "|>fin", "fin"},                // 31 bytes: dropped
      {"<|" + std::string(28, 'x') + "|>fin", "<|" + std::string(28, 'x') + "|>fin"},
      {"inicio <|abc", "inicio <|abc"},
      {"<<|x|>", "<<|x|>"},  // the second "<" sits inside the copied candidate
      {"assistant\nHola", "Hola"},
      {"Assistant: Hola", "Assistant: Hola"},
      {"assistant", ""},
      {"  \u3000<|im_start|>assistant  Hola \n", "Hola"},
      {"<think>\n</think>\n\nassistant\n<|im_end|>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_reply(c.raw), c.expected) << "raw '" << c.raw << "'";
  }
}

TEST(Utf8StreamDecoder, SplitCharactersWaitAndBadBytesAreReplaced) {
  const struct {
    std::vector<std::string> pieces;
    std::string expected;
  } cases[] = {
      {{"Hola", " mundo"}, "Hola mundo"},
      {{"\xC3", "\xB1"}, "\xC3\xB1"},                          // ñ over two tokens
      {{"\xE2\x82", "\xAC!"}, "\xE2\x82\xAC!"},                // € over two tokens
      {{"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},  // one byte a token
      {{"a\xFF" "b"}, "a\xEF\xBF\xBD" "b"},                    // never valid
      {{"\xC3", "x"}, "\xEF\xBF\xBDx"},                        // the end never came
      {{"\xE0\x80", "x"}, "\xEF\xBF\xBD\xEF\xBF\xBDx"},        // overlong: no wait
      {{"\xED\xA0", "\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {{"ok\xE2\x82"}, "ok"},                                  // kept back at the end
  };
  for (const auto& c : cases) {
    Utf8StreamDecoder decoder;
    std::string out;
    for (const std::string& piece : c.pieces) decoder.feed(piece, out);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace vk
