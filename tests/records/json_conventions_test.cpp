#include "records/json_conventions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>

namespace vk {
namespace {

// ---- small records in the shapes the real ones use ------------------------

enum class Device { Auto, Cpu, Gpu };

struct Sample {
  std::string name;
  std::optional<std::string> note;  // optional, no default
  std::uint32_t count = 0;
  bool flag = false;
  std::vector<std::string> tags;
};

struct Tail {
  std::string id;
  std::optional<std::string> pool;  // defaulted: may be left off the array
};

struct Config {  // a whole-record default
  Device device = Device::Auto;
  std::string model = "Qwen";
  std::uint64_t idle = 300;
  bool confirm = true;
};

struct Usage {
  std::optional<std::uint32_t> tokens;
};

struct Numbers {
  std::int64_t i = 0;
  std::uint64_t u = 0;
  float f32 = 0;
  double f64 = 0;
};

struct Call {
  std::string name;
  Json params;  // any JSON value, null included
};

struct Holder {
  std::vector<std::pair<std::string, std::uint32_t>> members;
  std::map<std::string, std::vector<std::tuple<std::string, std::string, double>>> plan;
  std::optional<Usage> usage;
};

struct Idle {};
struct Busy {};
struct Progress {
  float progress = 0;
  std::uint64_t done = 0;
};
using EngineState = std::variant<Idle, Progress, Busy, std::string>;

struct Close {};
using Action = std::variant<Close, std::string, Tail>;

}  // namespace

template <>
struct ValueSet<Device> {
  static constexpr std::string_view texts[] = {"auto", "cpu", "gpu"};
};

template <>
struct RecordSpec<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("name", &Sample::name), field("note", &Sample::note), field("count", &Sample::count),
      field("flag", &Sample::flag), field("tags", &Sample::tags)};
};

template <>
struct RecordSpec<Tail> {
  static constexpr std::string_view name = "Tail";
  static constexpr auto fields = std::tuple{field("id", &Tail::id), defaulted("pool", &Tail::pool)};
};

template <>
struct RecordSpec<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr bool all_defaulted = true;
  static constexpr auto fields =
      std::tuple{field("device", &Config::device), field("model", &Config::model),
                 field("idle", &Config::idle), field("confirm", &Config::confirm)};
};

template <>
struct RecordSpec<Usage> {
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields = std::tuple{field("tokens", &Usage::tokens)};
};

template <>
struct RecordSpec<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields =
      std::tuple{field("i", &Numbers::i), field("u", &Numbers::u), field("f32", &Numbers::f32),
                 field("f64", &Numbers::f64)};
};

template <>
struct RecordSpec<Call> {
  static constexpr std::string_view name = "Call";
  static constexpr auto fields =
      std::tuple{field("name", &Call::name), field("params", &Call::params)};
};

template <>
struct RecordSpec<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields =
      std::tuple{field("members", &Holder::members), field("plan", &Holder::plan),
                 field("usage", &Holder::usage)};
};

template <>
struct RecordSpec<Progress> {
  static constexpr std::string_view name = "Progress";
  static constexpr auto fields =
      std::tuple{field("progress", &Progress::progress), field("done", &Progress::done)};
};

template <>
struct VariantSpec<EngineState> {
  static constexpr std::string_view names[] = {"Idle", "Downloading", "Busy", "Error"};
  static constexpr std::string_view tag = "state";
  static constexpr std::string_view content = "data";
};

template <>
struct VariantSpec<Action> {
  static constexpr std::string_view names[] = {"Close", "Open", "Move"};
};

namespace {

// Reads `text` once as JSON text and once through a generic value.
template <class T>
std::pair<std::string, std::string> both_errors(std::string_view text) {
  auto from_text = read_record_text<T>(text);
  std::string value_error = "(not JSON)";
  try {
    auto from_value = read_record<T>(Json::parse(text));
    value_error = from_value ? "" : from_value.error();
  } catch (const Json::exception&) {
  }
  return {from_text ? "" : from_text.error(), value_error};
}

struct Case {
  const char* label;
  const char* json;
  const char* text_error;   // "" = reads
  const char* value_error;  // "" = reads; "(not JSON)" = the generic parser refuses it
};

class SampleErrors : public ::testing::TestWithParam<Case> {};

TEST_P(SampleErrors, TextAndValue) {
  const Case& c = GetParam();
  auto [text, value] = both_errors<Sample>(c.json);
  EXPECT_EQ(text, c.text_error) << c.json;
  EXPECT_EQ(value, c.value_error) << c.json;
}

const char* kFull = R"({"name":"a","note":null,"count":1,"flag":true,"tags":[]})";

INSTANTIATE_TEST_SUITE_P(
    Conventions, SampleErrors,
    ::testing::Values(
        Case{"full", kFull, "", ""},
        Case{"any order, unknown member skipped",
             R"({"tags":["x"],"zz":{"deep":[1,{"a":null}]},"flag":false,"count":4294967295,"name":"n"})",
             "", ""},
        Case{"first missing in declaration order", R"({"count":1,"tags":[]})",
             "missing field `name` at line 1 column 20", "missing field `name`"},
        Case{"key case counts", R"({"Name":"a","count":1,"flag":true,"tags":[]})",
             "missing field `name` at line 1 column 43", "missing field `name`"},
        Case{"duplicate: text refuses, value keeps the last",
             R"({"name":"a","name":"b","count":1,"flag":true,"tags":[]})",
             "duplicate field `name` at line 1 column 18", ""},
        Case{"required null", R"({"name":null,"count":1,"flag":true,"tags":[]})",
             "invalid type: null, expected a string at line 1 column 12",
             "invalid type: null, expected a string"},
        Case{"u32 too large", R"({"name":"a","count":4294967296,"flag":true,"tags":[]})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 30",
             "invalid value: integer `4294967296`, expected u32"},
        Case{"u32 negative", R"({"name":"a","count":-1,"flag":true,"tags":[]})",
             "invalid value: integer `-1`, expected u32 at line 1 column 22",
             "invalid value: integer `-1`, expected u32"},
        Case{"u32 given 7.0", R"({"name":"a","count":7.0,"flag":true,"tags":[]})",
             "invalid type: floating point `7.0`, expected u32 at line 1 column 23",
             "invalid type: floating point `7.0`, expected u32"},
        Case{"u32 given 1e0", R"({"name":"a","count":1e0,"flag":true,"tags":[]})",
             "invalid type: floating point `1.0`, expected u32 at line 1 column 23",
             "invalid type: floating point `1.0`, expected u32"},
        Case{"boolean given 1", R"({"name":"a","count":1,"flag":1,"tags":[]})",
             "invalid type: integer `1`, expected a boolean at line 1 column 30",
             "invalid type: integer `1`, expected a boolean"},
        Case{"list given a map", R"({"name":"a","count":1,"flag":true,"tags":{}})",
             "invalid type: map, expected a sequence at line 1 column 41",
             "invalid type: map, expected a sequence"},
        Case{"list element", R"({"name":"a","count":1,"flag":true,"tags":["x",2]})",
             "invalid type: integer `2`, expected a string at line 1 column 47",
             "invalid type: integer `2`, expected a string"},
        Case{"record given a string", R"("x\"y")",
             "invalid type: string \"x\\\"y\", expected struct Sample at line 1 column 6",
             "invalid type: string \"x\\\"y\", expected struct Sample"},
        Case{"array form", R"(["a",null,3,false,["t"]])", "", ""},
        Case{"array one short (optional must be present)", R"(["a",null,3,false])",
             "invalid length 4, expected struct Sample with 5 elements at line 1 column 17",
             "invalid length 4, expected struct Sample with 5 elements"},
        Case{"array one long", R"(["a",null,3,false,[],1])",
             "trailing characters at line 1 column 22",
             "invalid length 6, expected fewer elements in array"},
        Case{"array with trailing comma", R"(["a",null,3,false,[],])",
             "trailing comma at line 1 column 22", "(not JSON)"},
        Case{"trailing white space", "{\"name\":\"a\",\"count\":1,\"flag\":true,\"tags\":[]} \r\n\t",
             "", ""},
        Case{"trailing characters", R"({"name":"a","count":1,"flag":true,"tags":[]} x)",
             "trailing characters at line 1 column 46", "(not JSON)"},
        Case{"second value", R"({"name":"a","count":1,"flag":true,"tags":[]}{})",
             "trailing characters at line 1 column 45", "(not JSON)"},
        Case{"end of input", R"({"name":"a","count":)", "EOF while parsing a value at line 1 column 20",
             "(not JSON)"},
        Case{"empty text", "", "EOF while parsing a value at line 1 column 0", "(not JSON)"},
        Case{"position on a later line", "{\n  \"name\": \"a\",\n  \"count\": true\n}",
             "invalid type: boolean `true`, expected u32 at line 3 column 15",
             "invalid type: boolean `true`, expected u32"},
        Case{"skipped member must be well-formed", R"({"x":[1,,2],"name":"a"})",
             "expected value at line 1 column 9", "(not JSON)"},
        Case{"type error comes before a later syntax error", R"({"count":"1",)",
             "invalid type: string \"1\", expected u32 at line 1 column 12", "(not JSON)"}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.label; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(Conventions, OptionalFieldAbsentOrNullReadsAsAbsent) {
  for (const char* text : {R"({"name":"a","count":1,"flag":true,"tags":[]})", kFull}) {
    auto r = read_record_text<Sample>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->note.has_value());
  }
  auto r = read_record_text<Sample>(R"({"name":"a","note":"n","count":1,"flag":true,"tags":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->note, "n");
}

TEST(Conventions, DefaultedFieldMayBeLeftOffTheArray) {
  auto five = read_record<Tail>(Json::parse(R"(["t1"])"));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->id, "t1");
  EXPECT_FALSE(five->pool);
  EXPECT_EQ(read_record<Tail>(Json::parse("[]")).error(),
            "invalid length 0, expected struct Tail with 2 elements");
  EXPECT_EQ(read_record_text<Tail>("[\"a\",null,1]").error(),
            "trailing characters at line 1 column 11");
  auto named = read_record_text<Tail>(R"({"id":"x"})");
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->pool);
}

TEST(Conventions, OneFieldRecordSaysElement) {
  EXPECT_EQ(read_record<Usage>(Json::array()).error(),
            "invalid length 0, expected struct Usage with 1 element");
}

TEST(Conventions, WholeRecordDefault) {
  const std::string defaults = R"({"device":"auto","model":"Qwen","idle":300,"confirm":true})";
  for (const char* text : {"{}", "[]"}) {
    auto r = read_record_text<Config>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(write_compact(*r), defaults);
  }
  auto partial = read_record_text<Config>(R"(["gpu","m"])");
  ASSERT_TRUE(partial);
  EXPECT_EQ(write_compact(*partial), R"({"device":"gpu","model":"m","idle":300,"confirm":true})");
  auto only = read_record<Config>(Json::parse(R"({"confirm":false,"temperature":1})"));
  ASSERT_TRUE(only);
  EXPECT_EQ(write_compact(*only), R"({"device":"auto","model":"Qwen","idle":300,"confirm":false})");
  // A default is no licence for null.
  EXPECT_EQ(read_record_text<Config>(R"({"confirm":null})").error(),
            "invalid type: null, expected a boolean at line 1 column 15");
  EXPECT_EQ(read_record<Config>(Json::parse("[1,2,3,4,5]")).error(),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_record<Config>(Json::parse(R"(["cpu","m",1,true,5])")).error(),
            "invalid length 5, expected fewer elements in array");
}

struct VariantCase {
  const char* json;
  const char* text_error;
  const char* value_error;
};

TEST(Conventions, ValueSetMembers) {
  const VariantCase cases[] = {
      {R"("cpu")", "", ""},
      {R"({"cpu":null})", "", ""},
      {R"( { "cpu" : null } )", "", ""},
      {R"("CPU")", "unknown variant `CPU`, expected one of `auto`, `cpu`, `gpu` at line 1 column 5",
       "unknown variant `CPU`, expected one of `auto`, `cpu`, `gpu`"},
      {R"({"CPU":null})",
       "unknown variant `CPU`, expected one of `auto`, `cpu`, `gpu` at line 1 column 6",
       "unknown variant `CPU`, expected one of `auto`, `cpu`, `gpu`"},
      {R"({})", "key must be a string at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {R"({"cpu":null,"gpu":null})", "expected `}` at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"({"cpu":1})", "invalid type: integer `1`, expected unit variant at line 1 column 8",
       "invalid type: integer `1`, expected unit variant"},
      {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {R"(2)", "expected value at line 1 column 1", "invalid type: integer `2`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto [text, value] = both_errors<Device>(c.json);
    EXPECT_EQ(text, c.text_error) << c.json;
    EXPECT_EQ(value, c.value_error) << c.json;
  }
  EXPECT_EQ(read_record_text<Device>(R"({"gpu":null})"), Device::Gpu);
  EXPECT_EQ(write_compact(Device::Gpu), R"("gpu")");
  EXPECT_EQ(value_text(Device::Cpu), "cpu");
  EXPECT_EQ(value_text(static_cast<Device>(7)), "");
}

TEST(Conventions, IntegerRangesAndFloats) {
  auto ok = read_record_text<Numbers>(
      R"({"i":-9223372036854775808,"u":18446744073709551615,"f32":1,"f64":-2})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->i, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ok->u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ok->f32, 1.0f);
  EXPECT_EQ(ok->f64, -2.0);
  EXPECT_EQ(read_record_text<Numbers>(R"({"i":9223372036854775808})").error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24");
  // Beyond every integer type the text holds a float.
  EXPECT_EQ(read_record_text<Numbers>(R"({"u":18446744073709551616})").error(),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 "
            "column 25");
  EXPECT_EQ(read_record_text<Numbers>(R"({"f64":1e400})").error(),
            "number out of range at line 1 column 12");
  EXPECT_EQ(read_record_text<Numbers>(R"({"f64":01})").error(),
            "invalid number at line 1 column 9");
  EXPECT_EQ(read_record_text<Numbers>(R"({"f64":"1"})").error(),
            "invalid type: string \"1\", expected f64 at line 1 column 10");
  auto small = read_record_text<Numbers>(R"({"i":0,"u":-0,"f32":12.3,"f64":1e-400})");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->f32, 12.3f);
  EXPECT_EQ(small->f64, 0.0);
}

TEST(Conventions, FloatWriting) {
  Numbers n{-5, 5, 12.3f, 0.1};
  EXPECT_EQ(write_compact(n), R"({"i":-5,"u":5,"f32":12.3,"f64":0.1})");
  // The generic value widens the 32-bit float.
  EXPECT_EQ(write_compact_value(to_value(n)), R"({"f32":12.300000190734863,"f64":0.1,"i":-5,"u":5})");
  EXPECT_EQ(to_value(n).dump(), R"({"f32":12.300000190734863,"f64":0.1,"i":-5,"u":5})");
  const std::pair<double, const char*> forms[] = {
      {1.0, "1.0"},       {0.0, "0.0"},         {-0.0, "-0.0"},         {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {1e-7, "1e-7"}, {0.00001, "0.00001"}, {1.5e300, "1.5e300"},
      {123.456, "123.456"}, {5e-324, "5e-324"}};
  for (auto [v, text] : forms) {
    EXPECT_EQ(write_compact(v), text);
    EXPECT_EQ(read_record_text<double>(write_compact(v)), v) << text;
  }
  n.f32 = std::numeric_limits<float>::infinity();
  n.f64 = std::nan("");
  EXPECT_EQ(write_compact(n), R"({"i":-5,"u":5,"f32":null,"f64":null})");
  EXPECT_TRUE(to_value(n)["f32"].is_null());
}

TEST(Conventions, TextEscapesRoundTrip) {
  Sample s;
  s.name = "line\nquote\" back\\ slash/ tab\t \b\f\r \x01\x1f caf\xC3\xA9";
  const std::string text = write_compact(s);
  EXPECT_EQ(text,
            R"({"name":"line\nquote\" back\\ slash/ tab\t \b\f\r \u0001\u001f café","note":null,)"
            R"("count":0,"flag":false,"tags":[]})");
  auto back = read_record_text<Sample>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, s.name);
  EXPECT_EQ(write_compact_value(Json(s.name)), R"("line\nquote\" back\\ slash/ tab\t \b\f\r \u0001\u001f café")");
  // \u escapes, surrogate pairs included, decode to UTF-8.
  EXPECT_EQ(read_record_text<std::string>(R"("\u00e9\ud83d\ude00\/")"), "\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_FALSE(read_record_text<std::string>(R"("\ud83d")"));
  EXPECT_FALSE(read_record_text<std::string>("\"\x01\""));
  EXPECT_FALSE(read_record_text<std::string>("\"\xC3\""));
  EXPECT_EQ(read_record_text<std::string>(R"("abc)").error(),
            "EOF while parsing a string at line 1 column 4");
  // Bytes that are no UTF-8 are written as U+FFFD, never as broken JSON.
  EXPECT_EQ(write_compact(std::string("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_NO_THROW(to_value(std::string("a\xFF")).dump());
}

TEST(Conventions, KeyOrderCompactVersusValue) {
  Sample s{"n", "x", 3, true, {"a"}};
  EXPECT_EQ(write_compact(s), R"({"name":"n","note":"x","count":3,"flag":true,"tags":["a"]})");
  EXPECT_EQ(write_compact_value(to_value(s)),
            R"({"count":3,"flag":true,"name":"n","note":"x","tags":["a"]})");
  EXPECT_EQ(write_pretty(s),
            "{\n  \"name\": \"n\",\n  \"note\": \"x\",\n  \"count\": 3,\n  \"flag\": true,\n"
            "  \"tags\": [\n    \"a\"\n  ]\n}");
  EXPECT_EQ(write_pretty(Sample{}),
            "{\n  \"name\": \"\",\n  \"note\": null,\n  \"count\": 0,\n  \"flag\": false,\n"
            "  \"tags\": []\n}");
  EXPECT_EQ(write_pretty_value(Json::parse(R"({"b":{},"a":[1]})")),
            "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
}

TEST(Conventions, AnyJsonFieldKeepsTheValue) {
  for (const char* params : {"null", "\"t\"", "[1,[2]]", R"({"b":1,"a":{"c":null}})", "-3", "2.5"}) {
    const std::string text = std::string(R"({"name":"f","params":)") + params + "}";
    auto r = read_record_text<Call>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->params, Json::parse(params));
  }
  EXPECT_EQ(read_record_text<Call>(R"({"name":"f","arguments":{}})").error(),
            "missing field `params` at line 1 column 26");
  EXPECT_EQ(read_record_text<Call>(R"({"params":{}})").error(),
            "missing field `name` at line 1 column 12");
  EXPECT_EQ(read_record_text<Call>(R"({"name":"f","name":"g","params":1})").error(),
            "duplicate field `name` at line 1 column 18");
  auto dup_inside = read_record_text<Call>(R"({"name":"f","params":{"a":1,"a":2}})");
  ASSERT_TRUE(dup_inside);
  EXPECT_EQ(dup_inside->params, Json::parse(R"({"a":2})"));
}

TEST(Conventions, RecursionLimit) {
  const auto nested = [](int depth) {
    return R"({"name":"f","params":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  EXPECT_TRUE(read_record_text<Call>(nested(128)));
  EXPECT_EQ(read_record_text<Call>(nested(129)).error(),
            "recursion limit exceeded at line 1 column 149");
  // Skipped members count too.
  const std::string skipped = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_NE(read_record_text<Call>(skipped).error().find("recursion limit exceeded"),
            std::string::npos);
}

// A generic value (an IPC argument) holds the same limit, and a value of any
// depth is refused without going down the stack.
TEST(Conventions, RecursionLimitOfAGenericValue) {
  const auto nested = [](std::size_t depth) {
    return Json::parse(R"({"name":"f","params":)" + std::string(depth - 1, '[') +
                       std::string(depth - 1, ']') + "}");
  };
  EXPECT_TRUE(read_record<Call>(nested(128)));
  EXPECT_EQ(read_record<Call>(nested(129)).error(), "recursion limit exceeded");
  EXPECT_EQ(read_record<Call>(nested(100000)).error(), "recursion limit exceeded");
  EXPECT_EQ(read_record<std::vector<std::vector<int>>>(Json::parse("[[1]]")).value(),
            (std::vector<std::vector<int>>{{1}}));

  struct Case {
    std::string text;
    std::size_t levels;
    bool deeper;
  };
  const Case cases[] = {
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {R"({"a":[{}]})", 2, true},
      {R"({"a":[{}]})", 3, false},
      {R"([1,[2,[3]],{}])", 3, false},
      {R"([1,[2,[3]],{}])", 2, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_deeper_than(Json::parse(c.text), c.levels), c.deeper) << c.text;
}

TEST(Conventions, PairsTriplesMapsAndNestedOptionals) {
  const char* text =
      R"({"members":[["r1",0],["r2",4294967295]],"plan":{"/a":[["p","n",1]],"/b":[],"/a":[["q","m",0.5]]},"usage":null})";
  auto r = read_record_text<Holder>(text);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->members[1].second, 4294967295u);
  ASSERT_EQ(r->plan.size(), 2u);  // the later "/a" replaced the earlier one
  EXPECT_EQ(std::get<0>(r->plan["/a"].at(0)), "q");
  EXPECT_EQ(std::get<2>(r->plan["/a"].at(0)), 0.5);
  EXPECT_FALSE(r->usage);
  EXPECT_EQ(write_compact(*r),
            R"({"members":[["r1",0],["r2",4294967295]],"plan":{"/a":[["q","m",0.5]],"/b":[]},"usage":null})");

  const VariantCase errors[] = {
      {R"({"members":[["r1"]],"plan":{},"usage":null})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 17",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"members":[["r1",1,2]],"plan":{},"usage":null})", "trailing characters at line 1 column 21",
       "invalid length 3, expected fewer elements in array"},
      {R"({"members":[{"remote_name":"r","fill_order":1}],"plan":{},"usage":null})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 12",
       "invalid type: map, expected a tuple of size 2"},
      {R"({"members":[],"plan":[],"usage":null})", "invalid type: sequence, expected a map at line 1 column 21",
       "invalid type: sequence, expected a map"},
      {R"({"members":[],"plan":{"/a":[["p","n",null]]},"usage":null})",
       "invalid type: null, expected f64 at line 1 column 41", "invalid type: null, expected f64"},
      {R"({"members":[],"plan":{},"usage":"x"})",
       "invalid type: string \"x\", expected struct Usage at line 1 column 35",
       "invalid type: string \"x\", expected struct Usage"},
      {R"({"members":[],"plan":{},"usage":{"tokens":7.0}})",
       "invalid type: floating point `7.0`, expected u32 at line 1 column 45",
       "invalid type: floating point `7.0`, expected u32"},
      // `usage` is optional: missing reads as absent in the named form.
      {R"({"members":[],"plan":{}})", "", ""},
  };
  for (const auto& c : errors) {
    auto [t, v] = both_errors<Holder>(c.json);
    EXPECT_EQ(t, c.text_error) << c.json;
    EXPECT_EQ(v, c.value_error) << c.json;
  }
}

TEST(Conventions, TaggedVariantsWritten) {
  EXPECT_EQ(write_compact(EngineState{Idle{}}), R"({"state":"Idle"})");
  EXPECT_EQ(write_compact(EngineState{Progress{12.3f, 5}}),
            R"({"state":"Downloading","data":{"progress":12.3,"done":5}})");
  EXPECT_EQ(write_compact(EngineState{std::string("AI_PROVIDER_API_KEY_MISSING")}),
            R"({"state":"Error","data":"AI_PROVIDER_API_KEY_MISSING"})");
  EXPECT_EQ(write_compact_value(to_value(EngineState{Progress{12.3f, 5}})),
            R"({"data":{"done":5,"progress":12.300000190734863},"state":"Downloading"})");
  EXPECT_EQ(to_value(EngineState{Busy{}}), Json::parse(R"({"state":"Busy"})"));
}

TEST(Conventions, NamedVariantsReadAndWritten) {
  EXPECT_EQ(write_compact(Action{Close{}}), R"("Close")");
  EXPECT_EQ(write_compact(Action{std::in_place_index<1>, "/x"}), R"({"Open":"/x"})");
  EXPECT_EQ(write_compact(Action{Tail{"t", std::nullopt}}), R"({"Move":{"id":"t","pool":null}})");
  for (const char* text : {R"("Close")", R"({"Close":null})"}) {
    auto r = read_record_text<Action>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->index(), 0u);
  }
  auto open = read_record_text<Action>(R"({"Open":"/x"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<1>(*open), "/x");
  auto move = read_record<Action>(Json::parse(R"({"Move":["t"]})"));
  ASSERT_TRUE(move) << move.error();
  EXPECT_EQ(std::get<2>(*move).id, "t");
  EXPECT_EQ(read_record_text<Action>(R"("close")").error(),
            "unknown variant `close`, expected one of `Close`, `Open`, `Move` at line 1 column 7");
  EXPECT_EQ(read_record_text<Action>(R"("Open")").error(),
            "invalid type: unit variant, expected newtype variant at line 1 column 6");
}

TEST(Conventions, GenericValueFromText) {
  auto v = read_record_text<Json>(R"( {"b":[1,-2,3.5,"x",true,null],"a":{}} )");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write_compact_value(*v), R"({"a":{},"b":[1,-2,3.5,"x",true,null]})");
}

TEST(Conventions, IpcArguments) {
  const Json args = Json::parse(R"({"ruleId":"r1","force":1,"settings":{"count":1},"note":null})");
  EXPECT_EQ(read_arg<std::string>(args, "ruleId", "delete_sync_rule"), "r1");
  EXPECT_EQ(read_arg<std::string>(args, "rule", "save_sync_rule").error(),
            "invalid args `rule` for command `save_sync_rule`: command save_sync_rule missing "
            "required key rule");
  EXPECT_EQ(read_arg<bool>(args, "force", "check_desktop_update").error(),
            "invalid args `force` for command `check_desktop_update`: invalid type: integer `1`, "
            "expected a boolean");
  EXPECT_EQ(read_arg<Sample>(args, "settings", "save_settings").error(),
            "invalid args `settings` for command `save_settings`: missing field `name`");
  EXPECT_EQ(read_arg<std::int64_t>(args, "force", "x"), 1);
  // Optional arguments: absent or null is none.
  auto none = read_arg<std::optional<std::string>>(args, "missing", "x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto null = read_arg<std::optional<std::string>>(args, "note", "x");
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
  EXPECT_FALSE(read_arg<std::optional<std::string>>(args, "force", "x"));
  auto device = read_arg<Device>(Json::parse(R"({"provider":{"gpu":null}})"), "provider", "p");
  EXPECT_EQ(device, Device::Gpu);
}

}  // namespace
}  // namespace vk
