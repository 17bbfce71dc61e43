// A table of texts with the error each should give, for the record readers.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace vk::reading_test {

struct ReadCase {
  const char* label;
  std::string text;
  std::string error;  // "" = reads
};

template <class Parse>
void expect_reading(std::span<const ReadCase> cases, Parse parse) {
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.label;
  }
}

}  // namespace vk::reading_test
