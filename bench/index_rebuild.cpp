// The file index's rebuild on a generated tree.
//
//   index_rebuild generate TREE COUNT   writes COUNT small files below TREE
//   index_rebuild generate-types TREE COUNT
//                                       writes COUNT small files of six types
//                                       below TREE, in equal shares
//   index_rebuild run DB TREE           indexes TREE as the one enabled rule
//                                       into the database DB (made when
//                                       missing, emptied first) and prints
//                                       "index <n> files/s" and "seconds <s>"
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "ai_engine/file_index.h"
#include "ai_engine/jpeg_fixture.h"
#include "lib/logging.h"
#include "storage/db.h"

namespace fs = std::filesystem;

namespace {

std::string filler(std::mt19937& random, std::size_t size, bool text) {
  static constexpr std::string_view words[] = {"factura ", "viaje ",  "informe ",   "notas ",
                                               "2024 ",    "madrid ", "proyecto\n", "datos "};
  std::string out;
  while (out.size() < size) {
    if (text) {
      out += words[random() % std::size(words)];
    } else {
      out.push_back(static_cast<char>(random() & 0xFF));
    }
  }
  return out;
}

// Half text and documents, a quarter images (half of the JPEGs with EXIF),
// a quarter other files; a hundred per folder.
int generate(const fs::path& tree, long count) {
  std::mt19937 random(42);
  const std::string exif_jpeg =
      vk::test::jpeg_with_exif({.date_time_original = "2024:05:01 10:20:30",
                                .latitude = vk::test::Rational3{{{40, 1}, {25, 1}, {0, 1}}},
                                .latitude_ref = "N",
                                .longitude = vk::test::Rational3{{{3, 1}, {42, 1}, {0, 1}}},
                                .longitude_ref = "W"});
  for (long i = 0; i < count; ++i) {
    const fs::path folder =
        tree / fmt::format("d{:03}", i / 1000) / fmt::format("e{}", (i / 100) % 10);
    if (i % 100 == 0) fs::create_directories(folder);
    const std::size_t size = 200 + random() % 1800;
    std::string name;
    std::string content;
    switch (i % 8) {
      case 0:
        name = "nota.txt", content = filler(random, size, true);
        break;
      case 1:
        name = "leeme.md", content = "# Título\n" + filler(random, size, true);
        break;
      case 2:
        name = "tabla.csv", content = "a,b,c\n1,2,3\n" + filler(random, size, true);
        break;
      case 3:
        name = "informe.pdf", content = "%PDF-1.4\n" + filler(random, size, false);
        break;
      case 4:
        name = i % 16 == 4 ? "foto.jpg" : "imagen.jpeg";
        content =
            (i % 16 == 4 ? exif_jpeg : vk::test::jpeg_without_exif()) + filler(random, size, false);
        break;
      case 5:
        name = "captura.png", content = vk::test::kPngHead + filler(random, size, false);
        break;
      case 6:
        name = "datos.bin", content = filler(random, size, false);
        break;
      default:
        name = "config.json", content = "{\"clave\": \"" + filler(random, size, true) + "\"}";
        break;
    }
    vk::test::write_file_bytes(folder / fmt::format("{:06}_{}", i, name), content);
  }
  return 0;
}

// A sixth each of texts, tables, JSON, PDFs, PNGs and JPEGs, each with its
// type's leading bytes, 200-2000 bytes long; 30 folders of 10 sub-folders,
// the files spread evenly over the sub-folders.
int generate_types(const fs::path& tree, long count) {
  std::mt19937 random(7);
  const long per_folder = std::max(1L, (count + 299) / 300);
  for (long i = 0; i < count; ++i) {
    const long leaf = i / per_folder;
    const fs::path folder = tree / fmt::format("f{:02}", leaf / 10) / fmt::format("s{}", leaf % 10);
    if (i % per_folder == 0) fs::create_directories(folder);
    // The filler may pass its size by a word: the whole stays within 2000.
    const std::size_t size = 200 + random() % 1780;
    const auto body = [&](std::string head, bool text, std::string_view tail = {}) {
      const std::size_t fill = size - std::min(size, head.size() + tail.size());
      return head + filler(random, fill, text) + std::string(tail);
    };
    std::string name;
    std::string content;
    switch (i % 6) {
      case 0:
        name = "nota.txt", content = body("", true);
        break;
      case 1:
        name = "tabla.csv", content = body("a,b,c\n1,2,3\n", true);
        break;
      case 2:
        name = "informe.pdf", content = body("%PDF-1.4\n", false);
        break;
      case 3:
        name = "captura.png", content = body(vk::test::kPngHead, false);
        break;
      case 4:
        name = "foto.jpg", content = body(vk::test::jpeg_without_exif(), false);
        break;
      default:
        name = "datos.json", content = body("{\"clave\": \"", true, "\"}");
        break;
    }
    vk::test::write_file_bytes(folder / fmt::format("{:06}_{}", i, name), content);
  }
  return 0;
}

int run(const fs::path& db_path, const fs::path& tree) {
  auto db = vk::open_database(db_path);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().c_str());
    return 1;
  }
  // A database that already holds the tree's index is rebuilt as a user's
  // second rebuild is: the old rows go first.
  auto rule =
      vk::Statement::prepare(*db,
                             "INSERT OR IGNORE INTO sync_rules (id, name, source_path, targets) "
                             "VALUES ('bench', 'bench', ?1, '[]')");
  if (!rule || !rule->bind_text(1, tree.string()) || !rule->run()) {
    std::fprintf(stderr, "rule insert failed\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto result = vk::rebuild_index(*db);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "rebuild: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("index %.0f files/s\n", static_cast<double>(result->files_indexed) / seconds);
  std::printf("files %llu errors %llu\n", static_cast<unsigned long long>(result->files_indexed),
              static_cast<unsigned long long>(result->errors));
  std::printf("seconds %.3f\n", seconds);
  return result->errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  vk::install_logging(vk::log_filter_from_env(), {});
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  if (command == "generate-types" && argc == 4) return generate_types(argv[2], std::atol(argv[3]));
  if (command == "run" && argc == 4) return run(argv[2], argv[3]);
  std::fprintf(
      stderr,
      "usage: index_rebuild generate TREE COUNT | generate-types TREE COUNT | run DB TREE\n");
  return 2;
}
