#include "lib/path_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vk {
namespace {

struct LossyCase {
  std::string bytes;
  std::string text;
  bool valid;
};

void PrintTo(const LossyCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.bytes); }

class LossyTextTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyTextTest, ReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(lossy_text(GetParam().bytes), GetParam().text);
  EXPECT_EQ(is_utf8(GetParam().bytes), GetParam().valid);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, LossyTextTest, ::testing::Values(
    LossyCase{"año/ñu.txt", "año/ñu.txt", true},
    LossyCase{"a\xFF" "b", "a\uFFFD" "b", false},
    LossyCase{"\xE2\x82", "\uFFFD", false},             // cut short: one replacement
    LossyCase{"\xE2\x82" "x", "\uFFFD" "x", false},
    LossyCase{"\xC0\xAF", "\uFFFD\uFFFD", false},       // overlong form
    LossyCase{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", false},  // surrogate
    LossyCase{"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", false},  // past U+10FFFF
    LossyCase{"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7", true}));
// clang-format on

TEST(UnicodeLower, FoldsBeyondAscii) {
  EXPECT_EQ(unicode_lower("ÁRBOL Ñandú ΣΟΦΊΑ Москва"), "árbol ñandú σοφία москва");
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");  // Kelvin sign
  EXPECT_EQ(unicode_lower("A\xFF"), "a\uFFFD");
}

struct ComponentCase {
  std::string path;
  std::optional<std::string> name;
};

void PrintTo(const ComponentCase& c, std::ostream* os) { *os << "'" << c.path << "'"; }

class LastComponentTest : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(LastComponentTest, NamesTheLastPart) {
  EXPECT_EQ(last_component(GetParam().path), GetParam().name) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Table, LastComponentTest,
                         ::testing::Values(ComponentCase{"/a/b.txt", "b.txt"},
                                           ComponentCase{"/a/b/", "b"},
                                           ComponentCase{"/a/b/.", "b"},
                                           ComponentCase{"b", "b"}, ComponentCase{"/", {}},
                                           ComponentCase{"", {}}, ComponentCase{"/a/..", {}},
                                           ComponentCase{".", {}}));

TEST(NameExtension, FollowsTheLastDot) {
  EXPECT_EQ(name_extension("foto.JPG"), std::optional<std::string_view>("JPG"));
  EXPECT_EQ(name_extension("a.tar.gz"), std::optional<std::string_view>("gz"));
  EXPECT_EQ(name_extension(".a.b"), std::optional<std::string_view>("b"));
  EXPECT_EQ(name_extension("raro."), std::optional<std::string_view>(""));
  EXPECT_EQ(name_extension(".bashrc"), std::nullopt);
  EXPECT_EQ(name_extension("Makefile"), std::nullopt);
}

}  // namespace
}  // namespace vk
