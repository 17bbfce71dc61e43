/*
 * Runs the listing of remotes, the space query and the renewal of a Google token against rclone
 * itself or a shell script in its place, and reads rclone's words for a failed about from captured
 * output. A test on DriverTest first writes a configuration or installs a script, then calls the
 * driver, then looks at the result, the log and the traces. Scripts leave their traces under
 * $STATE, the folder the tests read back as home.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quilm/oauth.h"
#include "rclone/accounts.h"
#include "rclone/config_commands.h"
#include "rclone/drive_oauth.h"
#include "rclone/driver_support.h"
#include "rclone/errors.h"

namespace vk {
namespace {

using test::DriverTest;

// A line splits at its first colon and both sides lose their surrounding blanks, a carriage return
// included. A line with no colon, or with no name before it, gives no entry; a name with nothing
// after the colon is kept with an empty type.
TEST(RemoteListing, LinesBecomePairs) {
  struct Case {
    std::string output;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // In "a: b:c" the second colon stays in the type, and "last: ftp" counts although no line break
  // ends it. A name given twice yields two entries, in order.
  const Case cases[] = {
      {"", {}},
      {"  gd:     drive  \nloc: local\n", {{"gd", "drive"}, {"loc", "local"}}},
      {"a: s3\r\nb: crypt\r\n", {{"a", "s3"}, {"b", "crypt"}}},
      {"no colon\n: nameless\nempty:\n\n", {{"empty", ""}}},
      {"a: b:c\nlast: ftp", {{"a", "b:c"}, {"last", "ftp"}}},
      {"dup: x\ndup: y\n", {{"dup", "x"}, {"dup", "y"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const RemoteEntry& e : parse_remote_listing(c.output)) got.emplace_back(e.name, e.type);
    EXPECT_EQ(got, c.want) << c.output;
  }
}

class Listing : public DriverTest {};

TEST_F(Listing, AsksRcloneForEveryRemote) {
  write_conf("[zeta]\ntype = alias\nremote = /tmp\n\n[alpha]\ntype = local\n");
  test::LogCapture log;
  auto remotes = list_remotes(rclone);
  const std::string logged = log.text();
  ASSERT_TRUE(remotes.has_value()) << remotes.error();
  ASSERT_EQ(remotes->size(), 2u);
  EXPECT_EQ((*remotes)[0].name, "alpha");
  EXPECT_EQ((*remotes)[0].type, "local");
  EXPECT_EQ((*remotes)[1].type, "alias");
  EXPECT_NE(test::line_with(logged, "Encontrados 2 remotes configurados"), "");
}

TEST_F(Listing, ExitCodeDecidesNotTheOutput) {
  // The script prints a usable line and still ends with 1: the line is dropped, and the error is
  // the user's message for "permission denied".
  fake_rclone("echo 'a: drive'; echo 'Failed: permission denied' >&2; exit 1\n");
  auto failed = list_remotes(rclone);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No tienes permisos para acceder a esta carpeta o archivo.");

  fake_rclone("echo 'a: drive'; echo 'ERROR : noise' >&2\n");
  auto listed = list_remotes(rclone);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->size(), 1u);

  // No program lies at this path, so rclone never starts and the error carries the system's
  // reason.
  set_rclone_program_for_testing(home / "missing");
  EXPECT_EQ(list_remotes(rclone).error(),
            "Error ejecutando rclone listremotes: No such file or directory");
}

class Space : public DriverTest {};

TEST_F(Space, LocalRemoteReportsItsDisk) {
  write_conf("[loc]\ntype = local\n");
  // The figures are those of the machine's own disk, so the total can be checked for no more than
  // being above zero.
  auto space = get_remote_space(rclone, "loc");
  ASSERT_TRUE(space.has_value()) << space.error();
  ASSERT_TRUE(space->total.has_value());
  EXPECT_GT(*space->total, 0u);
  EXPECT_FALSE(space->trashed.has_value());
  EXPECT_FALSE(get_remote_space(rclone, "absent").has_value());
}

// A figure that is absent or null is left unset without failing the answer. A total that is
// present must be a whole number that fits std::uint64_t: a sign, a fraction or quotes make the
// whole answer an error, as do a repeated key and text after the object.
TEST_F(Space, AnswersAreReadStrictly) {
  struct Case {
    std::string output;
    std::optional<std::uint64_t> total, used;
    bool ok;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value the field holds; read through a double it
  // would be rounded. The unknown key beside it is skipped.
  const Case cases[] = {
      {R"({"total": 1000, "used": 250, "free": 750})", 1000, 250, true},
      {R"({"used": 5, "trashed": null})", std::nullopt, 5, true},
      {R"( {"total": 18446744073709551615, "other": {"x": [1, "y"]}} )", UINT64_MAX, std::nullopt,
       true},
      {R"({"total": -1})", {}, {}, false},
      {R"({"total": 1.5})", {}, {}, false},
      {R"({"total": "1"})", {}, {}, false},
      {R"({"total": 1, "total": 2})", {}, {}, false},
      {R"({"total": 1} x)", {}, {}, false},
      {"", {}, {}, false},
  };
  for (const Case& c : cases) {
    test::write_file(home / "about.json", c.output);
    fake_rclone("cat \"$STATE/about.json\"\n");
    test::LogCapture log;
    auto space = rclone_about({"rclone", "/x.conf", std::nullopt}, "r");
    const std::string logged = log.text();
    if (!c.ok) {
      ASSERT_FALSE(space.has_value()) << c.output;
      EXPECT_TRUE(space.error().starts_with("Error parseando JSON de rclone about: "))
          << space.error();
      continue;
    }
    ASSERT_TRUE(space.has_value()) << c.output << ": " << space.error();
    EXPECT_EQ(space->total, c.total);
    EXPECT_EQ(space->used, c.used);
    EXPECT_NE(test::line_with(logged, fmt::format("Espacio de 'r': total={} bytes, usado={} bytes",
                                                  optional_text(c.total), optional_text(c.used))),
              "")
        << logged;
  }
}

// The bars show where each argument ends, so "my remote:" is seen to arrive as one. The last piece
// is the password from the child's environment: the shell prints "unset" there just when the
// variable does not exist. The password is not among the arguments, where a process listing would
// show it.
TEST_F(Space, CommandLineAndPassword) {
  fake_rclone("printf '%s|' \"$@\" \"${RCLONE_CONFIG_PASS-unset}\" > \"$STATE/args\"; echo '{}'\n");
  ASSERT_TRUE(rclone_about({"rclone", "/c.conf", std::nullopt}, "my remote").has_value());
  EXPECT_EQ(test::read_file(home / "args"), "about|my remote:|--json|--config|/c.conf|unset|");
  ASSERT_TRUE(rclone_about({"rclone", "/c.conf", "pw"}, "r").has_value());
  EXPECT_EQ(test::read_file(home / "args"), "about|r:|--json|--config|/c.conf|pw|");

  // A remote name that starts with a dash could be taken for an option. The script would leave a
  // file if it ran, so its absence shows the name is refused before a process starts.
  fake_rclone("touch \"$STATE/ran\"\n");
  EXPECT_FALSE(rclone_about({"rclone", "/c.conf", std::nullopt}, "-x").has_value());
  EXPECT_FALSE(std::filesystem::exists(home / "ran"));
}

// rclone 1.60's own words (fixtures/about/capture.sh): a backend with no
// space query is refused before any server is asked; an FTP server that is
// not there fails to connect.
const std::filesystem::path kAboutFixtures =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/about";

// The text counts when the line is rclone's own "Failed to about:", the words stand at its end,
// and they are not part of a name in the second argument. Lines before it, a missing time stamp or
// a Windows line break change nothing.
TEST(AboutRefusal, OnlyRclonesRefusalOfTheBackendCounts) {
  const std::string memory = test::read_file(kAboutFixtures / "memory.stderr");
  const std::string refused = test::read_file(kAboutFixtures / "ftp_refused.stderr");
  // The captures are checked first, so a new capture with other wording stops the test here
  // instead of misleading it.
  ASSERT_NE(memory.find("doesn't support about"), std::string::npos) << memory;
  ASSERT_NE(refused.find("connection refused"), std::string::npos) << refused;
  const std::string m[] = {"M:"}, f[] = {"F:"};
  EXPECT_TRUE(says_about_unsupported(memory, m));
  EXPECT_TRUE(says_about_unsupported(memory));
  EXPECT_TRUE(says_about_unsupported(
      "2026/12/17 03:55:57 NOTICE: Config file \"/x.conf\" not found - using defaults\n" + memory,
      m));
  EXPECT_TRUE(says_about_unsupported("Failed to about: Memory root '' doesn't support about\r\n"));
  EXPECT_FALSE(says_about_unsupported(refused, f));
  EXPECT_FALSE(says_about_unsupported(""));
  // A local remote's missing folder, as rclone 1.60 words it.
  EXPECT_FALSE(says_about_unsupported(
      "2026/12/17 03:55:57 Failed to about: about call failed: directory not found\n"));
  // The words inside a name the program passed decide nothing.
  const std::string worded =
      "2026/12/17 03:55:57 Failed to about: about call failed: x doesn't support about\n";
  const std::string name[] = {"x doesn't support about"};
  EXPECT_TRUE(says_about_unsupported(worded));
  EXPECT_FALSE(says_about_unsupported(worded, name));
  // Only at the end of rclone's own line: a provider's reply that quotes
  // them is another failure.
  EXPECT_FALSE(
      says_about_unsupported("2026/12/17 03:55:57 Failed to about: proxy said: doesn't support "
                             "about (502 Bad Gateway)\n"));
  EXPECT_FALSE(says_about_unsupported("2026/12/17 03:55:57 ERROR : doesn't support about\n"));
}

// rclone 1.60's words for `about` of a folder that is not there, below an
// alias and on a local remote (fixtures/about/capture.sh).
TEST(AboutRefusal, AMissingFolderIsToldFromOtherFailures) {
  const std::string alias = test::read_file(kAboutFixtures / "folder_missing.stderr");
  const std::string local = test::read_file(kAboutFixtures / "local_folder_missing.stderr");
  const std::string a[] = {"A:no/such/folder"};
  EXPECT_TRUE(says_about_folder_missing(alias, a));
  EXPECT_TRUE(says_about_folder_missing(local));
  for (const char* other : {"memory.stderr", "ftp_refused.stderr"})
    EXPECT_FALSE(says_about_folder_missing(test::read_file(kAboutFixtures / other))) << other;
  EXPECT_FALSE(says_about_unsupported(alias, a));
  EXPECT_FALSE(says_about_folder_missing(""));
  // Only rclone's own line: the words inside a name the program passed, or
  // a server's reply that holds them, decide nothing.
  const std::string named =
      "2026/12/17 20:46:55 Failed to about: about call failed: directory not found\n";
  // This name equals the deciding words, so a line that otherwise has the form of a missing folder
  // no longer counts.
  const std::string name[] = {"directory not found"};
  EXPECT_FALSE(says_about_folder_missing(named, name));
  EXPECT_FALSE(says_about_folder_missing(
      "2026/12/17 20:46:55 Failed to about: about call failed: directory not found (proxy)\n"));
}

// A folder's space is asked of the nearest folder of it that exists, up to
// the remote's root: on an alias of a folder, on a local remote by its
// absolute path, and on an alias whose own folder is not there either.
TEST_F(Space, AFolderIsMeasuredAtTheNearestFolderThatIsThere) {
  const std::filesystem::path alias = home.path() / "alias";
  std::filesystem::create_directories(alias / "Backup");
  const std::string local = (home.path() / "Local").string();
  std::filesystem::create_directories(local);
  write_conf("[A]\ntype = alias\nremote = " + alias.string() + "\n\n[L]\ntype = local\n\n" +
             "[G]\ntype = alias\nremote = " + (home.path() / "gone").string() + "\n");
  // The script notes the target of each about call and then becomes the real rclone: the answers
  // are real, and the file shows what was asked in which order.
  fake_rclone("[ \"$1\" = about ] && echo \"$2\" >> \"$STATE/asked\"\nexec rclone \"$@\"\n");
  struct Case {
    std::string remote, folder;
    bool answers;
    std::string measured;
    std::string asked;
  };
  // Below the alias just Backup exists, so Backup/Fotos/2024 takes three questions: itself,
  // Backup/Fotos, then Backup, which answers. Slashes at the end are dropped first, so "Backup//"
  // takes one. G points at a folder that is not there, so its root fails too and the climb ends
  // without an answer.
  const Case cases[] = {
      {"A", "Backup/Fotos/2024", true, "Backup", "A:Backup/Fotos/2024\nA:Backup/Fotos\nA:Backup\n"},
      {"A", "Backup//", true, "Backup", "A:Backup\n"},
      {"A", "Nada", true, "", "A:Nada\nA:\n"},
      {"A", "", true, "", "A:\n"},
      {"L", local + "/Fotos/2024", true, local,
       "L:" + local + "/Fotos/2024\nL:" + local + "/Fotos\nL:" + local + "\n"},
      {"G", "x", false, "", "G:x\nG:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + ":" + c.folder);
    // The script appends, so the questions of the case before would otherwise show up here again.
    std::filesystem::remove(home.path() / "asked");
    const FolderSpaceAnswer found = ask_folder_space(rclone, c.remote, c.folder);
    EXPECT_EQ(found.answer.space.has_value(), c.answers);
    EXPECT_EQ(found.measured, c.measured);
    EXPECT_EQ(test::read_file(home.path() / "asked"), c.asked);
    if (!c.answers) {
      EXPECT_TRUE(found.answer.folder_missing);
    } else {
      ASSERT_TRUE(found.answer.space->total.has_value());
    }
  }
}

TEST_F(Space, ABackendWithoutSpaceQueryIsToldFromOneThatFails) {
  // The memory backend has no space query, while the FTP remote fails because nothing is expected
  // to listen on port 1. Both leave the space without a value; `unsupported` tells the lasting
  // refusal from a failure that may pass.
  write_conf(
      "[mem]\ntype = memory\n\n[ftpdown]\ntype = ftp\nhost = 127.0.0.1\nport = 1\n\n"
      "[loc]\ntype = local\n");
  const RemoteSpaceAnswer mem = ask_remote_space(rclone, "mem");
  ASSERT_FALSE(mem.space.has_value());
  EXPECT_TRUE(mem.unsupported) << mem.space.error();
  const RemoteSpaceAnswer down = ask_remote_space(rclone, "ftpdown");
  ASSERT_FALSE(down.space.has_value());
  EXPECT_FALSE(down.unsupported) << down.space.error();
  const RemoteSpaceAnswer loc = ask_remote_space(rclone, "loc");
  EXPECT_TRUE(loc.space.has_value());
  EXPECT_FALSE(loc.unsupported);

  // The answers are checked by position, so they must come back in the order of the names asked.
  const std::vector<RemoteDescription> described =
      describe_remotes(rclone, {"ftpdown", "mem", "loc"});
  ASSERT_EQ(described.size(), 3u);
  EXPECT_FALSE(described[0].space_unsupported);
  ASSERT_FALSE(described[1].space.has_value());
  EXPECT_TRUE(described[1].space_unsupported) << described[1].space.error();
  EXPECT_FALSE(described[2].space_unsupported);
  EXPECT_TRUE(described[2].space.has_value());
}

// rclone's side of a repair: "about" fails with the text in $STATE/err until
// a "config create" has run, then prints $STATE/after; "config dump" prints
// $STATE/dump. Every call is appended to $STATE/calls.
constexpr const char* kRepairScript = R"sh(printf '%s %s\n' "$1" "$2" >> "$STATE/calls"
case "$1" in
  about)
    if [ -e "$STATE/created" ]; then cat "$STATE/after"; exit "$(cat "$STATE/after_code")"; fi
    cat "$STATE/err" >&2; exit 3 ;;
  config)
    if [ "$2" = dump ]; then cat "$STATE/dump"; fi
    if [ "$2" = create ]; then touch "$STATE/created"; fi ;;
esac
)sh";

// Supplies the files kRepairScript reads, which must be in place before the driver is called. The
// file `created` is the script's memory: after a create, each later about answers with `after`.
// world() does not remove it, so calling world() again brings back the first failure only while no
// create has run.
class Repair : public DriverTest {
 protected:
  void world(const std::string& err, const std::string& type = "drive",
             const std::string& after = R"({"total": 5})", int after_code = 0) {
    test::write_file(home / "err", err);
    test::write_file(home / "after", after);
    test::write_file(home / "after_code", std::to_string(after_code));
    // The token is a text that itself holds JSON, not a nested object, so its reader has to parse
    // it a second time.
    test::write_file(home / "dump",
                     Json{{"gd", {{"type", type}, {"token", R"({"refresh_token":"rt"})"}}}}.dump());
    fake_rclone(kRepairScript);
  }
  std::string calls() { return test::read_file(home / "calls"); }
};

// The 401 of the first about starts the repair: the dump yields the type and the refresh token,
// Google renews it, the create stores the result, and about is asked again. The 5 stands in
// `after`, so it comes from that second question.
TEST_F(Repair, LostAccessIsRepairedOnceThenAskedAgain) {
  world("Failed to about: Error 401: Invalid Credentials\n");
  google.reply("POST", "/token", 200, R"({"access_token":"new","expires_in":3600})");
  test::LogCapture log;
  auto space = get_remote_space(rclone, "gd");
  const std::string logged = log.text();
  ASSERT_TRUE(space.has_value()) << space.error();
  EXPECT_EQ(space->total, 5u);
  EXPECT_EQ(calls(), "about gd:\nconfig dump\nconfig create\nabout gd:\n");
  EXPECT_NE(test::line_with(logged, "Error 401 detectado en get_remote_space para 'gd'"), "");
  EXPECT_NE(test::line_with(logged, "Token refrescado exitosamente, reintentando"), "");
}

TEST_F(Repair, SecondFailureIsReturnedWithoutAnotherRepair) {
  // After the create, about prints nothing and ends with 3. The call list must stop there, with
  // one dump and one create.
  world("Error 401\n", "drive", "", 3);
  google.reply("POST", "/token", 200, R"({"access_token":"new","expires_in":3600})");
  auto space = get_remote_space(rclone, "gd");
  ASSERT_FALSE(space.has_value());
  EXPECT_EQ(calls(), "about gd:\nconfig dump\nconfig create\nabout gd:\n");
}

TEST_F(Repair, OnlyFailuresThatReadAsLostAccessAreRepaired) {
  struct Case {
    std::string err;
    std::string error;  // prefix
  };
  // The first two mention 401 and are still left alone: in one the number comes after 210 other
  // characters, in the other rclone says its own refresh failed, which has its own message for the
  // user.
  const Case cases[] = {
      {std::string(210, 'x') + " 401\n", "Error durante la sincronización: xxx"},
      {"oauth2: token expired and refresh failed 401\n", "La conexión con tu nube ha caducado."},
      {"Failed: quota exceeded\n", "El almacenamiento de destino está lleno."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(home / "calls");
    world(c.err);
    auto space = get_remote_space(rclone, "gd");
    ASSERT_FALSE(space.has_value()) << c.err;
    EXPECT_TRUE(space.error().starts_with(c.error)) << space.error();
    EXPECT_EQ(calls(), "about gd:\n") << c.err;
  }
  EXPECT_TRUE(google.requests().empty());
}

TEST_F(Repair, AFailedRepairIsLoggedAndTheFirstFailureReturned) {
  struct Case {
    std::string type;
    int google_status;
    std::string logged;
  };
  // The cases fail at different points. The onedrive remote is turned away after the dump, so the
  // 200 prepared for it is never used; for drive the request is sent, and invalid_grant becomes
  // QUILM_RELINK_REQUIRED.
  const Case cases[] = {
      {"onedrive", 200,
       "No se pudo refrescar el token para 'gd': El remote 'gd' no es de tipo Google Drive"},
      {"drive", 400,
       "No se pudo refrescar el token para 'gd': Fallo al refrescar token OAuth: "
       "QUILM_RELINK_REQUIRED"},
  };
  for (const Case& c : cases) {
    // A server for each case starts with no requests, so the count at the end is this case's own.
    test::FakeHttpServer token_server;
    test::ScopedEnv to("VELTRIMAK_GOOGLE_TOKEN_URL", token_server.url() + "/token");
    token_server.reply("POST", "/token", c.google_status, R"({"error":"invalid_grant"})");
    std::filesystem::remove(home / "calls");
    world("Error 401 Unauthorized\n", c.type);
    test::LogCapture log;
    auto space = get_remote_space(rclone, "gd");
    const std::string logged = log.text();
    ASSERT_FALSE(space.has_value());
    // The caller gets the message of the first 401; the reason the repair failed goes to the log.
    // The calls show neither a create nor a second about.
    EXPECT_EQ(space.error(), "Error durante la sincronización: Error 401 Unauthorized\n");
    EXPECT_NE(test::line_with(logged, c.logged), "") << logged;
    EXPECT_EQ(calls(), "about gd:\nconfig dump\n");
    EXPECT_EQ(token_server.requests().size(), c.type == "drive" ? 1u : 0u);
  }
}

class TokenRepair : public DriverTest {};

TEST_F(TokenRepair, RewritesTheRemoteWithTheRenewedToken) {
  // The stored token has expired and carries another client id than the program's. Google's reply
  // holds no refresh token, so the old one must be kept, or the remote could not be renewed again.
  write_conf(
      "[gd]\ntype = drive\nclient_id = old-id\ntoken = {\"access_token\":\"old\",\"token_type\":"
      "\"Bearer\",\"refresh_token\":\"rt-old\",\"expiry\":\"2020-01-01T00:00:00Z\"}\n");
  google.reply("POST", "/token", 200, R"({"access_token":"fresh","expires_in":3599})");
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(refresh_remote_token(rclone, "gd").has_value());

  auto requests = google.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body.starts_with("refresh_token=rt-old&client_id=client-id.apps"));
  auto dump = config_dump(rclone);
  ASSERT_TRUE(dump.has_value()) << dump.error();
  EXPECT_EQ(dump->at("gd").at("client_id"), Json("client-id.apps"));
  const std::string token = dump->at("gd").at("token").get<std::string>();
  EXPECT_EQ(token.substr(0, token.find("\"expiry\"")),
            R"({"access_token":"fresh","refresh_token":"rt-old",)");
  std::tm expiry{};
  ASSERT_NE(strptime(extract_token_field(token, "expiry")->c_str(), "%Y-%m-%dT%H:%M:%SZ", &expiry),
            nullptr);
  // timegm reads the fields as UTC, which the Z of the stored text means; mktime would shift them
  // by the local time zone.
  const auto stored = std::chrono::system_clock::from_time_t(timegm(&expiry));
  // 3599 seconds is one short of 60 minutes, and storing whole seconds may lose up to one more.
  // The bounds of 59 and 61 minutes leave room for both.
  EXPECT_GE(stored, before + std::chrono::minutes(59));
  EXPECT_LE(stored, std::chrono::system_clock::now() + std::chrono::minutes(61));
}

TEST_F(TokenRepair, StopsBeforeGoogleWhenTheRemoteCannotBeRepaired) {
  struct Case {
    std::string conf;
    std::string error;
  };
  // The cases go from no such remote through a wrong type and no token to a token without a usable
  // refresh_token. The type is compared with its case, so "Drive" is refused like onedrive.
  const Case cases[] = {
      {"", "Remote 'gd' no encontrado en config"},
      {"[other]\ntype = drive\n", "Remote 'gd' no encontrado en config"},
      {"[gd]\ntype = onedrive\ntoken = {\"refresh_token\":\"r\"}\n",
       "El remote 'gd' no es de tipo Google Drive"},
      {"[gd]\ntype = Drive\ntoken = {\"refresh_token\":\"r\"}\n",
       "El remote 'gd' no es de tipo Google Drive"},
      {"[gd]\ntype = drive\n", "No se encontró token para el remote 'gd'"},
      {"[gd]\ntype = drive\ntoken = not json\n",
       "No se pudo extraer refresh_token del remote 'gd'"},
      {"[gd]\ntype = drive\ntoken = {\"refresh_token\":5}\n",
       "No se pudo extraer refresh_token del remote 'gd'"},
  };
  for (const Case& c : cases) {
    write_conf(c.conf);
    auto repaired = refresh_remote_token(rclone, "gd");
    ASSERT_FALSE(repaired.has_value()) << c.conf;
    EXPECT_EQ(repaired.error(), c.error);
  }
  EXPECT_TRUE(google.requests().empty());
}

TEST_F(TokenRepair, RefusedRefreshLeavesTheConfigurationAlone) {
  const std::string text = "[gd]\ntype = drive\ntoken = {\"refresh_token\":\"r\"}\n";
  write_conf(text);
  google.reply("POST", "/token", 400, R"({"error": "invalid_grant"})");
  EXPECT_EQ(refresh_remote_token(rclone, "gd").error(),
            "Fallo al refrescar token OAuth: QUILM_RELINK_REQUIRED");
  // The file is compared whole: the refusal comes before anything is written, so the old token
  // stays in place.
  EXPECT_EQ(test::read_file(conf()), text);
}

TEST_F(TokenRepair, AFailedRewriteIsTheRepairsFailure) {
  write_conf("[gd]\ntype = drive\ntoken = {\"refresh_token\":\"r\"}\n");
  google.reply("POST", "/token", 200, R"({"access_token":"a","expires_in":1})");
  // Just the create fails; other commands reach the real rclone, so the remote is read as usual.
  // Google has granted the token by then, yet the failed write must still be reported.
  fake_rclone(R"sh(if [ "$2" = create ]; then echo 'Error: disk' >&2; exit 1; fi
exec rclone "$@"
)sh");
  EXPECT_EQ(refresh_remote_token(rclone, "gd").error(), "Error creando remote: Error: disk\n");
}

// The driver knows Google only through what the program hands it.
TEST_F(TokenRepair, UsesTheGoogleSideHandedInAndFailsClearlyWithoutOne) {
  // Puts Google back when the test ends, also when a failed ASSERT leaves it early, so that later
  // tests do not run with the stub.
  struct Restore {
    ~Restore() { set_drive_oauth(google_drive_oauth()); }
  } restore;
  write_conf("[gd]\ntype = drive\ntoken = {\"refresh_token\":\"rt-1\"}\n");
  std::vector<std::string> renewed;
  DriveOAuth stub;
  stub.client = []() -> Result<DriveOAuthClient> {
    return DriveOAuthClient{"stub-id", "stub-secret"};
  };
  // Notes each refresh token it is given, which shows below that one renewal was asked for, with
  // the token from the configuration.
  stub.refresh = [&renewed](const std::string& refresh_token) -> Result<QuilmTokens> {
    renewed.push_back(refresh_token);
    return QuilmTokens{"at-2", refresh_token, 0};
  };
  set_drive_oauth(stub);
  ASSERT_TRUE(refresh_remote_token(rclone, "gd").has_value());
  EXPECT_EQ(renewed, std::vector<std::string>{"rt-1"});
  EXPECT_TRUE(google.requests().empty());
  auto dump = config_dump(rclone);
  ASSERT_TRUE(dump.has_value()) << dump.error();
  EXPECT_EQ(dump->at("gd").at("client_id"), Json("stub-id"));
  EXPECT_TRUE(dump->at("gd").at("token").get<std::string>().starts_with(
      R"({"access_token":"at-2","refresh_token":"rt-1",)"));

  // With nothing handed in, the repair and the creation of a remote must each report an error
  // under their own opening words.
  set_drive_oauth({});
  EXPECT_EQ(refresh_remote_token(rclone, "gd").error(),
            "Fallo al refrescar token OAuth: Google OAuth no disponible en este programa");
  EXPECT_EQ(create_drive_remote_with_tokens(rclone, "gd", "a", "r").error(),
            "Error creando remote: Google OAuth no disponible en este programa");
}

}  // namespace
}  // namespace vk
