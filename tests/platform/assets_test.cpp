/*
 * Checks that embedded Brotli-compressed files come back byte for byte and can be looked up by
 * request path. Tables of compressed entries go through build_asset_table, and the result is
 * compared with the source folders on disk, with expected content types and with damaged input.
 * Decompression depends on the recorded size as well as the data, and one bad entry fails the
 * whole table. asset_path_of is tested separately as the step that turns a request target into a
 * table key.
 */
#include "platform/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/file_helpers.h"

namespace vk {
// The declaration stands outside the unnamed namespace below, because inside it would name a
// different function with internal linkage and the generated definition would not link.
std::span<const EmbeddedAsset> fixture_assets();  // generated from fixtures/assets
}

namespace vk {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;

// Every file that should be embedded: all but those under a "." name.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  // The loop keeps the iterator in hand because disable_recursion_pending is a member of it, which
  // a range-based for would hide.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with(".")) {
      // Without this, continue would skip just the directory's own entry and the walk would still
      // descend into its contents.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // The leading slash and forward separators give the same form as the table keys, so the two
    // sets can be compared directly.
    if (it->is_regular_file()) out.insert("/" + fs::relative(it->path(), dir).generic_string());
  }
  return out;
}

// The name becomes the test's suffix, so it must stay unique and limited to characters GoogleTest
// accepts. The table is held as a function pointer and is not fetched until the test runs.
struct Folder {
  const char* name;
  std::span<const EmbeddedAsset> (*table)();
  const char* dir;
};

class EmbeddedFolder : public ::testing::TestWithParam<Folder> {};

TEST_P(EmbeddedFolder, EveryFileDecompressesToItsBytesAndNothingElseIsThere) {
  const Folder& folder = GetParam();
  auto table = build_asset_table(folder.table());
  ASSERT_TRUE(table) << table.error();
  std::set<std::string> embedded;
  for (const auto& [path, asset] : (*table)->by_path) {
    embedded.insert(path);
    // substr(1) drops the key's leading slash. With it, the right side would be an absolute path
    // and the / operator would discard the folder.
    EXPECT_EQ(asset.bytes, read_file(fs::path(folder.dir) / path.substr(1))) << path;
  }
  // The byte check above cannot notice a file that was never embedded; comparing the sets catches
  // missing and surplus entries alike.
  EXPECT_EQ(embedded, files_under(folder.dir));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, EmbeddedFolder,
    ::testing::Values(Folder{"web", web_assets, VK_EMBEDDED_WEB_DIR},
                      Folder{"placeholder", placeholder_assets, VK_PLACEHOLDER_WEB_DIR},
                      Folder{"fixture", fixture_assets, VK_FIXTURE_ASSETS_DIR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmbeddedAssets, ContentTypesFollowTheExtension) {
  auto table = build_asset_table(fixture_assets());
  ASSERT_TRUE(table) << table.error();
  const std::pair<const char*, const char*> cases[] = {
      {"/style.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
      {"/sub/module.mjs", "text/javascript; charset=utf-8"},
      {"/empty.txt", "text/plain; charset=utf-8"},
      {"/pixel.png", "image/png"},
      {"/data file.json", "application/json"},
      {"/blob.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    const Asset* asset = (*table)->find(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->content_type, type) << path;
  }
  // Names starting with a dot must be absent, both as a file and as a folder with an ordinary file
  // inside.
  EXPECT_EQ((*table)->find("/.env"), nullptr);
  EXPECT_EQ((*table)->find("/.hidden/inside.js"), nullptr);
}

TEST(EmbeddedAssets, ThePlaceholderPageLoadsItsModuleScript) {
  auto table = build_asset_table(placeholder_assets());
  ASSERT_TRUE(table) << table.error();
  const Asset* index = (*table)->find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find(R"(<script type="module" src="/main.js">)"), std::string::npos);
  const Asset* script = (*table)->find("/main.js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
}

TEST(BrotliDecompress, RefusesDamagedOrMisSizedData) {
  const EmbeddedAsset& sample = fixture_assets()[0];
  std::vector<unsigned char> bytes(sample.compressed.begin(), sample.compressed.end());
  // The intact entry has to decompress first, or the refusals below would prove nothing about the
  // damage.
  ASSERT_TRUE(brotli_decompress(bytes, sample.size));

  std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
  std::vector<unsigned char> garbage(bytes.size(), 0xff);
  struct Case {
    const char* name;
    std::vector<unsigned char> data;
    std::size_t size;
  } cases[] = {
      {"cut", cut, sample.size},
      {"garbage", garbage, sample.size},
      {"recorded too small", bytes, sample.size - 1},
      {"recorded too large", bytes, sample.size + 1},
      {"empty input", {}, sample.size},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(brotli_decompress(c.data, c.size)) << c.name;
  }
}

TEST(BrotliDecompress, ABrokenEntryFailsTheWholeTableNamingIt) {
  const unsigned char junk[] = {0x01, 0x02, 0x03};
  // A good entry comes first, so the failure must come from the second one and the message has to
  // name it.
  EmbeddedAsset entries[] = {fixture_assets()[0], EmbeddedAsset{"/broken.js", "text/javascript", junk, 10}};
  auto table = build_asset_table(entries);
  ASSERT_FALSE(table);
  EXPECT_NE(table.error().find("/broken.js"), std::string::npos) << table.error();
}

TEST(AssetPathOf, MapsRequestTargetsToTableKeys) {
  // The query and fragment are cut before the default applies, so "/?token=abc" becomes "/" and
  // then "/index.html". Percent escapes are decoded to raw bytes. An incomplete or non-hex escape,
  // an encoded NUL or a missing leading slash gives an empty key.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/?token=abc", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-1a2b.js?v=3", "/assets/index-1a2b.js"},
      {"/logo.png#top", "/logo.png"},
      {"/data%20file.json", "/data file.json"},
      {"/%E4%B8%AD.txt", "/\xE4\xB8\xAD.txt"},
      {"/bad%2", ""},
      {"/bad%zz", ""},
      {"/nul%00.js", ""},
      {"relative.js", ""},
  };
  for (const auto& [target, key] : cases) {
    EXPECT_EQ(asset_path_of(target), key) << target;
  }
}

}  // namespace
}  // namespace vk
