// The search over the index on a real database with planted rows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ai_engine/file_search/file_search.h"
#include "ai_engine/file_search/index_fixture.h"

namespace vk {
namespace {

using namespace std::chrono;

// Plants a small index in a real SQLite database and checks which rows come back, in what order
// and with what values. `SetUp` inserts seven rows before each test, and six of them can be
// returned. `names` runs `search_files_query` and keeps just the ordered file names, so most
// checks compare plain lists. The dates are all different, which keeps the newest-first order
// fixed. The remaining tests look at whole records, at error texts and at `recent_files_query`,
// which takes its current time as an argument.
class FileSearch : public test::IndexTest {
 protected:
  // The base `SetUp` has to run first, because it prepares the database that `add_file` and `sql`
  // write to.
  void SetUp() override {
    IndexTest::SetUp();
    // The folder contains "factura" but the file name does not, so a keyword search that looked at
    // the whole path would wrongly return this row.
    add_file("/d/facturas/notes.txt", "notes.txt", "txt", "2024-04-01 10:00:00",
             ", size_bytes", ", 300");
    // This is the last second of 1 May, and the next row is the first second of 2 May. Together
    // they pin the upper edge of `date_to` to one second.
    add_file("/d/factura.pdf", "factura.pdf", "pdf", "2024-05-01 23:59:59",
             ", is_document, mime_type, size_bytes", ", 1, 'application/pdf', 1000");
    add_file("/d/2024_factura_luz.pdf", "2024_factura_luz.pdf", "pdf", "2024-05-02 00:00:00",
             ", is_document, size_bytes", ", 1, 5000");
    // The explicit NULLs show up later as an empty MIME type, a null EXIF date and size 0.
    add_file("/d/años/niño.jpg", "niño.jpg", "jpg", "2024-03-01 08:00:00",
             ", is_image, mime_type, exif_datetime, size_bytes", ", 1, NULL, NULL, NULL");
    add_file("/d/README", "README", "", "2024-02-01 00:00:00");
    // `is_image` is 2, a nonzero value that still must not count as an image.
    add_file("/d/photo.image", "photo.image", "image", "2024-01-01 00:00:00", ", is_image", ", 2");
    // A name that is not text: the row is left out.
    sql("INSERT INTO file_index (full_path, filename, extension, modified_at) "
        "VALUES ('/d/blob', X'626C6F62', '', '2023-01-01 00:00:00')");
  }

  // A failed query is reported here and then yields an empty list, so a case that expects no rows
  // still fails on an error.
  std::vector<std::string> names(const FileSearchParams& params) {
    auto found = search_files_query(db, params);
    EXPECT_TRUE(found.has_value()) << found.error();
    std::vector<std::string> out;
    // EXPECT does not stop the function, so the result must be checked again before it is
    // dereferenced.
    if (found)
      for (const SearchResult& r : *found) out.push_back(r.filename);
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(FileSearch, FiltersAsATable) {
  // Newest first, from 2024-05-02 down to 2024-01-01; the row with the blob name is missing.
  const Names all = {"2024_factura_luz.pdf", "factura.pdf", "notes.txt", "niño.jpg", "README",
                     "photo.image"};
  struct Case {
    const char* name;
    FileSearchParams params;
    Names expected;
  };
  // Applies one change to default parameters and returns the copy, so a case names just the fields
  // it depends on.
  auto with = [](auto change) {
    FileSearchParams p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"no filter: newest first", {}, all},
      {"every keyword in any order",
       with([](auto& p) { p.keywords = {"factura", "2024"}; }), {"2024_factura_luz.pdf"}},
      {"folder names do not match", with([](auto& p) { p.keywords = {"factura"}; }),
       {"2024_factura_luz.pdf", "factura.pdf"}},
      {"ASCII case ignored", with([](auto& p) { p.keywords = {"FACTURA"}; }),
       {"2024_factura_luz.pdf", "factura.pdf"}},
      {"other letters keep their case", with([](auto& p) { p.keywords = {"NIÑO"}; }), {}},
      {"only ASCII letters fold", with([](auto& p) { p.keywords = {"NIño"}; }), {"niño.jpg"}},
      {"underscore is a wildcard", with([](auto& p) { p.keywords = {"_"}; }), all},
      {"extension lower-cased", with([](auto& p) { p.extensions = {"PDF"}; }),
       {"2024_factura_luz.pdf", "factura.pdf"}},
      {"extension with its dot", with([](auto& p) { p.extensions = {".pdf"}; }), {}},
      {"empty extension", with([](auto& p) { p.extensions = {""}; }), {"README"}},
      {"IMAGE as an extension", with([](auto& p) { p.extensions = {"IMAGE"}; }), {"photo.image"}},
      {"several extensions", with([](auto& p) { p.extensions = {"txt", "jpg"}; }),
       {"notes.txt", "niño.jpg"}},
      {"images are the integer 1", with([](auto& p) { p.images_only = true; }), {"niño.jpg"}},
      {"documents", with([](auto& p) { p.documents_only = true; }),
       {"2024_factura_luz.pdf", "factura.pdf"}},
      {"date_to admits its last second only",
       with([](auto& p) { p.date_to = "2024-05-01"; }),
       {"factura.pdf", "notes.txt", "niño.jpg", "README", "photo.image"}},
      {"one whole day", with([](auto& p) { p.date_from = p.date_to = "2024-05-01"; }),
       {"factura.pdf"}},
      {"from after to", with([](auto& p) {
         // A reversed range is not an error: no date satisfies both bounds, and the list is empty.
         p.date_from = "2024-06-01";
         p.date_to = "2024-01-01";
       }),
       {}},
      {"empty date_from admits every date", with([](auto& p) { p.date_from = ""; }), all},
      {"empty date_to admits nothing", with([](auto& p) { p.date_to = ""; }), {}},
      {"sizes", with([](auto& p) {
         // Both bounds are inclusive: 300 keeps notes.txt and 1000 keeps factura.pdf, while the
         // file of 5000 bytes drops out.
         p.min_size = 300;
         p.max_size = 1000;
       }),
       {"factura.pdf", "notes.txt"}},
      {"path prefixes", with([](auto& p) { p.path_prefixes = {"/d/a"}; }), {"niño.jpg"}},
      {"limit", with([](auto& p) { p.limit = 2; }), {"2024_factura_luz.pdf", "factura.pdf"}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(c.params), c.expected) << c.name;
}

TEST_F(FileSearch, LimitZeroMeansTwenty) {
  // With the six readable rows this makes 31 candidates, so an answer of 20 can only come from the
  // limit.
  for (int i = 0; i < 25; ++i)
    add_file("/x/" + std::to_string(i), "f" + std::to_string(i), "", "2025-01-01 00:00:00");
  EXPECT_EQ(names({}).size(), 20u);
}

TEST_F(FileSearch, RowsBecomeValuesWithSortedKeysAndEmptyValuesForNull) {
  FileSearchParams params;
  params.keywords = {"o"};
  // The keyword matches notes.txt too, but its date of 1 April is past this bound. That leaves
  // niño.jpg and photo.image.
  params.date_to = "2024-03-31";
  auto found = search_files_query(db, params);
  ASSERT_TRUE(found.has_value()) << found.error();
  // Comparing the full text fixes the key order as well as the values. The stored `is_image` of 2
  // comes out as false.
  EXPECT_EQ(write_compact_value(search_results_value(*found)),
            R"([{"exif_datetime":null,"extension":"jpg","filename":"niño.jpg","is_document":false,)"
            R"("is_image":true,"mime_type":"","modified_at":"2024-03-01 08:00:00",)"
            R"("path":"/d/años/niño.jpg","size_bytes":0},)"
            R"({"exif_datetime":null,"extension":"image","filename":"photo.image",)"
            R"("is_document":false,"is_image":false,"mime_type":"","modified_at":"2024-01-01 00:00:00",)"
            R"("path":"/d/photo.image","size_bytes":0}])");
}

TEST_F(FileSearch, OtherColumnTypesTakeTheirEmptyValue) {
  // Removes the planted rows so that the single result below must be the odd one.
  sql("DELETE FROM file_index");
  // Each value has a type its field does not expect. 4294967297 is 2^32 + 1, so cutting it to 32
  // bits would leave 1 and turn the flag true.
  sql("INSERT INTO file_index (full_path, filename, extension, size_bytes, modified_at, mime_type, "
      "is_image, is_document, exif_datetime) VALUES "
      "('/e/a', 'a', 7, 'big', 5, X'00', X'01', 4294967297, '2024:01:01 10:00:00')");
  auto found = search_files_query(db, {});
  ASSERT_TRUE(found.has_value()) << found.error();
  // This must be an ASSERT, since `front()` on an empty vector is undefined.
  ASSERT_EQ(found->size(), 1u);
  const SearchResult& r = found->front();
  // TEXT affinity stores 7 and 5 as text; the rest keep their own type.
  EXPECT_EQ(r.extension, "7");
  EXPECT_EQ(r.size_bytes, 0u);
  EXPECT_EQ(r.modified_at, "5");
  EXPECT_EQ(r.mime_type, "");
  // The blob X'01' is not the integer 1, so the flag stays false.
  EXPECT_FALSE(r.is_image);
  EXPECT_FALSE(r.is_document);
  EXPECT_EQ(r.exif_datetime, "2024:01:01 10:00:00");
}

TEST_F(FileSearch, FailuresAreNamed) {
  FileSearchParams many;
  many.keywords.assign(40000, "a");  // past SQLite's count of parameters
  auto too_many = search_files_query(db, many);
  ASSERT_FALSE(too_many.has_value());
  // Only the prefix is compared here; the text after it is printed if the check fails.
  EXPECT_TRUE(too_many.error().starts_with("Error preparando consulta: ")) << too_many.error();

  // With the table gone the statement cannot be prepared, and SQLite's own message follows the
  // same prefix.
  sql("DROP TABLE file_index");
  auto gone = search_files_query(db, {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Error preparando consulta: no such table: file_index");
}

TEST_F(FileSearch, RecentFilesCountBackFromNow) {
  // Noon on 2 May 2024, passed in so that the results do not depend on the real date.
  const auto now = sys_days{2024y / 5 / 2} + 12h;
  auto recent = [&](std::uint32_t hours, std::uint32_t limit) {
    auto found = recent_files_query(db, hours, limit, now);
    EXPECT_TRUE(found.has_value()) << found.error();
    std::vector<std::string> out;
    if (found)
      for (const SearchResult& r : *found) out.push_back(r.filename);
    return out;
  };
  add_file("/d/now", "now", "", "2024-05-02 12:00:00");
  // Zero hours puts the cutoff at `now` itself, and a row with exactly that time is still
  // included.
  EXPECT_EQ(recent(0, 10), (Names{"now"}));
  // Twelve hours back is 2024-05-02 00:00:00, exactly the time of 2024_factura_luz.pdf.
  // factura.pdf is one second older and stays out.
  EXPECT_EQ(recent(12, 10), (Names{"now", "2024_factura_luz.pdf"}));
  EXPECT_EQ(recent(24, 10), (Names{"now", "2024_factura_luz.pdf", "factura.pdf"}));
  // The largest 32-bit hour count reaches back some 490,000 years; the cutoff must not wrap round
  // and hide rows.
  EXPECT_EQ(recent(4294967295u, 3), (Names{"now", "2024_factura_luz.pdf", "factura.pdf"}));
  // Limit 0 does not mean no rows: the six readable planted rows and "now" all return.
  EXPECT_EQ(recent(4294967295u, 0).size(), 7u);
}

}  // namespace
}  // namespace vk
