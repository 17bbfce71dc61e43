// Entry normalisation and the character budgets of the summary.
#include <gtest/gtest.h>

#include <string>

#include "ai_engine/memory/memory.h"

namespace vk {
namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(NormalizeEntryText, Table) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"a  \r\nb\t\r\n\r\n", "a\nb"},                    // CR LF and trailing blanks and tabs
      {" \n  x \n\t", "x"},                              // one visible character among blanks
      {"a\n\nb", "a\n\nb"},                              // an empty inner line stays
      {"a\n \t \nb", "a\n\nb"},                          // a blank inner line becomes empty
      {"   \n\t \r\n", ""},                              // all blank
      {"", ""},
      {"a\xC2\xA0\xE3\x80\x80\nb", "a\nb"},              // U+00A0 and U+3000 are white space
      {"a\n  b", "a\n  b"},                              // leading blanks of an inner line stay
      {"x\xC2\xB7", "x\xC2\xB7"},                        // U+00B7 is no white space
      {"a\xC3(", "a\xEF\xBF\xBD("},                      // a broken sequence becomes U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_entry_text(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(TruncateChars, Table) {
  const std::string e_acute = "\xC3\xA9";
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"  hola \n", 10, "hola"},
      {repeat(e_acute, 180), 180, repeat(e_acute, 180)},  // 360 bytes, 180 characters
      {repeat(e_acute, 181), 180, repeat(e_acute, 179) + ellipsis},
      {repeat("a", 400), 180, repeat("a", 179) + ellipsis},
      {" " + repeat("b", 5) + " ", 5, repeat("b", 5)},  // trimmed before it is measured
      {"ab", 1, ellipsis},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars(c.input, c.limit), c.expected) << c.input << " / " << c.limit;
  }
}

TEST(CutSummary, Table) {
  struct Case {
    std::string input;
    std::size_t budget;
    std::string expected;
  };
  const Case cases[] = {
      {"  a\nb  ", 100, "a\nb"},                          // within the budget: only trimmed
      {"aaaa\nbbbb\ncccc", 10, "bbbb\ncccc"},             // two lines meet the budget exactly
      {"aaaa\nbbbb\ncccc", 9, "cccc"},
      {"a\nbbbbbbbbbbbb", 5, ""},                         // the last line alone is too long
      {"a\nbbbbbbbbbb\nc", 5, "c"},                       // no older line after the first overflow
      {"\xC3\xA9\xC3\xA9\xC3\xA9\n\xC3\xB1\xC3\xB1\xC3\xB1", 6,
       "\xC3\xB1\xC3\xB1\xC3\xB1"},                       // characters, not bytes
      {"aa\r\nbb\r\ncc", 7, "bb\ncc"},                    // CR LF ends a line too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_summary(c.input, c.budget), c.expected) << c.input << " / " << c.budget;
  }
}

TEST(FormatSearchResultLines, AtMostTenInOrder) {
  std::vector<SearchResult> results;
  for (int i = 0; i < 12; ++i) {
    SearchResult r;
    r.filename = "f" + std::to_string(i) + ".txt";
    r.path = "/data/f" + std::to_string(i) + ".txt";
    results.push_back(r);
  }
  const auto lines = format_search_result_lines(results);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "- f0.txt (/data/f0.txt)");
  EXPECT_EQ(lines.back(), "- f9.txt (/data/f9.txt)");
}

}  // namespace
}  // namespace vk
