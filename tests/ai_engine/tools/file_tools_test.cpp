// The four file tools: a proposal under confirmation, an action run at once
// without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ai_engine/actions/actions.h"
#include "ai_engine/tools/tools_fixture.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class FileTools : public test::ToolsTest {
 protected:
  ToolResult run_now(const std::string& name, Json params) {
    return execute_tool(db, ToolCall{name, std::move(params)}, false, pending);
  }
};

TEST_F(FileTools, UnderConfirmationAnActionIsProposedAndNothingChanges) {
  struct Case {
    const char* tool;
    Json params;
    const char* description;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"delete_files",
       {{"paths", "/r/a.txt, /r/b.txt"}},
       "Delete 2 file(s)",
       {"/r/a.txt", "/r/b.txt"}},
      {"delete_files", {{"paths", "/r/a.txt,"}}, "Delete 2 file(s)", {"/r/a.txt", ""}},
      {"delete_files", {{"paths", ""}}, "Delete 1 file(s)", {""}},
      {"delete_files", Json::object(), "Delete 0 file(s)", {}},
      {"copy_files",
       {{"source_paths", Json::array({"/r/a"})}, {"destination", "/d"}},
       "Copy 0 file(s) to /d",
       {}},
      {"move_files", {{"source_paths", "/r/a"}}, "Move 1 file(s) to ?", {"/r/a"}},
      {"rename_file", {{"source", "/r/a"}, {"new_name", "b"}}, "Rename to b", {"/r/a"}},
      {"rename_file", {{"new_name", "b"}}, "Rename to b", {}},
      {"rename_file", {{"source", "/r/a"}}, "Rename to ?", {"/r/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const std::size_t before = pending.actions.size();
    ToolResult result = call(c.tool, c.params);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.tool_name, c.tool);
    EXPECT_EQ(result.message,
              fmt::format("PENDING — NOT YET EXECUTED. Action '{}' requires user confirmation. {} "
                          "file(s) affected. Tell the user what will happen and that they must "
                          "click Confirm to proceed.",
                          c.description, c.files.size()));
    ASSERT_TRUE(result.data["action_id"].is_string());
    const std::string id = result.data["action_id"];
    EXPECT_EQ(write_compact_value(result.data), Json({{"action_id", id},
                                                      {"affected_files", c.files},
                                                      {"description", c.description},
                                                      {"file_count", c.files.size()},
                                                      {"requires_confirmation", true}})
                                                    .dump());
    ASSERT_EQ(pending.actions.size(), before + 1);
    const PendingAction& stored = pending.actions.at(id);
    EXPECT_EQ(stored.description, c.description);
    EXPECT_EQ(stored.params, c.params);
  }
}

TEST_F(FileTools, WithoutConfirmationTheActionRunsAtOnceInsideTheRules) {
  const fs::path rule = dir() / "rule";
  fs::create_directories(rule);
  std::ofstream(rule / "a.txt") << "a";
  add_rule("r1", rule.string(), true);
  ToolResult copied = run_now("copy_files", {{"source_paths", (rule / "a.txt").string()},
                                             {"destination", (rule / "copia").string()}});
  EXPECT_TRUE(copied.success);
  EXPECT_EQ(copied.message, "1 archivo(s) copiado(s) a " + (rule / "copia").string());
  EXPECT_EQ(copied.data, (Json{{"auto_executed", true}, {"files_affected", 1}}));
  EXPECT_TRUE(fs::exists(rule / "copia" / "a.txt"));

  ToolResult outside = run_now("delete_files", {{"paths", (dir() / "veltrimak.db").string()}});
  EXPECT_FALSE(outside.success);
  EXPECT_EQ(outside.data, (Json{{"auto_executed", true}, {"files_affected", 0}}));
  EXPECT_TRUE(fs::exists(dir() / "veltrimak.db"));

  ToolResult missing = run_now("move_files", {{"source_paths", (rule / "a.txt").string()}});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.message, "Error: Falta destino");
  EXPECT_TRUE(missing.data.is_null());
  EXPECT_TRUE(pending.actions.empty());
}

}  // namespace
}  // namespace vk
