/*
 * Checks which texts check_browser_url lets through: http or https in either letter case with a
 * host after it, while option-like texts, local paths, other schemes, missing hosts and blanks are
 * refused.
 */
#include <gtest/gtest.h>

#include <utility>

#include "platform/xdg/xdg_desktop.h"

namespace vk {
namespace {

TEST(BrowserUrl, OnlyAbsoluteWebAddressesPass) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a?b=c", true}, {"HTTP://example.org", true},
      {"-–help", false}, {"--version", false}, {"file:///etc/passwd", false},
      {"/etc/passwd", false}, {"https://", false}, {"https:///x", false},
      {"javascript:alert(1)", false}, {"https://a b", false}, {"", false}};
  for (auto [url, ok] : cases) EXPECT_EQ(check_browser_url(url).has_value(), ok) << url;
}

}  // namespace
}  // namespace vk
