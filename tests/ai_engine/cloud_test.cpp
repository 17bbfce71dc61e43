// The cloud calls against fake providers on 127.0.0.1: the chat completion,
// Google's generateContent, the error mapping and its WARN line, and the
// cloud road of generate.
#include "ai_engine/cloud.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "ai_engine/engine_fixture.h"
#include "ai_engine/inference.h"
#include "crypto/crypto.h"
#include "crypto/log_capture.h"
#include "network/fake_http.h"
#include "network/local_port.h"
#include "network/reply_limits.h"
#include "storage/settings.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::LogCapture;
using test::state_name;

// Works by whole lines, so the size of the result tells how often a message was logged, not just
// whether it was.
std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

// The values are floats, as the engine takes them. The expected bodies below therefore show their
// widened form, not 0.7 and 0.9.
GenerationParams params(std::uint32_t max_tokens = 512, float temperature = 0.7f,
                        float top_p = 0.9f) {
  return GenerationParams{max_tokens, temperature, top_p};
}

// Both arguments are raw JSON pasted into the body. A text needs its own quotes, as in R"("a")",
// while null, 12 or an array can be passed as they are.
std::string chat_reply(const std::string& content_json, const std::string& usage = "") {
  std::string body = R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)" +
                     content_json + "}}]";
  // Empty leaves the key out altogether, which is a different case from passing "null".
  if (!usage.empty()) body += R"(,"usage":)" + usage;
  return body + "}";
}

TEST(ChatRequestBody, KeysInByteOrderFloatsWidenedNaNAsNull) {
  // Compares the exact text, so key order and number format count too. 0.7f has no exact binary
  // form; widened to double it prints as 0.699999988079071.
  EXPECT_EQ(chat_request_body("m", "p", params()),
            R"({"max_tokens":512,"messages":[{"content":"p","role":"user"}],"model":"m",)"
            R"("stream":false,"temperature":0.699999988079071,"top_p":0.8999999761581421})");
  // JSON has no NaN, so it is written as null. A limit of 0 is passed on unchanged, and 1.0f keeps
  // its decimal point.
  EXPECT_EQ(chat_request_body("m", "p", params(0, std::nanf(""), 1.0f)),
            R"({"max_tokens":0,"messages":[{"content":"p","role":"user"}],"model":"m",)"
            R"("stream":false,"temperature":null,"top_p":1.0})");
}

TEST(MessageContentText, StringsArraysAndEverythingElse) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Text is returned untrimmed. The parts of an array are joined with nothing between them, and a
  // part that is no object, or whose text is missing or no string, is skipped: of 1, "x" and "y"
  // in the third case only "y" remains. A lone object gives nothing even when it has a text.
  const Case cases[] = {
      {R"("  hola  ")", "  hola  "},
      {R"([{"type":"text","text":"Hola"},{"type":"text"},{"text":" mundo"}])", "Hola mundo"},
      {R"([{"text":1},"x",{"text":"y"}])", "y"},
      {"null", ""},
      {"42", ""},
      {"true", ""},
      {R"({"text":"no"})", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_content_text(Json::parse(c.json)), c.text) << c.json;
}

TEST(ValidHeaderKey, ControlBytesAndDelAreRefused) {
  // Spaces and bytes above 0x7F pass, so the two UTF-8 bytes of an accented letter are accepted.
  EXPECT_TRUE(valid_header_key("sk-abc DEF\xC3\xA9"));
  EXPECT_FALSE(valid_header_key("sk\n"));
  // The length is given because a string built from the bare literal would end at the zero byte
  // and test only "a".
  EXPECT_FALSE(valid_header_key(std::string("a\0b", 3)));
  EXPECT_FALSE(valid_header_key("a\x7F"));
  EXPECT_FALSE(valid_header_key("\tkey"));
}

TEST(CloudChat, SendsTheBodyAndBearerAndReadsTheReply) {
  FakeHttpServer server;
  server.reply("POST", "/v1/chat/completions", 200,
               chat_reply(R"("  Hola  ")", R"({"completion_tokens":7,"total_tokens":9})"));
  auto out = cloud_chat_completion(server.url() + "/v1/chat/completions", " sk-1", "gpt-x",
                                   "di \"hola\"", params());
  ASSERT_TRUE(out.has_value()) << out.error();
  // The spaces around the text survive; blankness decides whether a reply is usable, but nothing
  // is trimmed.
  EXPECT_EQ(out->text, "  Hola  ");
  // The count is completion_tokens, not the total of 9.
  EXPECT_EQ(out->tokens, 7u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].authorization, "Bearer  sk-1");  // the key as loaded, not trimmed
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The exact form of the body is pinned by the ChatRequestBody test, so here it is enough that
  // the call sends what that function builds.
  EXPECT_EQ(seen[0].body, chat_request_body("gpt-x", "di \"hola\"", params()));
}

TEST(CloudChat, RepliesWithoutUsableTextOrUsage) {
  struct Case {
    std::string body;
    std::string expected;  // the text, or the error code
    bool ok;
  };
  // Missing or null usage costs only the token count, never the answer. Missing choices, a content
  // that is neither string nor array, and text made only of white space all count as an invalid
  // reply, although the status is 200.
  const Case cases[] = {
      {chat_reply(R"([{"type":"text","text":"Hola"},{"type":"x"},{"text":" mundo"}])"),
       "Hola mundo", true},
      {chat_reply(R"("a")"), "a", true},                                 // no usage
      {chat_reply(R"("a")", "null"), "a", true},                         // usage null
      {chat_reply(R"("a")", R"({"completion_tokens":null})"), "a", true},
      {chat_reply("null"), "AI_PROVIDER_RESPONSE_INVALID", false},
      {chat_reply("12"), "AI_PROVIDER_RESPONSE_INVALID", false},
      {chat_reply(R"({"text":"a"})"), "AI_PROVIDER_RESPONSE_INVALID", false},
      {chat_reply(R"(" \n\t ")"), "AI_PROVIDER_RESPONSE_INVALID", false},
      {R"({"choices":[]})", "AI_PROVIDER_RESPONSE_INVALID", false},
      {R"({"object":"chat.completion"})", "AI_PROVIDER_RESPONSE_INVALID", false},
      {R"({"choices":[{"message":{}}]})", "AI_PROVIDER_RESPONSE_INVALID", false},
      {"not json", "AI_PROVIDER_RESPONSE_INVALID", false},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.reply("POST", "/chat/completions", 200, c.body);
    auto out = cloud_chat_completion(server.url() + "/chat/completions", "k", "m", "p", params());
    if (c.ok) {
      ASSERT_TRUE(out.has_value()) << c.body << ": " << out.error();
      EXPECT_EQ(out->text, c.expected) << c.body;
      // No successful case here names a count, so zero stands for unknown.
      EXPECT_EQ(out->tokens, 0u) << c.body;
    } else {
      ASSERT_FALSE(out.has_value()) << c.body;
      EXPECT_EQ(out.error(), c.expected) << c.body;
    }
  }
}

TEST(CloudChat, UnsentAndUnansweredCallsFailAsRequestFailed) {
  // Nobody listens.
  auto refused = cloud_chat_completion(test::closed_loopback_url() + "/v1/chat/completions", "k",
                                       "m", "p", params());
  // Without any answer there is no status to map, so the call reports its own failure code.
  EXPECT_EQ(refused.error(), "AI_PROVIDER_REQUEST_FAILED");

  FakeHttpServer server;
  // This reply would make the call succeed, so the failure below can only come from the check made
  // before sending.
  server.reply("POST", "/v1/chat/completions", 200, chat_reply(R"("a")"));
  // A key that is no header value: nothing reaches the server.
  auto bad_key =
      cloud_chat_completion(server.url() + "/v1/chat/completions", "sk\nX: y", "m", "p", params());
  // The line break in the key would end the header and begin a new one, so the key is refused
  // instead of being sent.
  EXPECT_EQ(bad_key.error(), "AI_PROVIDER_REQUEST_FAILED");
  EXPECT_TRUE(server.requests().empty());

  // An address the client refuses (plain http elsewhere than 127.0.0.1).
  auto not_https = cloud_chat_completion("http://example.invalid/v1/chat/completions", "k", "m",
                                         "p", params());
  EXPECT_EQ(not_https.error(), "AI_PROVIDER_REQUEST_FAILED");
}

TEST(CloudChat, ASilentProviderEndsAfterTheReadWait) {
  FakeHttpServer server;
  // The handler waits on the server's side, so the connection is made and the request taken, but
  // no byte comes back in time.
  server.on("POST", "/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(5s);
    res.set_content(chat_reply(R"("late")"), "application/json");
  });
  // A steady clock, so a change of the system time cannot disturb the measured wait.
  const auto start = std::chrono::steady_clock::now();
  auto out = cloud_chat_completion(server.url() + "/v1/chat/completions", "k", "m", "p", params(),
                                   CloudWaits{1s, 1s});
  // Ended by the 1 s read wait, well before the reply at 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_EQ(out.error(), "AI_PROVIDER_REQUEST_FAILED");
}

// A provider that answers one byte every 100 ms, well inside the read wait:
// the whole reply when `head` is set, else the head at once and then its body.
// Only a limit on the whole call ends such a call.
class TricklingProvider {
 public:
  // The thread starts in the body, once the members it reads are all initialised. It serves a
  // single connection, so each case needs a provider of its own.
  explicit TricklingProvider(bool head) : head_(head) {
    thread_ = std::thread([this] { serve(); });
  }
  // The flag ends a sending loop at its next byte, and the shutdown covers the case where no
  // client ever connected. Joining here, before the members are destroyed, keeps the thread from
  // using a port or flag that is gone.
  ~TricklingProvider() {
    stop_ = true;
    ::shutdown(port_.fd(), SHUT_RDWR);  // wakes a waiting accept
    // Waits at most for one pause of the loop, about 100 ms, plus the send in progress.
    thread_.join();
  }
  std::string url() const { return "http://" + port_.address(); }

 private:
  void serve() {
    const int fd = ::accept(port_.fd(), nullptr, nullptr);
    // Reached when the destructor shuts the port before a client came; there is nothing to close
    // then.
    if (fd < 0) return;
    // Announces 100000 bytes. At ten bytes a second that takes 10000 s, so the body cannot
    // complete during a test.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    std::string rest = std::string(head_ ? "" : head);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default signal
    // would end the whole test process.
    if (!rest.empty()) (void)::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // From here on the bytes go out singly: the head and the body, or the body alone when the head
    // has already gone.
    rest = head_ ? head + std::string(100000, ' ') : std::string(100000, ' ');
    for (char c : rest) {
      // A send that fails means the client hung up, which is how the loop ends once the call has
      // hit its limit.
      if (stop_ || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);
    }
    ::close(fd);
  }

  bool head_;
  test::LocalPort port_;
  // Set by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CloudCalls, ATricklingProviderEndsAtTheWholeCallLimit) {
  struct Case {
    const char* name;
    bool head;    // the head trickles too: no status ever arrives
    bool models;  // the model list rather than a chat
    std::string error;
  };
  // What had arrived decides the code. With the head trickling, the 17 bytes of the status line
  // need about 1.6 s, past the 1.5 s limit, so there is no status and each call gives its own
  // failure. With the body trickling, the 200 is in and only the body is cut short, so the reply
  // is invalid.
  const Case cases[] = {
      {"chat, head trickling", true, false, "AI_PROVIDER_REQUEST_FAILED"},
      {"chat, body trickling", false, false, "AI_PROVIDER_RESPONSE_INVALID"},
      {"model list, head trickling", true, true, "AI_PROVIDER_MODELS_FETCH_FAILED"},
      {"model list, body trickling", false, true, "AI_PROVIDER_RESPONSE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TricklingProvider provider(c.head);
    ::setenv(kOpenAIUrlEnv, provider.url().c_str(), 1);
    // Each byte arrives within 100 ms, so the 1 s read wait never runs out. The third value limits
    // the whole call.
    const CloudWaits waits{1s, 1s, 1500ms};
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (c.models) {
      // The model list takes its address from the environment, the chat as an argument; both lead
      // to the same provider.
      error = list_provider_models(AIProvider::OpenAI, "k", waits).error();
    } else {
      error = cloud_chat_completion(provider.url() + "/v1/chat/completions", "k", "m", "p",
                                    params(), waits)
                  .error();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::unsetenv(kOpenAIUrlEnv);
    EXPECT_EQ(error, c.error);
    // The lower bound shows that the whole-call limit ended the call and not one of the 1 s waits.
    // It sits 100 ms under the limit to allow for timer slack.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 4s) << "the call outlived its limit";
  }
}

// A provider that answers more than a reply may hold: the call ends with its
// own failure, whether the size was announced or the body just kept coming.
TEST(CloudReplies, AnOversizedBodyIsTheCallsOwnFailure) {
  // One byte over the bound, the smallest size that must be refused.
  const std::string big(kProviderReplyMaxBytes + 1, ' ');
  struct Case {
    const char* name;
    int status;
    bool announced;
    std::string chat;    // the chat completion's error
    std::string google;  // generateContent's
    std::string models;  // the model list's
  };
  // The status is judged before the size: a 401 stays an auth failure and a 500 gives each call
  // its own failure code, though neither body can be read to its end. Only under a 2xx does the
  // size make the reply invalid.
  const Case cases[] = {
      {"2xx announced", 200, true, "AI_PROVIDER_RESPONSE_INVALID", "AI_PROVIDER_RESPONSE_INVALID",
       "AI_PROVIDER_RESPONSE_INVALID"},
      {"2xx endless", 200, false, "AI_PROVIDER_RESPONSE_INVALID", "AI_PROVIDER_RESPONSE_INVALID",
       "AI_PROVIDER_RESPONSE_INVALID"},
      {"401 endless", 401, false, "AI_PROVIDER_AUTH_INVALID", "AI_PROVIDER_AUTH_INVALID",
       "AI_PROVIDER_AUTH_INVALID"},
      {"500 announced", 500, true, "AI_PROVIDER_REQUEST_FAILED", "AI_PROVIDER_REQUEST_FAILED",
       "AI_PROVIDER_MODELS_FETCH_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // Holds references to the case and the big body. Both outlive the server, which is destroyed
    // at the end of each round.
    auto respond = [&c, &big](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // A body set as a whole is sent with its length, so the reader can refuse it up front. The
      // chunked one names no length, and the reader must count what arrives.
      if (c.announced) {
        res.set_content(big, "application/json");
        return;
      }
      // Never ends by itself: only the reader's bound stops it.
      res.set_chunked_content_provider("application/json",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         static const std::string piece(64 * 1024, ' ');
                                         // Write reports false once the reader has closed the
                                         // connection, and that ends the provider.
                                         return sink.write(piece.data(), piece.size());
                                       });
    };
    // One responder serves the three calls, so a case differs between them only in the error code
    // each gives.
    for (const char* path : {"/v1/chat/completions", "/v1beta/models/m:generateContent"})
      server.on("POST", path, respond);
    server.on("GET", "/v1/models", respond);
    ::setenv(kOpenAIUrlEnv, server.url().c_str(), 1);
    ::setenv(kGoogleAIUrlEnv, server.url().c_str(), 1);

    // Spells out the endpoint, while the two calls after it find the server through the variables
    // set above.
    auto chat =
        cloud_chat_completion(server.url() + "/v1/chat/completions", "k", "m", "p", params());
    ASSERT_FALSE(chat.has_value());
    EXPECT_EQ(chat.error(), c.chat);
    auto generated = google_generate("models/m", "k", "p", params());
    ASSERT_FALSE(generated.has_value());
    EXPECT_EQ(generated.error(), c.google);
    auto listed = list_provider_models(AIProvider::OpenAI, "k");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), c.models);
  }
  ::unsetenv(kOpenAIUrlEnv);
  ::unsetenv(kGoogleAIUrlEnv);
}

TEST(CloudChat, ARefusalIsMappedAndLoggedOnce) {
  FakeHttpServer server;
  server.reply("POST", "/v1/chat/completions", 401,
               R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error",)"
               R"("code":"invalid_api_key"}})");
  // Must exist before the call, since the line is written while the call runs.
  LogCapture capture;
  const std::string url = server.url() + "/v1/chat/completions";
  auto out = cloud_chat_completion(url, "sk-secret-key", "m", "p", params());
  const std::string log = capture.text();
  EXPECT_EQ(out.error(), "AI_PROVIDER_AUTH_INVALID");
  auto warn = lines_with(log, "WARN");
  // Exactly one line: a second would mean that a refusal is logged in two places.
  ASSERT_EQ(warn.size(), 1u) << log;
  EXPECT_NE(warn[0].find("zadurivud_ivo::ai_engine::cloud"), std::string::npos);
  // The address, the status, the resulting code and the provider's four fields share one line. A
  // field the provider did not send shows as empty quotes, as status does here.
  EXPECT_NE(warn[0].find("Cloud chat request (" + url +
                         ") failed: 401 -> AI_PROVIDER_AUTH_INVALID (message='Incorrect API key "
                         "provided' status='' type='invalid_request_error' code='invalid_api_key')"),
            std::string::npos)
      << warn[0];
  // The request carried the key in its header, but the log must not show it.
  EXPECT_EQ(log.find("sk-secret-key"), std::string::npos);
}

// ---- the error mapping ----

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    // Little endian puts the low byte first, and for ASCII the high byte is zero: "A" becomes 41
    // 00. Other characters would come out wrong.
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(MapProviderError, CodeAndWarnLineForEachKindOfBody) {
  const std::string html(1000, 'h');
  // Exactly at the limit, so it must appear whole and without the dots.
  const std::string exactly_320(320, 'z');
  // The capital marks the first character past the limit: a cut one place too late would show it.
  const std::string cut_321 = std::string(320, 'y') + "Y";
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    // FALLBACK is the code handed in by the caller; it comes back when neither the words nor the
    // status decide.
    std::string code;
    // The four fields when the error is an object with usable members, else the body itself, cut
    // to 320 characters. An error that is a string or null, or whose status is a number, falls
    // back to the body.
    std::string detail;
  };
  // Words can overrule a status: a 403 that speaks of a rate limit is a rate limit, and a 400
  // about an invalid key is an auth failure. The cut counts characters, not bytes: an accented
  // letter and 319 x fill the 320 though they take 321 bytes. Text is turned into UTF-8 first, so
  // the single byte E8 in ISO-8859-1 becomes C3 A8, a byte that cannot be decoded becomes the
  // replacement character, and a byte-order mark is removed.
  const Case cases[] = {
      {401, "application/json", R"({"error":{"message":"You exceeded your current quota"}})",
       "AI_PROVIDER_AUTH_INVALID", "message='You exceeded your current quota' status='' type='' code=''"},
      {429, "application/json",
       R"({"error":{"message":"You exceeded your current quota, check your plan and billing",)"
       R"("type":"insufficient_quota","code":"insufficient_quota"}})",
       "AI_PROVIDER_QUOTA_EXHAUSTED",
       "message='You exceeded your current quota, check your plan and billing' status='' "
       "type='insufficient_quota' code='insufficient_quota'"},
      {400, "application/json",
       R"({"error":{"code":400,"message":"API KEY NOT VALID. Please pass a valid API key.",)"
       R"("status":"INVALID_ARGUMENT"}})",
       "AI_PROVIDER_AUTH_INVALID",
       "message='API KEY NOT VALID. Please pass a valid API key.' status='INVALID_ARGUMENT' "
       "type='' code='400'"},
      {403, "application/json", R"({"error":{"status":"PERMISSION_DENIED"}})",
       "AI_PROVIDER_FORBIDDEN", "message='' status='PERMISSION_DENIED' type='' code=''"},
      {403, "application/json", R"({"error":{"message":"Rate limit reached"}})",
       "AI_PROVIDER_RATE_LIMITED", "message='Rate limit reached' status='' type='' code=''"},
      {429, "", "", "AI_PROVIDER_RATE_LIMITED", ""},
      {500, "text/html", html, "FALLBACK", std::string(320, 'h') + "..."},
      {404, "application/json", R"({"error":"Not found"})", "FALLBACK", R"({"error":"Not found"})"},
      {401, "application/json", R"({"error":null})", "AI_PROVIDER_AUTH_INVALID", R"({"error":null})"},
      {500, "application/json", R"({"error":{"message":"x","status":500}})", "FALLBACK",
       R"({"error":{"message":"x","status":500}})"},
      {503, "application/json", R"({"error":{"message":"overloaded","code":[1,2]}})", "FALLBACK",
       "message='overloaded' status='' type='' code='[1,2]'"},
      {500, "text/plain", exactly_320, "FALLBACK", exactly_320},
      {500, "text/plain", cut_321, "FALLBACK", std::string(320, 'y') + "..."},
      {500, "text/plain", "\xC3\xA9" + std::string(320, 'x'), "FALLBACK",
       "\xC3\xA9" + std::string(319, 'x') + "..."},
      // The byte-order mark outranks the header.
      {400, "application/json; charset=ISO-8859-1",
       "\xFF\xFE" + utf16le(R"({"error":{"message":"Invalid API key"}})"),
       "AI_PROVIDER_AUTH_INVALID", "message='Invalid API key' status='' type='' code=''"},
      {400, "application/json; charset=\"ISO-8859-1\"",
       "{\"error\":{\"message\":\"acc\xE8s refus\xE9\"}}", "FALLBACK",
       "message='acc\xC3\xA8s refus\xC3\xA9' status='' type='' code=''"},
      // An unknown charset, and bytes that are no UTF-8.
      {400, "text/plain; charset=no-such-set", "a\xFFz", "FALLBACK", "a\xEF\xBF\xBDz"},
      {418, "", "\xEF\xBB\xBFteapot", "FALLBACK", "teapot"},
  };
  for (const Case& c : cases) {
    HttpReply reply;
    reply.status = c.status;
    reply.body = c.body;
    // An empty type means no header at all, which is not the same as a header with an empty value.
    if (!c.content_type.empty()) reply.headers.emplace_back("Content-Type", c.content_type);
    LogCapture capture;
    // Returns the code and writes the line in one call, so both are checked from the same run.
    const std::string code = map_provider_error(reply, "Label", "FALLBACK");
    const std::string log = capture.text();
    EXPECT_EQ(code, c.code) << c.status << " " << c.body;
    auto warn = lines_with(log, "WARN");
    ASSERT_EQ(warn.size(), 1u) << log;
    const std::string tail =
        "Label failed: " + std::to_string(c.status) + " -> " + c.code + " (" + c.detail + ")";
    // Only the end is compared, because the logger puts its own prefix before the message. An
    // empty body still leaves its pair of brackets: "Label failed: 429 -> AI_PROVIDER_RATE_LIMITED
    // ()".
    EXPECT_TRUE(warn[0].ends_with(tail)) << warn[0] << "\nwanted: " << tail;
  }
}

TEST(ClassifyProviderError, WordsOutrankStatusesBut401OutranksQuota) {
  // Sets the message alone, so the outcome depends on the status and these words.
  auto payload = [](const char* message) {
    provider::ProviderErrorPayload p;
    p.message = message;
    return std::optional(p);
  };
  // The word points to a used-up quota, but a 401 is settled first.
  EXPECT_EQ(classify_provider_error(401, payload("quota")), "AI_PROVIDER_AUTH_INVALID");
  EXPECT_EQ(classify_provider_error(500, payload("Too Many Requests")), "AI_PROVIDER_RATE_LIMITED");
  // The words alone would mean forbidden, so a 429 is settled before they are looked at. In the
  // next check the same kind of words decides, because a 200 says nothing.
  EXPECT_EQ(classify_provider_error(429, payload("access denied")), "AI_PROVIDER_RATE_LIMITED");
  EXPECT_EQ(classify_provider_error(200, payload("not allowed")), "AI_PROVIDER_FORBIDDEN");
  // No payload and a status without a rule: no verdict, which leaves the choice to the caller's
  // fallback.
  EXPECT_EQ(classify_provider_error(402, std::nullopt), std::nullopt);
  EXPECT_EQ(classify_provider_error(403, std::nullopt), "AI_PROVIDER_FORBIDDEN");
  // Only ASCII letters are lowered: "AUTHENTİCATION" (dotted İ) stays unmatched.
  EXPECT_EQ(classify_provider_error(400, payload("AUTHENT\xC4\xB0" "CATION")), std::nullopt);
  provider::ProviderErrorPayload coded;
  // With no message to go by, the code's text alone decides, though the status is a plain 400.
  coded.code = Json("RESOURCE_EXHAUSTED");
  EXPECT_EQ(classify_provider_error(400, coded), "AI_PROVIDER_QUOTA_EXHAUSTED");
}

TEST(ProviderErrorCodeText, EachJsonKind) {
  // A string comes out without its JSON quotes, other kinds as their JSON text, and a missing code
  // as nothing. This is what fills the code field of the WARN line.
  EXPECT_EQ(provider_error_code_text(std::nullopt), "");
  EXPECT_EQ(provider_error_code_text(Json(401)), "401");
  EXPECT_EQ(provider_error_code_text(Json(1.5)), "1.5");
  EXPECT_EQ(provider_error_code_text(Json("x y")), "x y");
  EXPECT_EQ(provider_error_code_text(Json(true)), "true");
  EXPECT_EQ(provider_error_code_text(Json::parse("[1,2]")), "[1,2]");
  EXPECT_EQ(provider_error_code_text(Json::parse(R"({"a":1})")), R"({"a":1})");
}

// ---- Google ----

std::string google_reply(const std::string& candidates, const std::string& usage = "") {
  // As with chat_reply, both arguments are raw JSON, and an empty usage leaves its key out.
  std::string body = R"({"candidates":)" + candidates;
  if (!usage.empty()) body += R"(,"usageMetadata":)" + usage;
  return body + "}";
}

class GoogleTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(kGoogleAIUrlEnv, server_.url().c_str(), 1); }
  void TearDown() override { ::unsetenv(kGoogleAIUrlEnv); }
  // Built before SetUp and destroyed after TearDown, so the variable never names a server that is
  // gone.
  FakeHttpServer server_;
};

TEST_F(GoogleTest, SendsTheModelUnescapedAndTheKeyEncoded) {
  server_.reply("POST", R"(/v1beta/models/gemma-4-26b-a4b-it:generateContent)", 200,
                google_reply(R"([{"content":{"parts":[{"text":"Hola"}]}}])",
                             R"({"candidatesTokenCount":3})"));
  // The model id brings its own "models/" part, so the call must not add one.
  auto out = google_generate("models/gemma-4-26b-a4b-it", "a+b c&d", "p", params(64));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->text, "Hola");
  EXPECT_EQ(out->tokens, 3u);
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The slash and colon stay as they are; escaped, they would miss the registered path.
  EXPECT_EQ(seen[0].path, "/v1beta/models/gemma-4-26b-a4b-it:generateContent");
  // Form encoding: the plus becomes %2B, the space a plus and the ampersand %26. A bare ampersand
  // would end the key early and start another parameter.
  EXPECT_EQ(seen[0].query, "key=a%2Bb+c%26d");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"contents":[{"parts":[{"text":"p"}]}],"generationConfig":{"maxOutputTokens":64,)"
            R"("temperature":0.699999988079071,"topP":0.8999999761581421}})");
}

TEST_F(GoogleTest, CandidatesThoughtsAndUsage) {
  struct Case {
    std::string body;
    std::string expected;
    bool ok;
    std::uint32_t tokens;
  };
  // Parts marked as thought are left out, and a candidate without visible text does not end the
  // search: the answer in the first case comes from the second candidate, "A" and "B " joined with
  // the last space kept. A part without text adds nothing. Missing usage gives zero tokens, but
  // blank text or no candidates make the reply invalid.
  const Case cases[] = {
      {google_reply(R"([{"content":{"parts":[{"text":"razono","thought":true}]}},)"
                    R"({"content":{"parts":[{"text":"A"},{"thought":false},{"text":"B "}]}}])",
                    R"({"candidatesTokenCount":5})"),
       "AB ", true, 5},
      {google_reply(R"([{"content":{"parts":[{"text":"x"}]}}])"), "x", true, 0},
      {google_reply(R"([{"content":{"parts":[{"text":"x"}]}}])", "{}"), "x", true, 0},
      {google_reply(R"([{}, {"content":{}}, {"content":{"parts":[{"text":"z"}]}}])"), "z", true, 0},
      {google_reply(R"([{"content":{"parts":[{"text":"  \n "}]}}])"),
       "AI_PROVIDER_RESPONSE_INVALID", false, 0},
      {google_reply("[]"), "AI_PROVIDER_RESPONSE_INVALID", false, 0},
      {"{}", "AI_PROVIDER_RESPONSE_INVALID", false, 0},
      {"<html>", "AI_PROVIDER_RESPONSE_INVALID", false, 0},
  };
  for (const Case& c : cases) {
    // Hides the fixture's server for this round, so each body is served by a server that knows no
    // other.
    FakeHttpServer server;
    ::setenv(kGoogleAIUrlEnv, server.url().c_str(), 1);
    server.reply("POST", "/v1beta/models/g:generateContent", 200, c.body);
    auto out = google_generate("models/g", "k", "p", params());
    if (c.ok) {
      ASSERT_TRUE(out.has_value()) << c.body << ": " << out.error();
      EXPECT_EQ(out->text, c.expected);
      EXPECT_EQ(out->tokens, c.tokens);
    } else {
      EXPECT_EQ(out.error(), c.expected) << c.body;
    }
  }
}

TEST_F(GoogleTest, ARefusalIsMappedUnderItsLabelWithoutTheKey) {
  server_.reply("POST", "/v1beta/models/g:generateContent", 400,
                R"({"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}})");
  LogCapture capture;
  auto out = google_generate("models/g", "AIzaSECRET", "p", params());
  const std::string log = capture.text();
  EXPECT_EQ(out.error(), "AI_PROVIDER_AUTH_INVALID");
  // The line names a fixed label where the chat's line names its address: here the key is part of
  // the query, so the full address would put it in the log.
  auto warn = lines_with(log, "Google generateContent failed: 400 -> AI_PROVIDER_AUTH_INVALID");
  EXPECT_EQ(warn.size(), 1u) << log;
  EXPECT_EQ(log.find("AIzaSECRET"), std::string::npos);
}

// ---- generate through the providers ----

class CloudGenerateTest : public test::AiEngineTest {
 protected:
  // DeepSeek gets the extra "/ds" path because it shares the server with OpenAI; without it the
  // two would be hard to tell apart in the request log.
  void SetUp() override {
    init_crypto(std::string(64, 'a'));  // the keys are stored encrypted
    AiEngineTest::SetUp();
    ::setenv(kOpenAIUrlEnv, server_.url().c_str(), 1);
    ::setenv(kDeepSeekUrlEnv, (server_.url() + "/ds").c_str(), 1);
    ::setenv(kGoogleAIUrlEnv, server_.url().c_str(), 1);
  }
  // Undoes the setup in reverse, with the base fixture last.
  void TearDown() override {
    ::unsetenv(kOpenAIUrlEnv);
    ::unsetenv(kDeepSeekUrlEnv);
    ::unsetenv(kGoogleAIUrlEnv);
    AiEngineTest::TearDown();
  }
  // `acknowledged`: the user accepted cloud use on this device.
  void use(AIProvider provider, std::string model_id = "", bool acknowledged = true) {
    // The three fields change under one lock, so no reader can see the new provider with the old
    // model. The lock is released on return, before the test calls generate.
    std::unique_lock lock(engine_->config->mutex);
    engine_->config->value.provider = provider;
    engine_->config->value.model_id = std::move(model_id);
    engine_->config->value.cloud_privacy_acknowledged = acknowledged;
  }
  void store_key(std::string_view setting, std::string_view key) {
    // The database stays locked only until this helper returns. A failed assertion here leaves the
    // helper, not the calling test, though the failure is still recorded.
    auto locked = lock_db(*db_);
    auto stored = set_setting(*locked, setting, key);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }
  std::chrono::steady_clock::time_point last_use() {
    // Returns a copy taken under the lock, so a test can compare it after the engine has moved on.
    std::lock_guard lock(engine_->last_use->mutex);
    return engine_->last_use->value;
  }
  FakeHttpServer server_;
};

TEST_F(CloudGenerateTest, EachProviderAnswersThroughItsEndpointWithTheDefaultModel) {
  server_.reply("POST", "/v1/chat/completions", 200, chat_reply(R"("de openai")"));
  server_.reply("POST", "/ds/chat/completions", 200, chat_reply(R"("de deepseek")"));
  server_.reply("POST", "/v1beta/models/gemma-4-26b-a4b-it:generateContent", 200,
                google_reply(R"([{"content":{"parts":[{"text":"de google"}]}}])"));
  store_key("ai_openai_api_key", "sk-o");
  store_key("ai_deepseek_api_key", "sk-d");
  store_key("ai_google_api_key", "g+k");
  set_state(engine_state::Error{"previo"});  // the cloud road ignores the state

  struct Case {
    AIProvider provider;
    std::string text;
    std::string model;
  };
  const Case cases[] = {{AIProvider::OpenAI, "de openai", "gpt-4o-mini"},
                        {AIProvider::DeepSeek, "de deepseek", "deepseek-chat"},
                        {AIProvider::Google, "de google", ""}};
  for (const Case& c : cases) {
    // A blank model id counts as none, so each provider's default is used. For Google the default
    // shows in the path, the only one registered for it above.
    use(c.provider, "  ");
    auto out = generate(*engine_, "hola", params());
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->text, c.text);
  }
  auto seen = server_.requests();
  // One request for each provider, recorded in the order of the calls, which the checks by index
  // rely on.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer sk-o");
  EXPECT_EQ(Json::parse(seen[0].body)["model"], "gpt-4o-mini");
  EXPECT_EQ(seen[1].path, "/ds/chat/completions");
  EXPECT_EQ(seen[1].authorization, "Bearer sk-d");
  EXPECT_EQ(Json::parse(seen[1].body)["model"], "deepseek-chat");
  EXPECT_EQ(seen[2].query, "key=g%2Bk");
  // The earlier error is still there: a cloud answer neither needs a ready local engine nor
  // changes its state.
  EXPECT_EQ(state_name(state()), "Error");
}

TEST_F(CloudGenerateTest, WithoutCloudConsentNoProviderIsAskedAndNothingCountsAsUse) {
  // With the keys in place, the missing consent is the only thing that can stop the calls.
  store_key("ai_openai_api_key", "sk-o");
  store_key("ai_deepseek_api_key", "sk-d");
  store_key("ai_google_api_key", "g-k");
  const auto before = last_use();
  for (AIProvider provider : {AIProvider::OpenAI, AIProvider::DeepSeek, AIProvider::Google}) {
    use(provider, "", false);
    auto out = generate(*engine_, "hola", params());
    ASSERT_FALSE(out.has_value()) << value_text(provider);
    EXPECT_EQ(out.error(), "AI_CLOUD_PRIVACY_ACK_REQUIRED") << value_text(provider);
  }
  EXPECT_TRUE(server_.requests().empty());
  // A refused call must not move the time of last use.
  EXPECT_EQ(last_use(), before);
}

TEST_F(CloudGenerateTest, NoKeyNoRequestAndAFailureIsNoUse) {
  use(AIProvider::OpenAI, "gpt-x");
  EXPECT_EQ(generate(*engine_, "p", params()).error(), "AI_PROVIDER_API_KEY_MISSING");
  // A key of blanks is treated as missing. A key with some content is sent as stored, as the
  // leading space in the CloudChat test shows.
  store_key("ai_openai_api_key", "   ");
  EXPECT_EQ(generate(*engine_, "p", params()).error(), "AI_PROVIDER_API_KEY_MISSING");
  EXPECT_TRUE(server_.requests().empty());

  store_key("ai_openai_api_key", "sk");
  server_.reply("POST", "/v1/chat/completions", 500, "boom", "text/plain");
  // Taken before the pause, so if the failed call did set the time, the new value would clearly
  // differ from this one.
  const auto before = last_use();
  std::this_thread::sleep_for(5ms);
  {
    // Takes in the warning that the 500 causes; its text is not checked here.
    LogCapture quiet;
    EXPECT_EQ(generate(*engine_, "p", params()).error(), "AI_PROVIDER_REQUEST_FAILED");
  }
  EXPECT_EQ(last_use(), before);

  // The connection is free while the provider answers.
  FakeHttpServer slow;
  ::setenv(kOpenAIUrlEnv, slow.url().c_str(), 1);
  slow.on("POST", "/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
    // Runs on the server's thread while generate waits for the answer, so the try shows whether
    // generate still holds the database. The result travels back as the reply's text.
    const bool free = db_->mutex.try_lock();
    // Released at once, because generate or the fixture may need the connection afterwards.
    if (free) db_->mutex.unlock();
    res.set_content(chat_reply(free ? R"("libre")" : R"("ocupada")"), "application/json");
  });
  auto out = generate(*engine_, "p", params());
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->text, "libre");
  // Only this call was answered, and only now has the time moved past the value taken before the
  // failure.
  EXPECT_GT(last_use(), before);
}

}  // namespace
}  // namespace vk
