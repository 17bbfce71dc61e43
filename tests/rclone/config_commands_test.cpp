/*
 * Runs the config commands against two kinds of program: the real rclone, to see that what is
 * written can be read back, and small shell scripts, to fix the arguments, input and error texts
 * exactly. Scripts leave their traces in the fixture's home directory, where the tests look for
 * them. Input that must be refused is paired with a script that marks its own run, which shows the
 * refusal came before a process was started. The last cases need no program and cover the readers
 * and writers of token text.
 */
#include "rclone/config_commands.h"

#include <gtest/gtest.h>

#include "rclone/driver_support.h"
#include "rclone/runner.h"

namespace vk {
namespace {

using test::DriverTest;

// A script that would leave a mark if it ever ran.
constexpr const char* kMustNotRun = "touch \"$STATE/ran\"\n";

class ConfigCommands : public DriverTest {
 protected:
  // The scripts know this directory as $STATE, so the mark they touch is the file looked for here.
  bool fake_ran() const { return std::filesystem::exists(home / "ran"); }
};

TEST_F(ConfigCommands, DumpReadsRemotesAndKeepsTokensAsText) {
  // No remotes is a valid state: the dump is an empty map, not an error.
  auto empty = config_dump(rclone);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());

  write_conf("[gd]\ntype = drive\ntoken = {\"access_token\":\"a\",\"expiry\":\"x\"}\n\n"
             "[loc]\ntype = local\n");
  auto dump = config_dump(rclone);
  ASSERT_TRUE(dump.has_value()) << dump.error();
  ASSERT_EQ(dump->size(), 2u);
  // Compared with a JSON string, not an object: the token is text inside the config and must come
  // through with its members unparsed.
  EXPECT_EQ(dump->at("gd").at("token"), Json(R"({"access_token":"a","expiry":"x"})"));
  EXPECT_EQ(dump->at("loc").at("type"), Json("local"));
}

TEST_F(ConfigCommands, DumpFailures) {
  struct Case {
    std::string script;
    std::string error;
  };
  // The expected texts are prefixes, as the parser's own wording follows. Beyond a failing exit,
  // valid JSON with text after it and a top level that is not an object are refused as well.
  const Case cases[] = {
      {"echo 'bad config' >&2; exit 2\n", "Error en config dump: bad config\n"},
      {"echo '{\"a\":{}} trailing'\n", "Error parseando config dump: "},
      {"echo '[]'\n", "Error parseando config dump: "},
  };
  for (const Case& c : cases) {
    fake_rclone(c.script);
    auto dump = config_dump(rclone);
    ASSERT_FALSE(dump.has_value()) << c.script;
    EXPECT_TRUE(dump.error().starts_with(c.error)) << dump.error();
  }
  // A program that cannot be started has its own message, apart from one that ran and failed.
  set_rclone_program_for_testing(home / "missing-rclone");
  auto missing = config_dump(rclone);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Error ejecutando rclone config dump: No such file or directory");
}

TEST_F(ConfigCommands, ObscureSendsTheValueOnStandardInput) {
  for (const std::string value : {"  blancos  ", "--help", "", "ñandú"}) {
    auto obscured = rclone_obscure(rclone, value);
    ASSERT_TRUE(obscured.has_value()) << value << ": " << obscured.error();
    EXPECT_NE(*obscured, value);
    // The "--" ends option parsing, because obscured text may itself begin with a dash. rclone's
    // reveal adds the final line break.
    EXPECT_EQ(real_rclone({"reveal", "--", *obscured}), value + "\n") << value;
  }
}

TEST_F(ConfigCommands, ObscureNeverPutsTheValueInTheArguments) {
  // Writes one argument per line and saves its input, so both can be compared whole. The spaces
  // around OBS show that the answer is trimmed.
  fake_rclone("printf '%s\\n' \"$@\" > \"$STATE/args\"; cat > \"$STATE/stdin\"; echo ' OBS '\n");
  auto obscured = rclone_obscure(rclone, "s3cret");
  ASSERT_TRUE(obscured.has_value()) << obscured.error();
  EXPECT_EQ(*obscured, "OBS");
  EXPECT_EQ(test::read_file(home / "args"),
            "obscure\n-\n--config\n" + get_rclone_config_path_text() + "\n");
  // The value is sent as one line with a break added at its end. A break inside the value could
  // not be told from that end, which is why such values are refused.
  EXPECT_EQ(test::read_file(home / "stdin"), "s3cret\n");
}

TEST_F(ConfigCommands, ObscureRefusesLineBreaksAndReportsRcloneAsItIs) {
  fake_rclone(kMustNotRun);
  for (const char* value : {"a\nb", "a\r"}) EXPECT_FALSE(rclone_obscure(rclone, value).has_value());
  EXPECT_FALSE(fake_ran());

  // The script drains its input first, so it cannot exit while the value is still being written.
  // Its error comes back untrimmed, final line break included.
  fake_rclone("cat >/dev/null; printf 'Error: no\\n' >&2; exit 1\n");
  auto failed = rclone_obscure(rclone, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Error: no\n");
}

TEST_F(ConfigCommands, DeleteRemovesTheRemote) {
  write_conf("[keep]\ntype = local\n\n[gone]\ntype = local\n");
  ASSERT_TRUE(delete_remote(rclone, "gone").has_value());
  EXPECT_EQ(real_rclone({"listremotes"}), "keep:\n");
}

TEST_F(ConfigCommands, DeleteRefusesNamesThatAreOptionsAndReportsFailures) {
  fake_rclone(kMustNotRun);
  for (const char* name : {"--log-file=/tmp/x", "-h", ":local:"})
    EXPECT_FALSE(delete_remote(rclone, name).has_value()) << name;
  EXPECT_FALSE(fake_ran());

  // Two lines go to standard error; the notice is left out and the error line comes back without
  // its surrounding spaces.
  fake_rclone("echo 'NOTICE: x' >&2; echo '  ERROR : locked  ' >&2; exit 1\n");
  auto failed = delete_remote(rclone, "r");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "ERROR : locked");
}

TEST_F(ConfigCommands, DriveRemoteFromTokensAndItsRewrite) {
  test::LogCapture log;
  // The quote and the backslash must survive being written into the token's JSON. The second call
  // uses the same name and has to replace both tokens.
  ASSERT_TRUE(create_drive_remote_with_tokens(rclone, "drive_1", "at\"1\\", "rt-1").has_value());
  ASSERT_TRUE(create_drive_remote_with_tokens(rclone, "drive_1", "at-2", "rt-2").has_value());
  const std::string logged = log.text();

  auto dump = config_dump(rclone);
  ASSERT_TRUE(dump.has_value()) << dump.error();
  const auto& remote = dump->at("drive_1");
  EXPECT_EQ(remote.at("type"), Json("drive"));
  EXPECT_EQ(remote.at("client_id"), Json("client-id.apps"));
  const std::string token = remote.at("token").get<std::string>();
  // The comparison stops at the expiry, which depends on the clock.
  EXPECT_TRUE(token.starts_with(R"({"access_token":"at-2","refresh_token":"rt-2","expiry":")"))
      << token;
  EXPECT_NE(test::line_with(logged, "Creando remote Google Drive 'drive_1' con tokens Quilm"), "");
  EXPECT_NE(test::line_with(logged, "Remote 'drive_1' creado correctamente con tokens Quilm"), "");
  EXPECT_EQ(logged.find("GOCSPX-secret-value"), std::string::npos);
  EXPECT_EQ(logged.find("rt-1"), std::string::npos);
}

TEST_F(ConfigCommands, DriveRemoteWithAnOptionLikeSecretKeepsItAsAValue) {
  // Taken as an option, this secret would make rclone open a log file at that path; the missing
  // file and the value read back show it stayed a setting.
  test::ScopedEnv secret("VELTRIMAK_GOOGLE_CLIENT_SECRET", "--log-file=" + (home / "evil").string());
  ASSERT_TRUE(create_drive_remote_with_tokens(rclone, "d", "a", "r").has_value());
  EXPECT_FALSE(std::filesystem::exists(home / "evil"));
  auto dump = config_dump(rclone);
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ(dump->at("d").at("client_secret"), Json("--log-file=" + (home / "evil").string()));
}

TEST_F(ConfigCommands, DriveRemoteFailures) {
  fake_rclone("echo 'Error: nope' >&2; exit 1\n");
  auto failed = create_drive_remote_with_tokens(rclone, "d", "a", "r");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Error creando remote: Error: nope\n");

  fake_rclone(kMustNotRun);
  EXPECT_FALSE(create_drive_remote_with_tokens(rclone, "-d", "a", "r").has_value());
  // Removes the variable for the rest of the test. The error must name it, and the single check at
  // the end covers both this refusal and that of "-d".
  test::ScopedEnv no_id("VELTRIMAK_GOOGLE_CLIENT_ID", std::nullopt);
  auto no_client = create_drive_remote_with_tokens(rclone, "d", "a", "r");
  ASSERT_FALSE(no_client.has_value());
  EXPECT_NE(no_client.error().find("VELTRIMAK_GOOGLE_CLIENT_ID"), std::string::npos);
  EXPECT_FALSE(fake_ran());
}

TEST(DriveToken, CompactThreeMembersExpiringAnHourLater) {
  // tm counts years from 1900 and months from zero, so 2 is March. timegm reads the fields as UTC,
  // whatever the machine's time zone. An hour after 23:30 on 1 March is 00:30 on 2 March, so the
  // date has to roll over too.
  std::tm at{};
  at.tm_year = 2025 - 1900;
  at.tm_mon = 2;
  at.tm_mday = 1;
  at.tm_hour = 23;
  at.tm_min = 30;
  const auto now = std::chrono::system_clock::from_time_t(timegm(&at));
  const std::string text = drive_token_text("a\"b", "c\\d", now);
  EXPECT_EQ(text, R"({"access_token":"a\"b","refresh_token":"c\\d","expiry":"2025-03-02T00:30:00Z"})");
  EXPECT_EQ(extract_token_field(text, "access_token"), "a\"b");
}

TEST_F(ConfigCommands, VersionProbe) {
  auto real = check_rclone(rclone);
  ASSERT_TRUE(real.has_value()) << real.error();
  EXPECT_TRUE(real->starts_with("rclone v")) << *real;

  struct Case {
    std::string script;
    Result<std::string> want;
  };
  const std::string program = (home / "fake-rclone").string();
  // The version is the first line without its "\r", though its trailing space stays. An empty
  // first line gives an empty text, while no output at all gives the placeholder. "$*" shows that
  // "version" is the sole argument, and a failing exit discards what was printed.
  const Case cases[] = {
      {"printf 'rclone v9 \\r\\nmore\\n'\n", "rclone v9 "},
      {"printf '\\nsecond\\n'\n", ""},
      {"true\n", "rclone (unknown version)"},
      {"printf '%s' \"$*\"\n", "version"},
      {"echo v; exit 3\n", fail("Rclone no disponible en '" + program + "'.")},
  };
  for (const Case& c : cases) {
    fake_rclone(c.script);
    EXPECT_EQ(check_rclone(rclone), c.want) << c.script;
  }
  set_rclone_program_for_testing(home / "nowhere");
  EXPECT_EQ(check_rclone(rclone), fail("Error ejecutando rclone: No such file or directory"));
}

TEST(RemoteTypes, ProviderTextsMapExactly) {
  // Matching is case-sensitive, and text that is not known, such as "Drive" or "google", falls
  // back to "local".
  const std::pair<const char*, const char*> cases[] = {
      {"drive", "drive"}, {"gdrive", "drive"}, {"onedrive", "onedrive"}, {"box", "box"},
      {"s3", "s3"},       {"Drive", "local"},  {"google", "local"},      {"", "local"},
  };
  for (const auto& [provider, type] : cases) EXPECT_EQ(supported_remote_types(provider), type);
}

TEST(TokenPayload, ReadsTheTokensObjectOrSaysWhy) {
  // An empty refresh token is accepted here; a missing member is what makes the payload invalid.
  auto good = parse_token_payload(
      Json::parse(R"({"access_token":"a","refresh_token":"","expires_at":17})"));
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->expires_at, 17);
  auto bad = parse_token_payload(Json::parse(R"({"access_token":"a"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Formato de tokens inválido: ")) << bad.error();
}

TEST(TokenReaders, TokenSettingAndItsMembers) {
  RcloneConfigDump dump;
  // One token is stored as text and the other as an object; both come back as JSON text.
  dump["s"]["token"] = Json(R"({"access_token":"","refresh_token":5})");
  dump["o"]["token"] = Json::parse(R"({"refresh_token":"r"})");
  dump["none"]["type"] = Json("drive");
  EXPECT_EQ(extract_token_json(dump, "s"), R"({"access_token":"","refresh_token":5})");
  EXPECT_EQ(extract_token_json(dump, "o"), R"({"refresh_token":"r"})");
  EXPECT_EQ(extract_token_json(dump, "none"), std::nullopt);
  EXPECT_EQ(extract_token_json(dump, "absent"), std::nullopt);

  const std::string token = *extract_token_json(dump, "s");
  // An empty member is returned as empty text, which differs from nullopt. A number, broken JSON
  // and an array give nullopt.
  EXPECT_EQ(extract_token_field(token, "access_token"), "");
  EXPECT_EQ(extract_token_field(token, "refresh_token"), std::nullopt);
  EXPECT_EQ(extract_token_field("not json", "access_token"), std::nullopt);
  EXPECT_EQ(extract_token_field("[1]", "access_token"), std::nullopt);
}

}  // namespace
}  // namespace vk
