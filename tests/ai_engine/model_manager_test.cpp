// The model catalog and the model files, with ids that must not reach
// outside the models folder.
#include "ai_engine/model_manager.h"

#include <gtest/gtest.h>

#include "ai_engine/engine_fixture.h"
#include "crypto/log_capture.h"

namespace vk {
namespace {

using test::AiEngineTest;

// Pins how a model id becomes a path and how the catalog, the disk and deletion agree about it.
// model_path is the gate: it answers models()/id.gguf or an error that quotes the id, and
// delete_model passes that error on behind its own prefix. The later tests put files in the
// fixture's models folder and read the effect back through model_catalog and find_catalog_model.
TEST_F(AiEngineTest, ModelIdsThatNameNoFileAreRefused) {
  // The explicit length 3 keeps the NUL inside the last id; built from the bare literal it would
  // end there and test a plain "a".
  const std::string refused[] = {"", ".", "..", "../x", "a/b", "/etc/passwd", "x\n", "x\ty",
                                 std::string("a\0b", 3)};
  for (const std::string& id : refused) {
    auto path = model_path(id);
    ASSERT_FALSE(path.has_value()) << "id '" << id << "'";
    EXPECT_EQ(path.error(), "id de modelo no válido: '" + id + "'");
    // For a refused id these two answer like a model that is not there, false and 0, and carry no
    // error.
    EXPECT_FALSE(model_file_present(id));
    EXPECT_EQ(model_file_size(id), 0u);
  }
  // Only the whole names "." and ".." are refused: "..." and "a..b" are ordinary file names, and a
  // backslash is no separator on POSIX.
  const std::string accepted[] = {"Qwen3-4B-Q4_K_M", "...", "a..b", " spaced ", "ñandú",
                                  "back\\slash"};
  for (const std::string& id : accepted) {
    auto path = model_path(id);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, models() / (id + ".gguf"));
  }
}

TEST_F(AiEngineTest, CatalogHasItsThreeRowsWithTheHostsAddresses) {
  auto catalog = model_catalog();
  ASSERT_EQ(catalog.size(), 3u);
  // Comparing the whole row as JSON pins the key names and their alphabetical order too; installed
  // and size_on_disk are false and 0 because no file was placed.
  EXPECT_EQ(write_compact_value(JsonCodec<ModelCatalogEntry>::to_value(catalog[0])),
            R"({"context_window":32768,"description":"min_viable","display_name":"Qwen3 1.7B",)"
            R"("id":"Qwen3-1.7B-Q4_K_M","installed":false,"size_approx":1200000000,)"
            R"("size_on_disk":0,"url":"https://huggingface.co/unsloth/Qwen3-1.7B-GGUF/resolve/)"
            R"(main/Qwen3-1.7B-Q4_K_M.gguf"})");
  EXPECT_EQ(catalog[1].id, "Qwen3-4B-Q4_K_M");
  EXPECT_EQ(catalog[1].display_name, "Qwen3 4B");
  EXPECT_EQ(catalog[1].size_approx, 2800000000u);
  EXPECT_EQ(catalog[1].context_window, 131072u);
  EXPECT_EQ(catalog[1].description, "recommended");
  EXPECT_EQ(catalog[2].id, "Qwen3-8B-Q4_K_M");
  EXPECT_EQ(catalog[2].size_approx, 5500000000u);
  EXPECT_EQ(catalog[2].description, "high_end");
  EXPECT_EQ(catalog[2].url,
            "https://huggingface.co/unsloth/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf");

  ::setenv("VELTRIMAK_MODEL_HOST_URL", "http://127.0.0.1:9/", 1);
  // The host given ends in a slash, yet the address has just one there. The override shows up
  // after an earlier model_catalog call, so the first answer must not be cached.
  EXPECT_EQ(model_catalog()[1].url,
            "http://127.0.0.1:9/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf");
  ::unsetenv("VELTRIMAK_MODEL_HOST_URL");
}

TEST_F(AiEngineTest, FindingACatalogModelIsExactAndReadsTheDisk) {
  place_model("Qwen3-1.7B-Q4_K_M", 321);
  auto found = find_catalog_model("Qwen3-1.7B-Q4_K_M");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->installed);
  // The size is that of the placed file, 321 bytes, not the row's size_approx of 1200000000.
  EXPECT_EQ(found->size_on_disk, 321u);
  EXPECT_FALSE(find_catalog_model("qwen3-1.7b-q4_k_m").has_value());
  EXPECT_FALSE(find_catalog_model(" Qwen3-1.7B-Q4_K_M").has_value());
}

TEST_F(AiEngineTest, DeletingAModelRemovesOnlyItsOwnFile) {
  place_model("Qwen3-4B-Q4_K_M");
  {
    test::LogCapture log;
    ASSERT_TRUE(delete_model("Qwen3-4B-Q4_K_M").has_value());
    EXPECT_NE(log.text().find("Modelo eliminado: " + (models() / "Qwen3-4B-Q4_K_M.gguf").string()),
              std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(models() / "Qwen3-4B-Q4_K_M.gguf"));
  EXPECT_FALSE(model_catalog()[1].installed);

  // Not installed: nothing to do, nothing said.
  {
    test::LogCapture log;
    EXPECT_TRUE(delete_model("Qwen3-8B-Q4_K_M").has_value());
    EXPECT_EQ(log.text(), "");
  }

  // A file beside the models folder survives an id that points at it.
  const auto outside = models().parent_path() / "veltrimak.gguf";
  std::ofstream(outside) << "keep";
  // With ".gguf" appended and joined to the models folder, this id would name exactly the file
  // written above.
  auto refused = delete_model("../veltrimak");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Error eliminando modelo: id de modelo no válido: '../veltrimak'");
  // Joining an absolute path with operator/ drops the left side, so this id would reach the same
  // file without any "..".
  auto absolute = delete_model(outside.parent_path().string() + "/veltrimak");
  ASSERT_FALSE(absolute.has_value());
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(AiEngineTest, AModelFolderThatCannotBeMadeIsReported) {
  ASSERT_TRUE(ensure_models_dir().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(models()));
  ASSERT_TRUE(ensure_models_dir().has_value());  // already there
  std::filesystem::remove_all(models());
  // A plain file now holds the folder's name, so the directory cannot be created.
  std::ofstream(models()) << "a file where the folder goes";
  auto made = ensure_models_dir();
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("No se pudo crear directorio de modelos: ")) << made.error();
}

}  // namespace
}  // namespace vk
