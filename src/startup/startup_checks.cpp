/*
 * Runs the start-up passes over the database one after the other, then fills in the interface
 * translations missing from the data folder. The database work is done by the storage accessors;
 * their results are only logged here, so a later step runs whatever an earlier one found. Each
 * translation is looked up under the working folder and then under the program's folder, by the
 * same relative path, and written whole to the destination. The overload without paths fills in
 * the real locations and hands over to the other.
 */
#include "startup/startup_checks.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "lib/app_paths.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kLogTarget = "zadurivud_ivo::startup";

std::filesystem::path source_relative(std::string_view code) {
  return fmt::format("resources/i18n/{}.json", code);
}

// The whole file when it can be read and holds valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// The destination is tested first, so a file already there, even an empty one, wins over both
// sources. For "fr" the sources end in resources/i18n/fr.json and the destination is fr.json in
// `i18n_dir`.
void install_one(const TranslationPaths& paths, std::string_view code) {
  const auto destination = paths.i18n_dir / fmt::format("{}.json", code);
  struct stat info {};
  if (::stat(destination.c_str(), &info) == 0) return;

  const auto relative = source_relative(code);
  const auto first = paths.working_dir.empty() ? relative : paths.working_dir / relative;
  if (auto text = read_utf8_file(first)) {
    if (auto written = write_file_atomic(destination, *text, 0600))
      log_info(kLogTarget, "Traducción pre-generada copiada: {}.json", code);
    else
      log_warn(kLogTarget, "Error copiando traducción {}: {}", code, written.error());
    // Returns after a failed write too: the second source stands in for a first one that cannot be
    // read or is not UTF-8, not for a destination that cannot be written.
    return;
  }
  if (!paths.program_dir || paths.program_dir->empty()) return;
  auto text = read_utf8_file(*paths.program_dir / relative);
  if (!text) return;
  if (auto written = write_file_atomic(destination, *text, 0600))
    log_info(kLogTarget, "Traducción pre-generada copiada desde exe dir: {}.json", code);
  else
    log_warn(kLogTarget, "Error copiando traducción {} desde exe dir: {}", code, written.error());
}

}  // namespace

TranslationPaths default_translation_paths() {
  TranslationPaths paths;
  paths.i18n_dir = i18n_dir();
  std::error_code error;
  // The overload with an error code does not throw on a failed lookup; `program_dir` then stays
  // empty and `install_one` tries the working folder alone.
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && program.has_parent_path()) paths.program_dir = program.parent_path();
  return paths;
}

void install_pregenerated_translations(const TranslationPaths& paths) {
  for (std::string_view code : kPregeneratedLocales) install_one(paths, code);
}

void run_startup_checks(Database& db) { run_startup_checks(db, default_translation_paths()); }

void run_startup_checks(Database& db, const TranslationPaths& paths) {
  log_info(kLogTarget, "=== Veltrimak — Arranque ===");

  // `!sound` means the check could not run, `*sound` is its verdict. A damaged database is logged
  // and the steps below still work on it.
  if (auto sound = check_integrity(db); !sound)
    log_error(kLogTarget, "Error verificando integridad: {}", sound.error());
  else if (*sound)
    log_info(kLogTarget, "Base de datos OK ✓");
  else
    log_error(kLogTarget, "¡Base de datos corrupta! Se requiere reparación.");

  if (auto requeued = requeue_interrupted_tasks(db); !requeued)
    log_error(kLogTarget, "Error re-encolando tareas: {}", requeued.error());
  else if (*requeued > 0)
    log_info(kLogTarget, "{} tareas interrumpidas re-encoladas", *requeued);

  if (auto purged = purge_old_event_logs(db, kEventLogKeepDays); !purged)
    log_warn(kLogTarget, "Error limpiando logs: {}", purged.error());
  else if (*purged > 0)
    log_info(kLogTarget, "{} logs antiguos eliminados", *purged);

  install_pregenerated_translations(paths);

  log_info(kLogTarget, "=== Arranque completado ===");
}

}  // namespace vk
