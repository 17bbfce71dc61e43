/*
 * Exercises the messages between the page and the native side in both directions. Requests are
 * parsed into a kind, command and arguments, dispatched to a command table, and answered with a
 * JSON reply holding either a value or an error. Events travel the other way as generated scripts,
 * which are run here in a real JavaScriptCore context to see what the page receives. The last test
 * decides which addresses count as the embedded app.
 */
#include "platform/bridge_protocol.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <future>
#include <thread>

namespace vk {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

TEST(ParseBridgeMessage, ReadsBothKindsAndRefusesTheRest) {
  auto invoke = parse_bridge_message(parse(R"({"kind":"invoke","cmd":"get_jbods","args":{"a":1}})"));
  ASSERT_TRUE(invoke) << invoke.error();
  EXPECT_EQ(invoke->kind, BridgeKind::Invoke);
  EXPECT_EQ(invoke->cmd, "get_jbods");
  EXPECT_EQ(invoke->args, parse(R"({"a":1})"));

  // Arguments that are missing or not an object read as {}.
  for (const char* text : {R"({"kind":"invoke","cmd":"x"})", R"({"kind":"invoke","cmd":"x","args":[1]})",
                           R"({"kind":"invoke","cmd":"x","args":null})"}) {
    auto request = parse_bridge_message(parse(text));
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(request->args, Json::object()) << text;
  }

  auto pick = parse_bridge_message(parse(R"({"kind":"pick_folder","title":"Origen"})"));
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->kind, BridgeKind::PickFolder);
  EXPECT_EQ(pick->title, "Origen");

  // Refused in turn: an array, a bare string, a missing kind, a missing command, a command that is
  // not a string, an unknown kind and a kind that is not a string. All of them share one error
  // prefix.
  for (const char* text : {R"([1,2])", R"("invoke")", R"({"cmd":"x"})", R"({"kind":"invoke"})",
                           R"({"kind":"invoke","cmd":5})", R"({"kind":"delete_everything"})",
                           R"({"kind":7,"cmd":"x"})"}) {
    auto request = parse_bridge_message(parse(text));
    ASSERT_FALSE(request) << text;
    EXPECT_TRUE(request.error().starts_with("Mensaje del puente no válido")) << request.error();
  }
}

TEST(ParseInvokeBody, NeedsAJsonObjectWithACommand) {
  auto ok = parse_invoke_body(R"({"cmd":"echo","args":{"x":[1]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, "echo");
  EXPECT_EQ(ok->args, parse(R"({"x":[1]})"));
  // "[]" is valid JSON but not an object, and the next body is an object without a command. The
  // last is a byte that cannot occur in UTF-8.
  for (const char* body : {"", "{", "[]", R"({"args":{}})", "\xff"}) {
    EXPECT_FALSE(parse_invoke_body(body)) << body;
  }
}

// The page may nest its arguments as deep as it likes: they reach the
// command's readers, which refuse them, instead of being copied on the way.
TEST(ParseInvokeBody, DeepArgumentsArePassedOnWhole) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto request =
      parse_invoke_body(R"({"cmd":"restore_config_backup","args":{"backup":)" + deep + "}}");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->cmd, "restore_config_backup");
  // The arguments object adds one level around the 100000 arrays, so the depth is exactly 100001:
  // deeper than 100000 but not deeper than 100001. The pair of checks shows that no level was
  // lost.
  EXPECT_TRUE(json_deeper_than(request->args, 100000));
  EXPECT_FALSE(json_deeper_than(request->args, 100001));
}

TEST(Replies, HaveTheBridgeShape) {
  EXPECT_EQ(parse(reply_for(std::string(R"({"a":[1,2]})"))), parse(R"({"ok":true,"value":{"a":[1,2]}})"));
  EXPECT_EQ(parse(reply_for(answer_null())), parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(parse(reply_for(fail("Error: \"x\""))), parse(R"({"ok":false,"error":"Error: \"x\""})"));
  // An answer that is not one JSON value must not be pasted into the reply.
  for (const char* bad : {"", "{", "1 2", "null}"}) {
    // Parsing the reply already proves it is well formed. Pasted in as it stands, "null}" would
    // close the reply object early and leave a stray brace.
    Json reply = parse(reply_for(std::string(bad)));
    EXPECT_EQ(reply["ok"], false) << bad;
  }
  // An error cut inside a UTF-8 sequence still makes a reply.
  EXPECT_EQ(parse(reply_error("caf\xc3"))["ok"], false);
}

class InvokeForPage : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.runtime = std::make_shared<Runtime>(2);
    dispatcher.table.add("echo", RunMode::Sync, [](const CallContext& call) -> Answer {
      return call.args.dump();
    });
    // A thread id has no JSON form, so its hash is sent as a number for the test to compare with
    // its own.
    dispatcher.table.add("thread_of", RunMode::Async, [](const CallContext&) -> Answer {
      return Json(std::hash<std::thread::id>{}(std::this_thread::get_id())).dump();
    });
    dispatcher.table.add("refuse", RunMode::Sync,
                         [](const CallContext&) -> Answer { return fail("QUILM_NOT_LINKED"); });
  }
  // The runtime is joined while the dispatcher and its command table still exist, so no
  // asynchronous command can outlive them.
  void TearDown() override { dispatcher.runtime->join(); }

  Json call(const std::string& cmd, Json args) {
    std::promise<std::string> done;
    // The callback holds the promise by reference, which works because get() below blocks until
    // the reply has arrived. The same helper thus serves sync and async commands, but a command
    // that never replied would hang the test.
    invoke_for_page(dispatcher, cmd, std::move(args), [&](std::string reply) { done.set_value(reply); });
    return parse(done.get_future().get());
  }

  Dispatcher dispatcher;
};

TEST_F(InvokeForPage, AnswersSyncAsyncFailedAndUnknownCommands) {
  EXPECT_EQ(call("echo", parse(R"({"k":"v"})")), parse(R"({"ok":true,"value":{"k":"v"}})"));
  EXPECT_EQ(call("refuse", Json::object()), parse(R"({"ok":false,"error":"QUILM_NOT_LINKED"})"));
  EXPECT_EQ(call("no_such", Json::object()),
            parse(R"({"ok":false,"error":"Command no_such not found"})"));
  Json async = call("thread_of", Json::object());
  ASSERT_EQ(async["ok"], true);
  EXPECT_NE(async["value"].get<std::size_t>(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

TEST_F(InvokeForPage, ASyncCommandIsAnsweredBeforeItReturns) {
  bool answered = false;
  // Nothing waits here: the flag is a plain bool read straight after the call, so the reply must
  // be delivered on this thread before invoke_for_page returns.
  invoke_for_page(dispatcher, "echo", Json::object(), [&](std::string) { answered = true; });
  EXPECT_TRUE(answered);
}

// Runs the event script in a real JavaScript engine, with a page-side
// __veltrimakEmit that records what it was given.
std::pair<std::string, std::string> run_in_page(const std::string& script) {
  JSCContext* js = jsc_context_new();
  // A bare context has no window, so the global object takes that name. The recorder stores its
  // arguments as JSON text, which can be compared without walking script values.
  const char* prelude =
      "var window = this; var seen = null;"
      "window.__veltrimakEmit = function (n, p) { seen = JSON.stringify([n, p]); };";
  // Every evaluation returns a reference owned by the caller, even when the result is of no
  // interest, so it is released at once.
  g_object_unref(jsc_context_evaluate(js, prelude, -1));
  g_object_unref(jsc_context_evaluate(js, script.c_str(), -1));
  // The exception belongs to the context and is not released here; its message is copied into a
  // string before the context goes away.
  JSCException* exception = jsc_context_get_exception(js);
  std::string error = exception != nullptr ? jsc_exception_get_message(exception) : "";
  JSCValue* seen = jsc_context_evaluate(js, "seen", -1);
  // seen stays null when the script never reached the recorder, and the result is then an empty
  // string. g_free accepts the null pointer.
  char* text = jsc_value_is_string(seen) ? jsc_value_to_string(seen) : nullptr;
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_object_unref(seen);
  g_object_unref(js);
  return {out, error};
}

TEST(EventScript, DeliversNameAndPayloadUnchangedWhateverTheyHold) {
  struct Case {
    std::string name;
    std::string payload;
  } cases[] = {
      {"telegram_auth_request", R"({"user_id":42,"username":"ana","first_name":"Ana"})"},
      {"translation_progress", R"({"lang_code":"ja","current":1,"total":3,"chunk_name":"app"})"},
      {R"(x"); throw new Error("injected"); (")", R"("</script><script>throw 1</script>")"},
      {"line\u2028sep", "\"\u2028\u2029\""},
      {"nothing", "null"},
  };
  for (const Case& c : cases) {
    auto script = event_script(c.name, c.payload);
    ASSERT_TRUE(script) << c.name;
    auto [seen, error] = run_in_page(*script);
    EXPECT_EQ(error, "") << c.name;
    EXPECT_EQ(parse(seen), Json::array({c.name, parse(c.payload)})) << c.name;
  }
}

TEST(EventScript, RefusesAPayloadThatIsNotJson) {
  // The last payload starts with a complete object and continues with code, so checking that a
  // JSON value comes first is not enough: the whole text must be one value.
  for (const char* payload : {"", "alert(1)", "{\"a\":1}); alert(1); ({"}) {
    EXPECT_FALSE(event_script("e", payload)) << payload;
  }
}

TEST(EventScript, DoesNothingOnAPageWithoutTheBridgeModule) {
  auto script = event_script("e", "1");
  ASSERT_TRUE(script);
  JSCContext* js = jsc_context_new();
  // Only window exists here, not __veltrimakEmit, so the script must test for the function before
  // calling it.
  g_object_unref(jsc_context_evaluate(js, "var window = this;", -1));
  g_object_unref(jsc_context_evaluate(js, script->c_str(), -1));
  EXPECT_EQ(jsc_context_get_exception(js), nullptr);
  g_object_unref(js);
}

TEST(EmbeddedUri, AcceptsOnlyTheAppOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"veltrimak://app/index.html", true},
      {"veltrimak://app/", true},
      {"veltrimak://app", true},
      {"veltrimak://app?x=1", true},
      {"veltrimak://application/index.html", false},
      {"veltrimak://app.evil.com/", false},
      {"veltrimak://app@evil.com/", false},
      {"veltrimak://app:8080/", false},
      {"veltrimak://other/", false},
      {"https://app/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, embedded] : cases) EXPECT_EQ(is_embedded_uri(uri), embedded) << uri;
  EXPECT_EQ(embedded_uri("/index.html"), "veltrimak://app/index.html");
  // A missing leading slash is supplied, so both spellings give the same address.
  EXPECT_EQ(embedded_uri("index.html"), "veltrimak://app/index.html");
}

}  // namespace
}  // namespace vk
