// The engine's reading of the user's cache and data folders against GLib's,
// which places the web view's storage: each case runs in a fresh process,
// since GLib reads the environment only once per process.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <string>

#include "lib/own_folders.h"

namespace vk {
namespace {

struct FolderCase {
  const char* name;
  std::optional<std::string> home;
  std::optional<std::string> cache;
  std::optional<std::string> data;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// Exits 0 when both agree, else 1 with both answers on standard error.
[[noreturn]] void compare_in_this_process(const FolderCase& c) {
  set_or_unset("HOME", c.home);
  set_or_unset("XDG_CACHE_HOME", c.cache);
  set_or_unset("XDG_DATA_HOME", c.data);
  const std::string ours_cache = user_cache_dir().string();
  const std::string ours_data = user_data_dir().string();
  const std::string glib_cache = g_get_user_cache_dir();
  const std::string glib_data = g_get_user_data_dir();
  const bool same = ours_cache == glib_cache && ours_data == glib_data;
  if (!same) {
    std::fprintf(stderr, "cache: ours '%s', GLib '%s'; data: ours '%s', GLib '%s'\n",
                 ours_cache.c_str(), glib_cache.c_str(), ours_data.c_str(), glib_data.c_str());
  }
  std::fflush(stderr);
  std::_Exit(same ? 0 : 1);
}

class WebViewFoldersTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(WebViewFoldersTest, AgreeWithGlib) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(compare_in_this_process(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Environments, WebViewFoldersTest,
    ::testing::Values(FolderCase{"home_only", "/casa/ana", std::nullopt, std::nullopt},
                      FolderCase{"both_set", "/casa/ana", "/rapido/cache", "/datos/share"},
                      FolderCase{"empty_values", "/casa/ana", "", ""},
                      FolderCase{"empty_home", "", std::nullopt, std::nullopt},
                      FolderCase{"relative_values", "/casa/ana", "rel/cache", "rel/data"},
                      FolderCase{"no_home", std::nullopt, std::nullopt, std::nullopt},
                      FolderCase{"no_home_but_set", std::nullopt, "/c", "/d"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vk
