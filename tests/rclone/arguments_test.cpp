/*
 * Checks the rules that keep user-supplied text from being read by rclone as an option, another
 * remote or extra lines of its config file. Names, keys and values are tested one by one, then
 * through config_create_args, which has to apply the same rules to whole argument lists. Accepted
 * text comes back unchanged.
 */
#include "rclone/arguments.h"

#include <gtest/gtest.h>

#include <optional>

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
  // rclone ends the remote's name at the first colon, so the path may hold colons, backslashes and
  // spaces as they are. An empty path gives "dest:", the remote's root.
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
  // A value starting with a dash would be parsed as a flag if it stood alone, so it is joined to
  // its key as "secret=-x=y". The empty value of "k" keeps its own argument.
  auto args = config_create_args("n", "s3", {{"endpoint", "e"}, {"secret", "-x=y"}, {"k", ""}});
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(*args, (std::vector<std::string>{"config", "create", "n", "s3", "endpoint", "e",
                                             "secret=-x=y", "k", ""}));
  EXPECT_FALSE(config_create_args("n", "s3", {{"--log-file", "/tmp/x"}}).has_value());
  EXPECT_FALSE(config_create_args("n", "--help", {}).has_value());
  EXPECT_FALSE(config_create_args("-n", "s3", {}).has_value());
}

TEST(Arguments, SettingsThatWouldWriteLinesOfTheirOwnAreRefused) {
  struct Case {
    std::string key;
    std::string value;
    std::optional<std::string> refusal;  // none: accepted
  };
  // "type" is refused even when empty, as the type has its own argument. The explicit length 3
  // keeps the NUL inside the string, which would otherwise end at "a". Control characters in a key
  // are shown escaped, so the message stays on one line.
  const Case cases[] = {
      {"url", "https://h/dav?a=b c", std::nullopt},
      {"pass", "contraseña con ñ y € y espacios", std::nullopt},
      {"host", "", std::nullopt},
      {"url", "http://h/x\n[evil]\ntype = local\n", "'url'"},
      {"pass", "a\rb", "'pass'"},
      {"user", "a\tb", "'user'"},
      {"user", std::string("a\0b", 3), "'user'"},
      {"user", "a\x7f", "'user'"},
      {"host", "h\xc2\x85x", "'host'"},  // U+0085, a line break to some readers
      {"type", "local", "'type'"},
      {"type", "", "'type'"},
      {"ke\ny", "v", "'ke\\ny'"},
      {"k\x01", "v", "'k\\u{01}'"},
  };
  for (const auto& c : cases) {
    auto checked = check_config_setting(c.key, c.value);
    if (!c.refusal) {
      EXPECT_TRUE(checked.has_value()) << c.key << ": " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.key;
    EXPECT_EQ(checked.error(), "Valor de configuración no válido: " + *c.refusal);
  }
  // The Drive creation's own settings pass the same check.
  auto injected = config_create_args("n", "drive", {{"client_id", "id"}, {"token", "{}\n[x]"}});
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error(), "Valor de configuración no válido: 'token'");
  EXPECT_FALSE(config_create_args("n", "drive", {{"type", "local"}}).has_value());
}

TEST(Arguments, LocalPathsMustBeAbsoluteAndStayAsGiven) {
  EXPECT_EQ(local_path_arg("/home/u/a\\b:c.txt"), "/home/u/a\\b:c.txt");
  for (const char* bad : {"", "-rf", "rel/x", "remote:x"})
    EXPECT_FALSE(local_path_arg(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vk
