// The four file tools: a proposal under confirmation, an action run at once
// without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai_engine/actions/actions.h"
#include "ai_engine/tools/tools_fixture.h"
#include "lib/files.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// The inherited call() runs a tool under confirmation, and run_now() runs the same tool without
// it, so a test can put both paths side by side.
class FileTools : public test::ToolsTest {
 protected:
  // false switches confirmation off. The pending store is still passed, which lets the tests check
  // that nothing was put into it.
  ToolResult run_now(const std::string& name, Json params) {
    return execute_tool(db, ToolCall{name, std::move(params)}, false, pending);
  }
};

// No rule is added and no file is created here: a proposal is built from the arguments alone.
TEST_F(FileTools, UnderConfirmationAnActionIsProposedAndNothingChanges) {
  struct Case {
    const char* tool;
    Json params;
    const char* description;
    std::vector<std::string> files;
  };
  // How a path argument is cut into files: a trailing comma leaves an empty second piece that
  // counts, so "/r/a.txt," gives 2, and an empty string gives 1 empty piece. A missing argument or
  // an array gives 0. A missing destination or new name is shown as "?".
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
    // The store is shared by the cases and keeps growing, so the check below is for one more entry
    // and not for a fixed size.
    const std::size_t before = pending.actions.size();
    ToolResult result = call(c.tool, c.params);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.tool_name, c.tool);
    // The text is addressed to the model, which must not report the action as done; the count in
    // it includes empty pieces.
    EXPECT_EQ(result.message,
              fmt::format("PENDING — NOT YET EXECUTED. Action '{}' requires user confirmation. {} "
                          "file(s) affected. Tell the user what will happen and that they must "
                          "click Confirm to proceed.",
                          c.description, c.files.size()));
    // Fatal on failure, because the id is the key for the lookups that follow.
    ASSERT_TRUE(result.data["action_id"].is_string());
    const std::string id = result.data["action_id"];
    // The id is not known in advance, so the expected object is built around the one returned.
    // Comparing text also pins the set of keys and their order.
    EXPECT_EQ(write_compact_value(result.data), Json({{"action_id", id},
                                                      {"affected_files", c.files},
                                                      {"description", c.description},
                                                      {"file_count", c.files.size()},
                                                      {"requires_confirmation", true}})
                                                    .dump());
    ASSERT_EQ(pending.actions.size(), before + 1);
    const PendingAction& stored = pending.actions.at(id);
    EXPECT_EQ(stored.description, c.description);
    // The parameters are stored as they were received, with the path list still one string and no
    // default filled in.
    EXPECT_EQ(stored.params, c.params);
  }
}

TEST_F(FileTools, WithoutConfirmationTheActionRunsAtOnceInsideTheRules) {
  // The rule covers a subfolder and not dir() itself, so the database file beside it is a real
  // file outside the rules.
  const fs::path rule = dir() / "rule";
  fs::create_directories(rule);
  std::ofstream(rule / "a.txt") << "a";
  add_rule("r1", rule.string(), true);
  // "copia" does not exist yet: the copy creates its destination folder.
  ToolResult copied = run_now("copy_files", {{"source_paths", (rule / "a.txt").string()},
                                             {"destination", (rule / "copia").string()}});
  EXPECT_TRUE(copied.success);
  EXPECT_EQ(copied.message, "1 archivo(s) copiado(s) a " + (rule / "copia").string());
  // An action that ran reports these two fields in place of the action_id and file list of a
  // proposal.
  EXPECT_EQ(copied.data, (Json{{"auto_executed", true}, {"files_affected", 1}}));
  EXPECT_TRUE(fs::exists(rule / "copia" / "a.txt"));

  // The refusal leaves the file in place and still reports data, with 0 files affected. The
  // missing destination below is different: it yields an error text and null data.
  ToolResult outside = run_now("delete_files", {{"paths", (dir() / "veltrimak.db").string()}});
  EXPECT_FALSE(outside.success);
  EXPECT_EQ(outside.data, (Json{{"auto_executed", true}, {"files_affected", 0}}));
  EXPECT_TRUE(fs::exists(dir() / "veltrimak.db"));

  ToolResult missing = run_now("move_files", {{"source_paths", (rule / "a.txt").string()}});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.message, "Error: Falta destino");
  EXPECT_TRUE(missing.data.is_null());
  // None of the three calls left a proposal behind, whether it succeeded or failed.
  EXPECT_TRUE(pending.actions.empty());
}

// Real files in an enabled rule's folder, each case proposed and confirmed,
// and run at once: nothing standing at a target is replaced, and each piece
// names what it names when proposed. "@" stands for the case's own folder; a
// name ending in "/" is a folder.
TEST_F(FileTools, NoActionReplacesAFileAndEachPieceIsTheEntryItNames) {
  const fs::path rule = dir() / "rule";
  add_rule("r1", rule.string());
  using Files = std::vector<std::pair<std::string, std::string>>;
  using After = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // A case is plain data, run once through proposal and confirmation and once directly, with the
  // same expected texts and files for both.
  struct Case {
    const char* name;
    Files files;
    const char* tool;
    Json params;
    std::vector<std::string> proposed;  // the answer's affected files
    std::vector<std::string> gone;      // removed before the confirmation
    std::string outcome;                // the result's message, or the error text
    // True when the action ends in an error text instead of a result; success and affected then
    // have no result to be compared with on the confirmed path.
    bool error;
    // False as soon as one piece fails, even if others went through: one file moved and one
    // refused is no success, with 1 affected.
    bool success;
    unsigned affected;
    // Contents expected afterwards; nullopt means that nothing may exist under that name.
    After after;
  };
  // importante.txt is taken in Proyectos and otro.txt is free, so one move of both shows a refusal
  // that does not stop the next piece.
  const Files onto = {{"Docs/importante.txt", "keep me"},
                      {"Docs/otro.txt", "otro"},
                      {"Docs/Proyectos/importante.txt", "destino existente"}};
  // One file name in two folders: the second source collides with what the first has just put
  // there. The blank inside "Archivo 2024" checks that a path is not split at blanks.
  const Files twins = {{"Docs/a/b/factura_002.txt", "de a/b"},
                       {"Docs/Archivo 2024/factura_002.txt", "de 2024"}};
  // The names differ by a trailing blank alone, so trimming the argument would act on the wrong
  // file.
  const Files blank = {{"Docs/clave.txt", "clave"}, {"Docs/clave.txt ", "clave con blanco"}};
  // The empty album folder matters because a POSIX rename replaces an empty target folder without
  // complaint, so the refusal has to come from a check. In the case where "clave.txt " is gone,
  // its trimmed namesake must survive: the deletion counts 0 and still succeeds. The first case of
  // the two same-named sources expects two blanks after "error(es):", since the piece is reported
  // with the blank that followed the comma, whereas the proposal lists it without.
  const Case cases[] = {
      {"a move onto a file of that name",
       onto,
       "move_files",
       {{"source_paths", "@/Docs/importante.txt, @/Docs/otro.txt"},
        {"destination", "@/Docs/Proyectos"}},
       {"@/Docs/importante.txt", "@/Docs/otro.txt"},
       {},
       "1 movido(s), 1 error(es): @/Docs/importante.txt: ya existe en el destino",
       false,
       false,
       1,
       {{"Docs/importante.txt", "keep me"},
        {"Docs/Proyectos/importante.txt", "destino existente"},
        {"Docs/Proyectos/otro.txt", "otro"},
        {"Docs/otro.txt", std::nullopt}}},
      {"a copy onto a file of that name",
       onto,
       "copy_files",
       {{"source_paths", "@/Docs/importante.txt"}, {"destination", "@/Docs/Proyectos"}},
       {"@/Docs/importante.txt"},
       {},
       "0 copiado(s), 1 error(es): @/Docs/importante.txt: ya existe en el destino",
       false,
       false,
       0,
       {{"Docs/importante.txt", "keep me"},
        {"Docs/Proyectos/importante.txt", "destino existente"}}},
      {"a folder moved onto an empty folder of that name",
       {{"Docs/album/one.jpg", "jpg"}, {"Fotos/album/", ""}},
       "move_files",
       {{"source_paths", "@/Docs/album"}, {"destination", "@/Fotos"}},
       {"@/Docs/album"},
       {},
       "0 movido(s), 1 error(es): @/Docs/album: ya existe en el destino",
       false,
       false,
       0,
       {{"Docs/album/one.jpg", "jpg"}, {"Fotos/album/one.jpg", std::nullopt}}},
      {"a rename onto an existing name",
       {{"Docs/nota.txt ", "nota"}, {"Docs/lista compra.txt", "leche"}},
       "rename_file",
       {{"source", "@/Docs/nota.txt "}, {"new_name", "lista compra.txt"}},
       {"@/Docs/nota.txt "},
       {},
       "Error renombrando: ya existe @/Docs/lista compra.txt",
       true,
       false,
       0,
       {{"Docs/nota.txt ", "nota"}, {"Docs/lista compra.txt", "leche"}}},
      {"two sources of one name moved into one folder",
       twins,
       "move_files",
       {{"source_paths", "@/Docs/a/b/factura_002.txt, @/Docs/Archivo 2024/factura_002.txt"},
        {"destination", "@/Docs/Dup"}},
       {"@/Docs/a/b/factura_002.txt", "@/Docs/Archivo 2024/factura_002.txt"},
       {},
       "1 movido(s), 1 error(es):  @/Docs/Archivo 2024/factura_002.txt: ya existe en el destino",
       false,
       false,
       1,
       {{"Docs/Dup/factura_002.txt", "de a/b"},
        {"Docs/Archivo 2024/factura_002.txt", "de 2024"},
        {"Docs/a/b/factura_002.txt", std::nullopt}}},
      {"two sources of one name copied into one folder",
       twins,
       "copy_files",
       {{"source_paths", "@/Docs/a/b/factura_002.txt,@/Docs/Archivo 2024/factura_002.txt"},
        {"destination", "@/Docs/Dup"}},
       {"@/Docs/a/b/factura_002.txt", "@/Docs/Archivo 2024/factura_002.txt"},
       {},
       "1 copiado(s), 1 error(es): @/Docs/Archivo 2024/factura_002.txt: ya existe en el destino",
       false,
       false,
       1,
       {{"Docs/Dup/factura_002.txt", "de a/b"},
        {"Docs/Archivo 2024/factura_002.txt", "de 2024"},
        {"Docs/a/b/factura_002.txt", "de a/b"}}},
      {"a deletion of a name ending in a blank beside its trimmed namesake",
       blank,
       "delete_files",
       {{"paths", "@/Docs/clave.txt "}},
       {"@/Docs/clave.txt "},
       {},
       "1 archivo(s) eliminado(s)",
       false,
       true,
       1,
       {{"Docs/clave.txt", "clave"}, {"Docs/clave.txt ", std::nullopt}}},
      {"a copy of a name ending in a blank beside its trimmed namesake",
       blank,
       "copy_files",
       {{"source_paths", "@/Docs/clave.txt "}, {"destination", "@/Copia"}},
       {"@/Docs/clave.txt "},
       {},
       "1 archivo(s) copiado(s) a @/Copia",
       false,
       true,
       1,
       {{"Copia/clave.txt ", "clave con blanco"}, {"Copia/clave.txt", std::nullopt}}},
      {"a name ending in a blank, gone before the confirmation",
       blank,
       "delete_files",
       {{"paths", "@/Docs/clave.txt "}},
       {"@/Docs/clave.txt "},
       {"Docs/clave.txt "},
       "0 archivo(s) eliminado(s)",
       false,
       true,
       0,
       {{"Docs/clave.txt", "clave"}}},
      {"a list a.txt, b.txt",
       {{"Docs/a.txt", "a"}, {"Docs/b.txt", "b"}},
       "delete_files",
       {{"paths", "@/Docs/a.txt, @/Docs/b.txt"}},
       {"@/Docs/a.txt", "@/Docs/b.txt"},
       {},
       "2 archivo(s) eliminado(s)",
       false,
       true,
       2,
       {{"Docs/a.txt", std::nullopt}, {"Docs/b.txt", std::nullopt}}},
  };
  for (const bool confirming : {true, false}) {
    for (std::size_t n = 0; n < std::size(cases); ++n) {
      const Case& c = cases[n];
      // A file can vanish between proposal and confirmation only if there is a confirmation, so
      // these cases have no direct run.
      if (!confirming && !c.gone.empty()) continue;
      SCOPED_TRACE(fmt::format("{}{}", c.name, confirming ? ", confirmed" : ", at once"));
      // A separate folder for each case and mode, such as confirmed-0 and at-once-0, keeps
      // leftovers of one run from colliding with the next. All of them lie inside the enabled
      // rule.
      const fs::path root = rule / fmt::format("{}{}", confirming ? "confirmed-" : "at-once-", n);
      const auto at = [&](std::string text) {
        // The search resumes behind the inserted path, so an "@" within the folder's own path is
        // not expanded again, which would never end.
        for (auto i = text.find('@'); i != std::string::npos;
             i = text.find('@', i + root.native().size()))
          text.replace(i, 1, root.string());
        return text;
      };
      for (const auto& [name, content] : c.files) {
        // For a name such as "Fotos/album/" the parent path is "Fotos/album", so this line already
        // creates the empty folder and the next one skips writing.
        fs::create_directories((root / name).parent_path());
        if (!name.ends_with('/')) std::ofstream(root / name) << content;
      }
      // Works on a copy, because the second mode needs the "@" forms again. The conversion expects
      // strings, so a new case may use string parameters only.
      Json params = c.params;
      for (auto& value : params) value = at(value.get<std::string>());
      std::vector<std::string> proposed;
      for (const std::string& path : c.proposed) proposed.push_back(at(path));

      if (confirming) {
        ToolResult asked = call(c.tool, params);
        ASSERT_TRUE(asked.success) << asked.message;
        EXPECT_EQ(asked.data["affected_files"], Json(proposed));
        // The proposal must not have touched anything yet; this has to be checked before the
        // removal and the confirmation below.
        for (const auto& [name, content] : c.files) {
          if (!name.ends_with('/')) {
            EXPECT_EQ(*read_file(root / name), content) << name;
          }
        }
        for (const std::string& name : c.gone) fs::remove(root / name);
        // The allowed folders are read at confirmation time and handed in, so the rules in force
        // now decide, not those at the time of the proposal.
        auto confirmed = confirm_pending_action(pending, asked.data["action_id"].get<std::string>(),
                                                read_allowed_folders(db));
        // Fatal checks on both branches, since reading the error or the result of the wrong kind
        // would be invalid.
        if (c.error) {
          ASSERT_FALSE(confirmed.has_value());
          EXPECT_EQ(confirmed.error(), at(c.outcome));
        } else {
          ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
          EXPECT_EQ(confirmed->message, at(c.outcome));
          EXPECT_EQ(confirmed->success, c.success);
          EXPECT_EQ(confirmed->files_affected, c.affected);
        }
      } else {
        ToolResult done = run_now(c.tool, params);
        // The direct run puts "Error: " before the text that a confirmation returns as its error;
        // otherwise the two modes give the same message.
        EXPECT_EQ(done.message, c.error ? "Error: " + at(c.outcome) : at(c.outcome));
        EXPECT_EQ(done.success, c.success);
        if (!c.error) {
          EXPECT_EQ(done.data, (Json{{"auto_executed", true}, {"files_affected", c.affected}}));
        }
      }
      for (const auto& [name, content] : c.after) {
        SCOPED_TRACE(name);
        if (content) {
          // The placeholder turns a missing file into a readable mismatch instead of an access to
          // an empty optional.
          EXPECT_EQ(read_file(root / name).value_or("<none>"), *content);
        } else {
          // symlink_status does not follow links, so even a dangling link left under the name
          // would count as existing.
          EXPECT_FALSE(fs::exists(fs::symlink_status(root / name)));
        }
      }
    }
  }
  // Confirming removes the proposal from the store even when the action fails, as in the refused
  // rename, and direct runs add none.
  EXPECT_TRUE(pending.actions.empty());
}

}  // namespace
}  // namespace vk
