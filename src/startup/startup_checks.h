// The checks that run once at start-up on connection #1, before any task
// exists: database integrity, tasks left interrupted by the last shutdown,
// the event-log purge, and the pre-generated interface translations.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "storage/sqlite.h"

namespace vk {

// The translations shipped with the program, copied in this order.
inline constexpr std::string_view kPregeneratedLocales[] = {"fr", "de", "pt", "it"};
inline constexpr int kEventLogKeepDays = 7;

// Where the translations come from and go to.
struct TranslationPaths {
  std::filesystem::path i18n_dir;  // destination: the data folder's `i18n`
  // Base of the first source; empty means the process's working folder.
  std::filesystem::path working_dir;
  // Folder of the program file; empty when it cannot be found.
  std::optional<std::filesystem::path> program_dir;
};

// The real locations: `get_data_dir()/i18n`, the working folder, and the
// folder of /proc/self/exe.
TranslationPaths default_translation_paths();

// Runs every check, logging each outcome; a failure never stops the next
// check and nothing is returned.
void run_startup_checks(Database& db);
void run_startup_checks(Database& db, const TranslationPaths& paths);

// Step 5 alone: copies each missing translation from the first source that
// can be read as UTF-8 text. An existing destination is never touched.
void install_pregenerated_translations(const TranslationPaths& paths);

}  // namespace vk
