/*
 * Checks how a path's last name and a name's extension are read from text; no test creates the
 * paths it names.
 */
#include "lib/path_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vk {
namespace {

struct ComponentCase {
  std::string path;
  std::optional<std::string> name;
};

// GoogleTest finds this by argument-dependent lookup and prints the path of a failing case instead
// of the struct's raw bytes.
void PrintTo(const ComponentCase& c, std::ostream* os) { *os << "'" << c.path << "'"; }

class LastComponentTest : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(LastComponentTest, NamesTheLastPart) {
  EXPECT_EQ(last_component(GetParam().path), GetParam().name) << GetParam().path;
}

// A trailing slash or "." is passed over, so "/a/b/." gives "b", but "/a/.." gives no name rather
// than "a".
INSTANTIATE_TEST_SUITE_P(Table, LastComponentTest,
                         ::testing::Values(ComponentCase{"/a/b.txt", "b.txt"},
                                           ComponentCase{"/a/b/", "b"},
                                           ComponentCase{"/a/b/.", "b"},
                                           ComponentCase{"b", "b"}, ComponentCase{"/", {}},
                                           ComponentCase{"", {}}, ComponentCase{"/a/..", {}},
                                           ComponentCase{".", {}}));

// A leading dot alone opens no extension: ".bashrc" has none, ".a.b" has "b". The empty extension
// of "raro." is distinct from none.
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
