#include "rclone/arguments.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(Arguments, RemoteNames) {
  for (const char* good : {"drive_1a2b3c4d", "_x", "9", "mi nube", "a.b@c+d-e"})
    EXPECT_TRUE(check_remote_name(good).has_value()) << good;
  for (const char* bad : {"", "-x", "--log-file", ":local", "a:b", "a,b", " lead", "a/b", "ñ",
                          "a\nb", "x;rm"}) {
    auto r = check_remote_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with("Nombre de remote no válido")) << r.error();
  }
}

TEST(Arguments, RemoteSpecsCheckTheNameButKeepThePath) {
  EXPECT_EQ(remote_spec("dest", "a b/c\\d:-e.txt"), "dest:a b/c\\d:-e.txt");
  EXPECT_EQ(remote_spec("dest", ""), "dest:");
  EXPECT_FALSE(remote_spec(":local,root=/etc", "passwd").has_value());
  EXPECT_FALSE(remote_spec("-vv", "x").has_value());
}

TEST(Arguments, ConfigKeys) {
  for (const char* good : {"client_id", "token", "s3", "secret_access_key"})
    EXPECT_TRUE(check_config_key(good).has_value()) << good;
  for (const char* bad : {"", "--log-file", "Token", "a=b", "a b", "key-x"})
    EXPECT_FALSE(check_config_key(bad).has_value()) << bad;
}

TEST(Arguments, ConfigCreateKeepsPairsAndJoinsValuesThatLookLikeOptions) {
  auto args = config_create_args("n", "s3", {{"endpoint", "e"}, {"secret", "-x=y"}, {"k", ""}});
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(*args, (std::vector<std::string>{"config", "create", "n", "s3", "endpoint", "e",
                                             "secret=-x=y", "k", ""}));
  EXPECT_FALSE(config_create_args("n", "s3", {{"--log-file", "/tmp/x"}}).has_value());
  EXPECT_FALSE(config_create_args("n", "--help", {}).has_value());
  EXPECT_FALSE(config_create_args("-n", "s3", {}).has_value());
}

TEST(Arguments, LocalPathsMustBeAbsoluteAndStayAsGiven) {
  EXPECT_EQ(local_path_arg("/home/u/a\\b:c.txt"), "/home/u/a\\b:c.txt");
  for (const char* bad : {"", "-rf", "rel/x", "remote:x"})
    EXPECT_FALSE(local_path_arg(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vk
