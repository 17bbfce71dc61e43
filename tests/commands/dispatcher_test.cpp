/*
 * Tests of the dispatcher, run mostly on a small table of echo commands that decode one argument
 * and write it back as JSON. A call goes by name to a body, which runs as a sync or async command
 * and yields either JSON text or an error text. The parameterised cases pin the exact wording of
 * both for the argument types used here. Other tests cover unknown names, a blocked async command,
 * a body that throws, and commands that ask for an object nobody registered. The last test does
 * the same with the program's real commands.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "commands/registry.h"
#include "records/sync_rule.h"

namespace vk {
namespace {

// A managed object whose text shows where a command got it from: the dispatcher's registry or the
// caller's arguments.
struct Marker {
  std::string seen;
};

// A table of test commands, one per argument kind the page can send.
Dispatcher make_dispatcher(std::shared_future<void> release_async = {}) {
  Dispatcher d;
  d.runtime = std::make_shared<Runtime>(2);
  d.managed.manage(std::make_shared<Marker>(Marker{"managed"}));
  // The argument comes back as a value or an error text. The body passes that text on unchanged,
  // which lets the cases below compare it word for word.
  d.table.add("echo_text", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto text = c.arg<std::string>("text");
    if (!text) return fail(text.error());
    return write_compact(*text);
  });
  d.table.add("echo_flag", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto flag = c.arg<bool>("enabled");
    if (!flag) return fail(flag.error());
    return write_compact(*flag);
  });
  d.table.add("echo_id", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto id = c.arg<std::int64_t>("userId");
    if (!id) return fail(id.error());
    return write_compact(*id);
  });
  d.table.add("echo_optional", RunMode::Sync, [](const CallContext& c) -> Answer {
    // The outer result says whether decoding worked, the inner optional whether a name was given.
    // A missing key and a null both count as not given, while a value of the wrong type is still
    // an error.
    auto name = c.arg<std::optional<std::string>>("name");
    if (!name) return fail(name.error());
    return write_compact(name->value_or("<none>"));
  });
  d.table.add("echo_config", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto config = c.arg<std::optional<std::map<std::string, std::string>>>("config");
    if (!config) return fail(config.error());
    // 999 stands for no config at all, so it can't be confused with an empty map, which would give
    // 0.
    return write_compact(config->has_value() ? (*config)->size() : 999u);
  });
  d.table.add("echo_tokens", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto tokens = c.arg<std::optional<Json>>("tokens");
    if (!tokens) return fail(tokens.error());
    // The fallback carries its own quotes because this branch returns finished JSON text instead
    // of passing a string through the writer.
    return tokens->has_value() ? write_compact_value(**tokens) : std::string("\"<none>\"");
  });
  d.table.add("echo_rule", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto rule = c.arg<SyncRule>("rule");
    if (!rule) return fail(rule.error());
    // Echoing the id is enough, since every required field must have decoded before this point.
    return write_compact(rule->id);
  });
  d.table.add("which_marker", RunMode::Sync, [](const CallContext& c) -> Answer {
    return write_compact(c.require<Marker>()->seen);
  });
  d.table.add("nothing", RunMode::Sync, [](const CallContext&) { return answer_null(); });
  // The shared future is captured by value, so the body keeps its own handle on it.
  d.table.add("slow_async", RunMode::Async, [release_async](const CallContext& c) -> Answer {
    auto text = c.arg<std::string>("text");
    if (!text) return fail(text.error());
    // A default-made future has no state and must not be waited on, hence the valid() test. The
    // argument is checked before the wait, so a bad call answers without a release.
    if (release_async.valid()) release_async.wait();
    return write_compact(*text);
  });
  d.table.add("throws", RunMode::Async, [](const CallContext&) -> Answer {
    throw std::runtime_error("boom");
  });
  return d;
}

TEST(Dispatcher, UnknownNamesAreNotFound) {
  Dispatcher d = make_dispatcher();
  // Names must match exactly: other letter case, a trailing space and the empty name all miss.
  for (std::string name : {"ECHO_TEXT", "echo_text ", "no_such_command", ""}) {
    bool answered = false;
    // A false return means the call was not taken and the callback will not run. invoke_and_wait
    // turns the same outcome into an error text that repeats the name as given, trailing space
    // included.
    EXPECT_FALSE(invoke_handler(d, name, Json::object(), [&](Answer) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_EQ(invoke_and_wait(d, name, Json::object()).error(), "Command " + name + " not found");
  }
}

struct ArgCase {
  std::string command;
  std::string args;
  std::string expected;  // the answer's JSON, or the error text prefixed by "!"
};

class ArgumentDecoding : public testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentDecoding, AnswersAsThePageExpects) {
  // Built once and shared by the cases, which is possible because none of them changes the table
  // or the managed objects.
  static Dispatcher d = make_dispatcher();
  const ArgCase& c = GetParam();
  Answer answer = invoke_and_wait(d, c.command, Json::parse(c.args));
  // JSON text can't begin with "!", so the mark is unambiguous. substr(1) drops it before the
  // comparison.
  if (c.expected.starts_with("!")) {
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(answer.error(), c.expected.substr(1));
  } else {
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, c.expected);
  }
}

const char* kRule =
    R"({"id":"r1","name":"Docs","source_path":"/tmp/d","targets":[],"sync_mode":"realtime",)"
    R"("strategy":"copy","filter_preset":"none","custom_excludes":[],)"
    R"("encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"})";

// Some cases mark limits. An unknown extra key is ignored. 9223372036854775808 is one more than
// the largest i64, so it is an invalid value, while 1.5 is an invalid type. The tokens object goes
// in as b, a and comes out as a, b, because its keys are written in sorted order. The "state"
// argument of which_marker has no effect on the managed object.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentDecoding,
    testing::Values(
        ArgCase{"echo_text", R"({"text":"hola"})", R"("hola")"},
        ArgCase{"echo_text", R"({"text":"hola","extra":[1,2]})", R"("hola")"},
        ArgCase{"echo_text", R"({})",
                "!invalid args `text` for command `echo_text`: command echo_text missing "
                "required key text"},
        ArgCase{"echo_text", R"({"text":5})",
                "!invalid args `text` for command `echo_text`: invalid type: integer `5`, "
                "expected a string"},
        ArgCase{"echo_text", R"({"text":null})",
                "!invalid args `text` for command `echo_text`: invalid type: null, expected a "
                "string"},
        ArgCase{"echo_flag", R"({"enabled":true})", "true"},
        ArgCase{"echo_flag", R"({"enabled":"true"})",
                "!invalid args `enabled` for command `echo_flag`: invalid type: string "
                "\"true\", expected a boolean"},
        ArgCase{"echo_id", R"({"userId":-42})", "-42"},
        ArgCase{"echo_id", R"({"userId":1.5})",
                "!invalid args `userId` for command `echo_id`: invalid type: floating point "
                "`1.5`, expected i64"},
        ArgCase{"echo_id", R"({"userId":9223372036854775808})",
                "!invalid args `userId` for command `echo_id`: invalid value: integer "
                "`9223372036854775808`, expected i64"},
        ArgCase{"echo_optional", R"({})", R"("<none>")"},
        ArgCase{"echo_optional", R"({"name":null})", R"("<none>")"},
        ArgCase{"echo_optional", R"({"name":"Pool"})", R"("Pool")"},
        ArgCase{"echo_optional", R"({"name":3})",
                "!invalid args `name` for command `echo_optional`: invalid type: integer `3`, "
                "expected a string"},
        ArgCase{"echo_config", R"({})", "999"},
        ArgCase{"echo_config", R"({"config":{"host":"h","user":"u"}})", "2"},
        ArgCase{"echo_config", R"({"config":{"port":21}})",
                "!invalid args `config` for command `echo_config`: invalid type: integer "
                "`21`, expected a string"},
        ArgCase{"echo_tokens", R"({"tokens":null})", R"("<none>")"},
        ArgCase{"echo_tokens", R"({"tokens":{"b":1,"a":[true]}})", R"({"a":[true],"b":1})"},
        ArgCase{"echo_rule", std::string(R"({"rule":)") + kRule + "}", R"("r1")"},
        ArgCase{"echo_rule", R"({"rule":{"id":"r1"}})",
                "!invalid args `rule` for command `echo_rule`: missing field `name`"},
        ArgCase{"which_marker", R"({"state":"forged"})", R"("managed")"},
        ArgCase{"nothing", R"({})", "null"}));

TEST(Dispatcher, SyncCommandsAnswerWhileAnAsyncOneIsPending) {
  std::promise<void> release;
  // The slow body waits on this promise, so the test decides when it may finish.
  Dispatcher d = make_dispatcher(release.get_future().share());
  std::promise<Answer> slow;
  ASSERT_TRUE(invoke_handler(d, "slow_async", Json{{"text", "tarde"}},
                             [&](Answer a) { slow.set_value(std::move(a)); }));
  auto pending = slow.get_future();
  // A timeout is the expected result here: the callback must not have run yet.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(*invoke_and_wait(d, "echo_text", Json{{"text", "ya"}}), R"("ya")");
  // This has to come before pending.get(), which would otherwise wait forever.
  release.set_value();
  EXPECT_EQ(*pending.get(), R"("tarde")");
}

TEST(Dispatcher, AsyncArgumentErrorsArriveFromTheTask) {
  Dispatcher d = make_dispatcher();
  // The missing argument is found inside the body, so the call is accepted first and the error
  // comes back as its answer.
  EXPECT_EQ(invoke_and_wait(d, "slow_async", Json::object()).error(),
            "invalid args `text` for command `slow_async`: command slow_async missing required "
            "key text");
}

TEST(Dispatcher, ABodyThatThrowsStillAnswers) {
  Dispatcher d = make_dispatcher();
  Answer a = invoke_and_wait(d, "throws", Json::object());
  ASSERT_FALSE(a.has_value());
  // The exception's own text must be in the answer; the wording around it is left open.
  EXPECT_NE(a.error().find("boom"), std::string::npos);
}

struct NeverRegistered {};

TEST(Dispatcher, AMissingObjectEndsTheCommandWithAClearError) {
  Dispatcher d = make_dispatcher();
  int ran_on = 0;
  // The same body is registered in both run modes. The result of require is dropped on purpose: it
  // must end the body by itself, and ran_on counts the times it did not.
  const auto body = [&ran_on](const CallContext& c) -> Answer {
    (void)c.require<NeverRegistered>();
    ++ran_on;
    return answer_null();
  };
  d.table.add("needs_sync", RunMode::Sync, body);
  d.table.add("needs_async", RunMode::Async, body);
  for (const char* name : {"needs_sync", "needs_async"}) {
    // A promise can be set once, so each round needs a new one. The counter beside it shows that
    // the callback ran a single time.
    std::promise<Answer> answered;
    int answers = 0;
    ASSERT_TRUE(invoke_handler(d, name, Json::object(), [&](Answer a) {
      ++answers;
      answered.set_value(std::move(a));
    }));
    Answer a = answered.get_future().get();
    ASSERT_FALSE(a.has_value()) << name;
    EXPECT_EQ(a.error(), "Servicio no disponible: NeverRegistered") << name;
    EXPECT_EQ(answers, 1) << name;
  }
  EXPECT_EQ(ran_on, 0);
  // An object that is only sometimes there is asked for as such.
  d.table.add("optional", RunMode::Sync, [](const CallContext& c) -> Answer {
    // Unlike require, find gives a null pointer for a missing object and lets the body go on.
    return write_compact(c.find<NeverRegistered>() == nullptr);
  });
  EXPECT_EQ(*invoke_and_wait(d, "optional", Json::object()), "true");
}

// The program's own commands over a start-up that registered nothing: each
// names what it lacks instead of running on without it.
TEST(Dispatcher, TheProgramsCommandsNameWhatIsMissing) {
  // It has a runtime and the full command table, but no managed objects.
  Dispatcher d;
  d.runtime = std::make_shared<Runtime>(2);
  register_all_commands(d.table);
  // Commands that take arguments get complete ones, so the failure can't be put down to a missing
  // key.
  const std::pair<const char*, const char*> cases[] = {
      {"get_settings", "{}"},
      {"get_app_status", "{}"},
      {"pause_sync", "{}"},
      {"get_jbods", "{}"},
      {"get_sync_rules", "{}"},
      {"delete_sync_rule", R"({"ruleId":"r1"})"},
      {"toggle_cloud_account", R"({"remoteName":"x","enabled":true})"},
      {"quilm_status", "{}"},
      {"check_desktop_update", R"({"force":false})"},
      {"open_in_browser", R"({"url":"https://example.org/"})"},
  };
  for (const auto& [name, args] : cases) {
    Answer a = invoke_and_wait(d, name, Json::parse(args));
    ASSERT_FALSE(a.has_value()) << name << " answered " << *a;
    // Which object is named depends on the command, so just the prefix is checked here. The two
    // checks after the loop pin the full text for one command of each kind.
    EXPECT_TRUE(a.error().starts_with("Servicio no disponible: ")) << name << ": " << a.error();
  }
  EXPECT_EQ(invoke_and_wait(d, "get_settings", Json::object()).error(), "Servicio no disponible: AppState");
  EXPECT_EQ(invoke_and_wait(d, "open_in_browser", Json{{"url", "https://example.org/"}}).error(),
            "Servicio no disponible: DesktopServices");
}

}  // namespace
}  // namespace vk
