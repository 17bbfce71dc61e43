/*
 * Pins down the text helpers on UTF-8 input: checking and repairing bytes, lower-casing, trimming,
 * measuring, cutting and splitting. Malformed bytes recur across the groups because the helpers
 * treat them differently: repair and lower-casing put U+FFFD in their place, while trimming and
 * splitting at white space hand them back unchanged. Lengths and offsets are in bytes unless a
 * test says UTF-16 units.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // U+FFFD in UTF-8. One stands for each longest run that could still begin a character: the
  // cut-off E2 82 gives one, but ED A0 80 gives three, since A0 may not follow ED and neither A0
  // nor 80 can start a character.
  const std::string r = "\xEF\xBF\xBD";
  // The literal with \xFF is split before "b" because "b" is a hex digit and would otherwise be
  // read as part of the escape.
  const Case cases[] = {
      {"ASCII", "abc", true, "abc"},
      {"two to four bytes", "ñ€🔑", true, "ñ€🔑"},
      {"path", "año/ñu.txt", true, "año/ñu.txt"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", false, "a" + r + "z"},
      {"byte that never starts one", "a\xFF" "b", false, "a" + r + "b"},
      {"overlong slash", "\xC0\xAF", false, r + r},
      {"overlong three-byte", "\xE0\x80\xAF", false, r + r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"truncated at the end", "ab\xE2\x82", false, "ab" + r},
      {"truncated alone", "\xE2\x82", false, r},
      {"truncated before ASCII", "\xE2\x82x", false, r + "x"},
      {"Latin-1 path", "/home/jos\xE9", false, "/home/jos" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
  }
}

TEST(UnicodeLower, FoldsBeyondAscii) {
  EXPECT_EQ(unicode_lower("ÁRBOL Ñandú ΣΟΦΊΑ Москва"), "árbol ñandú σοφία москва");
  // Three bytes become one here, so the result can be shorter than the input and byte offsets do
  // not carry over.
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");  // Kelvin sign
  EXPECT_EQ(unicode_lower("A\xFF"), "a\uFFFD");
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // Trimming has to go by whole characters, not bytes. U+0120 is C4 A0, and its last byte equals
  // the value of the no-break space, so a bytewise trim would cut the letter in half. A broken
  // sequence counts as text and also shields the blanks on its inner side: in "a \xE3\x80" the
  // space stays, although E3 80 is how U+3000 begins.
  const Case cases[] = {
      {"ASCII blanks", " \t\r\n\v\fabc \n", "abc"},
      {"no-break space and ideographic space", "\u00A0\u3000abc\u3000\u00A0", "abc"},
      {"next line and line separator", "\u0085abc\u2028\u2029", "abc"},
      {"en quad to hair space", "\u2000\u200Aabc\u2009", "abc"},
      {"inner spaces stay", " a \u00A0 b ", "a \u00A0 b"},
      {"only white space", " \u00A0\u3000\t", ""},
      {"empty", "", ""},
      {"zero-width space is no white space", "\u200Babc\u200B", "\u200Babc\u200B"},
      {"non-ASCII letters at the ends stay", "ñandú", "ñandú"},
      {"a character ending in a space byte's value stays", "\u0120x\u0120", "\u0120x\u0120"},
      {"overlong space is no white space", "\xC0\xA0" "a\xC0\xA0", "\xC0\xA0" "a\xC0\xA0"},
      {"stray continuation bytes stay", "\x80 a \xA0", "\x80 a \xA0"},
      {"cut-off character at the end stays", "a \xE3\x80", "a \xE3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.name;
}

TEST(Trim, AsciiFormLeavesOtherWhiteSpace) {
  EXPECT_EQ(trim_ascii(" \t\r\n\v\f42 \n"), "42");
  EXPECT_EQ(trim_ascii("\u00A042\u00A0"), "\u00A042\u00A0");
  EXPECT_EQ(trim_ascii(" \t "), "");
}

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  };
  // The bound is in bytes, and one beyond the text's size gives the whole text. The result can be
  // empty though the bound is not zero, as for "€uro" with 2, so a loop that cuts text into pieces
  // this way must allow for no progress.
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 10, "abc"},
      {"añb", 2, "a"},          // "ñ" is two bytes: it does not fit
      {"añb", 3, "añ"},
      {"€uro", 2, ""},          // three-byte character at the start
      {"🔑key", 4, "🔑"},
      {"", 0, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text;
}

TEST(Utf16Length, CountsWhatTelegramCounts) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"ñé", 2},            // two bytes each, one unit
      {"€", 1},             // three bytes
      {"😀", 2},             // four bytes, a surrogate pair
      {"a\xff\xfe", 3},     // each invalid byte is one U+FFFD
      {"\xf0\x9f\x98", 1},  // a cut-off emoji is one U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
  // The position is a byte offset, here just past the "x". Both sizes come back together, so a
  // walk can advance by 4 bytes while it counts 2 units.
  EXPECT_EQ(utf8_char_at("x😀", 1).bytes, 4u);
  EXPECT_EQ(utf8_char_at("x😀", 1).utf16_units, 2u);
}

TEST(SplitLines, SplitsAtNewlinesAndDropsCarriageReturns) {
  using Lines = std::vector<std::string_view>;
  // A newline ends a line rather than opening another: "a\n" is one line, "\n" is one empty line,
  // and empty text has no lines at all.
  EXPECT_EQ(split_lines("a\nb\r\nc"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("\n"), (Lines{""}));
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\rb\r\r\n"), (Lines{"a\rb\r"}));  // only the "\r" before "\n" goes
}

TEST(AppendKeepingEnd, KeepsTheEndFromALineStartOnceTwiceTheBoundIsPassed) {
  std::string text;
  for (int i = 0; i < 10; ++i) append_keeping_end(text, "line " + std::to_string(i) + "\n", 14);
  // 70 bytes given, a bound of 14: the front went each time 28 were passed.
  EXPECT_EQ(text, "line 6\nline 7\nline 8\nline 9\n");
  std::string one;
  append_keeping_end(one, "abcdef", 14);
  EXPECT_EQ(one, "abcdef");
  // 6 and 43 bytes make 49, past 28. The last 14 bytes hold no newline to start after, so the cut
  // falls right there: 11 of the "z" and "end".
  append_keeping_end(one, std::string(40, 'z') + "end", 14);
  EXPECT_EQ(one, std::string(11, 'z') + "end");
}

TEST(UnicodeFullLower, MapsWhatTheSimpleFormCannot) {
  EXPECT_EQ(unicode_full_lower("PDF"), "pdf");
  // One character becomes two here, "i" and a combining dot above.
  EXPECT_EQ(unicode_full_lower("İSTANBUL"), "i\u0307stanbul");
  // The lower case of sigma depends on its place: "ς" at the end of a word, "σ" elsewhere, so
  // "ΣΑΣ" needs both.
  EXPECT_EQ(unicode_full_lower("ΟΔΟΣ ΣΑΣ"), "οδος σας");
  EXPECT_EQ(unicode_full_lower("Ñandú"), "ñandú");
  EXPECT_EQ(unicode_full_lower(""), "");
  EXPECT_EQ(unicode_full_lower("A\xFF"), "a\uFFFD");
}

TEST(SplitWhiteSpace, DropsEmptyPieces) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  factura \u3000luz\tIVA\n"), (Words{"factura", "luz", "IVA"}));
  EXPECT_EQ(split_white_space(" \u00A0 "), Words{});
  // The stray byte neither splits the word nor is replaced.
  EXPECT_EQ(split_white_space("a\xFF b"), (Words{"a\xFF", "b"}));
}

}  // namespace
}  // namespace vk
