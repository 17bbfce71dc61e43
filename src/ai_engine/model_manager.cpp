/*
 * Builds the paths of model files, reports which ones are on disk and deletes them. Paths for
 * lookups and deletion come from model_path, so an id that names_a_file refuses never reaches the
 * file system. model_catalog joins the fixed table with the host address and the current state of
 * the disk; find_catalog_model searches a list built anew in the same way. Nothing is cached
 * between calls.
 */
#include "ai_engine/model_manager.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "lib/app_paths.h"
#include "lib/logging.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo::ai_engine::model_manager";

struct CatalogRow {
  std::string_view id;
  std::string_view display_name;
  std::string_view path;
  std::uint64_t size_approx;
  std::uint32_t context_window;
  std::string_view description;
};

constexpr std::array<CatalogRow, 3> kCatalog = {{
    {"Qwen3-1.7B-Q4_K_M", "Qwen3 1.7B", "/unsloth/Qwen3-1.7B-GGUF/resolve/main/Qwen3-1.7B-Q4_K_M.gguf",
     1200000000, 32768, "min_viable"},
    {"Qwen3-4B-Q4_K_M", "Qwen3 4B", "/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf",
     2800000000, 131072, "recommended"},
    {"Qwen3-8B-Q4_K_M", "Qwen3 8B", "/unsloth/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf",
     5500000000, 131072, "high_end"},
}};

bool names_a_file(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fail
  // the control-byte test.
  for (unsigned char c : id) {
    if (c == '/' || c < 0x20) return false;
  }
  return true;
}

std::string model_host() {
  const char* value = std::getenv("VELTRIMAK_MODEL_HOST_URL");
  // An unset and an empty variable both give the default. The trailing slashes are then dropped
  // because each catalog path begins with one: "base//" and "/x" join as "base/x".
  std::string_view base = value != nullptr && *value != '\0' ? value : kDefaultModelHost;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

Result<std::filesystem::path> model_path(std::string_view id) {
  if (!names_a_file(id)) return fail(fmt::format("id de modelo no válido: '{}'", id));
  return models_dir() / (std::string(id) + ".gguf");
}

bool model_file_present(std::string_view id) {
  auto path = model_path(id);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

std::uint64_t model_file_size(std::string_view id) {
  auto path = model_path(id);
  if (!path) return 0;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  // On failure file_size returns the largest value of its type, so the error code has to decide.
  return ec ? 0 : size;
}

Result<void> ensure_models_dir() {
  std::error_code ec;
  std::filesystem::create_directories(models_dir(), ec);
  // create_directories also returns false when the folder already exists; only the error code
  // tells a failure.
  if (ec) return fail(fmt::format("No se pudo crear directorio de modelos: {}", ec.message()));
  return {};
}

std::vector<ModelCatalogEntry> model_catalog() {
  const std::string host = model_host();
  std::vector<ModelCatalogEntry> entries;
  entries.reserve(kCatalog.size());
  for (const CatalogRow& row : kCatalog) {
    ModelCatalogEntry entry;
    entry.id = row.id;
    entry.display_name = row.display_name;
    entry.url = host + std::string(row.path);
    entry.size_approx = row.size_approx;
    entry.context_window = row.context_window;
    entry.description = row.description;
    entry.installed = model_file_present(row.id);
    entry.size_on_disk = model_file_size(row.id);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<ModelCatalogEntry> find_catalog_model(std::string_view id) {
  for (ModelCatalogEntry& entry : model_catalog()) {
    // The list is a temporary that dies with the loop, so the match can be moved out.
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

Result<void> delete_model(std::string_view id) {
  auto path = model_path(id);
  if (!path) return fail("Error eliminando modelo: " + path.error());
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return {};
  if (::unlink(path->c_str()) != 0) {
    return fail(fmt::format("Error eliminando modelo: {}",
                            std::error_code(errno, std::system_category()).message()));
  }
  log_info(kTarget, "Modelo eliminado: {}", path->string());
  return {};
}

}  // namespace vk
