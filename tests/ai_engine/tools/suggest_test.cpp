// The folder suggestion on a real index, with Linux paths.
#include <gtest/gtest.h>

#include <string>

#include "ai_engine/tools/tools_fixture.h"

namespace vk {
namespace {

// Each test builds its own world with add_rule and index_in and then asks suggest. Rules give the
// candidate folders and indexed files give the votes, so a test with no matching files sees only
// the category rules or the first-folder fallback.
class SuggestFolder : public test::ToolsTest {
 protected:
  // A null `folders` leaves the argument out altogether, while any other JSON value, even an array
  // or a number, goes through as it is.
  ToolResult suggest(const std::string& filename, Json folders) {
    Json params{{"filename", filename}};
    if (!folders.is_null()) params["available_folders"] = std::move(folders);
    return call("suggest_folder_for_file", std::move(params));
  }
  // The last two arguments are SQL fragments that belong together: column and value are both given
  // or both empty. For rule "priv" they are `, rule_id` and `, 'priv'`; with no rule the row names
  // none.
  void index_in(const std::string& folder, const std::string& name, const std::string& rule = "") {
    add_file(folder + "/" + name, name, "pdf", "2024-01-01 00:00:00",
             rule.empty() ? "" : ", rule_id", rule.empty() ? "" : ", '" + rule + "'");
  }
};

TEST_F(SuggestFolder, KeywordsOfTheNameBeforeItsLastPeriod) {
  using Words = std::vector<std::string>;
  // The name is cut at its last period, lowercased, split and filtered. "Factura_Luz con
  // IVA-2024.pdf" loses "con"; "ÁRBOL.v2.txt" is split at the inner period too and "v2" is too
  // short; ".bashrc" has nothing before its period. "PARA" falls out like its lowercase form, and
  // İ lowercases to an i plus a combining dot.
  const std::pair<const char*, Words> cases[] = {
      {"Factura_Luz con IVA-2024.pdf", {"factura", "luz", "iva", "2024"}},
      {"Nota de Mayo.txt", {"nota", "mayo"}},
      {".bashrc", {}},
      {"informe", {"informe"}},
      {"the-new-tmp.txt", {}},
      {"ÁRBOL.v2.txt", {"árbol"}},
      {"İstanbul.tar.gz", {"i\u0307stanbul", "tar"}},
      {"Copy of PARA.doc", {}},
  };
  for (const auto& [name, words] : cases) EXPECT_EQ(filename_keywords(name), words) << name;
  // Three letters are enough and two are not; "uno" is long enough but is refused as a word.
  EXPECT_TRUE(keyword_filter("abc"));
  EXPECT_FALSE(keyword_filter("ab"));
  EXPECT_FALSE(keyword_filter("uno"));
}

TEST_F(SuggestFolder, TheVoteChoosesADirectoryBelowACandidate) {
  add_rule("r1", "/home/u/Sync");
  // Only "factura" matches these names, "abril" matches none, so the directory gets three votes.
  // Confidence is votes over ten in single precision: 3/10 prints as 0.30000001192092896 once
  // widened to double.
  for (const char* month : {"enero", "febrero", "marzo"})
    index_in("/home/u/Sync/Facturas/2024", std::string("factura_") + month + ".pdf");
  EXPECT_EQ(line("suggest_folder_for_file",
                 {{"filename", "factura_abril.pdf"}, {"available_folders", "/home/u/Sync"}}),
            R"({"data":{"available_folders":["/home/u/Sync"],"confidence":0.30000001192092896,)"
            R"("filename":"factura_abril.pdf","keywords_found":["factura","abril"],)"
            R"("reasoning":"Found 3 similar file(s) in this folder based on keywords: [\"factura\", )"
            R"(\"abril\"]","suggested_folder":"/home/u/Sync/Facturas/2024"},)"
            R"j("message":"Suggested folder: /home/u/Sync/Facturas/2024 (confidence: 30%)",)j"
            R"("success":true,"tool_name":"suggest_folder_for_file"})");
}

TEST_F(SuggestFolder, VotesAndTheirLimits) {
  for (const char* folder : {"/w", "/s", "/s2", "/q"}) add_rule(folder, folder);
  // One matching file is below the minimum of two votes, so the answer falls back to the candidate
  // /w itself.
  index_in("/w/solo", "contrato_casa.pdf");
  // Twelve votes would make 12/10; the confidence stops at 1.0.
  for (int i = 0; i < 12; ++i) index_in("/w/many", "nomina_" + std::to_string(i) + ".pdf");
  index_in("/s2/x", "acta_1.pdf");
  index_in("/s2/x", "acta_2.pdf");
  index_in("/S/y", "acta_3.pdf");
  index_in("/S/y", "acta_4.pdf");
  // Neither the quote nor the backslash separates words, so `a"b\c` stays one keyword and the
  // number after it is too short to count.
  index_in("/q/z", "a\"b\\c_1.pdf");
  index_in("/q/z", "a\"b\\c_2.pdf");

  const ToolResult one_vote = suggest("contrato_nuevo.pdf", "/w");
  EXPECT_EQ(one_vote.data.at("suggested_folder"), "/w");
  EXPECT_EQ(one_vote.data.at("reasoning"), "No strong match found, using first available folder");

  const ToolResult twelve = suggest("nomina_enero.pdf", "/w");
  EXPECT_EQ(twelve.data.at("suggested_folder"), "/w/many");
  EXPECT_EQ(twelve.data.at("confidence"), 1.0);
  EXPECT_EQ(twelve.message, "Suggested folder: /w/many (confidence: 100%)");

  // Folders compare name by name, letter case and all: neither /s2/x nor
  // /S/y lies in /s, so the vote says nothing there.
  const ToolResult by_names = suggest("acta_3.pdf", "/s");
  EXPECT_EQ(by_names.data.at("suggested_folder"), "/s");
  EXPECT_EQ(by_names.data.at("reasoning"), "No strong match found, using first available folder");
  // The same four "acta" files match as before, but now the candidate contains /s2/x, whose two
  // votes are enough.
  EXPECT_EQ(suggest("acta_3.pdf", "/s2").data.at("suggested_folder"), "/s2/x");

  // A keyword given twice is counted twice: two files, four votes.
  const ToolResult doubled = suggest("acta-acta.pdf", "/s2");
  // 4/10 is computed as a float, so the expected value is 0.4f widened; the double 0.4 would
  // differ.
  EXPECT_EQ(doubled.data.at("confidence"), static_cast<double>(0.4f));
  EXPECT_EQ(doubled.data.at("keywords_found"), Json::array({"acta", "acta"}));

  // The reasoning shows its keywords as a JSON array, so a quote and a backslash inside a keyword
  // come out escaped.
  EXPECT_EQ(suggest("a\"b\\c_3.pdf", "/q").data.at("reasoning"),
            "Found 2 similar file(s) in this folder based on keywords: [\"a\\\"b\\\\c\"]");
}

TEST_F(SuggestFolder, CategoryRulesAsATable) {
  // The candidates below must be these folders or lie in them, or they would be dropped from the
  // list. No files are indexed, so no vote gets ahead of the category rules.
  for (const char* folder : {"/home/u", "/d", "/c", "/x"}) add_rule(folder, folder);
  struct Case {
    const char* filename;
    const char* folders;
    const char* folder;
    double confidence;
    const char* message;
  };
  // Confidences are floats widened to double, so the table needs the same widening for an exact
  // comparison.
  const double f07 = static_cast<double>(0.7f), f08 = static_cast<double>(0.8f),
               f03 = static_cast<double>(0.3f);
  // The order of the checks shows in pairs: factura.pdf stops at the documents folder with 0.7,
  // while factura.zip, which matches no document type, reaches /c/Facturas with 0.8. A name
  // without a period has no type, so "Informe" gets only the 0.3 fallback in /c/Docs.
  // "/d/Imágenes" is not recognised as a photo folder, but "/d/Fotografías" is, even when listed
  // second.
  const Case cases[] = {
      {"notes.md", "/home/u/Work", "/home/u/Work", f07,
       "Suggested folder: /home/u/Work (confidence: 70%)"},
      {"IMG_2024.JPG", "/d/Docs, /d/Fotos", "/d/Fotos", f07,
       "Suggested folder: /d/Fotos (confidence: 70%)"},
      {"factura.pdf", "/c/Documentos,/c/Facturas", "/c/Documentos", f07,
       "Suggested folder: /c/Documentos (confidence: 70%)"},
      {"factura.zip", "/c/Documentos,/c/Facturas", "/c/Facturas", f08,
       "Suggested folder: /c/Facturas (confidence: 80%)"},
      {"contrato_alquiler.docx", "/c/Legal", "/c/Legal", f08,
       "Suggested folder: /c/Legal (confidence: 80%)"},
      {"valley_trip.txt", "/c/Legal", "/c/Legal", f08,
       "Suggested folder: /c/Legal (confidence: 80%)"},
      {"foto.jpg", "/d/Imágenes", "/d/Imágenes", f03,
       "Suggested folder: /d/Imágenes (confidence: 30%)"},
      {"foto.jpg", "/d/Imágenes,/d/Fotografías", "/d/Fotografías", f07,
       "Suggested folder: /d/Fotografías (confidence: 70%)"},
      {"the-new-tmp.txt", "/x/y", "/x/y", f03, "Suggested folder: /x/y (confidence: 30%)"},
      {"factura luz", "/c/Docs,/c/Facturas", "/c/Facturas", f08,
       "Suggested folder: /c/Facturas (confidence: 80%)"},
      {"Informe", "/c/Docs", "/c/Docs", f03, "Suggested folder: /c/Docs (confidence: 30%)"},
      {"a.zip", " ,/c/Docs", "/c/Docs", f03, "Suggested folder: /c/Docs (confidence: 30%)"},
  };
  for (const Case& c : cases) {
    const ToolResult r = suggest(c.filename, c.folders);
    EXPECT_TRUE(r.success) << c.filename;
    EXPECT_EQ(r.data.at("suggested_folder"), c.folder) << c.filename << " " << c.folders;
    EXPECT_EQ(r.data.at("confidence"), c.confidence) << c.filename << " " << c.folders;
    EXPECT_EQ(r.message, c.message) << c.filename << " " << c.folders;
  }
  EXPECT_EQ(suggest("IMG_2024.JPG", "/d/Fotos").data.at("reasoning"), "Image file, found photo folder");
  // A name without keywords still reports the field, as an empty array.
  EXPECT_EQ(suggest("the-new-tmp.txt", "/x").data.at("keywords_found"), Json::array());
}

TEST_F(SuggestFolder, CandidatesFromTheArgumentOrTheRules) {
  // Having no rules is not an error: success stays true, with an empty folder and confidence 0.0.
  EXPECT_EQ(line("suggest_folder_for_file", {{"filename", "a.pdf"}}),
            R"({"data":{"confidence":0.0,"reasoning":"No folders available for classification. )"
            R"(Create sync rules first.","suggested_folder":""},"message":"No folders available. )"
            R"(Create sync rules first.","success":true,"tool_name":"suggest_folder_for_file"})");
  add_rule("r1", "/home/u/Docs");
  add_rule("r2", "/home/u/off", false);
  // This loop runs before /c becomes a rule, so the one enabled rule is the whole expected list;
  // the disabled r2 never appears.
  for (const Json& folders : {Json(nullptr), Json::array({"/c/Legal"}), Json(3)})
    EXPECT_EQ(suggest("contrato.pdf", folders).data.at("available_folders"),
              Json::array({"/home/u/Docs"}))
        << folders.dump();
  add_rule("r3", "/c");

  // Only the listed folders that are the enabled rules' or lie in one stay,
  // judged name by name; none staying, the rules' folders are the candidates.
  index_in("/x/y", "plano_1.pdf");
  index_in("/x/y", "plano_2.pdf");
  // The ideographic space counts as blank. /home/u/Docs_priv and /cc only share their first
  // letters with a rule's folder, and /c/../etc does not pass for a folder inside /c.
  const ToolResult split =
      suggest("plano.pdf", "/c/A,\u3000 ,/c/B ,/etc,/c/../etc,/home/u/off,/home/u/Docs_priv,/cc");
  EXPECT_EQ(split.data.at("available_folders"), Json::array({"/c/A", "/c/B"}));
  // The two plano files in /x/y would be enough votes, but /x/y lies in no candidate, so the first
  // candidate is taken.
  EXPECT_EQ(split.data.at("suggested_folder"), "/c/A");
  EXPECT_EQ(suggest("plano.pdf", "/etc, ,/x/y").data.at("available_folders"),
            Json::array({"/home/u/Docs", "/c"}));
}

TEST_F(SuggestFolder, ADisabledRulesFolderIsNeverOffered) {
  // A disabled rule beside an enabled one whose name begins its own, and one
  // inside an enabled rule's folder: their indexed files do not vote.
  add_rule("docs", "/home/u/Docs");
  add_rule("priv", "/home/u/Docs_priv", false);
  add_rule("nested", "/home/u/Docs/priv", false);
  // Three files each is above the two-vote minimum, so only their disabled rules keep these
  // directories out. For /home/u/Docs/priv/sub, lying inside the enabled /home/u/Docs is not
  // enough.
  for (int i = 0; i < 3; ++i) {
    index_in("/home/u/Docs_priv/sub", "informe_" + std::to_string(i) + ".pdf", "priv");
    index_in("/home/u/Docs/priv/sub", "informe_n" + std::to_string(i) + ".pdf", "nested");
  }
  const ToolResult none = suggest("informe_nuevo.pdf", nullptr);
  EXPECT_EQ(none.data.at("suggested_folder"), "/home/u/Docs");
  EXPECT_EQ(none.data.at("reasoning"), "Document file, found documents folder");
  // Index rows of no rule (its rule deleted) vote inside an enabled folder only.
  for (int i = 0; i < 2; ++i) {
    index_in("/home/u/Docs_priv/otro", "informe_s" + std::to_string(i) + ".pdf");
    index_in("/home/u/Docs/2024", "informe_d" + std::to_string(i) + ".pdf");
  }
  // Both new directories hold two matching files, but only /home/u/Docs/2024 is inside an enabled
  // folder: 2/10 gives 0.2.
  const ToolResult voted = suggest("informe_nuevo.pdf", nullptr);
  EXPECT_EQ(voted.data.at("suggested_folder"), "/home/u/Docs/2024");
  EXPECT_EQ(voted.data.at("confidence"), static_cast<double>(0.2f));
}

TEST_F(SuggestFolder, TheFileNameIsRequired) {
  // A missing, empty or non-text name and null parameters all end in the same refusal, with null
  // data.
  for (const Json& params : {Json::object(), Json{{"filename", ""}}, Json{{"filename", 5}},
                             Json(nullptr)})
    EXPECT_EQ(line("suggest_folder_for_file", params),
              R"({"data":null,"message":"Filename is required","success":false,)"
              R"("tool_name":"suggest_folder_for_file"})")
        << params.dump();
}

}  // namespace
}  // namespace vk
