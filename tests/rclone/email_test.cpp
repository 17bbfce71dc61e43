/*
 * Runs the account-email lookup, the display text and the duplicate clean-up against a temporary
 * rclone configuration and loopback HTTP servers. Tests write remotes into the configuration,
 * rclone reads them back, and the access token found there goes out as a Bearer header to the fake
 * provider, whose answer becomes the address. Outcomes are checked on the returned value, on the
 * requests the server saw and on the log lines. The duplicate tests build on the same lookup: two
 * remotes count as one account when provider and address agree.
 */
#include <gtest/gtest.h>

#include <map>

#include "rclone/accounts.h"
#include "rclone/driver_support.h"

namespace vk {
namespace {

std::string token_line(const std::string& access_token) {
  return "token = {\"access_token\":\"" + access_token +
         "\",\"token_type\":\"Bearer\",\"refresh_token\":\"r\",\"expiry\":\"2030-01-01T00:00:00Z\"}\n";
}

// Blocks can be joined with + because each ends in a blank line. An empty access_token leaves the
// token line out altogether, and extra has to bring its own newlines: remote("loc", "local") gives
// "[loc]", "type = local" and an empty line.
std::string remote(const std::string& name, const std::string& type,
                   const std::string& access_token = "", const std::string& extra = "") {
  return "[" + name + "]\ntype = " + type + "\n" +
         (access_token.empty() ? "" : token_line(access_token)) + extra + "\n";
}

// Accounts behind remotes: Debian's rclone for the configuration, "about"
// failing offline, and one loopback server playing Drive, Graph and Dropbox.
class AccountEmail : public test::DriverTest {
 protected:
  // Runs once the fixture's members exist, so the script can be written into the temp folder. A
  // test may call fake_rclone later to put another script in its place.
  void SetUp() override { rclone_without_network(); }
};

// The address must come back with its capitals untouched.
TEST_F(AccountEmail, DriveAnswerGivesTheAddressAsSent) {
  write_conf(remote("gd", "drive", "tok-1"));
  api.reply("GET", "/drive/v3/about", 200, R"({"user":{"emailAddress":"Ana.B@Example.com"}})");
  test::LogCapture log;
  EXPECT_EQ(get_account_email(rclone, "gd"), "Ana.B@Example.com");
  const std::string logged = log.text();
  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[0].query, "fields=user");
  EXPECT_NE(test::line_with(logged, "Google Drive API: email=Some(\"Ana.B@Example.com\")"), "");
  EXPECT_NE(test::line_with(logged, "Email obtenido para 'gd': Ana.B@Example.com"), "");
  // The log may tell the token's length, 5 for "tok-1", but the token itself must not appear.
  EXPECT_NE(test::line_with(logged, "access_token extraído de 'gd' (len=5)"), "");
  EXPECT_EQ(logged.find("tok-1"), std::string::npos);
}

TEST_F(AccountEmail, EachProviderIsAskedItsOwnWay) {
  struct Case {
    std::string type, method, path;
    int status;
    std::string body;
    std::optional<std::string> email;
    std::string logged;  // a line that must appear
  };
  // With "mail" null the Graph answer falls back to userPrincipalName; with both present "mail"
  // wins. The 403 case carries a usable address in its body to show that the status decides before
  // the body does.
  const Case cases[] = {
      {"drive", "GET", "/drive/v3/about", 401, "{}", std::nullopt,
       "Google Drive API respondió con status 401 Unauthorized"},
      {"drive", "GET", "/drive/v3/about", 200, R"({"kind":"drive#about"})", std::nullopt,
       "Google Drive API: email=None"},
      {"drive", "GET", "/drive/v3/about", 200, "<html>", std::nullopt,
       "Google Drive API: no se pudo parsear JSON"},
      {"onedrive", "GET", "/v1.0/me", 200, R"({"mail":null,"userPrincipalName":"u@x.onmicrosoft"})",
       "u@x.onmicrosoft", "Email obtenido para 'r': u@x.onmicrosoft"},
      {"onedrive", "GET", "/v1.0/me", 200, R"({"mail":"m@x","userPrincipalName":"u@x"})", "m@x",
       "Email obtenido para 'r': m@x"},
      {"onedrive", "GET", "/v1.0/me", 403, R"({"mail":"m@x"})", std::nullopt,
       "No se pudo obtener email para 'r' (tipo: onedrive)"},
      {"dropbox", "POST", "/2/users/get_current_account", 200, R"({"email":"d@x"})", "d@x",
       "Email obtenido para 'r': d@x"},
      {"dropbox", "POST", "/2/users/get_current_account", 200, R"({"name":{}})", std::nullopt,
       "No se pudo obtener email para 'r' (tipo: dropbox)"},
  };
  for (const Case& c : cases) {
    // A fresh server for each case keeps the request count to that case alone. All three provider
    // URLs point at it, so a call to the wrong provider would be counted too.
    test::FakeHttpServer server;
    test::ScopedEnv drive("VELTRIMAK_DRIVE_API_URL", server.url());
    test::ScopedEnv graph("VELTRIMAK_GRAPH_API_URL", server.url());
    test::ScopedEnv dropbox("VELTRIMAK_DROPBOX_API_URL", server.url());
    server.reply(c.method, c.path, c.status, c.body);
    write_conf(remote("r", c.type, "tok"));
    test::LogCapture log;
    EXPECT_EQ(get_account_email(rclone, "r"), c.email) << c.type << " " << c.body;
    const std::string logged = log.text();
    EXPECT_NE(test::line_with(logged, c.logged), "") << c.type << " " << c.body << "\n" << logged;
    auto seen = server.requests();
    // Must stop the test here, since the lines below index seen[0].
    ASSERT_EQ(seen.size(), 1u) << c.type;
    EXPECT_EQ(seen[0].authorization, "Bearer tok");
    // Dropbox takes a JSON null as the body of a call without arguments.
    if (c.type == "dropbox") {
      EXPECT_EQ(seen[0].body, "null");
      EXPECT_EQ(seen[0].content_type, "application/json");
    }
  }
}

TEST_F(AccountEmail, NothingIsAskedWithoutAUsableToken) {
  struct Case {
    std::string conf;
    std::string logged;
  };
  // The box remote is listed twice because a case checks a single log line. It has a token, but no
  // request reaches the fake API for its type.
  const Case cases[] = {
      {remote("r", "drive"), "No se encontró 'token' en config de 'r'"},
      {remote("r", "box", "tok"), "No se pudo obtener email para 'r' (tipo: box)"},
      {remote("r", "box", "tok"), "Consultando API de 'box' para obtener email..."},
      {"[r]\ntype = drive\ntoken = {\"refresh_token\":\"x\"}\n",
       "No se pudo extraer access_token del token de 'r'"},
      {"[r]\nclient_id = x\n", "Remote 'r' no tiene 'type' en config"},
      {remote("other", "drive", "tok"), "Remote 'r' no encontrado en config dump"},
  };
  for (const Case& c : cases) {
    write_conf(c.conf);
    test::LogCapture log;
    EXPECT_EQ(get_account_email(rclone, "r"), std::nullopt) << c.conf;
    const std::string logged = log.text();
    EXPECT_NE(test::line_with(logged, c.logged), "") << c.conf << "\n" << logged;
  }
  // The api server is shared by the whole loop, so one check covers every case.
  EXPECT_TRUE(api.requests().empty());

  // Here the configuration dump itself fails, which is logged differently from a remote missing in
  // a good dump.
  fake_rclone("echo 'Failed to load config' >&2; exit 1\n");
  test::LogCapture log;
  EXPECT_EQ(get_account_email(rclone, "r"), std::nullopt);
  EXPECT_NE(test::line_with(log.text(), "config_dump falló al buscar email de 'r': Error en config dump"),
            "");
}

TEST_F(AccountEmail, DisplayTextFallsBackFromEmailToHostToName) {
  api.reply("GET", "/drive/v3/about", 200, R"({"user":{"emailAddress":"g@x"}})");
  write_conf(remote("gd", "drive", "tok") + remote("bucket", "s3", "", "endpoint = s3.example\n") +
             remote("ftp1", "ftp", "", "host = ftp.example\nendpoint = e\n") +
             remote("blank", "smb", "", "host = \nendpoint = nas.local\n") + remote("loc", "local"));
  // ftp1 has both keys and host wins over endpoint; blank has an empty host, which is passed over
  // for its endpoint. A name absent from the configuration is returned as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"gd", "g@x"},   {"bucket", "s3.example"}, {"ftp1", "ftp.example"},
      {"blank", "nas.local"}, {"loc", "loc"},    {"absent", "absent"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(remote_display_host(rclone, name), want) << name;

  // Without a readable configuration even gd, which has an address, falls back to its name.
  fake_rclone("exit 1\n");
  EXPECT_EQ(remote_display_host(rclone, "gd"), "gd");
}

// Duplicates: the Drive and Dropbox fakes answer by token.
class Duplicates : public test::DriverTest {
 protected:
  void SetUp() override {
    // Each "about" leaves its remote's name in about_calls before failing, so a test can tell
    // which remotes were asked.
    fake_rclone(R"sh(if [ "$1" = about ]; then echo "$2" >> "$STATE/about_calls"; exit 1; fi
exec rclone "$@"
)sh");
    // The handler keeps its own copy of key because it runs long after this call returns.
    // substr(7) drops "Bearer ", so "Bearer tok-a" looks up "tok-a"; an unlisted token gets a 401.
    auto by_token = [this](const std::string& key) {
      return [this, key](const httplib::Request& req, httplib::Response& res) {
        auto it = emails.find(req.get_header_value("Authorization").substr(7));
        if (it == emails.end()) {
          res.status = 401;
          return;
        }
        // Drive nests the address, {"user":{"emailAddress":"a@x"}}, while the others hold it at
        // the top, as in {"mail":"o@x"}.
        res.set_content(key == "user" ? Json{{"user", {{"emailAddress", it->second}}}}.dump()
                                      : Json{{key, it->second}}.dump(),
                        "application/json");
      };
    };
    api.on("GET", "/drive/v3/about", by_token("user"));
    api.on("GET", "/v1.0/me", by_token("mail"));
    api.on("POST", "/2/users/get_current_account", by_token("email"));
  }
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    auto remotes = list_remotes(rclone);
    EXPECT_TRUE(remotes.has_value());
    if (remotes)
      for (const auto& e : *remotes) names.push_back(e.name);
    return names;
  }

  // tok-a and tok-b belong to one account; tok-c differs from it only by a capital.
  std::map<std::string, std::string> emails = {
      {"tok-a", "a@x"}, {"tok-b", "a@x"}, {"tok-c", "A@x"}, {"tok-o", "o@x"}};
};

// d2 repeats d1's a@x on Drive and goes. d3 stays because A@x is compared with its capitals, db1
// because it is on another provider, and u1 and u2 because a remote without an address matches
// nothing. o1 is kept and o2 and o3 go: ten remotes less three leaves seven.
TEST_F(Duplicates, LaterRemotesOfTheSameAccountAreRemoved) {
  write_conf(remote("d1", "drive", "tok-a") + remote("d2", "drive", "tok-b") +
             remote("d3", "drive", "tok-c") + remote("db1", "dropbox", "tok-a") +
             remote("k1", "crypt", "", "remote = d1:enc\n") + remote("u1", "drive") +
             remote("u2", "drive", "tok-unknown") + remote("o1", "onedrive", "tok-o") +
             remote("o2", "onedrive", "tok-o") + remote("o3", "onedrive", "tok-o"));
  auto found = find_duplicate_remotes(rclone);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, (std::vector<std::string>{"d2", "o2", "o3"}));
  // The crypt remote only wraps d1, so it must not be asked for an account.
  EXPECT_EQ(test::read_file(home / "about_calls").find("k1:"), std::string::npos);

  test::LogCapture log;
  auto removed = cleanup_duplicate_accounts(rclone);
  const std::string logged = log.text();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"d1", "d3", "db1", "k1", "o1", "u1", "u2"}));
  EXPECT_NE(test::line_with(logged, "Eliminando remote duplicado: o3"), "");
  EXPECT_NE(test::line_with(logged, "3 remotes duplicados eliminados"), "");
}

// Both dup(2) and d3 repeat d1's account. The refused removal is logged and leaves its remote in
// place, yet the call still succeeds and counts just d3.
TEST_F(Duplicates, ARemovalThatFailsIsNotCounted) {
  // rclone lists this name, but it is not one the program passes to rclone.
  write_conf(remote("d1", "drive", "tok-a") + remote("dup(2)", "drive", "tok-b") +
             remote("d3", "drive", "tok-b"));
  test::LogCapture log;
  auto removed = cleanup_duplicate_accounts(rclone);
  const std::string logged = log.text();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_NE(test::line_with(logged, "Error eliminando duplicado 'dup(2)': Nombre de remote no válido"),
            "");
  EXPECT_NE(test::line_with(logged, "1 remotes duplicados eliminados"), "");
  EXPECT_EQ(listed(), (std::vector<std::string>{"d1", "dup(2)"}));
}

// No configuration is written, so there is nothing to remove and the result is 0, not an error. A
// listing that fails is returned as an error, already turned into the advice for the user.
TEST_F(Duplicates, NoRemotesAndAFailingListing) {
  test::LogCapture log;
  EXPECT_EQ(cleanup_duplicate_accounts(rclone), 0u);
  EXPECT_NE(test::line_with(log.text(), "0 remotes duplicados eliminados"), "");

  fake_rclone("echo 'connection refused' >&2; exit 1\n");
  EXPECT_EQ(cleanup_duplicate_accounts(rclone),
            fail("Problema de conexión. Se reintentará automáticamente."));
}

}  // namespace
}  // namespace vk
