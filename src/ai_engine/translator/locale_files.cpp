/*
 * Ties a language code to its JSON file and reads, writes or deletes that file. Reading, saving,
 * deleting and the existence test by code all get their path from translation_file_path, so a
 * malformed code is stopped before the disk is touched. locale_file_in and read_locale_file make
 * no such check and rely on their caller for it. Failures of reading, saving and deleting come
 * back as messages for the caller to pass on.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ai_engine/translator/translator.h"
#include "lib/app_paths.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/text.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::ai_engine::translator";

}  // namespace

std::filesystem::path locale_file_in(const std::filesystem::path& folder, std::string_view code) {
  return folder / fmt::format("{}.json", code);
}

Result<std::filesystem::path> translation_file_path(std::string_view code) {
  if (auto ok = check_language_code(code); !ok) return fail(ok.error());
  return locale_file_in(i18n_dir(), code);
}

// A malformed code gives false, and so does any stat failure, not just a missing file. On false, a
// repair starts from the built-in text instead.
bool translation_on_disk(std::string_view code) {
  auto path = translation_file_path(code);
  struct stat info {};
  return path && ::stat(path->c_str(), &info) == 0;
}

Result<Json> read_locale_file(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return fail(fmt::format("Error leyendo {}: {}", lossy_path(file), text.error()));
  // Locale files are UTF-8 text; other bytes are a reading failure, not a
  // JSON one, as for any text file that cannot be decoded.
  if (!is_valid_utf8(*text))
    return fail(fmt::format("Error leyendo {}: el contenido no es UTF-8 válido", lossy_path(file)));
  auto parsed = read_record_text<Json>(*text);
  if (!parsed) return fail(fmt::format("JSON inválido en {}: {}", lossy_path(file), parsed.error()));
  // An empty text counts as not translated, so {"a":"","b":{"c":""}} leaves here as {"b":{}}.
  // Nothing above demands an object at the top, so callers test is_object before looking up keys.
  remove_empty_texts(*parsed);
  return std::move(*parsed);
}

Result<Json> read_translation_file(std::string_view code) {
  auto path = translation_file_path(code);
  if (!path) return fail(path.error());
  return read_locale_file(*path);
}

Result<std::filesystem::path> save_translation_file(std::string_view code,
                                                    std::string_view content) {
  auto path = translation_file_path(code);
  if (!path) return fail(path.error());
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return fail(fmt::format("Error creando directorio i18n: {}", error.message()));
  // The content is not parsed here, so the caller must pass finished JSON text. Mode 0600 lets
  // only the owner read and write the file.
  if (auto written = write_file_atomic(*path, content, 0600); !written)
    return fail(fmt::format("Error escribiendo {}: {}", lossy_path(*path), written.error()));
  log_info(kTarget, "Archivo de traducción guardado: {}", lossy_path(*path));
  return std::move(*path);
}

std::string serialize_locale(const Json& locale) { return write_pretty_value(locale); }

Result<void> delete_translation(std::string_view code) {
  if (is_embedded_language(code)) return fail("No se pueden eliminar idiomas embebidos (es, en)");
  auto path = translation_file_path(code);
  if (!path) return fail(path.error());
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return {};
  // stat follows a link but unlink removes the link itself, so a target kept elsewhere stays.
  if (::unlink(path->c_str()) != 0)
    return fail(fmt::format("Error eliminando {}: {}", lossy_path(*path), os_error(errno)));
  log_info(kTarget, "Traducción {} eliminada", code);
  return {};
}

}  // namespace vk
