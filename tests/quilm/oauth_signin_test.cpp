// The consent page's address, the loopback receiver (driven over real
// sockets as a browser would), the code exchange and the account's e-mail
// against a loopback stand-in for Google.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "network/fake_http.h"
#include "quilm/link_fakes.h"
#include "quilm/oauth.h"
#include "rclone/support.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// A browser's visit to the redirect address: sends `request` (nothing when
// empty) and returns everything the receiver answered before closing.
std::string visit(const std::string& request) {
  int fd = -1;
  // The receiver may not be listening yet when the visit starts, so connecting is tried up to 100
  // times, 20 ms apart, about two seconds in all. Each try takes a new socket, because one whose
  // connect failed can't be relied on for another attempt.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kOAuthRedirectPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(20ms);
  }
  // Returned as text, so that the caller's comparison with the expected reply fails and shows the
  // reason.
  if (fd < 0) return "NO CONNECTION";
  // With nothing to send, only the sending half is shut: the receiver reads the end of input at
  // once while this side can still read the answer. MSG_NOSIGNAL turns a write to a closed peer
  // into an error instead of a SIGPIPE, which would end the test program.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  else ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  // The replies carry no length, so the answer is complete only when the receiver closes; a
  // connection left open would block the test here.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
  ::close(fd);
  return reply;
}

// Compared byte for byte with what the receiver sends, so a change to the page's text or headers
// has to be made here too.
const std::string kSuccess =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body style='background:#0F1117;"
    "color:white;font-family:sans-serif;text-align:center;padding:60px'><h1>Veltrimak</h1><p>Cuenta "
    "vinculada correctamente. Puedes cerrar esta ventana.</p></body></html>";
const std::string kBare400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
const std::string kBare404 = "HTTP/1.1 404 Not Found\r\n\r\n";

// Holds the two base64url characters that are neither letters nor digits, and no percent sign, so
// decoding leaves it unchanged.
constexpr const char* kState = "St4te_-x";

// A receiver bound here and now, waiting for `state` on a thread of its own.
std::future<Result<std::string>> waiting_receiver(std::chrono::milliseconds timeout,
                                                  std::string state = kState) {
  // Binding happens on the caller's thread, so the port is already taken when this function
  // returns; the test with a second receiver depends on that order.
  auto receiver = OAuthRedirectReceiver::bind();
  EXPECT_TRUE(receiver.has_value()) << receiver.error();
  // A deferred future hands the failure to get() instead of leaving the caller without a result,
  // but wait_for never reports it as ready.
  if (!receiver) return std::async(std::launch::deferred, [] { return Result<std::string>(fail("not bound")); });
  // The task owns the receiver from here on. A future from std::async waits for its task when
  // destroyed, so a test that stops early still lasts until the receiver gets its code or times
  // out.
  return std::async(std::launch::async, [r = std::move(*receiver), timeout, state]() mutable {
    return r.wait_for_code(state, timeout);
  });
}

TEST(OAuthRedirect, StraysAreAnsweredAndTheCodeEndsTheWait) {
  struct Case {
    const char* name;
    // Sent in order, each on its own connection but to the same receiver. The last visit of a row
    // brings the code; the ones before it must be answered without ending the wait.
    std::vector<std::pair<std::string, std::string>> visits;  // request, expected reply
    std::string code;
  };
  // Escapes are decoded once and in either letter case: "4%2F0A%2fx%41" gives "4/0A/xA", while
  // "%252F" gives "%2F" and no slash. A '%' without two hex digits stays as it is. The last
  // request of the row with undecodable bytes has no blank line after its first line, so the
  // receiver must answer from the request line alone. A state that is only a prefix of the right
  // one, or longer than it, doesn't match.
  const Case cases[] = {
      {"an encoded code then other members",
       {{"GET /?code=4%2F0A%2fx%41&state=St4te_-x&scope=s HTTP/1.1\r\nHost: x\r\n\r\n", kSuccess}}, "4/0A/xA"},
      {"decoded once only, '+' and a lone '%' kept",
       {{"GET /?state=St4te_-x&code=a%252F+b%zz% HTTP/1.1\r\n\r\n", kSuccess}}, "a%2F+b%zz%"},
      {"code cut at the space", {{"GET /?state=St4te_-x&code=abc HTTP/1.1\r\n\r\n", kSuccess}}, "abc"},
      {"favicon, even with a code",
       {{"GET /favicon.ico?code=zzz&state=St4te_-x HTTP/1.1\r\n\r\n", kBare404},
        {"GET /?code=later&state=St4te_-x HTTP/1.1\r\n\r\n", kSuccess}},
       "later"},
      {"empty code, and an empty code beside an error",
       {{"GET /?code=&state=St4te_-x HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?code=&error=boom&state=St4te_-x HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?code=ok&state=St4te_-x HTTP/1.1\r\n\r\n", kSuccess}},
       "ok"},
      {"a closed connection and an unrelated path",
       {{"", kBare400}, {"GET /other HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?code=x9&state=St4te_-x HTTP/1.1\r\n\r\n", kSuccess}},
       "x9"},
      {"bytes that are not text, raw or encoded",
       {{"GET /?\xff\xfe HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?code=%FF%FE&state=St4te_-x HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?code=u&state=St4te_-x HTTP/1.1\r\n", kSuccess}},
       "u"},
      {"a forged or missing state is a stray",
       {{"GET /?code=forged&state=other HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?code=forged HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?code=forged&state=St4te_-xy HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?error=access_denied&state=St4te HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?error=access_denied HTTP/1.1\r\n\r\n", kBare400},
        {"GET /?code=mine&state=St4te_-x HTTP/1.1\r\n\r\n", kSuccess}},
       "mine"},
      {"the state is decoded like the code",
       {{"GET /?code=c1&state=St4te%5F-x HTTP/1.1\r\n\r\n", kSuccess}}, "c1"},
  };
  for (const Case& c : cases) {
    // Every row binds the same port again, so the receiver of the row before has to be gone by
    // now; get() at the end of the visits sees to that.
    auto waiting = waiting_receiver(10s);
    for (const auto& [request, reply] : c.visits) EXPECT_EQ(visit(request), reply) << c.name << ": " << request;
    auto code = waiting.get();
    ASSERT_TRUE(code.has_value()) << c.name << ": " << code.error();
    EXPECT_EQ(*code, c.code) << c.name;
  }
}

// The received state is decoded before it is compared. "a%b" survives because "%b" is no full
// escape, but "a%41" turns into "aA" and is a stray; only "a%2541" decodes to the expected "a%41".
TEST(OAuthRedirect, AStateHoldingAPercentSignMatchesOnlyItsEncodedForm) {
  auto waiting = waiting_receiver(10s, "a%b");
  EXPECT_EQ(visit("GET /?code=c&state=a%b HTTP/1.1\r\n\r\n"), kSuccess);
  EXPECT_EQ(waiting.get().value_or("?"), "c");
  // The get() above has to come first: it ends the first receiver, and the new one needs the same
  // port.
  waiting = waiting_receiver(10s, "a%41");
  EXPECT_EQ(visit("GET /?code=c&state=a%41 HTTP/1.1\r\n\r\n"), kBare400);  // arrives as "aA"
  EXPECT_EQ(visit("GET /?code=c&state=a%2541 HTTP/1.1\r\n\r\n"), kSuccess);
  EXPECT_EQ(waiting.get().value_or("?"), "c");
}

// An error ends the wait only when it comes with the right state; the table above has the same
// error with a wrong or missing state, which gets the bare 400 and changes nothing. The error
// value is decoded too, so "access%5Fdenied" is reported as "access_denied".
TEST(OAuthRedirect, GooglesRefusalShowsTheErrorPageAndFails) {
  auto waiting = waiting_receiver(10s);
  std::string reply = visit("GET /?error=access%5Fdenied&state=St4te_-x HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n")) << reply;
  EXPECT_NE(reply.find("Error en Autorización"), std::string::npos) << reply;
  auto code = waiting.get();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "Google OAuth error: access_denied");
}

// Runs once with no connection at all and once with a peer that connects and sends nothing, since
// a blocking read on that peer could outlast the deadline that bounds the accept.
TEST(OAuthRedirect, TimesOutAlsoWhileAConnectionSaysNothing) {
  for (bool silent_peer : {false, true}) {
    const auto start = std::chrono::steady_clock::now();
    auto waiting = waiting_receiver(1500ms);
    int fd = -1;
    if (silent_peer) {
      // Gives the wait time to begin, so that the silent connection arrives while it is running.
      std::this_thread::sleep_for(200ms);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kOAuthRedirectPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // The silent socket stays open until the checks are done; closing it sooner would give the
    // receiver an end of input to answer instead of silence.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the wait is not bounded";
    auto code = waiting.get();
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error(), "Tiempo de espera agotado (120s). Inténtalo de nuevo.");
    // The clock started before the receiver was bound, so the full 1500 ms should have passed; 100
    // ms are left as a margin.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    if (fd >= 0) ::close(fd);
  }
}

// A local process that sends a redirect's line one byte every 500 ms and
// never ends it; stops when it gets an answer (kept, with its time) or after
// `limit`.
struct TricklingClient {
  // The thread writes this and the time below without a lock, so they may be read only after it
  // has been joined.
  std::string reply;
  // Stays zero when no answer came, which fails a check for a least duration.
  std::chrono::steady_clock::duration answered_after{};
  std::thread thread;

  explicit TricklingClient(std::chrono::seconds limit) {
    thread = std::thread([this, limit] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kOAuthRedirectPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Tried once only, unlike in visit: the receiver must be bound before this client is made.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        reply = "NO CONNECTION";
        ::close(fd);
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      // The line has 26 + 1000 bytes and no line end. At one byte every 500 ms it would last over
      // eight minutes, so the limit or an answer always comes before its end.
      const std::string line = "GET /?state=St4te_-x&code=" + std::string(1000, 's');
      for (std::size_t i = 0; i < line.size() && std::chrono::steady_clock::now() - start < limit;
           ++i) {
        (void)::send(fd, &line[i], 1, MSG_NOSIGNAL);
        pollfd ready{fd, POLLIN, 0};
        // Serves as the pause between bytes and as the check for an answer. It also wakes when the
        // peer just closes; then the reply stays empty but the time is still noted.
        if (::poll(&ready, 1, 500) > 0) {
          answered_after = std::chrono::steady_clock::now() - start;
          char buffer[4096];
          for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, got);
          break;
        }
      }
      ::close(fd);
    });
  }
  // The test may have joined the thread itself to read the results. Destroying a std::thread that
  // is still joinable would end the program.
  ~TricklingClient() {
    if (thread.joinable()) thread.join();
  }
};

// A limit on the gap between bytes would not be enough here, because a byte arrives every 500 ms;
// both the whole wait and the single connection need a deadline of their own.
TEST(OAuthRedirect, ATricklingClientHoldsNeitherTheSignInNorTheConnectionPastItsTime) {
  {
    // The sign-in ends on time although the bytes keep coming.
    const auto start = std::chrono::steady_clock::now();
    auto waiting = waiting_receiver(2500ms);
    // Allowed to run for 8 s, well past the 2.5 s wait, so it is the receiver that has to stop
    // first.
    TricklingClient slow(8s);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready)
        << "the slow client held the sign-in";
    EXPECT_EQ(waiting.get().error(), "Tiempo de espera agotado (120s). Inténtalo de nuevo.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  {
    // The connection gets ten seconds from its accept; the sign-in goes on.
    auto waiting = waiting_receiver(30s);
    {
      TricklingClient slow(15s);
      // Joined before its results are read. Its own limit of 15 s lies beyond the 12 s accepted
      // below, so an answer in range can't be the client giving up.
      slow.thread.join();
      EXPECT_EQ(slow.reply, kBare400);
      EXPECT_GE(slow.answered_after, 9s);
      EXPECT_LT(slow.answered_after, 12s);
    }
    // The same receiver, still within its 30 s, must take a proper redirect once the slow
    // connection has been dropped.
    EXPECT_EQ(visit("GET /?code=after&state=St4te_-x HTTP/1.1\r\n\r\n"), kSuccess);
    EXPECT_EQ(waiting.get().value_or("?"), "after");
  }
}

// The port admits one receiver at a time. The failed bind must not disturb the one already
// waiting, which the visit afterwards shows.
TEST(OAuthRedirect, ASecondReceiverFailsAtOnceAndTheFirstCarriesOn) {
  auto first = waiting_receiver(10s);
  auto second = OAuthRedirectReceiver::bind();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().starts_with("No se pudo abrir puerto 19284: ")) << second.error();
  EXPECT_EQ(visit("GET /?code=first&state=St4te_-x HTTP/1.1\r\n\r\n"), kSuccess);
  EXPECT_EQ(first.get().value_or("?"), "first");
}

// The five are ':', '/', '=', '+' and '&'. Spaces, '%', '?', '#' and non-ASCII letters pass
// through unchanged, so this is no general URL encoder. The address is compared whole, which also
// fixes the order of its parameters.
TEST(OAuthConsentPage, EncodesOnlyTheFiveCharactersInTheFixedOrder) {
  EXPECT_EQ(encode_query_value("http://localhost:19284"), "http%3A%2F%2Flocalhost%3A19284");
  EXPECT_EQ(encode_query_value("a=b+c&d"), "a%3Db%2Bc%26d");
  EXPECT_EQ(encode_query_value("only %? #ñ text"), "only %? #ñ text");
  ScopedEnv auth("VELTRIMAK_GOOGLE_AUTH_URL", "http://127.0.0.1:9/o/oauth2/auth");
  OAuthClientConfig client{"id.apps", "secret", "http://localhost:19284"};
  // The middle value of the flow's secrets is the verifier; it must not show up in the address,
  // where only the challenge made from it belongs.
  EXPECT_EQ(build_authorization_url(kDriveAppdataScope, client, {"the-state", "unused", "the-challenge"}),
            "http://127.0.0.1:9/o/oauth2/auth?client_id=id.apps&redirect_uri=http%3A%2F%2Flocalhost%3A19284"
            "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.appdata"
            "&access_type=offline&prompt=consent&state=the-state&code_challenge=the-challenge"
            "&code_challenge_method=S256");
}

TEST(OAuthConsentPage, EachFlowHasItsOwnStateAndVerifier) {
  // The example pair of the PKCE standard (RFC 7636, appendix B).
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto one = new_oauth_flow_secrets();
  auto two = new_oauth_flow_secrets();
  ASSERT_TRUE(one && two);
  for (const auto* flow : {&*one, &*two}) {
    for (const std::string& text : {flow->state, flow->verifier}) {
      // Base64 turns 32 bytes into 42.7 characters, rounded up to 43 when the padding is left off.
      EXPECT_EQ(text.size(), 43u) << text;  // 32 bytes, unpadded
      EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << text;
    }
    EXPECT_EQ(flow->challenge, pkce_challenge(flow->verifier));
  }
  EXPECT_NE(one->state, two->state);
  EXPECT_NE(one->verifier, two->verifier);
  EXPECT_NE(one->state, one->verifier);
}

// Points the client's settings and the Google addresses at a loopback server through environment
// variables. The server is declared first because the variables below are built from its address,
// and members are initialised in the order of declaration.
class GoogleStandIn : public testing::Test {
 protected:
  test::FakeHttpServer google;
  ScopedEnv id{"VELTRIMAK_GOOGLE_CLIENT_ID", "the id"};
  ScopedEnv secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "the secret"};
  ScopedEnv token{"VELTRIMAK_GOOGLE_TOKEN_URL", google.url() + "/token"};
  ScopedEnv drive{"VELTRIMAK_DRIVE_API_URL", google.url()};
  ScopedEnv auth{"VELTRIMAK_GOOGLE_AUTH_URL", google.url() + "/o/oauth2/auth"};
  // Must repeat the id and secret set above, since the full sign-in reads those from the
  // environment while its expected address is built from this.
  OAuthClientConfig client{"the id", "the secret", "http://localhost:19284"};
};

TEST_F(GoogleStandIn, TheExchangePostsTheFormAndReadsTheReply) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string refresh_token;  // expected, when it succeeds
    std::string error;          // expected prefix, when it fails
  };
  const Case cases[] = {
      {"with a refresh token", 200, R"({"access_token":"at","expires_in":3599,"refresh_token":"rt"})", "rt", ""},
      {"without one", 200, R"({"access_token":"at","expires_in":3599})", "", ""},
      {"refused", 400, R"({"error":"invalid_grant"})", "", R"(Token exchange failed: {"error":"invalid_grant"})"},
      {"no expiry", 200, R"({"access_token":"at"})", "", "Parse error: "},
  };
  for (const Case& c : cases) {
    test::FakeHttpServer server;
    // Covers the fixture's value for this row only, so each row has a server of its own and can
    // expect exactly one request.
    ScopedEnv point("VELTRIMAK_GOOGLE_TOKEN_URL", server.url() + "/token");
    server.reply("POST", "/token", c.status, c.body);
    // Taken before the exchange and cut to whole seconds, so the expiry can't be earlier than this
    // plus 3599; five seconds are allowed for a slow run.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto tokens = exchange_oauth_code("4/0A&b=c", client, "the-verifier");
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    // The form encodes more than the consent page's address does: a space becomes '+' and the
    // code's '/', '&' and '=' are escaped, so that "4/0A&b=c" stays one field.
    EXPECT_EQ(server.requests()[0].body,
              "code=4%2F0A%26b%3Dc&client_id=the+id&client_secret=the+secret"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A19284&grant_type=authorization_code"
              "&code_verifier=the-verifier")
        << c.name;
    // A filled error column marks a row that must fail. A reply without a refresh token is no
    // failure and leaves that field empty, but one without an expiry is.
    if (!c.error.empty()) {
      ASSERT_FALSE(tokens.has_value()) << c.name;
      EXPECT_TRUE(tokens.error().starts_with(c.error)) << c.name << ": " << tokens.error();
      continue;
    }
    ASSERT_TRUE(tokens.has_value()) << c.name << ": " << tokens.error();
    EXPECT_EQ(tokens->access_token, "at");
    EXPECT_EQ(tokens->refresh_token, c.refresh_token) << c.name;
    EXPECT_GE(tokens->expires_at, before + 3599);
    EXPECT_LE(tokens->expires_at, before + 3599 + 5);
  }
}

// The 401 row carries a perfectly good address and must still fail, so the status counts before
// the body. A missing address and one that isn't a string share one error.
TEST_F(GoogleStandIn, TheEmailComesFromDrivesAbout) {
  struct Case {
    int status;
    std::string body;
    std::string email;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {200, R"({"user":{"emailAddress":"ana@example.com","displayName":"Ana"}})", "ana@example.com", true},
      {401, R"({"user":{"emailAddress":"ana@example.com"}})", "No se pudo obtener info de cuenta Google", false},
      {200, R"({"user":{}})", "Email no encontrado en respuesta de Google", false},
      {200, R"({"user":{"emailAddress":5}})", "Email no encontrado en respuesta de Google", false},
      {200, "not json", "Parse: ", false},
  };
  for (const Case& c : cases) {
    test::FakeHttpServer server;
    ScopedEnv point("VELTRIMAK_DRIVE_API_URL", server.url());
    server.reply("GET", "/drive/v3/about", c.status, c.body);
    auto email = fetch_google_email("tok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].query, "fields=user");
    EXPECT_EQ(server.requests()[0].authorization, "Bearer tok");
    if (c.ok) {
      EXPECT_EQ(email.value_or("?"), c.email);
    } else {
      ASSERT_FALSE(email.has_value()) << c.body;
      EXPECT_TRUE(email.error().starts_with(c.email)) << email.error();
    }
  }
}

// The whole sign-in, with a stand-in browser that follows the consent page
// straight to the redirect.
TEST_F(GoogleStandIn, TheFullDriveSignInOpensTheConsentPageAndExchangesTheCode) {
  google.reply("POST", "/token", 200, R"({"access_token":"full-at","expires_in":3600,"refresh_token":"full-rt"})");
  // Declared outside the call because the opener fills both by reference and they are read after
  // the sign-in returns.
  std::string opened;
  std::future<std::string> browser;
  auto tokens = authorize_drive_full_access(
      [&](const std::string& url) {
        opened = url;
        const std::string state = test::query_param(url, "state");
        // visit returns only once the receiver has answered and closed, so it runs on its own
        // thread and lets the opener return at once.
        browser = std::async(std::launch::async, [state] {
          return visit("GET /?code=the%2Dcode&state=" + state + "&scope=x HTTP/1.1\r\n\r\n");
        });
      },
      10s);
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  EXPECT_EQ(tokens->access_token, "full-at");
  EXPECT_EQ(tokens->refresh_token, "full-rt");
  EXPECT_EQ(browser.get(), kSuccess);
  const std::string state = test::query_param(opened, "state");
  const std::string challenge = test::query_param(opened, "code_challenge");
  // State and challenge are random, so they are taken from the opened address and put back into
  // the expected one; the verifier is left empty because the address doesn't use it.
  EXPECT_EQ(opened, build_authorization_url(kDriveFullScope, client, {state, "", challenge}));
  ASSERT_EQ(google.requests().size(), 1u);
  const std::string body = google.requests()[0].body;
  EXPECT_TRUE(body.starts_with("code=the-code&")) << body;
  // 15 is the length of "&code_verifier=". The verifier is the form's last field, so the rest of
  // the body is its value.
  const std::string verifier = body.substr(body.find("&code_verifier=") + 15);
  // Ties the two halves of the flow together: the verifier posted at the end must hash to the
  // challenge shown at the start.
  EXPECT_EQ(pkce_challenge(verifier), challenge);
  EXPECT_EQ(body.find(state), std::string::npos) << "the state stays between browser and receiver";
}

// The opener does nothing, so no code arrives and the token endpoint must not be called at all.
TEST_F(GoogleStandIn, ABrowserThatNeverComesBackEndsInTheTimeOut) {
  auto tokens = authorize_drive_full_access([](const std::string&) {}, 300ms);
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error(), "Tiempo de espera agotado (120s). Inténtalo de nuevo.");
  EXPECT_TRUE(google.requests().empty());
}

}  // namespace
}  // namespace vk
