// The local model files: the built-in catalog of three downloadable models,
// where a model's file lives in the data folder, downloading and deleting
// one.
//
// A model id names a file only when it is a plain file-name stem: an id that
// is empty, "." or "..", or holds "/" or a control byte is refused, so no id
// reaches outside the models folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_paths.h"
#include "lib/result.h"
#include "records/ai_records.h"

namespace vk {

// The model host's base address; VELTRIMAK_MODEL_HOST_URL overrides it.
inline constexpr std::string_view kDefaultModelHost = "https://huggingface.co";

// The model's file, `{id}.gguf` in the models folder; fails with
// "id de modelo no válido: '{id}'" for an id that names no file.
Result<std::filesystem::path> model_path(std::string_view id);

// The file of a valid id can be looked at; false for an id that names none.
bool model_file_present(std::string_view id);
// Its length in bytes; 0 when it cannot be read.
std::uint64_t model_file_size(std::string_view id);

// Creates the models folder and its parents; fails with
// "No se pudo crear directorio de modelos: {cause}".
Result<void> ensure_models_dir();

// The three catalog rows in their fixed order, with whether each is on disk
// now and its size there. The address base is read on every call.
std::vector<ModelCatalogEntry> model_catalog();

// The catalog row whose id equals `id` byte for byte.
std::optional<ModelCatalogEntry> find_catalog_model(std::string_view id);

struct AIEngine;

// The waits of a download: to connect and get the reply's head, and of
// silence while the body comes (a host that stops sending ends it).
struct DownloadWaits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds transfer = std::chrono::seconds(30);
};

// Downloads a catalog model into the models folder through
// "{id}.gguf.downloading", following redirects; blocks until it has ended.
// Progress and outcome go to the engine state; a model already on disk is
// not downloaded again. A newer download of any model cancels this one.
Result<void> download_model(AIEngine& engine, std::string_view id, const DownloadWaits& waits = {});

// Fires the running download's cancel; "No hay descarga en curso para
// cancelar" when none runs.
Result<void> cancel_download(AIEngine& engine);

// Removes the model's file; a missing file is no error. Fails with
// "Error eliminando modelo: {cause}", an invalid id included.
Result<void> delete_model(std::string_view id);

}  // namespace vk
