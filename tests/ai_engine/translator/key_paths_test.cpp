/*
 * Checks how a locale's JSON tree is flattened into dotted key paths and how it is edited in
 * place. Apart from the ordering check, the tests loop over a table of cases: parse the text, run
 * the function, compare, and print the case's label on a failure. One path set holds the leaves
 * that exist, the other leaves out those whose text is empty. The two editing functions change the
 * value passed to them, so a case is judged by what that value looks like afterwards.
 */
#include <gtest/gtest.h>

#include "ai_engine/translator/translator.h"

namespace vk {
namespace {

using Paths = std::set<std::string>;

struct PathCase {
  const char* label;
  const char* json;
  // The two sets differ just where a leaf is the empty string: null, 0, false, [] and a single
  // space count as filled. Being std::set, they can be written in any order in a case.
  Paths all;
  Paths filled;
};

TEST(KeyPaths, LeavesOfNestedObjects) {
  const PathCase cases[] = {
      {"three deep", R"({"assistant":{"title":"T","suggestions":{"find_file":"F"}},"app":{"name":"V"}})",
       {"app.name", "assistant.suggestions.find_file", "assistant.title"},
       {"app.name", "assistant.suggestions.find_file", "assistant.title"}},
      {"meta skipped at every depth", R"({"_meta":{"key_count":1},"a":{"_meta":"x","b":{"_meta":1,"c":"y"}}})",
       {"a.b.c"}, {"a.b.c"}},
      {"empty text is a leaf but not filled", R"({"a":{"x":"","y":"Y"}})", {"a.x", "a.y"}, {"a.y"}},
      {"other values count as filled", R"({"a":{"n":null,"z":0,"f":false,"l":[],"s":" "}})",
       {"a.f", "a.l", "a.n", "a.s", "a.z"}, {"a.f", "a.l", "a.n", "a.s", "a.z"}},
      {"arrays are leaves, not entered", R"({"a":[{"b":"c"}]})", {"a"}, {"a"}},
      {"empty objects have no leaves", R"({"a":{},"b":{"c":{}}})", {}, {}},
      {"top-level text is a leaf", R"({"title":"x"})", {"title"}, {"title"}},
      {"array root", R"([{"a":"b"}])", {}, {}},
      {"text root", R"("a")", {}, {}},
      {"null root", "null", {}, {}},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(locale_key_paths(v), c.all) << c.label;
    EXPECT_EQ(filled_key_paths(v), c.filled) << c.label;
  }
}

// Paths sort by raw bytes, not by alphabet: "B" (0x42) comes before "b" (0x62), "Z" (0x5A) before
// "a" (0x61), and "é" last because its UTF-8 form starts with 0xC3.
TEST(KeyPaths, ByteOrder) {
  const auto p = locale_key_paths(Json::parse(R"({"b":{"é":"1","Z":"2","a":"3"},"B":"4"})"));
  EXPECT_EQ(std::vector<std::string>(p.begin(), p.end()),
            (std::vector<std::string>{"B", "b.Z", "b.a", "b.é"}));
}

struct EditCase {
  const char* label;
  const char* before;
  const char* after;
};

// An object that loses its last entry stays behind as {}, as "e" does in the nested case, so
// sections do not vanish with their texts.
TEST(RemoveEmptyTexts, EveryObjectDepthButNotArrays) {
  const EditCase cases[] = {
      {"nested", R"({"a":"","b":{"c":"","d":"D","e":{"f":""}}})", R"({"b":{"d":"D","e":{}}})"},
      {"arrays untouched", R"({"a":["",{"b":""}]})", R"({"a":["",{"b":""}]})"},
      {"meta entries too", R"({"_meta":{"x":""},"k":" "})", R"({"_meta":{},"k":" "})"},
      {"other empties kept", R"({"a":null,"b":0,"c":{},"d":[]})", R"({"a":null,"b":0,"c":{},"d":[]})"},
      {"non-object root", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.before);
    remove_empty_texts(v);
    EXPECT_EQ(v, Json::parse(c.after)) << c.label;
  }
}

struct SetCase {
  const char* label;
  const char* before;
  const char* path;
  const char* after;
};

// The last key of the path is overwritten whatever it held, even an object. A text, array or null
// met on the way is not replaced, and the document then stays as it was.
TEST(SetValueAtPath, CreatesReplacesOrDrops) {
  const SetCase cases[] = {
      {"creates intermediates", R"({})", "a.b.c", R"({"a":{"b":{"c":"V"}}})"},
      {"into existing section", R"({"a":{"x":"1"}})", "a.y", R"({"a":{"x":"1","y":"V"}})"},
      {"replaces a text", R"({"a":{"y":"old"}})", "a.y", R"({"a":{"y":"V"}})"},
      {"replaces an object leaf", R"({"a":{"y":{"z":"1"}}})", "a.y", R"({"a":{"y":"V"}})"},
      {"top level", R"({"a":{}})", "b", R"({"a":{},"b":"V"})"},
      {"text in the way", R"({"a":"text"})", "a.b", R"({"a":"text"})"},
      {"array in the way", R"({"a":[1]})", "a.b.c", R"({"a":[1]})"},
      {"root not an object", R"([1])", "a", R"([1])"},
      {"null root", "null", "a", "null"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.before);
    set_value_at_path(v, c.path, "V");
    EXPECT_EQ(v, Json::parse(c.after)) << c.label;
  }
}

}  // namespace
}  // namespace vk
