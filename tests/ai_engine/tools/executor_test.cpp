// The dispatch, the argument rules and the query tools on a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ai_engine/memory/memory.h"
#include "ai_engine/tools/tools_fixture.h"
#include "crypto/log_capture.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Tests compare either the whole answer as JSON text, through the fixture's line(), or single
// fields of the ToolResult from call(). The fixture also supplies the database, the temp folder
// and the insert helpers.
class Executor : public test::ToolsTest {
 protected:
  // The default is an empty object rather than null, so a test that wants parameters of another
  // JSON type has to pass them explicitly.
  std::string message(const std::string& name, Json params = Json::object()) {
    return call(name, std::move(params)).message;
  }
};

// A changed capital, a trailing blank and the empty name are each refused, and the name comes back
// unaltered in both message and tool_name. The doubled braces are fmt escapes for single ones.
TEST_F(Executor, UnknownNamesAreComparedByteForByte) {
  for (const char* name : {"Search_files", "search_files ", "", "Move_files", "rename_file "}) {
    EXPECT_EQ(line(name),
              fmt::format(R"({{"data":null,"message":"Unknown tool: {}","success":false,)"
                          R"("tool_name":"{}"}})",
                          name, name));
  }
}

// Null, an array and a bare string act like an empty object: the tools fall back to their defaults
// instead of failing. The string "hours" checks that a parameter's name alone is not taken for the
// parameter.
TEST_F(Executor, ParamsThatAreNoObjectLeaveEveryArgumentMissing) {
  add_file("/d/a.txt", "a.txt", "txt", "2024-01-01 00:00:00");
  for (const Json& params : {Json(nullptr), Json::array({1}), Json("hours")}) {
    // The default of 24 hours applies, and the row from January 2024 is far older than that, hence
    // 0 files.
    EXPECT_EQ(message("recent_files", params), "Found 0 recent file(s) from the last 24 hours.")
        << params.dump();
    // With no filter at all the same row is found, which shows that the 0 above comes from the
    // time limit and not from a missing row.
    EXPECT_EQ(message("search_files", params), "Found 1 file(s).") << params.dump();
  }
}

// A value of the wrong type or out of range counts as absent, not as an error.
TEST_F(Executor, ArgumentsCountOnlyWithTheirJsonType) {
  struct Case {
    Json hours;
    const char* hours_shown;
  };
  // Negative, fractional, text, null and boolean hours give the default 24, while 0 is a real
  // value and stays 0. 1 << 40 is held at 4294967295, the largest 32-bit unsigned number; cutting
  // it to 32 bits would have given 0.
  const Case cases[] = {
      {-5, "24"}, {2.5, "24"}, {"12", "24"}, {nullptr, "24"}, {true, "24"},
      {0, "0"},   {48, "48"},  {Json(1ULL << 40), "4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message("recent_files", {{"hours", c.hours}}),
              fmt::format("Found 0 recent file(s) from the last {} hours.", c.hours_shown))
        << c.hours.dump();
  }
  // The same rule for booleans: "true", 1 and null do not switch subfolders on, so the rule's root
  // is the one folder counted.
  add_rule("r1", dir().string());
  fs::create_directory(dir() / "sub");
  for (const Json& flag : {Json("true"), Json(1), Json(nullptr)})
    EXPECT_EQ(call("get_available_folders", {{"include_subdirs", flag}}).data.at("count"), 1)
        << flag.dump();
  // A real true adds "sub" to the root, which makes 2. Plain files in the same folder do not
  // count.
  EXPECT_EQ(call("get_available_folders", {{"include_subdirs", true}}).data.at("count"), 2);
}

TEST_F(Executor, SearchFilesMapsItsArguments) {
  // The last two arguments extend the column list and the value list of the insert, which is how
  // one row gets its is_document flag and the next its is_image flag.
  add_file("/d/factura enero.pdf", "factura enero.pdf", "pdf", "2024-05-01 10:00:00",
           ", is_document", ", 1");
  add_file("/d/foto.jpg", "foto.jpg", "jpg", "2024-04-01 10:00:00", ", is_image", ", 1");
  add_file("/d/doc", "doc", "", "2024-03-01 10:00:00");
  // Reduces an answer to its file names, in the order returned.
  auto found = [&](Json params) {
    std::vector<std::string> names;
    for (const Json& r : call("search_files", std::move(params)).data) names.push_back(r.at("filename"));
    return names;
  };
  using Names = std::vector<std::string>;
  // The words match in either order, and the doubled blank between them does no harm.
  EXPECT_EQ(found({{"keywords", "enero  factura"}}), Names{"factura enero.pdf"});
  EXPECT_EQ(found({{"keywords", " \u3000 "}}).size(), 3u);
  // An array is not a string, so it is ignored instead of being searched for "zzz".
  EXPECT_EQ(found({{"keywords", Json::array({"zzz"})}}).size(), 3u);
  // "foto" and "photo" select by the image flag, and "doc" below selects by the document flag: it
  // finds the PDF, not the file that is named doc.
  EXPECT_EQ(found({{"file_type", "foto"}}), Names{"foto.jpg"});
  EXPECT_EQ(found({{"file_type", "photo"}}), Names{"foto.jpg"});
  EXPECT_EQ(found({{"file_type", "doc"}}), Names{"factura enero.pdf"});
  // The category words are case-sensitive, so "Image" is no category and matches nothing.
  // Extensions ignore case, as "JPG" shows.
  EXPECT_EQ(found({{"file_type", "Image"}}), Names{});
  EXPECT_EQ(found({{"file_type", "JPG"}}), Names{"foto.jpg"});
  // An empty file_type is still a filter: it selects files without an extension instead of
  // switching the filter off.
  EXPECT_EQ(found({{"file_type", ""}}), Names{"doc"});
  // Both ends are inclusive: the photo is dated on the first day of the range, while the rows from
  // March and May fall outside.
  EXPECT_EQ(found({{"date_from", "2024-04-01"}, {"date_to", "2024-04-30"}}), Names{"foto.jpg"});
  EXPECT_EQ(found({{"date_from", "HOY"}}), Names{});
  // The 3 is the size of the index, not of the result, so the model can tell a search without
  // matches from an empty index.
  EXPECT_EQ(message("search_files", {{"keywords", "nada"}}),
            "No files found matching your query (3 files in index).");
  const ToolResult one = call("search_files", {{"keywords", "foto"}});
  EXPECT_TRUE(one.success);
  EXPECT_EQ(one.message, "Found 1 file(s).");
  EXPECT_EQ(write_compact_value(one.data),
            R"([{"exif_datetime":null,"extension":"jpg","filename":"foto.jpg","is_document":false,)"
            R"("is_image":true,"mime_type":"","modified_at":"2024-04-01 10:00:00",)"
            R"("path":"/d/foto.jpg","size_bytes":0}])");
}

// An empty index is answered as a success with advice for the user, and a warning goes to the log.
TEST_F(Executor, AnEmptyOrUnreadableIndexIsAnsweredWithoutSearching) {
  const std::string empty =
      R"({"data":[],"message":"The file index is empty. The user needs to create sync rules and )"
      R"(rebuild the index from AI Settings.","success":true,"tool_name":"search_files"})";
  {
    // The inner block ends the capture before the table is renamed, so the log text belongs to the
    // first call alone.
    test::LogCapture log;
    EXPECT_EQ(line("search_files", {{"keywords", "x"}}), empty);
    const std::string text = log.text();
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_NE(text.find("zadurivud_ivo::ai_engine::tools: search_files: file_index está vacío — el "
                        "usuario debe reconstruir el índice o crear reglas de sync"),
              std::string::npos)
        << text;
  }
  // Without the table the count cannot be read, and that gives the very same answer as a count of
  // 0.
  sql("ALTER TABLE file_index RENAME TO file_index_old");
  EXPECT_EQ(line("search_files"), empty);
}

TEST_F(Executor, SearchFailuresAndRecentFailuresAreReported) {
  // One row is needed here: with an empty index the tool would answer before it ever ran the
  // search that is meant to fail.
  add_file("/d/a", "a", "", "2024-01-01 00:00:00");
  // The count reads, the search cannot prepare.
  sql("ALTER TABLE file_index DROP COLUMN exif_datetime");
  const ToolResult search = call("search_files");
  EXPECT_FALSE(search.success);
  EXPECT_TRUE(search.data.is_null());
  EXPECT_EQ(search.message, "Search error: Error preparando consulta: no such column: exif_datetime");
  // Both tools pass on the database text but put different prefixes before it, "Search error: "
  // and "Error: ".
  EXPECT_EQ(message("recent_files"), "Error: Error preparando consulta: no such column: exif_datetime");
}

// Of the five tasks, in_progress gives 1 active and the two pending ones give 2 queued;
// retry_pending and completed count in neither. The disabled rule r3 is left out, so 2 rules are
// active.
TEST_F(Executor, SyncStatusCountsOnlyPendingAsQueued) {
  add_rule("r1", "/a");
  add_rule("r2", "/b");
  add_rule("r3", "/c", false);
  int n = 0;
  for (const char* status : {"in_progress", "pending", "pending", "retry_pending", "completed"})
    sql(fmt::format("INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, "
                    "status) VALUES ('t{}', 'r1', '/a/f', 'g', 'p', '{}')",
                    ++n, status));
  EXPECT_EQ(line("get_sync_status"),
            R"({"data":{"active_rules":2,"active_tasks":1,"queued_tasks":2},)"
            R"("message":"1 active task(s), 2 queued, 2 rule(s) active.","success":true,)"
            R"("tool_name":"get_sync_status"})");
  // A count that cannot be read becomes 0 and does not fail the tool; the rules, read from another
  // table, still count 2.
  sql("DROP TABLE task_queue");
  EXPECT_EQ(message("get_sync_status"), "0 active task(s), 0 queued, 2 rule(s) active.");
}

TEST_F(Executor, IndexStatusWithAndWithoutAnUpdate) {
  add_rule("r1", "/a");
  EXPECT_EQ(line("get_index_status"),
            R"({"data":{"active_rules":1,"last_update":null,"total_files":0},)"
            R"("message":"Index contains 0 file(s) and has no recorded rebuild/update yet.",)"
            R"("success":true,"tool_name":"get_index_status"})");
  // indexed_at is set explicitly so that the reported last update is a known time.
  add_file("/d/a", "a", "", "2024-01-01 00:00:00", ", indexed_at", ", '2024-06-01 10:00:00'");
  EXPECT_EQ(message("get_index_status"), "Index contains 1 file(s). Last update: 2024-06-01 10:00:00.");
  // Here too a missing table gives a count of 0 and not an error.
  sql("DROP TABLE sync_rules");
  EXPECT_EQ(call("get_index_status").data.at("active_rules"), 0);
}

TEST_F(Executor, RebuildIndexesTheRuleFoldersOrReportsTheFailure) {
  // The rule points at a subfolder of its own, which keeps the test database out of the index and
  // the count at exactly 1.
  fs::create_directory(dir() / "src");
  std::ofstream(dir() / "src" / "a.txt") << "hola";
  add_rule("r1", (dir() / "src").string());
  const ToolResult rebuilt = call("rebuild_file_index");
  EXPECT_TRUE(rebuilt.success);
  // Only the start is compared because the rest of the message varies from run to run.
  EXPECT_TRUE(rebuilt.message.starts_with("File index rebuilt. 1 file(s) indexed in ")) << rebuilt.message;
  EXPECT_EQ(rebuilt.data.at("files_indexed"), 1);
  EXPECT_EQ(rebuilt.data.size(), 5u);
  sql("DROP TABLE file_index");
  const ToolResult broken = call("rebuild_file_index");
  EXPECT_FALSE(broken.success);
  EXPECT_TRUE(broken.data.is_null());
  EXPECT_TRUE(broken.message.starts_with("Index rebuild error: ")) << broken.message;
}

TEST_F(Executor, TransferHistoryFilters) {
  // `when` is pasted in as an SQL expression, so callers may pass datetime('now') or a literal
  // that brings its own quotes. Failed rows get an error message, the others NULL.
  auto transfer = [&](const std::string& name, const std::string& target, const std::string& status,
                      const std::string& when) {
    sql("INSERT INTO transfer_history (task_id, filename, local_path, target_name, status, "
        "size_bytes, error_message, timestamp) VALUES ('t', '" + name + "', '/l/" + name + "', '" +
        target + "', '" + status + "', 10, " + (status == "failed" ? "'sin red'" : "NULL") + ", " +
        when + ")");
  };
  transfer("informe mayo.pdf", "gdrive", "completed", "datetime('now')");
  transfer("fotos.zip", "dropbox", "failed", "'2020-01-01 10:00:00'");
  transfer("viejo.txt", "", "completed", "'2019-06-01 10:00:00'");
  auto names = [&](Json params) {
    std::vector<std::string> out;
    for (const Json& e : call("search_transfer_history", std::move(params)).data)
      out.push_back(e.at("filename"));
    return out;
  };
  using Names = std::vector<std::string>;
  // The order inserted, which is also newest first; the later comparisons depend on it.
  const Names all = {"informe mayo.pdf", "fotos.zip", "viejo.txt"};
  EXPECT_EQ(names({}), all);
  // 0 is a real limit that keeps the row stamped now and drops the two old ones; it does not mean
  // "no limit".
  EXPECT_EQ(names({{"days_back", 0}}), Names{"informe mayo.pdf"});
  // None of these may narrow the result. 1 << 62 days would overflow 64 bits when turned into
  // seconds, and 18446744073709551615 would turn into -1 if read as signed.
  for (const Json& days : {Json(-1), Json(1.5), Json("3"), Json(1ULL << 62), Json(1000000000000ULL),
                           Json(18446744073709551615ULL)})
    EXPECT_EQ(names({{"days_back", days}}), all) << days.dump();
  EXPECT_EQ(names({{"status", "  failed\t"}}), Names{"fotos.zip"});
  // An empty target is no filter, unlike an empty file_type in search_files. The next line shows
  // that blanks are trimmed, case is ignored and part of a name is enough: " DRIVE " finds gdrive.
  EXPECT_EQ(names({{"target_name", ""}}), all);
  EXPECT_EQ(names({{"target_name", " DRIVE "}}), Names{"informe mayo.pdf"});
  EXPECT_EQ(names({{"keywords", "mayo informe"}}), Names{"informe mayo.pdf"});
  // The end date covers its whole day: the row from 2020-01-01 at 10:00 is still included.
  EXPECT_EQ(names({{"date_from", "2019-01-01"}, {"date_to", "2020-01-01"}}),
            (Names{"fotos.zip", "viejo.txt"}));
  EXPECT_EQ(names({{"date_to", "ayer"}}), (Names{"fotos.zip", "viejo.txt"}));
  // days_back narrows the result even beside date_from, which alone would also let fotos.zip
  // through.
  EXPECT_EQ(names({{"date_from", "2020-01-01"}, {"days_back", 0}}), Names{"informe mayo.pdf"});
  EXPECT_EQ(line("search_transfer_history", {{"status", "failed"}}),
            R"({"data":[{"error_message":"sin red","filename":"fotos.zip","local_path":"/l/fotos.zip",)"
            R"("size_bytes":10,"status":"failed","target_name":"dropbox","timestamp":"2020-01-01 10:00:00"}],)"
            R"("message":"Found 1 historical transfer(s).","success":true,)"
            R"("tool_name":"search_transfer_history"})");
  // A row that does not read is left out.
  sql("INSERT INTO transfer_history (task_id, filename, local_path, target_name, status, timestamp) "
      "VALUES ('t', X'00', '/l', 'g', 'completed', '2018-01-01 00:00:00')");
  EXPECT_EQ(names({}), all);
  // Unlike the status counts, a history that cannot be read is a failure with null data.
  sql("DROP TABLE transfer_history");
  EXPECT_EQ(line("search_transfer_history"),
            R"({"data":null,"message":"Transfer history query error: no such table: transfer_history",)"
            R"("success":false,"tool_name":"search_transfer_history"})");
}

TEST_F(Executor, AssistantHistoryUsesTheMemorySearch) {
  ASSERT_TRUE(append_entry(db, kChannelTelegram, EntryKind::UserMessage, "busca la factura de luz",
                           std::nullopt, false));
  ASSERT_TRUE(append_entry(db, kChannelDesktop, EntryKind::AssistantMessage, "La factura está en Docs",
                           std::nullopt, false));
  auto contents = [&](Json params) {
    std::vector<std::string> out;
    for (const Json& m : call("search_assistant_history", std::move(params)).data)
      out.push_back(m.at("content"));
    return out;
  };
  using Texts = std::vector<std::string>;
  // Both words must occur: the assistant's entry has "factura" but not "luz". With "factura" alone
  // both entries qualify, and entry_kind then picks one.
  EXPECT_EQ(contents({{"keywords", "luz factura"}}), Texts{"busca la factura de luz"});
  EXPECT_EQ(contents({{"keywords", "factura"}, {"entry_kind", "assistant_message"}}),
            Texts{"La factura está en Docs"});
  // Both entries were just written, so a range starting today holds them and a range ending
  // yesterday holds none.
  EXPECT_EQ(contents({{"date_from", "Hoy"}}).size(), 2u);
  EXPECT_EQ(contents({{"date_to", "ayer"}}).size(), 0u);
  const ToolResult one = call("search_assistant_history", {{"keywords", "luz"}});
  EXPECT_EQ(one.message, "Found 1 memory match(es).");
  ASSERT_EQ(one.data.size(), 1u);
  EXPECT_EQ(one.data[0].at("source_channel"), "telegram");
  EXPECT_EQ(one.data[0].at("entry_kind"), "user_message");
  sql("DROP TABLE assistant_entries");
  const ToolResult broken = call("search_assistant_history");
  EXPECT_FALSE(broken.success);
  EXPECT_TRUE(broken.message.starts_with("Assistant history query error: DB read: ")) << broken.message;
}

TEST_F(Executor, AvailableFoldersListOneLevelOfRealFolders) {
  // Having no rules is a success with a note, and the data then has no root_count or
  // include_subdirs.
  EXPECT_EQ(line("get_available_folders", {{"include_subdirs", true}}),
            R"({"data":{"count":0,"folders":[],"note":"No sync rules configured. Create sync rules )"
            R"(first."},"message":"No folders available. Create sync rules first.","success":true,)"
            R"("tool_name":"get_available_folders"})");
  const fs::path a = dir() / "a";
  // Just "x" may be listed as a subfolder of a. The dot folder, the $ folder, the name that is not
  // valid UTF-8, the symlink and the plain file made below are left out.
  for (const char* sub : {"x", "x/deep", ".hidden", "$recycle", "\xff"}) fs::create_directories(a / sub);
  fs::create_directory(dir() / "b");
  fs::create_directory_symlink(dir() / "b", a / "link");
  std::ofstream(a / "file.txt") << "f";
  add_rule("r1", a.string());
  // This root is also a subfolder of r1, so its path appears twice in the answer; duplicates are
  // kept.
  add_rule("r2", (a / "x").string());
  add_rule("r3", "/no/such/folder");
  add_rule("r4", (dir() / "b").string(), false);
  const std::string A = a.string();
  // 3 enabled roots plus a/x under r1 and a/x/deep under r2 make 5. The deep folder is there
  // because x is itself a root, not because the listing goes two levels down. A root missing on
  // disk is still listed, and the disabled r4 is not.
  EXPECT_EQ(write_compact_value(call("get_available_folders", {{"include_subdirs", true}}).data),
            R"({"count":5,"folders":["/no/such/folder",")" + A + R"(",")" + A + R"(/x",")" + A +
                R"(/x",")" + A + R"(/x/deep"],"include_subdirs":true,"root_count":3})");
  EXPECT_EQ(message("get_available_folders"), "Found 3 available folders (3 root)");
}

// The answer is an acknowledgement: the tool leaves app_settings as it was, and the unexpected
// "all" argument is ignored.
TEST_F(Executor, PauseAndResumeOnlyAcknowledge) {
  const auto before = test::query_rows(db, "SELECT key, value FROM app_settings ORDER BY key");
  for (const char* name : {"pause_sync", "resume_sync"}) {
    EXPECT_EQ(line(name, {{"all", true}}),
              fmt::format(R"({{"data":{{"note":"Sync control delegated to IPC command"}},)"
                          R"("message":"Command queued for execution.","success":true,)"
                          R"("tool_name":"{}"}})",
                          name));
  }
  EXPECT_EQ(test::query_rows(db, "SELECT key, value FROM app_settings ORDER BY key"), before);
}

}  // namespace
}  // namespace vk
