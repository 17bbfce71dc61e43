/*
 * Exercises the readers of search results, text lists and tool calls, and the writers of index and
 * action outcomes. Search results arrive as Json values, each an object or a nine-element array,
 * and a single bad element refuses the whole list. Tool calls can be read from text or from a
 * parsed value, and one table sends the same input to both readers to compare their errors.
 * Outcomes are built as Json values and compared through write_compact_value, so their expected
 * keys are sorted.
 */
#include "records/assistant_records.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

// Returns a fresh value on each call, so a case can erase or replace fields without touching the
// others. The size is the largest u64, to catch a reader that goes through a signed type.
Json photo() {
  return Json::parse(
      R"({"path":"/f/a.jpg","filename":"a.jpg","extension":"jpg","size_bytes":18446744073709551615,)"
      R"("modified_at":"2024-01-01 00:00:00","mime_type":"image/jpeg","is_image":true,)"
      R"("is_document":false,"exif_datetime":"2023:12:31 23:59:59"})");
}

// The key list is the positional order of SearchResult, with exif_datetime last at index 8. The
// cases below rely on that index.
Json photo_array() {
  Json a = Json::array();
  for (const char* key : {"path", "filename", "extension", "size_bytes", "modified_at",
                          "mime_type", "is_image", "is_document", "exif_datetime"})
    a.push_back(photo()[key]);
  return a;
}

// A case builds its complete input instead of editing a shared one, since some inputs are not
// lists at all.
struct ListCase {
  const char* label;
  Json (*make)();
  const char* error;  // "" = reads
};

TEST(SearchResultRecord, ReadersOfResultLists) {
  // The optional exif_datetime may be missing or null in an object, but an array must still hold
  // its place: nine elements with null at the end read, eight are refused. If several fields are
  // missing, the first in declaration order is named, so filename is reported although size_bytes
  // was erased too. Unknown keys are skipped with whatever they contain. An empty mime type is a
  // valid string, null is not.
  const ListCase cases[] = {
      {"object with every field", [] { return Json::array({photo()}); }, ""},
      {"no exif, extra key, empty mime",
       [] {
         Json p = photo();
         p.erase("exif_datetime");
         p["score"] = Json::parse(R"({"x":[1,2]})");
         p["mime_type"] = "";
         return Json::array({p});
       },
       ""},
      {"exif null", [] { Json p = photo(); p["exif_datetime"] = nullptr; return Json::array({p}); }, ""},
      {"no filename nor size",
       [] { Json p = photo(); p.erase("size_bytes"); p.erase("filename"); return Json::array({p}); },
       "missing field `filename`"},
      {"size -1", [] { Json p = photo(); p["size_bytes"] = -1; return Json::array({p}); },
       "invalid value: integer `-1`, expected u64"},
      {"size 10.0", [] { Json p = photo(); p["size_bytes"] = 10.0; return Json::array({p}); },
       "invalid type: floating point `10.0`, expected u64"},
      {"is_image as text", [] { Json p = photo(); p["is_image"] = "true"; return Json::array({p}); },
       "invalid type: string \"true\", expected a boolean"},
      {"mime null", [] { Json p = photo(); p["mime_type"] = nullptr; return Json::array({p}); },
       "invalid type: null, expected a string"},
      {"exif number", [] { Json p = photo(); p["exif_datetime"] = 2023; return Json::array({p}); },
       "invalid type: integer `2023`, expected a string"},
      {"array of nine", [] { return Json::array({photo_array()}); }, ""},
      {"array of nine, exif null",
       [] { Json a = photo_array(); a[8] = nullptr; return Json::array({a}); }, ""},
      {"array of eight", [] { Json a = photo_array(); a.erase(8); return Json::array({a}); },
       "invalid length 8, expected struct SearchResult with 9 elements"},
      {"array of ten", [] { Json a = photo_array(); a.push_back(1); return Json::array({a}); },
       "invalid length 10, expected fewer elements in array"},
      {"second of three without path",
       [] { Json p = photo(); p.erase("path"); return Json::array({photo(), p, photo()}); },
       "missing field `path`"},
      {"element not a record", [] { return Json::parse(R"([true])"); },
       "invalid type: boolean `true`, expected struct SearchResult"},
      {"empty list", [] { return Json::array(); }, ""},
      {"null", [] { return Json(nullptr); }, "invalid type: null, expected a sequence"},
      {"object", [] { return photo(); }, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    // The error from an element comes through without its index, so the second of three without a
    // path gives just the field name.
    auto r = parse_search_results(c.make());
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.label;
  }

  auto one = search_result_from_value(photo());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->size_bytes, 18446744073709551615u);
  EXPECT_EQ(one->exif_datetime, "2023:12:31 23:59:59");
  // The table shows that a null in the last place reads. Here it must also end up as an absent
  // value, and be written back as a null key instead of vanishing.
  Json nulled = photo_array();
  nulled[8] = nullptr;
  auto absent = search_result_from_value(nulled);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->exif_datetime);
  EXPECT_TRUE(to_value(*absent).at("exif_datetime").is_null());
  // Object and array forms may be mixed within one list, as the form is decided per element.
  auto three = parse_search_results(Json::array({photo(), photo_array(), photo()}));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
}

TEST(SearchResultRecord, TextList) {
  auto two = read_text_list(Json::parse(R"(["a","ñ"])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"a", "ñ"}));
  EXPECT_TRUE(read_text_list(Json::array())->empty());
  EXPECT_EQ(read_text_list(Json::parse(R"(["a",1])")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_text_list(Json::parse(R"("a")")).error(),
            "invalid type: string \"a\", expected a sequence");
}

// The parameters are compared for the text reader alone; the value reader is checked by its error.
struct CallCase {
  const char* json;
  const char* params;      // compact text of the params read, when it reads
  const char* text_error;  // "" = reads
  const char* value_error; // "" = reads
};

TEST(ToolCallRecord, TextAndValueReaders) {
  // params may be any JSON value, null included, but the key itself must be there, and "arguments"
  // is no substitute for it. Missing parts are reported one character before the closing bracket:
  // {} gives column 1, and ["search_files"] gives 15 with its bracket at 16. A repeated name fails
  // in text at column 18, the closing quote of the second key, but reads from the value, where the
  // repetition is already gone.
  const CallCase cases[] = {
      {R"({"name":"search_files","params":{"query":"fotos","limit":5}})",
       R"({"limit":5,"query":"fotos"})", "", ""},
      {R"({"name":"x","arguments":{"a":1}})", "", "missing field `params` at line 1 column 31",
       "missing field `params`"},
      {R"({"arguments":{"a":1},"name":"x","params":{"b":[1,{"c":null}]}})", R"({"b":[1,{"c":null}]})",
       "", ""},
      {R"({"name":"x","params":null})", "null", "", ""},
      {R"({"name":"x","params":"texto"})", R"("texto")", "", ""},
      {R"({"name":"x","params":[1,2.5,true]})", "[1,2.5,true]", "", ""},
      {R"({"params":{}})", "", "missing field `name` at line 1 column 12", "missing field `name`"},
      {R"({})", "", "missing field `name` at line 1 column 1", "missing field `name`"},
      {R"({"name":5,"params":{}})", "", "invalid type: integer `5`, expected a string at line 1 column 9",
       "invalid type: integer `5`, expected a string"},
      {R"(["search_files",{"q":"a"}])", R"({"q":"a"})", "", ""},
      {R"(["search_files"])", "", "invalid length 1, expected struct ToolCall with 2 elements at line 1 column 15",
       "invalid length 1, expected struct ToolCall with 2 elements"},
      {R"(["a",{},3])", "", "trailing characters at line 1 column 9",
       "invalid length 3, expected fewer elements in array"},
      {R"({"name":"a","name":"b","params":{}})", "", "duplicate field `name` at line 1 column 18", ""},
      {R"("search_files")", "",
       "invalid type: string \"search_files\", expected struct ToolCall at line 1 column 14",
       "invalid type: string \"search_files\", expected struct ToolCall"},
  };
  for (const auto& c : cases) {
    auto text = tool_call_from_text(c.json);
    EXPECT_EQ(text ? "" : text.error(), c.text_error) << c.json;
    auto value = tool_call_from_value(Json::parse(c.json));
    EXPECT_EQ(value ? "" : value.error(), c.value_error) << c.json;
    if (text && *c.params) {
      EXPECT_EQ(write_compact_value(text->params), c.params) << c.json;
    }
  }
  // Spaces, tabs and line ends after the value are allowed, since files and pasted text often end
  // in them.
  auto trailing = tool_call_from_text("{\"name\":\"a\",\"params\":{}} \t\r\n");
  EXPECT_TRUE(trailing) << trailing.error();
  // The object ends at character 24 and a space follows, so the column 26 in the error is that of
  // the x itself.
  EXPECT_EQ(tool_call_from_text(R"({"name":"a","params":{}} x)").error(),
            "trailing characters at line 1 column 26");
}

TEST(OutcomeRecords, GenericValueWriters) {
  // The counters 120, 3, 0 and 1 all differ, so two exchanged fields would show in the text. The
  // duration is the largest u64.
  EXPECT_EQ(write_compact_value(serialize_index_result({120, 3, 0, 1, 18446744073709551615u})),
            R"({"duration_ms":18446744073709551615,"errors":1,"files_indexed":120,)"
            R"("files_removed":0,"files_updated":3})");
  // A failed action still reports what it changed: success is false while files_affected is 2.
  const Json action = serialize_action_result({false, "5f0c", "Movidos 2 de 3 archivos", 2});
  EXPECT_EQ(write_compact_value(action),
            R"({"action_id":"5f0c","files_affected":2,"message":"Movidos 2 de 3 archivos",)"
            R"("success":false})");
}

}  // namespace
}  // namespace vk
