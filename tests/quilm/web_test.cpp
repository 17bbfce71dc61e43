/*
 * Checks the small HTTP layer: how form bodies and addresses are built, and what sending a request
 * gives back. A reply with an error status still counts as a result, while an unusable address or
 * an untrusted certificate gives an error and no reply. The sending cases run against servers on
 * the loopback address.
 */
#include "quilm/web.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quilm/fake_http.h"
#include "rclone/support.h"

namespace vk {
namespace {

// A space becomes "+", "é" goes out as its two UTF-8 bytes, and "~" is escaped while "*-._" stay.
// The pair "z" stays ahead of "a", so nothing is sorted.
TEST(Web, FormEncodingKeepsTheOrderAndEscapesWhatFormsEscape) {
  EXPECT_EQ(form_encode({{"z", "a b"}, {"a", "é&=+/~*-._"}}),
            "z=a+b&a=%C3%A9%26%3D%2B%2F%7E*-._");
  EXPECT_EQ(form_encode({}), "");
}

TEST(Web, JoinedAddressesHaveOneSlash) {
  EXPECT_EQ(join_url("http://h:1/", "/v1.0/me"), "http://h:1/v1.0/me");
  EXPECT_EQ(join_url("http://h:1/prefix", "drive/v3/about?fields=user"),
            "http://h:1/prefix/drive/v3/about?fields=user");
}

TEST(Web, SendsHeadersAndQueryAndReturnsAnyStatus) {
  test::FakeHttpServer server;
  // The reply is registered under the path alone; the query is recorded apart from it.
  server.reply("GET", "/prefix/about", 401, "nope");
  HttpRequest request;
  request.url = join_url(server.url() + "/prefix", "/about?fields=user");
  request.headers = {{"Authorization", "Bearer t"}};
  auto reply = send_http(request);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->reason, "Unauthorized");
  EXPECT_EQ(reply->body, "nope");
  EXPECT_FALSE(reply->ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "fields=user");
  EXPECT_EQ(seen[0].authorization, "Bearer t");
}

TEST(Web, AddressesThatAreNotHttpAreRefused) {
  // In turn: another scheme, no scheme, and no host.
  for (const char* url : {"ftp://127.0.0.1/x", "127.0.0.1:80/x", "https:///x"}) {
    HttpRequest request;
    request.url = url;
    EXPECT_FALSE(send_http(request).has_value()) << url;
  }
}

// A server whose certificate no authority vouches for must not be talked to.
TEST(Web, UntrustedCertificateIsRefused) {
  test::TempDir dir;
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 "
                           "-keyout '" + key.string() + "' -out '" + cert.string() +
                           "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto reply = send_http(request);
  // The server is stopped and its thread joined before the check, since destroying a joinable
  // std::thread ends the program.
  server.stop();
  thread.join();
  // The message reads the status only when the check fails, which is when a reply exists.
  EXPECT_FALSE(reply.has_value()) << "status " << reply->status;
}

}  // namespace
}  // namespace vk
