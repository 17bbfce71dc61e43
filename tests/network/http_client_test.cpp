/*
 * Drives the HTTP client against loopback servers and checks what was sent, what came back and how
 * failures are told apart. Address helpers are tested on plain strings; requests go to a
 * FakeHttpServer, which records them, to a TlsServer with a certificate made on the spot, or to a
 * LocalPort that stays silent. http_send gives a reply, whatever its status, or an error with a
 * kind and message. Refusal tests also read the server's record, since an error alone would not
 * prove that nothing was sent. A TrustedFile makes a test certificate trusted through the
 * environment.
 */
#include "network/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/log_capture.h"
#include "lib/logging.h"
#include "network/fake_http.h"
#include "network/http_internal.h"
#include "network/local_port.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// Debug lines are where the client names its requests.
class HttpTestEnvironment : public testing::Environment {
 public:
  void SetUp() override { install_logging("trace", {}); }
};
// Registered during static initialisation, so SetUp runs before the first test. GoogleTest owns
// the object and deletes it; the variable exists just to make the call happen.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new HttpTestEnvironment);

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(HttpAddress, FormEncodingKeepsTheOrderAndEscapesWhatFormsEscape) {
  // A space becomes "+", "é" becomes its two UTF-8 bytes C3 A9, and "~" is escaped while "*" is
  // not, which differs from ordinary URL escaping. The pairs stay as given, z before a.
  EXPECT_EQ(form_encode({{"z", "a b"}, {"a", "é&=+/~*-._"}}), "z=a+b&a=%C3%A9%26%3D%2B%2F%7E*-._");
  EXPECT_EQ(form_encode({}), "");
}

TEST(HttpAddress, JoinedAddressesHaveOneSlash) {
  // The first case has a slash on both sides of the joint, the second on neither; both must end up
  // with one.
  EXPECT_EQ(join_url("http://h:1/", "/v1.0/me"), "http://h:1/v1.0/me");
  EXPECT_EQ(join_url("http://h:1/prefix", "drive/v3/about?fields=user"),
            "http://h:1/prefix/drive/v3/about?fields=user");
}

TEST(HttpAddress, SecretsInAddressesAreMasked) {
  struct Case {
    const char* url;
    const char* shown;
  };
  // Masking goes by parameter name and keeps the other parameters in place. In the path,
  // "bot123456:AAE-x_y" is masked, but "botanic" and "bot12", which have no colon and token after
  // the digits, stay readable. The last row shows that text which is not an address is masked too.
  const std::vector<Case> cases = {
      {"https://h/v1/models?key=AIza123&alt=json", "https://h/v1/models?key=***&alt=json"},
      {"https://h/x?access_token=a&api_key=b&page=2&client_secret=c&code=d",
       "https://h/x?access_token=***&api_key=***&page=2&client_secret=***&code=***"},
      {"https://api.telegram.org/bot123456:AAE-x_y/getUpdates?offset=5",
       "https://api.telegram.org/bot***/getUpdates?offset=5"},
      {"https://user:pw@h/p", "https://***@h/p"},
      {"https://h/botanic/bot12/plain#frag", "https://h/botanic/bot12/plain#frag"},
      {"http://127.0.0.1:8080/drive/v3/about?fields=user",
       "http://127.0.0.1:8080/drive/v3/about?fields=user"},
      {"not an address ?token=t", "not an address ?token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

TEST(HttpClient, SendsMethodHeadersQueryAndBodyAndReturnsAnyStatus) {
  test::FakeHttpServer server;
  server.reply("GET", "/prefix/about", 401, "nope");
  server.on("POST", "/form", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Retry-After", "7");
    res.set_content("{}", "application/json");
  });
  server.reply("PATCH", "/json", 200, "patched");

  // The base brings its own path, so the server must see /prefix/about with the query apart from
  // it.
  HttpRequest get = http_get(join_url(server.url() + "/prefix", "/about?fields=user"));
  add_bearer(get, "t");
  auto reply = http_send(get);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // An HTTP error status is still a reply: has_value() is true and ok() is false, so callers have
  // to look at both.
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->reason, "Unauthorized");
  EXPECT_EQ(reply->body, "nope");
  EXPECT_FALSE(reply->ok());

  auto form = http_send(http_form(server.url() + "/form", {{"grant_type", "refresh token"}}));
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_TRUE(form->ok());
  // The server sent "Retry-After"; the lookup ignores case. An absent header reads as an empty
  // string, not as an error.
  EXPECT_EQ(form->header("retry-after"), "7");
  EXPECT_EQ(form->header("X-Absent"), "");

  auto json = http_send(http_json(HttpMethod::Patch, server.url() + "/json", R"({"a":1})"));
  ASSERT_TRUE(json.has_value()) << json.error().message;
  EXPECT_EQ(json->body, "patched");

  auto seen = server.requests();
  // http_send blocks until its reply is in, so the record holds the three requests in the order
  // they were made.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].query, "fields=user");
  EXPECT_EQ(seen[0].authorization, "Bearer t");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "grant_type=refresh+token");
  EXPECT_EQ(seen[1].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].body, R"({"a":1})");
  EXPECT_EQ(seen[2].content_type, "application/json");
}

TEST(HttpClient, PlainHttpOnlyToLoopbackAndNothingIsSentOtherwise) {
  test::FakeHttpServer server;
  server.reply("GET", "/x", 200, "ok");
  // Keeps the colon, as in ":40000", so that it can be put straight after another host name.
  const std::string port = server.url().substr(server.url().rfind(':'));
  struct Case {
    std::string url;
    std::string error;
  };
  // localhost is this very server, so only the policy can refuse it.
  std::vector<Case> cases = {
      {"http://localhost" + port + "/x", "dirección no admitida (se exige https): "},
      {"ftp://127.0.0.1" + port + "/x", "dirección no admitida (se exige https): "},
      {"127.0.0.1" + port + "/x", "dirección no admitida (sin esquema): "},
      {"https:///x", "dirección no admitida (sin servidor): "},
      {"http://u:p@127.0.0.1" + port + "/x", "dirección no admitida (con credenciales): "},
      {"http://127.0.0.1" + port + "/a b", "dirección no admitida (ruta no válida): "},
  };
  // A port the library would read past int, or wrap onto this very server.
  const std::string number = port.substr(1);
  const std::string bad_port = "dirección no admitida (servidor o puerto no válido): ";
  // The third entry is the tricky one: with the server on port 40000 it asks for 105536, which cut
  // to 16 bits is 40000 again. A client that let it wrap would reach this server, and the check
  // for an empty record below would catch it.
  for (const std::string& authority :
       {std::string("127.0.0.1:0"), std::string("127.0.0.1:65536"),
        "127.0.0.1:" + std::to_string(65536 + std::stoi(number)),
        std::string("127.0.0.1:99999999999"), std::string("127.0.0.1:"),
        std::string("127.0.0.1:8o8o"), std::string("127.0.0.1:+80"), std::string(":" + number),
        std::string("127.0.0.1:80:" + number), std::string("[::1"), std::string("[]:" + number)})
    cases.push_back({"http://" + authority + "/x", bad_port});
  // The same port over https, to show that the port is checked whatever the scheme.
  cases.push_back({"https://" + std::string("127.0.0.1:99999999999") + "/x", bad_port});
  for (const auto& c : cases) {
    auto reply = http_send(http_get(c.url));
    ASSERT_FALSE(reply.has_value()) << c.url;
    EXPECT_EQ(reply.error().kind, HttpFailure::Refused) << c.url;
    // Just the start is compared, because the address follows the reason in the message.
    EXPECT_TRUE(reply.error().message.starts_with(c.error)) << reply.error().message;
  }
  EXPECT_TRUE(server.requests().empty());
  // Shows that the server was answering throughout; without this, an empty record could also mean
  // a dead server.
  EXPECT_TRUE(http_send(http_get(server.url() + "/x")).has_value());
}

// A self-signed certificate for the addresses `names` (openssl's
// subjectAltName list), made for this run.
class LoopbackCertificate {
 public:
  // The default covers both loopback addresses and the IPv4-mapped form, so one certificate serves
  // the v4 and the v6 server. The names go into a shell command without quotes and so must hold no
  // spaces or shell characters.
  explicit LoopbackCertificate(
      const std::string& names = "IP:127.0.0.1,IP:::1,IP:::ffff:127.0.0.1") {
    // The process id keeps test programs that run side by side apart, the counter keeps the
    // certificates of one run apart.
    static int made_so_far = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("vk_http_cert_" + std::to_string(::getpid()) + "_" + std::to_string(++made_so_far));
    std::filesystem::create_directories(dir_);
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj /CN=127.0.0.1 -days 1 "
        "-addext subjectAltName=" +
        names + " -keyout '" + key().string() + "' -out '" + cert().string() + "' >/dev/null 2>&1";
    // Anything but exit status 0, a missing openssl program included, leaves made() false, and the
    // tests then skip instead of failing.
    made_ = std::system(make.c_str()) == 0;
  }
  // The files go with the object, so it has to outlive the servers and TrustedFile objects that
  // name them.
  ~LoopbackCertificate() { std::filesystem::remove_all(dir_); }
  LoopbackCertificate(const LoopbackCertificate&) = delete;
  LoopbackCertificate& operator=(const LoopbackCertificate&) = delete;

  bool made() const { return made_; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }

 private:
  std::filesystem::path dir_;
  bool made_ = false;
};

// An HTTPS server on a free port of one loopback address; it answers every
// GET with the path and the Host header it received.
class TlsServer {
 public:
  // The handler is set before the thread starts, and the constructor returns once the server is
  // running, so a test can connect at once. A bad certificate or an address that cannot be bound
  // returns early: port_ stays at 0 or below, listening() is false and there is no thread.
  TlsServer(const LoopbackCertificate& certificate, const char* host)
      : server_(certificate.cert().c_str(), certificate.key().c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted when a decoded request arrives, so a client that gives up during the TLS handshake
      // leaves this at 0.
      ++requests_;
      // Echoing the Host header lets a test see how the client named the server, which the reply
      // would not show otherwise.
      res.set_content(req.target + " " + req.get_header_value("Host"), "text/plain");
    });
    if (!server_.is_valid()) return;
    port_ = server_.bind_to_any_port(host);
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    // stop() comes first because listen_after_bind holds the thread until then, and join would
    // wait forever. After an early return in the constructor the thread is not joinable.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The handler and the thread both hold this, so a copy would leave them pointing at the other
  // object.
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool listening() const { return port_ > 0; }
  std::string port() const { return std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  // Atomic because the server's threads add to it while the test's thread reads it.
  std::atomic<int> requests_{0};
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

// Trusts the certificates in `file` (OpenSSL's own variable) for as long as
// it lives.
class TrustedFile {
 public:
  // The variable belongs to the whole process, so it affects the https requests made while this
  // object lives.
  explicit TrustedFile(const std::filesystem::path& file) {
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    if (const char* before = std::getenv("SSL_CERT_FILE")) before_ = before;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedFile() {
    // A variable that was unset before is removed again, not set to empty, since OpenSSL tells the
    // two apart.
    if (before_) {
      ::setenv("SSL_CERT_FILE", before_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  TrustedFile(const TrustedFile&) = delete;
  TrustedFile& operator=(const TrustedFile&) = delete;

 private:
  std::optional<std::string> before_;
};

// A server whose certificate no authority vouches for must not be talked to.
TEST(HttpClient, UntrustedCertificateIsRefused) {
  LoopbackCertificate certificate;
  if (!certificate.made()) GTEST_SKIP() << "openssl cannot make a certificate";
  TlsServer server(certificate, "127.0.0.1");
  ASSERT_TRUE(server.listening());
  auto reply = http_send(http_get("https://127.0.0.1:" + server.port() + "/"));
  // The streamed part is evaluated just when the assertion fails, which is when there is a reply
  // to read the status from.
  ASSERT_FALSE(reply.has_value()) << "status " << reply->status;
  EXPECT_EQ(reply.error().kind, HttpFailure::Transport);
  EXPECT_EQ(reply.error().message, "SSLServerVerification");
}

TEST(HttpAddress, AnAddressIsReadIntoTheSchemeHostAndPortTheClientIsMadeFrom) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* authority;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"https://[fe80::1]/", "https", "fe80::1", 443, "[fe80::1]", "/"},
      {"https://[2001:db8::a]:443", "https", "2001:db8::a", 443, "[2001:db8::a]:443", "/"},
      {"https://[::ffff:127.0.0.1]", "https", "::ffff:127.0.0.1", 443, "[::ffff:127.0.0.1]", "/"},
      {"https://[::1]:8443/v1?x=[1]#top", "https", "::1", 8443, "[::1]:8443", "/v1?x=[1]"},
      {"https://oauth2.example.com/token", "https", "oauth2.example.com", 443, "oauth2.example.com",
       "/token"},
      {"https://h:1?q", "https", "h", 1, "h:1", "/?q"},
      {"http://127.0.0.1:8080/x", "http", "127.0.0.1", 8080, "127.0.0.1:8080", "/x"},
      {"http://127.0.0.1", "http", "127.0.0.1", 80, "127.0.0.1", "/"},
  };
  for (const auto& c : cases) {
    auto target = http_detail::split_url(c.url);
    ASSERT_TRUE(target.has_value()) << c.url << ": " << target.error();
    EXPECT_EQ(target->scheme, c.scheme) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->authority, c.authority) << c.url;
    // The origin is built from the authority as written, so an explicit default port stays part of
    // it.
    EXPECT_EQ(target->origin, std::string(c.scheme) + "://" + c.authority) << c.url;
    EXPECT_EQ(target->path, c.path) << c.url;
  }
}

// IPv6 hosts, in whatever form, reach the TLS server the policy checked
// them for, named in brackets in the Host header.
TEST(HttpClient, IPv6HostsAreReachedOverTlsAsTheyWereChecked) {
  LoopbackCertificate certificate;
  if (!certificate.made()) GTEST_SKIP() << "openssl cannot make a certificate";
  TlsServer v4(certificate, "127.0.0.1");
  TlsServer v6(certificate, "::1");
  // IPv4 loopback is required, while a missing IPv6 one just drops the rows that need it.
  ASSERT_TRUE(v4.listening());
  TrustedFile trust(certificate.cert());
  struct Case {
    std::string host;
    const TlsServer& server;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", v4},
      {"[::ffff:127.0.0.1]", v4},  // the library took these for plain HTTP
      {"[::FFFF:7F00:1]", v4},
      {"[::1]", v6},
      {"[0:0:0:0:0:0:0:1]", v6},
  };
  bool without_v6 = false;
  for (const auto& c : cases) {
    if (!c.server.listening()) {
      without_v6 = true;
      continue;
    }
    const std::string authority = c.host + ":" + c.server.port();
    auto reply = http_send(http_get("https://" + authority + "/v1/models?x=1"));
    ASSERT_TRUE(reply.has_value()) << authority << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 200) << authority;
    // The body is the target, a space and the Host header, so this checks that Host carries the
    // host exactly as the address wrote it, for example "[::FFFF:7F00:1]" with its capitals,
    // followed by the port.
    EXPECT_EQ(reply->body, "/v1/models?x=1 " + authority);
  }
  // Skipped at the end and not inside the loop, so that the IPv4 rows are checked on every machine
  // that can make a certificate.
  if (without_v6) GTEST_SKIP() << "this machine has no IPv6 loopback for the [::1] rows";
}

// The certificate is checked against the IPv6 address the client connects
// to: one that names only 127.0.0.1 does not pass for ::1.
TEST(HttpClient, AnIPv6HostsCertificateMustNameThatAddress) {
  LoopbackCertificate certificate("IP:127.0.0.1");
  if (!certificate.made()) GTEST_SKIP() << "openssl cannot make a certificate";
  TlsServer v6(certificate, "::1");
  if (!v6.listening()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  // With the certificate trusted, the address it does not name is the one thing that can fail,
  // which separates this test from the untrusted one.
  TrustedFile trust(certificate.cert());
  auto reply = http_send(http_get("https://[::1]:" + v6.port() + "/"));
  ASSERT_FALSE(reply.has_value()) << "status " << reply->status;
  EXPECT_EQ(reply.error().kind, HttpFailure::Transport);
  EXPECT_EQ(reply.error().message, "SSLServerVerification");
}

// An address is checked as its own bytes against the certificate's IP
// entries, never against a name (the subject's CN=127.0.0.1 included) nor
// as another form of itself; a host name keeps the check of the name. A
// server that fails the check is told nothing.
TEST(HttpClient, ACertificateMustNameTheAddressOrTheNameAskedFor) {
  struct Case {
    const char* names;   // the certificate's subjectAltName
    const char* listen;  // the server's address
    std::string host;    // as the address names it
    bool passes;
  };
  const std::vector<Case> cases = {
      {"IP:::1", "::1", "[::1]", true},
      {"IP:::1", "127.0.0.1", "127.0.0.1", false},
      {"IP:127.0.0.1", "127.0.0.1", "[::ffff:127.0.0.1]", false},
      {"DNS:localhost", "127.0.0.1", "127.0.0.1", false},
      {"DNS:localhost", "127.0.0.1", "localhost", true},
      {"IP:127.0.0.1", "127.0.0.1", "localhost", false},
  };
  bool without_v6 = false;
  for (const Case& c : cases) {
    // Made anew for each row because the names differ. At the end of the row the trust is
    // withdrawn first, then the server stops, then the files go: the reverse of the order they
    // were made in.
    LoopbackCertificate certificate(c.names);
    if (!certificate.made()) GTEST_SKIP() << "openssl cannot make a certificate";
    TlsServer server(certificate, c.listen);
    if (!server.listening()) {
      without_v6 = true;
      continue;
    }
    TrustedFile trust(certificate.cert());
    const std::string url = "https://" + c.host + ":" + server.port() + "/x";
    auto reply = http_send(http_get(url));
    if (c.passes) {
      ASSERT_TRUE(reply.has_value()) << url << ": " << reply.error().message;
      EXPECT_EQ(reply->body, "/x " + c.host + ":" + server.port()) << url;
      continue;
    }
    ASSERT_FALSE(reply.has_value()) << url << ": status " << reply->status;
    EXPECT_EQ(reply.error().kind, HttpFailure::Transport) << url;
    EXPECT_EQ(reply.error().message, "SSLServerVerification") << url;
    // The certificate is checked before the request goes out, so the handler must not have run; an
    // error after sending would leave a count of 1.
    EXPECT_EQ(server.requests(), 0) << url;
  }
  if (without_v6) GTEST_SKIP() << "this machine has no IPv6 loopback for the ::1 rows";
}

// What no client could both reach and check is refused by the policy, with
// nothing sent.
TEST(HttpClient, IPv6HostsNoClientServesAreRefused) {
  test::FakeHttpServer v4;
  test::FakeHttpServer v6("::1");  // when this machine has an IPv6 loopback
  const std::string p4 = std::to_string(v4.port());
  // Not a usable port when the machine has no IPv6 loopback; the row that uses it is added just
  // when v6 is listening.
  const std::string p6 = std::to_string(v6.port());
  struct Case {
    std::string url;
    const char* why;
  };
  std::vector<Case> cases = {
      {"http://[::ffff:127.0.0.1]:" + p4 + "/x", "se exige https"},  // plain HTTP to 127.0.0.1 only
      {"https://[fe80::1%25lo]/", "servidor IPv6 no admitido"},      // a zone no certificate names
      {"https://[fe80::1%lo]/", "servidor IPv6 no admitido"},
      {"https://[v1.fe80::1]/", "servidor IPv6 no admitido"},
      {"https://[127.0.0.1]:" + p4 + "/x", "servidor IPv6 no admitido"},
      {"https://[::1::2]/", "servidor IPv6 no admitido"},
      {"https://[g::1]/", "servidor IPv6 no admitido"},
      {"https://[::1]x/", "servidor o puerto no válido"},
      {"https://[::1]:0/", "servidor o puerto no válido"},
      {"https://[::1/", "servidor o puerto no válido"},
  };
  // Plain http is refused even for ::1, a true loopback address, and although a server is there to
  // answer.
  if (v6.listening()) cases.push_back({"http://[::1]:" + p6 + "/x", "se exige https"});
  for (const auto& c : cases) {
    auto reply = http_send(http_get(c.url));
    ASSERT_FALSE(reply.has_value()) << c.url;
    EXPECT_EQ(reply.error().kind, HttpFailure::Refused) << c.url;
    EXPECT_EQ(reply.error().message,
              "dirección no admitida (" + std::string(c.why) + "): " + c.url);
  }
  EXPECT_TRUE(v4.requests().empty());
  EXPECT_TRUE(v6.requests().empty());
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndUnderThePolicy) {
  test::FakeHttpServer server;
  test::FakeHttpServer other;
  other.reply("GET", "/elsewhere", 200, "other origin");
  const std::string port = server.url().substr(server.url().rfind(':'));
  // Registers a GET route that answers with a redirect. The status and location are captured by
  // value because the handler runs long after this call has returned.
  const auto redirect = [&](const std::string& path, int status, std::string location) {
    server.on("GET", path, [status, location](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
    });
  };
  redirect("/start", 302, "/middle");
  // A relative Location, resolved against /middle, so the next request is /end with the query x=1.
  redirect("/middle", 301, "end?x=1");
  server.reply("GET", "/end", 200, "arrived");
  redirect("/away", 307, other.url() + "/elsewhere");
  // localhost is the same server under another name, so just the policy on plain http can stop
  // this hop.
  redirect("/plain", 302, "http://localhost" + port + "/end");
  redirect("/loop", 302, "/loop");
  server.on("POST", "/submit", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/end");
  });

  HttpRequest start = http_get(server.url() + "/start");
  add_bearer(start, "tok");
  auto kept = http_send(start);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), "/middle");
  // Without follow_redirects the 302 is handed back as the reply and /middle is not asked for.
  EXPECT_EQ(server.requests().size(), 1u);

  HttpOptions follow;
  follow.follow_redirects = true;
  auto followed = http_send(start, follow);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  auto seen = server.requests();
  // One request from the call before, then /start, /middle and /end.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].path, "/end");
  EXPECT_EQ(seen[3].query, "x=1");
  EXPECT_EQ(seen[3].authorization, "Bearer tok");  // same origin

  HttpRequest away = http_get(server.url() + "/away");
  add_bearer(away, "tok");
  auto moved = http_send(away, follow);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(moved->body, "other origin");
  ASSERT_EQ(other.requests().size(), 1u);
  // Another port is another origin, so the bearer token must not travel along with the redirect.
  EXPECT_EQ(other.requests()[0].authorization, "");

  auto refused = http_send(http_get(server.url() + "/plain"), follow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpFailure::Refused);
  // The error keeps the status of the redirect that led to the refused address, so a caller can
  // tell this from a refusal of its own address.
  EXPECT_EQ(refused.error().status, 302);

  // A Location whose port does not parse ends in the policy's refusal, not
  // in the library's exception, and nothing is fetched from where it wraps.
  redirect("/wrapped", 302,
           "http://127.0.0.1:" + std::to_string(65536 + std::stoi(port.substr(1))) + "/end");
  redirect("/overflow", 302, "https://127.0.0.1:99999999999/model.gguf");
  const std::size_t before = server.requests().size();
  for (const char* path : {"/wrapped", "/overflow"}) {
    auto unparsed = http_send(http_get(server.url() + path), follow);
    ASSERT_FALSE(unparsed.has_value()) << path;
    EXPECT_EQ(unparsed.error().kind, HttpFailure::Refused) << path;
    EXPECT_NE(unparsed.error().message.find("puerto no válido"), std::string::npos)
        << unparsed.error().message;
  }
  // One request for each of the two redirects. A port that wrapped onto this server would have
  // added a third.
  EXPECT_EQ(server.requests().size(), before + 2);

  auto looping = http_send(http_get(server.url() + "/loop"), follow);
  ASSERT_FALSE(looping.has_value());
  // /loop points at itself, so what ends this is the limit on the number of hops.
  EXPECT_EQ(looping.error().kind, HttpFailure::TooManyRedirects);

  auto posted = http_send(http_form(server.url() + "/submit", {{"a", "b"}}), follow);
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  EXPECT_EQ(posted->body, "arrived");
  // A 303 turns the POST into a GET without a body, unlike the 307 in the file body test, which
  // repeats the POST.
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_EQ(server.requests().back().body, "");
}

TEST(HttpClient, BodiesPastTheLimitEndTheRequest) {
  test::FakeHttpServer server;
  const std::string ten(10, 'x');
  server.reply("GET", "/ten", 200, ten);
  server.on("GET", "/chunked", [](const httplib::Request&, httplib::Response& res) {
    // Ten pieces of 4 bytes, then done() at offset 40. A chunked reply carries no Content-Length,
    // so the client cannot know the size in advance.
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 40) {
        sink.done();
        return true;
      }
      sink.write("abcd", 4);
      return true;
    });
  });
  struct Case {
    const char* path;
    std::uint64_t limit;
    bool fits;
  };
  // The limit is inclusive: a body of exactly that size fits. With a limit of 39 the chunked body
  // has delivered 36 bytes when the next 4 take it to 40 and end the request.
  const std::vector<Case> cases = {
      {"/ten", 10, true},
      {"/ten", 9, false},  // announced by Content-Length
      {"/chunked", 40, true},
      {"/chunked", 39, false},  // only counted
  };
  for (const auto& c : cases) {
    HttpOptions options;
    options.max_body_bytes = c.limit;
    auto reply = http_send(http_get(server.url() + c.path), options);
    EXPECT_EQ(reply.has_value(), c.fits) << c.path << " " << c.limit;
    if (c.fits) {
      EXPECT_EQ(reply->body.size(), c.limit);
    } else {
      EXPECT_EQ(reply.error().kind, HttpFailure::TooLarge);
      // The headers had already arrived, so the error carries the status of the reply it cut
      // short.
      EXPECT_EQ(reply.error().status, 200);
      EXPECT_EQ(reply.error().message,
                "respuesta demasiado grande (más de " + std::to_string(c.limit) + " bytes)");
    }
  }
}

TEST(HttpClient, SuccessfulBodiesStreamToTheSinkWithProgress) {
  test::FakeHttpServer server;
  std::string big;
  // Running numbers instead of one repeated character, so that a lost, doubled or misplaced piece
  // changes the text.
  for (int i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i) + ",";
  server.reply("GET", "/model.gguf", 200, big, "application/octet-stream");
  server.reply("GET", "/missing", 404, "not here");

  std::string sunk;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  HttpOptions options;
  // Returning true asks for more. sunk and seen are captured by reference and so must outlive the
  // requests that use options.
  options.sink = [&](std::string_view piece) {
    sunk += piece;
    return true;
  };
  options.progress = [&](std::uint64_t received, std::uint64_t total) {
    seen.emplace_back(received, total);
  };
  auto reply = http_send(http_get(server.url() + "/model.gguf"), options);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // With a sink the bytes of a successful reply go there and body stays empty.
  EXPECT_TRUE(reply->body.empty());
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of text.
  EXPECT_TRUE(sunk == big) << sunk.size() << " of " << big.size();
  // More than one report is needed for the loop below to compare anything.
  ASSERT_GT(seen.size(), 1u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  // The last report has received equal to total, which the client can know from Content-Length.
  EXPECT_EQ(seen.back(), std::make_pair<std::uint64_t>(big.size(), big.size()));

  sunk.clear();
  auto missing = http_send(http_get(server.url() + "/missing"), options);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  // The text of an error reply lands in body and not in the sink, so a caller who writes the sink
  // to a file does not store an error page as the download.
  EXPECT_EQ(missing->body, "not here");
  EXPECT_TRUE(sunk.empty());

  // A sink that returns false ends the request with an error of its own kind, apart from a
  // transport failure.
  options.sink = [](std::string_view) { return false; };
  auto stopped = http_send(http_get(server.url() + "/model.gguf"), options);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, HttpFailure::SinkStopped);
}

// A temporary file of `bytes`, open for reading; removed at once, so only
// the descriptor holds it.
int open_temp_file(const std::string& bytes) {
  // mkstemp replaces the six X in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vk_body_XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  EXPECT_GE(fd, 0);
  ::unlink(pattern.c_str());
  // Writing leaves the offset at the end of the file. A body that read from the current offset
  // would find nothing, so this also tests that file_body reads from the start by itself.
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The caller has to close the descriptor; that also frees the file, which no longer has a name.
  return fd;
}

TEST(HttpClient, AFileBodyIsSentAsItIsReadAndAShortFileFailsTheRequest) {
  test::FakeHttpServer server;
  std::string length;
  // length is captured by reference and written on a server thread; the test reads it after the
  // reply has come.
  server.on("POST", "/upload", [&](const httplib::Request& req, httplib::Response& res) {
    length = req.get_header_value("Content-Length");
    res.set_content("{}", "application/json");
  });
  server.on("POST", "/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/upload");
  });
  std::string bytes;
  for (int i = 0; bytes.size() < 300'000; ++i) bytes += std::to_string(i) + ";";
  const int fd = open_temp_file(bytes);

  struct Case {
    const char* path;
    std::uint64_t size;  // the length the body announces for the file
    bool sent;
  };
  // The announced length is the size given here plus 6 bytes each for "<head>" and "<tail>": the
  // third row sends 1000 of the file's bytes and a Content-Length of 1012. The last row announces
  // 10 bytes more than the file has.
  const std::vector<Case> cases = {
      {"/upload", bytes.size(), true},
      {"/moved", bytes.size(), true},  // the redirect reads the body again from its start
      {"/upload", 1000, true},         // only the first bytes of the file
      {"/upload", bytes.size() + 10, false},
  };
  for (const auto& c : cases) {
    HttpRequest request = http_json(HttpMethod::Post, server.url() + c.path, "");
    // Used in place of the empty string body; the next line replaces the JSON content type that
    // http_json set.
    request.body_stream = file_body("<head>", fd, c.size, "<tail>");
    request.content_type = "application/octet-stream";
    HttpOptions options;
    options.follow_redirects = true;
    // Cleared so that the value of the row before cannot pass for this one's.
    length.clear();
    auto reply = http_send(request, options);
    const std::string expected = "<head>" + bytes.substr(0, c.size) + "<tail>";
    if (!c.sent) {
      ASSERT_FALSE(reply.has_value()) << c.path << " " << c.size;
      EXPECT_EQ(reply.error().kind, HttpFailure::Transport);
      // The length has already been announced, so missing bytes cannot be made up for and the
      // request must fail instead of ending short.
      EXPECT_EQ(reply.error().message, "el archivo se acortó durante el envío");
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << c.path << " " << c.size << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(length, std::to_string(expected.size()));
    const auto seen = server.requests();
    // For /moved the record holds two requests; the last is the repeated POST, whose body must be
    // complete again.
    EXPECT_TRUE(seen.back().body == expected) << c.path << " " << seen.back().body.size();
    EXPECT_EQ(seen.back().content_type, "application/octet-stream");
  }
  // The caller's offset is the caller's.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
  ::close(fd);
}

TEST(HttpClient, AnotherThreadsStopEndsARequestThatHangs) {
  test::LocalPort silent;  // takes the connection, never answers
  std::stop_source source;
  HttpOptions options;
  options.stop = source.get_token();
  // Declared after source, so it is destroyed and joined first, and the lambda does not touch a
  // source that is gone.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply =
      http_send(http_get("http://" + silent.address() + "/getUpdates?timeout=50"), options);
  const auto took = since(start);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpFailure::Cancelled);
  EXPECT_EQ(reply.error().message, "petición cancelada");
  // The lower bound shows that the request was really waiting when it was stopped; 250 leaves some
  // slack below the 300 ms sleep.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);  // the read time-out is 30 s

  // Stopped before it starts: nothing is attempted.
  auto again = http_send(http_get("http://" + silent.address() + "/x"), options);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, HttpFailure::Cancelled);
}

TEST(HttpClient, WholeRequestLimitEndsASilentServer) {
  test::LocalPort silent;  // takes the connection, never answers
  HttpOptions options;
  // Limits the request as a whole and ends with TimedOut, a kind of its own.
  options.total_timeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto reply = http_send(http_get("http://" + silent.address() + "/latest.json"), options);
  const auto took = since(start);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpFailure::TimedOut);
  EXPECT_EQ(reply.error().message, "tiempo de espera agotado (500 ms)");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);  // the read time-out is 30 s

  HttpOptions short_read = http_waits(5s, 300ms);
  auto quiet = http_send(http_get("http://" + silent.address() + "/x"), short_read);
  ASSERT_FALSE(quiet.has_value());
  // The whole-request limit is not set here, and a wait that runs out by itself counts as
  // Transport, so TimedOut stands for the overall limit.
  EXPECT_EQ(quiet.error().kind, HttpFailure::Transport);
}

TEST(HttpClient, NoSecretReachesALogLineOrAnError) {
  test::FakeHttpServer server;
  server.reply("GET", "/v1/models", 200, "{}");
  server.reply("GET", "/bot777:SECRET-BOT-TOKEN/getMe", 404, "{}");
  const std::string port = server.url().substr(server.url().rfind(':'));
  const std::string closed = test::closed_loopback_url();
  const std::vector<std::string> secrets = {"SECRET-BEARER",  "SECRET-KEY",    "SECRET-BOT-TOKEN",
                                            "SECRET-REFUSED", "SECRET-CLOSED", "SECRET-HEADER"};

  // Two requests are answered, one is refused by the policy and one finds a closed port, so the
  // secrets pass through the log lines of success as well as the error texts of both failures.
  std::vector<HttpRequest> requests = {
      http_get(server.url() + "/v1/models?key=SECRET-KEY"),
      http_get(server.url() + "/bot777:SECRET-BOT-TOKEN/getMe"),
      http_get("http://localhost" + port + "/x?access_token=SECRET-REFUSED"),
      http_get(closed + "/x?api_key=SECRET-CLOSED"),
  };
  for (auto& request : requests) {
    add_bearer(request, "SECRET-BEARER");
    request.headers.emplace_back("x-api-key", "SECRET-HEADER");
  }
  // Made before the first request, so that the lines of all four are captured.
  test::LogCapture log;
  std::vector<std::string> errors;
  for (const auto& request : requests) {
    auto reply = http_send(request);
    if (!reply) errors.push_back(reply.error().message);
  }
  const std::string logged = log.text();
  // The refused and the closed address. Without this count the search through the errors below
  // could pass because there were none.
  EXPECT_EQ(errors.size(), 2u);
  // The lines must be there in masked form; otherwise a log that stayed empty would pass the
  // search for secrets.
  EXPECT_NE(logged.find("HTTP GET " + server.url() + "/v1/models?key=*** → 200"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("/bot***/getMe → 404"), std::string::npos) << logged;
  for (const auto& secret : secrets) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
    for (const auto& error : errors) EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vk
