// The assistant's proposed file changes: the one shared table of those that
// wait for the user's word (the engine's `pending_actions`), their
// confirmation, cancellation and expiry, and the file operations that carry
// them out once confirmed, kept inside the folders the user syncs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "records/assistant_records.h"
#include "records/json_conventions.h"
#include "storage/sqlite.h"

namespace vk {

// Numbered in this order.
enum class PendingActionType { Move, Copy, Delete, CreateFolder, Rename };

// One piece of a comma-separated list as the proposal resolved it: the piece
// as given, and the path it stands for, which the operation acts on.
struct ListedPath {
  std::string piece;
  std::string path;
};

// The list of a move or copy ("source_paths") or of a deletion ("paths"),
// cut at every comma (empty pieces stay); none for other types or when the
// key is no text. A piece that names an entry exactly as given is that
// entry; only one that names nothing is trimmed of white space, so a name
// ending in a blank is told apart from its trimmed namesake.
std::vector<ListedPath> resolve_listed_paths(PendingActionType type, const Json& params);

struct PendingAction {
  std::string id;  // UUID v4, lower case with hyphens; the key of the table
  std::string description;
  Json params;  // the proposing tool's arguments, as received
  // The entries of a move, a copy or a deletion, resolved from `params` when
  // the record was made; the operation acts on these, so what the user was
  // shown is what is touched.
  std::vector<ListedPath> listed;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point expires_at;  // created_at + 300 s
  PendingActionType action_type = PendingActionType::Move;
};

// One per process, in memory only. Hold `mutex` only for an insertion, a
// removal or the emptying; no file operation ever runs under it.
struct PendingActions {
  std::mutex mutex;
  std::map<std::string, PendingAction> actions;
};

inline constexpr std::chrono::seconds kPendingActionLifetime{300};

// The clock of creation and expiry; tests hand in their own.
using ActionClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point system_now();

// ---- the folders a file action may touch --------------------------------------

// The inbox and every enabled rule's source folder, resolved (a disabled
// rule's folder is out of reach until the rule is on again); the data
// folder, which is out of bounds outside its inbox (the database, the keys,
// rclone.conf).
struct AllowedFolders {
  std::filesystem::path data_dir;
  std::vector<std::filesystem::path> roots;
};

// The inbox of `data_dir` plus `rule_folders` (relative or empty ones left
// out), each through weakly_canonical.
AllowedFolders allowed_folders_from(const std::filesystem::path& data_dir,
                                    const std::vector<std::string>& rule_folders);
// The same for the program's data folder and the enabled rules stored on
// `db` (its lock held by the caller). A failed read allows the inbox alone.
AllowedFolders read_allowed_folders(Database& db);

// `path` names something inside the allowed folders: absolute, its parent
// resolved as the system does and its last name kept, so a link is judged
// as the link. A last name of "." or "..", or none, is outside; so is a
// root folder itself, and so is the data folder or any folder holding it.
bool entry_allowed(const AllowedFolders& allowed, std::string_view path);
// The same judgement giving the entry as judged: its folder resolved, its
// last name as given. An action acts on that place (lib/resolved_open.h),
// never again on the text.
std::optional<std::filesystem::path> judged_entry(const AllowedFolders& allowed,
                                                  std::string_view path);
// What `path` reads as, resolved whole with every link followed, lies inside
// the allowed folders (what the explorer sends).
bool content_allowed(const AllowedFolders& allowed, std::string_view path);
// `path` is a folder that may receive or be created: absolute and, resolved
// whole, one of the allowed folders or inside one.
bool folder_allowed(const AllowedFolders& allowed, std::string_view path);
// The same judgement giving the folder as judged, resolved whole.
std::optional<std::filesystem::path> judged_folder(const AllowedFolders& allowed,
                                                   std::string_view path);

// Called with each path an action has judged, before the action opens it to
// act: the moment another could swap a folder on its way for a link. Empty
// but in tests, which set it to make that swap at that moment.
using JudgedHook = std::function<void(const std::string& path)>;
void set_judged_hook(JudgedHook hook);

// ---- the table ------------------------------------------------------------------

// A new record: a fresh id, created now, expiring 300 s later, its listed
// entries resolved now. Touches no table.
PendingAction create_pending_action(PendingActionType type, std::string description, Json params,
                                    const ActionClock& clock = system_now);
// The proposer's step: the record goes into the table under its id.
void store_pending_action(PendingActions& table, PendingAction action);
// Removes the id when present; an unknown id is no error.
void cancel_pending_action(PendingActions& table, std::string_view id);
// Takes the id out of the table and runs it unless it expired (at exactly
// `expires_at` it still runs): "Acción no encontrada o ya expirada", "La
// acción ha expirado. Vuelve a solicitarla." or what the operation returns.
Result<ActionResult> confirm_pending_action(PendingActions& table, std::string_view id,
                                            const AllowedFolders& allowed,
                                            const ActionClock& clock = system_now);
// The file step of a move: puts the entry `from` of the open folder
// `from_folder` into the open folder `to_folder` as `to`, or under another
// name when it keeps what stands there; the name it used, or the error's
// text. The folders are those the move judged, opened as lib/resolved_open.h
// opens them.
using MoveStep = std::function<Result<std::string>(int from_folder, const std::string& from,
                                                   int to_folder, const std::string& to)>;
// confirm_pending_action with `step` as the file step of a move, so that a
// caller can move without replacing a file; other types run as usual.
Result<ActionResult> confirm_pending_move(PendingActions& table, std::string_view id,
                                          const AllowedFolders& allowed, const MoveStep& step,
                                          const ActionClock& clock = system_now);
// Empties the table (a new or cleared chat).
void clear_pending_actions(PendingActions& table);

// ---- the file operations --------------------------------------------------------

// Runs the operation the record's type names on its params and its listed
// entries (an entry gone by now is skipped). An error text when a key is
// missing or the single target cannot be handled; otherwise the result,
// whose message lists the entries left alone and counts only what was done.
// Each path is judged, then acted on through the folders it was judged in,
// opened one name at a time without following a link: a folder on its way
// swapped for a link since the judgement leaves it alone ("…: ruta fuera de
// las carpetas sincronizadas"), and an entry that is itself a link is
// neither followed nor touched ("…: es un enlace, se deja sin tocar").
// Nothing ever replaces an existing entry: a move or copy onto one fails as
// "…: ya existe en el destino", a rename as "Error renombrando: ya existe …".
Result<ActionResult> execute_action(const PendingAction& action, const AllowedFolders& allowed);

Result<ActionResult> copy_files_action(const PendingAction& action, const AllowedFolders& allowed);
Result<ActionResult> move_files_action(const PendingAction& action, const AllowedFolders& allowed);
// The same with `step` in place of a rename that replaces a file at the target.
Result<ActionResult> move_files_action(const PendingAction& action, const AllowedFolders& allowed,
                                       const MoveStep& step);
Result<ActionResult> delete_files_action(const PendingAction& action,
                                         const AllowedFolders& allowed);
Result<ActionResult> rename_file_action(const PendingAction& action, const AllowedFolders& allowed);
Result<ActionResult> create_folder_action(const PendingAction& action,
                                          const AllowedFolders& allowed);

}  // namespace vk
