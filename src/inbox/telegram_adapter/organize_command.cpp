// /organize: a folder suggestion for each file in the inbox, grouped into a
// plan that one button carries out.
#include <fmt/format.h>

#include "inbox/telegram_adapter/classification.h"
#include "inbox/telegram_adapter/handler_support.h"
#include "inbox/telegram_adapter/organize.h"
#include "lib/path_text.h"

namespace vk::telegram {

namespace fs = std::filesystem;

namespace {

// Answers /organize in one pass: it lists the inbox, asks for a folder suggestion by file name,
// groups the files by folder and sends the result with its buttons. A file without a usable
// suggestion stays out of the plan but still counts in the inbox total. Nothing is moved here; the
// plan travels, serialized, in the button that runs it.
struct InboxFile {
  std::string path;
  std::string name;
};

// The regular files directly in the inbox, in listing order; a link is no
// regular file, whatever it points at.
std::vector<InboxFile> inbox_files(const fs::path& inbox) {
  std::vector<InboxFile> files;
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed increment sets `ec` instead of throwing, and the files listed so far are still
    // returned.
    if (ec) break;
    std::error_code kind_ec;
    // status() would follow a link and report the type of its target; symlink_status() reports the
    // link itself.
    const fs::file_status kind = it->symlink_status(kind_ec);
    if (kind_ec || !fs::is_regular_file(kind)) continue;
    const fs::path name = it->path().filename();
    if (name.empty()) continue;
    files.push_back({lossy_path(it->path()), lossy_path(name)});
  }
  return files;
}

}  // namespace

void organize_command(const BotDependencies& deps, std::int64_t chat) {
  const BotApi& bot = *deps.bot;
  std::optional<MessageRef> status;
  if (auto sent = bot.send_message(chat, "📂 Analizando archivos en Inbox...", ParseMode::None); sent)
    status = sent_message(*sent);
  const std::vector<InboxFile> files = inbox_files(deps.config->inbox_dir);
  if (files.empty()) {
    (void)bot.send_message(chat, "📂 El Inbox está vacío. No hay archivos para organizar.", ParseMode::None);
    return;
  }
  OrganizePlan plan;
  for (const InboxFile& file : files) {
    const auto choice = folder_choice(run_folder_suggestion(deps, file.name));
    if (!choice || choice->folder.empty()) continue;
    plan[choice->folder].push_back({file.path, file.name, choice->confidence});
  }
  const std::string text = organize_plan_text(files.size(), plan);
  InlineKeyboard keyboard;
  // With nothing classified there is no plan to run, so only the explorer and cancel buttons
  // appear.
  if (const std::size_t classified = plan_file_count(plan); classified > 0)
    keyboard.push_back({callback_button(
        fmt::format("✅ Ejecutar todo ({} archivos)", classified),
        button_data(*deps.buttons, cb::OrganizeBatch{serialize_organize_plan(plan).value_or("")}))});
  keyboard.push_back(
      {callback_button("📂 Ver en Explorador",
                       button_data(*deps.buttons, cb::OpenInExplorer{lossy_path(deps.config->inbox_dir)})),
       callback_button("❌ Cancelar", "cancel")});
  // The first part replaces the status message if there is one, and the keyboard goes under the
  // last part.
  show_text_parts(bot, chat, status, split_message_text(text), keyboard);
}

}  // namespace vk::telegram
