// Received files into the rules' folders: the assistant's folder suggestion
// for one file, the presses that move the file, keep it in the inbox or show
// it in the explorer, and /organize with the plan its button carries out.
//
// Moves are never made here directly: each is a pending move created, stored
// and confirmed at once, so a move from Telegram runs the same code and
// checks as one the user confirms in the desktop chat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai_engine/tools/tools.h"
#include "inbox/telegram_adapter/telegram_adapter.h"

namespace vk::telegram {

// What the folder tool proposed for one file.
struct FolderChoice {
  std::string folder;  // empty: no folder fits
  double confidence = 0;  // a number of the data, else 0
  std::optional<std::string> reasoning;
};

// "suggest_folder_for_file" for the file name `name`, under connection #2's
// lock, with confirmation required.
ToolResult run_folder_suggestion(const BotDependencies& deps, const std::string& name);
// The choice in a successful result's data; none for a failed result.
std::optional<FolderChoice> folder_choice(const ToolResult& result);

// /organize: the status message, then the plan of the inbox's files.
void organize_command(const BotDependencies& deps, std::int64_t chat);

// ClassifyFile, ConfirmClassify, CancelClassify, OpenInExplorer and
// OrganizeBatch. None for any other action; else whether the query was
// answered here (with the branch's notice).
std::optional<bool> run_classification_action(const BotDependencies& deps, std::string_view query_id,
                                              std::int64_t presser, const CallbackAction& action,
                                              const std::optional<MessageRef>& pressed);

}  // namespace vk::telegram
