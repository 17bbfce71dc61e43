// `veltrimak-invoke --tool`, run as a real process on a database in a temp
// data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ai_engine/actions/folder_swapper.h"
#include "invoke_fixture.h"
#include "records/json_conventions.h"
#include "storage/db.h"

namespace {

namespace fs = std::filesystem;
using vk::test::InvokeRun;

// Runs the driver's `--tool` and `--reply` against rows the test has put in the driver's own
// database file. SetUp opens that file in the temp home, sql() writes rows through db_, and
// invoke() then starts a child process on the same file, so rows have to be in before the run that
// should see them.
class InvokeAssistantTool : public vk::test::InvokeHome {
 protected:
  // The base SetUp comes first because it wipes and remakes the home: a database opened earlier
  // would be deleted with it.
  void SetUp() override {
    InvokeHome::SetUp();
    auto db = vk::open_database(data() / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = std::move(*db);
  }
  // The database is closed before the base class removes the home it lies in.
  void TearDown() override {
    db_.close();
    InvokeHome::TearDown();
  }

  // The ASSERT returns from this helper alone: a failed statement marks the test as failed, but
  // the test body goes on.
  void sql(const std::string& text) { ASSERT_TRUE(vk::exec(db_, text).has_value()) << text; }

  vk::Database db_;
};

TEST_F(InvokeAssistantTool, RunsOneToolAndPrintsItsResult) {
  fs::create_directories(home_ / "docs/2024");
  sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r', 'Docs', '" +
      (home_ / "docs").string() + "', '[]')");
  // Two rows but one queued task in the expected status, so pending and retry_pending must not be
  // counted alike.
  sql("INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status) "
      "VALUES ('t1', 'r', '/a', 'g', 'p', 'pending'), ('t2', 'r', '/b', 'g', 'p', 'retry_pending')");
  // The test makes no such file on disk, so the search can only answer from this row. Size, MIME
  // type and photo date are left out and come back as 0, an empty string and null.
  sql("INSERT INTO file_index (full_path, filename, extension, modified_at, is_document) "
      "VALUES ('/docs/factura.pdf', 'factura.pdf', 'pdf', '2024-05-01 10:00:00', 1)");
  const std::string docs = (home_ / "docs").string();
  // The output is compared as text, so key order counts too. The cases also pin the looser inputs:
  // missing arguments and null are accepted, and upper-case FACTURA and PDF find the lower-case
  // row. Tool names are case-sensitive, and an unknown one still exits 0, with the failure told by
  // success:false.
  const std::pair<std::string, std::string> cases[] = {
      {"--tool get_sync_status",
       R"({"data":{"active_rules":1,"active_tasks":0,"queued_tasks":1},)"
       R"("message":"0 active task(s), 1 queued, 1 rule(s) active.","success":true,)"
       R"("tool_name":"get_sync_status"})"},
      {R"(--tool search_files '{"keywords":"FACTURA","file_type":"PDF"}')",
       R"({"data":[{"exif_datetime":null,"extension":"pdf","filename":"factura.pdf",)"
       R"("is_document":true,"is_image":false,"mime_type":"","modified_at":"2024-05-01 10:00:00",)"
       R"("path":"/docs/factura.pdf","size_bytes":0}],"message":"Found 1 file(s).","success":true,)"
       R"("tool_name":"search_files"})"},
      {"--tool recent_files null",
       R"({"data":[],"message":"Found 0 recent file(s) from the last 24 hours.","success":true,)"
       R"("tool_name":"recent_files"})"},
      {R"(--tool get_available_folders '{"include_subdirs":true}')",
       R"({"data":{"count":2,"folders":[")" + docs + R"(",")" + docs +
           R"(/2024"],"include_subdirs":true,"root_count":1},)"
           R"j("message":"Found 2 available folders (1 root)","success":true,)j"
           R"("tool_name":"get_available_folders"})"},
      {"--tool Pause_sync '[]'",
       R"({"data":null,"message":"Unknown tool: Pause_sync","success":false,"tool_name":"Pause_sync"})"},
      {"--tool pause_sync",
       R"({"data":{"note":"Sync control delegated to IPC command"},)"
       R"("message":"Command queued for execution.","success":true,"tool_name":"pause_sync"})"},
  };
  for (const auto& [arguments, expected] : cases) {
    const InvokeRun r = invoke(arguments);
    EXPECT_EQ(r.exit_code, 0) << arguments;
    EXPECT_EQ(r.out, expected + "\n") << arguments;
  }
}

// The broken text is five characters long and stops where a value should start, hence column 5.
// Exit code 2 sets unreadable arguments apart from an unknown tool, which exits 0.
TEST_F(InvokeAssistantTool, ParamsThatDoNotParseExitTwo) {
  const InvokeRun r = invoke(R"(--tool search_files '{"a":')");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "EOF while parsing a value at line 1 column 5\n");
}

TEST_F(InvokeAssistantTool, SuggestsAFolderAndRunsTheCallOfAReply) {
  sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r', 'S', '/home/u/Sync', '[]')");
  // Of the keywords factura and abril, only factura occurs in these rows, and their shared folder
  // becomes the suggestion.
  for (const char* month : {"enero", "febrero", "marzo"})
    sql(std::string("INSERT INTO file_index (full_path, filename) VALUES ('/home/u/Sync/Facturas/") +
        month + ".pdf', 'factura_" + month + ".pdf')");
  // 0.30000001192092896 is 0.3 held as a 32-bit float and printed as a double, and
  // 0.699999988079071 below is 0.7 in the same way. Computing the confidence in double would
  // change the text and fail the comparison.
  const std::string suggested =
      R"({"data":{"available_folders":["/home/u/Sync"],"confidence":0.30000001192092896,)"
      R"("filename":"factura_abril.pdf","keywords_found":["factura","abril"],)"
      R"("reasoning":"Found 3 similar file(s) in this folder based on keywords: [\"factura\", )"
      R"(\"abril\"]","suggested_folder":"/home/u/Sync/Facturas"},)"
      R"j("message":"Suggested folder: /home/u/Sync/Facturas (confidence: 30%)","success":true,)j"
      R"("tool_name":"suggest_folder_for_file"})";
  // `--reply` takes a model's whole answer and runs the tool call found in it, whether tagged in
  // the middle of prose or bare with doubled braces, which must read as single ones. A reply with
  // no call prints null and still exits 0.
  const std::pair<std::string, std::string> cases[] = {
      {R"(--tool suggest_folder_for_file '{"filename":"factura_abril.pdf"}')", suggested},
      // Listed folders out of the enabled rules' are left out.
      {R"(--tool suggest_folder_for_file '{"filename":"IMG_1.JPG","available_folders":"/home/u/Sync/Docs,/d/Fotos,/home/u/Sync/Fotos"}')",
       R"({"data":{"available_folders":["/home/u/Sync/Docs","/home/u/Sync/Fotos"],"confidence":0.699999988079071,)"
       R"("filename":"IMG_1.JPG","keywords_found":["img"],"reasoning":"Image file, found photo )"
       R"(folder","suggested_folder":"/home/u/Sync/Fotos"},"message":"Suggested folder: /home/u/Sync/Fotos )"
       R"j((confidence: 70%)","success":true,"tool_name":"suggest_folder_for_file"})j"},
      {R"(--reply 'Voy a mirar. <tool_call>{"name": "suggest_folder_for_file", "arguments": {"filename": "factura_abril.pdf"}}</tool_call>')",
       suggested},
      {R"(--reply '{{"name": "get_sync_status", "arguments": {{}}}}')",
       R"({"data":{"active_rules":1,"active_tasks":0,"queued_tasks":0},)"
       R"("message":"0 active task(s), 0 queued, 1 rule(s) active.","success":true,)"
       R"("tool_name":"get_sync_status"})"},
      {"--reply 'Hola, no necesito herramientas.'", "null"},
  };
  for (const auto& [arguments, expected] : cases) {
    const InvokeRun r = invoke(arguments);
    EXPECT_EQ(r.exit_code, 0) << arguments;
    EXPECT_EQ(r.out, expected + "\n") << arguments;
  }
}

// The file tools run at once (confirmation off) by the real driver while a
// folder they act in is swapped for a link to an outside folder over and
// over: nothing outside is touched and the answer counts what was done; a
// listed link is left as it is.
TEST_F(InvokeAssistantTool, FileToolsActOnlyInTheFoldersTheyJudged) {
  const fs::path docs = home_ / "docs", swap = docs / "swap", fuera = home_ / "fuera";
  fs::create_directories(swap);
  fs::create_directories(fuera);
  sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r', 'Docs', '" +
      docs.string() + "', '[]')");
  ASSERT_EQ(invoke(R"(save_ai_config '{"config":{"require_confirmation":false}}')").exit_code, 0);
  constexpr int kFiles = 40;
  std::string paths;
  // The outside files bear the same names as those to be deleted, so a delete that followed the
  // link would hit a real file and show up in the checks.
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::ofstream(fuera / name) << "canary";
    paths += (i ? "," : "") + (swap / name).string();
  }
  const auto files_in = [](const fs::path& folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  fs::create_directory_symlink(fuera, docs / "swap.link");
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < kFiles; ++i) std::ofstream(swap / ("f" + std::to_string(i))) << "mine";
    InvokeRun r;
    {
      // The swapper lives just for the run. The counts below look through the name swap, so its
      // end must leave the real folder there, not the link.
      vk::test::FolderSwapper swapper(swap, docs / "swap.link");
      r = invoke("--tool delete_files '" + vk::Json{{"paths", paths}}.dump() + "'");
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const vk::Json answer = vk::Json::parse(r.out);
    // How many deletes get through depends on timing, so the answer is held against what is left:
    // with 37 files still in swap it must say 3.
    EXPECT_EQ(answer.at("data").at("files_affected"), kFiles - files_in(swap)) << r.out;
    EXPECT_EQ(files_in(fuera), kFiles) << r.out;
  }
  for (const auto& entry : fs::directory_iterator(fuera))
    EXPECT_EQ(vk::test::slurp(entry), "canary");

  fs::create_symlink(fuera / "f0", docs / "enlace");
  const std::string link = (docs / "enlace").string();
  const InvokeRun copied = invoke(
      "--tool copy_files '" +
      vk::Json{{"source_paths", link}, {"destination", (docs / "copias").string()}}.dump() + "'");
  EXPECT_EQ(
      copied.out,
      R"({"data":{"auto_executed":true,"files_affected":0},"message":"0 copiado(s), 1 error(es): )" +
          link +
          R"(: es un enlace, se deja sin tocar","success":false,"tool_name":"copy_files"})"
          "\n");
  // std::filesystem::is_empty throws on a missing path, so copias must have been created even
  // though nothing was copied into it.
  EXPECT_TRUE(fs::is_empty(docs / "copias"));
}

}  // namespace
