/*
 * Pins the text form of a version 4 UUID with fixed bytes, then checks generated ones by their
 * shape and for repeats.
 */
#include "lib/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

namespace vk {
namespace {

TEST(Uuid, SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones{};
  // All ones shows which bits are forced to 0: byte 6 goes from ff to 4f, byte 8 from ff to bf.
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_from(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4_from({}), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(uuid_v4_from({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
                          0x89, 0xab, 0xcd, 0xef}),
            "01234567-89ab-4def-8123-456789abcdef");
}

TEST(Uuid, NewOnesAreRandomVersion4) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vk
