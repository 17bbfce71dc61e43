/*
 * Exercises the JSON helpers that the translation run rests on: cutting a locale into chunks,
 * counting and listing its keys, and merging translated pieces back. The tests call them directly
 * on small literals or on the built-in English, with no model involved. Counts and paths have to
 * agree across the helpers, since a chunk's key list is checked against the whole locale's count
 * and path set.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai_engine/translator/generator.h"
#include "ai_engine/translator/translator.h"

namespace vk {
namespace {

// Sections of flat leaves: {"name": {"k00": "name 0", ...}, ...}.
Json sections(std::initializer_list<std::pair<const char*, int>> spec) {
  Json out = Json::object();
  for (const auto& [name, leaves] : spec) {
    Json section = Json::object();
    for (int i = 0; i < leaves; ++i) section[fmt::format("k{:02}", i)] = fmt::format("{} {}", name, i);
    out[name] = section;
  }
  return out;
}

struct Expected {
  std::string name;
  std::size_t keys;
};

struct SplitCase {
  const char* label;
  Json source;
  std::vector<Expected> chunks;
};

TEST(SplitIntoChunks, PacksWholeSectionsInKeyOrder) {
  // Sections are added until the next would pass 50 leaves: app and assistant make 36, common's 31
  // would make 67, so common starts a new chunk and reaches 48 with dashboard. A section is never
  // cut: 60 leaves stay together, named plainly among other sections but with "_part1" when it is
  // the only one. An empty section adds its name but no keys, and a locale of empty sections gives
  // no chunk.
  const std::vector<SplitCase> cases = {
      {"packing", sections({{"app", 2}, {"assistant", 34}, {"common", 31}, {"dashboard", 17}}),
       {{"app_assistant", 36}, {"common_dashboard", 48}}},
      {"exactly the limit fits", sections({{"a", 25}, {"b", 25}, {"c", 1}}), {{"a_b", 50}, {"c", 1}}},
      {"a section above the limit stands alone",
       sections({{"a", 10}, {"big", 60}, {"c", 5}, {"d", 5}}),
       {{"a", 10}, {"big", 60}, {"c_d", 10}}},
      {"one section above the limit is part 1", sections({{"settings", 60}}),
       {{"settings_part1", 60}}},
      {"meta and empty sections", Json::parse(R"({"_meta":{"x":"y"},"e":{},"n":{"a":"A"}})"),
       {{"e_n", 1}}},
      {"only empty sections", Json::parse(R"({"e":{}})"), {}},
      {"not an object", Json::array({1, 2}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto chunks = split_into_chunks(c.source, kMaxLeavesPerChunk);
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].name, c.chunks[i].name);
      EXPECT_EQ(chunks[i].keys.size(), c.chunks[i].keys);
    }
  }
}

TEST(SplitIntoChunks, ChunksCarryTheirSubtreesAndPathsDepthFirst) {
  const Json source = Json::parse(
      R"({"b":{"z":"Z","m":{"y":"Y","a":"A"}},"a":{"t":"T"},"_meta":{"q":"Q"}})");
  const auto chunks = split_into_chunks(source, kMaxLeavesPerChunk);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].name, "a_b");
  // Keys are sorted at each level, so b.m comes before b.z although the source lists z first.
  EXPECT_EQ(chunks[0].keys, (std::vector<std::string>{"a.t", "b.m.a", "b.m.y", "b.z"}));
  EXPECT_EQ(chunks[0].content, Json::parse(R"({"a":{"t":"T"},"b":{"z":"Z","m":{"y":"Y","a":"A"}}})"));
}

TEST(SplitIntoChunks, TheBuiltInEnglishKeepsTheLimitAndEveryKey) {
  auto english = embedded_locale_json("en");
  ASSERT_TRUE(english) << english.error();
  const auto chunks = split_into_chunks(*english, kMaxLeavesPerChunk);
  ASSERT_FALSE(chunks.empty());
  std::size_t keys = 0;
  std::set<std::string> seen;
  for (const auto& chunk : chunks) {
    // Passing the limit is allowed only for a chunk holding one section that is too large by
    // itself.
    if (chunk.keys.size() > kMaxLeavesPerChunk) {
      EXPECT_EQ(chunk.content.size(), 1u) << chunk.name << " packs several sections past the limit";
    }
    keys += chunk.keys.size();
    seen.insert(chunk.keys.begin(), chunk.keys.end());
  }
  // The sum and the set work together: a key placed in two chunks raises the sum, and a lost or
  // foreign key changes the set.
  EXPECT_EQ(keys, count_locale_keys(*english));
  EXPECT_EQ(seen, locale_key_paths(*english));
}

TEST(KeyCounts, MetaIsSkippedOnlyWhereSaid) {
  const Json v = Json::parse(R"({"a":{"_meta":{"x":1,"y":2},"b":"B","c":[1,2]},"_meta":"m","e":{}})");
  // Here `_meta` is skipped at every depth, leaving a.b and a.c; an array is one leaf whatever its
  // length, and the empty object adds none.
  EXPECT_EQ(count_locale_keys(v), 2u);
  // With `_meta` included, x, y and the top-level text bring the count to 5.
  EXPECT_EQ(count_leaves(v), 5u);
  EXPECT_EQ(count_locale_keys(Json("text")), 1u);
  EXPECT_EQ(count_leaves(Json::object()), 0u);

  std::vector<std::string> paths;
  collect_key_paths(v["a"], "a", paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a._meta.x", "a._meta.y", "a.b", "a.c"}));
  paths.clear();
  // A value that is itself a leaf is listed under the given prefix alone.
  collect_key_paths(Json("x"), "p", paths);
  EXPECT_EQ(paths, std::vector<std::string>{"p"});
}

TEST(MergeTranslatedChunk, CountsLeavesAndMergesSharedObjects) {
  Json target = Json::parse(R"({"a":{"x":"X"},"s":"old"})");
  auto n = merge_translated_chunk(
      target, Json::parse(R"({"a":{"y":"Y","z":{"q":"Q"}},"s":"new","o":{"t":"T"},"_meta":{"k":"v"}})"));
  ASSERT_TRUE(n) << n.error();
  // The four are a.y, a.z.q, s and o.t. `_meta` is neither counted nor merged, a.x survives beside
  // its new siblings, and the text s is replaced.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(target, Json::parse(R"({"a":{"x":"X","y":"Y","z":{"q":"Q"}},"s":"new","o":{"t":"T"}})"));

  Json text_target = Json::parse(R"({"a":"text"})");
  n = merge_translated_chunk(text_target, Json::parse(R"({"a":{"b":"B"}})"));
  EXPECT_EQ(n.error(), "No son objetos") << "an object is merged into the entry, never over a text";

  // Both sides must be objects, even when the chunk to merge is empty.
  Json bad = Json::array();
  EXPECT_EQ(merge_translated_chunk(bad, Json::object()).error(), "No son objetos");
  Json ok = Json::object();
  EXPECT_EQ(merge_translated_chunk(ok, Json(5)).error(), "No son objetos");
}

}  // namespace
}  // namespace vk
