// The per-user data folder of every file the program keeps, and the sub-folders that start-up makes in it.
//
// Nothing here is cached: every call looks at the environment again, so a
// change is seen by the next call.
#pragma once

#include <filesystem>

#include "lib/result.h"

namespace vk {

// "Veltrimak" under $APPDATA, else under $HOME/.config, else under ".".
// A variable counts only when it is set and valid UTF-8. Creates nothing.
std::filesystem::path get_data_dir();

// The data folder's sub-folders (not created here): received files, model
// files and locale files.
std::filesystem::path inbox_dir();
std::filesystem::path models_dir();
std::filesystem::path i18n_dir();

// Creates the data folder and then "inbox", ".durazazoz_ivaverev", "models"
// and "i18n" in it, stopping at the first folder that cannot be created
// (its error text is the result).
Result<void> ensure_data_dirs();

}  // namespace vk
