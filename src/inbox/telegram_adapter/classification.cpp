// The presses on a received file's buttons and on the organisation plan.
#include "inbox/telegram_adapter/classification.h"

#include <fmt/format.h>

#include "ai_engine/actions/actions.h"
#include "inbox/telegram_adapter/handler_support.h"
#include "inbox/telegram_adapter/organize.h"
#include "inbox/telegram_adapter/views.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "records/translation_records.h"

namespace vk::telegram {

namespace fs = std::filesystem;

namespace {

// The call and the failed result made without a database both carry this name, so a reader of a
// ToolResult sees the same tool either way.
constexpr std::string_view kSuggestTool = "suggest_folder_for_file";

// The name goes into message text and tool arguments, while a file name on disk may hold any
// bytes, so it passes through utf8_lossy. The fallback is for a path with no last component.
std::string file_name_of(const std::string& path, std::string_view fallback) {
  auto name = last_component(fs::path(path));
  return name ? utf8_lossy(*name) : std::string(fallback);
}

// The engine's table, shared by every channel; without a running engine a
// table of this press's own, since the move is confirmed at once anyway.
std::shared_ptr<PendingActions> action_table(BotHost& host) {
  // The result shares ownership of the table, so it stays valid after this local engine handle is
  // gone.
  AIEnginePtr engine = host.ai_engine();
  if (engine && engine->pending_actions) return engine->pending_actions;
  return std::make_shared<PendingActions>();
}

// Holding a Moved means the confirmation ran, not that the file moved: `result.success` may still
// be false, and callers check both.
struct Moved {
  ActionResult result;
  std::optional<fs::path> stored;  // where the file now is, when it moved
};

// One move of `file` into `folder`: created, stored and confirmed at once. A
// file of the same name in the folder is a synced file: it is kept, and the
// newcomer takes the name a received file would take there.
Result<Moved> move_now(PendingActions& table, const AllowedFolders& allowed,
                       std::string description, const std::string& file,
                       const std::string& folder) {
  PendingAction action = create_pending_action(PendingActionType::Move, std::move(description),
                                               Json{{"destination", folder}, {"source_paths", file}});
  // The id is copied first because the action is moved into the table on the next line and must
  // not be read after that.
  const std::string id = action.id;
  store_pending_action(table, std::move(action));
  Moved moved;
  const std::string stamp = local_stamp(std::chrono::system_clock::now());
  // Runs inside confirm_pending_move and holds references to `moved`, `stamp` and `folder`, so it
  // must not outlive this call. It notes the name the file really got, which may differ from the
  // one asked for, and hands the outcome back unchanged so the confirmation sees a failure too.
  const MoveStep keep_existing = [&](int from_folder, const std::string& from, int to_folder,
                                     const std::string& to) {
    auto placed = move_without_replacing(from_folder, from, to_folder, to, stamp);
    if (placed) moved.stored = fs::path(folder) / *placed;
    return placed;
  };
  auto result = confirm_pending_move(table, id, allowed, keep_existing);
  if (!result) return fail(std::move(result.error()));
  moved.result = std::move(*result);
  return moved;
}

// Does nothing when the press came without a message. A failed edit is ignored on purpose: it only
// concerns the display, and whatever was done to the files stands.
void edit(const BotDependencies& deps, const std::optional<MessageRef>& pressed, const std::string& text,
          ParseMode mode, const InlineKeyboard& keyboard = {}) {
  if (pressed) (void)deps.bot->edit_message_text(*pressed, text, mode, keyboard);
}

// Only proposes and moves nothing: the pressed message becomes an error, a note that no folder
// fits, or the suggestion with its buttons. The query is answered before the tool runs, because
// Telegram clients show the button as busy until then.
void classify(const BotDependencies& deps, std::string_view query_id, const cb::ClassifyFile& a,
              const std::optional<MessageRef>& pressed) {
  log_info(kTarget, "Telegram: Clasificando archivo {}", a.path);
  (void)deps.bot->answer_callback_query(query_id, "🤖 Analizando archivo...");
  const std::string name = file_name_of(a.path, "archivo");
  const ToolResult result = run_folder_suggestion(deps, name);
  const std::optional<FolderChoice> choice = folder_choice(result);
  // No choice means the tool failed and its message is shown. An empty folder, handled next, means
  // it succeeded without finding a fitting one.
  if (!choice) {
    edit(deps, pressed,
         fmt::format("❌ *Error al analizar*\n\n`{}`\n\n{}", escape_code_span(name),
                     escape_markdown_v2(result.message)),
         ParseMode::MarkdownV2);
    return;
  }
  if (choice->folder.empty()) {
    edit(deps, pressed,
         fmt::format("🤔 *No pude determinar la mejor carpeta*\n\n`{}`\n\nEl archivo se quedará en el Inbox\\.",
                     escape_code_span(name)),
         ParseMode::MarkdownV2);
    return;
  }
  // Without a message there is nowhere to put a keyboard, so no button data is made for it.
  if (!pressed) return;
  ButtonStore& store = *deps.buttons;
  // ConfirmClassify carries both the path and the folder, so the later press can act without
  // asking the tool again. Paths can exceed the 64 bytes Telegram allows for callback data, hence
  // button_data with the store.
  const InlineKeyboard keyboard{
      {callback_button("📁 Mover a carpeta", button_data(store, cb::ConfirmClassify{a.path, choice->folder}))},
      {callback_button("📂 Elegir otra carpeta", button_data(store, cb::OpenInExplorer{a.path})),
       callback_button("❌ Dejar en Inbox", button_data(store, cb::CancelClassify{a.path}))},
  };
  // MarkdownV2 needs two escapes: one for text inside backticks, another for text outside.
  // Telegram rejects the whole message when a reserved character is left bare.
  edit(deps, pressed,
       fmt::format("🤖 *Sugerencia de la IA*\n\n📄 `{}`\n📁 `{}`\n🎯 Confianza: {}%\n\n💡 {}", escape_code_span(name),
                   escape_code_span(choice->folder),
                   escape_markdown_v2(std::to_string(confidence_percent(choice->confidence))),
                   escape_markdown_v2(choice->reasoning.value_or("Sin razón disponible"))),
       ParseMode::MarkdownV2, keyboard);
}

void confirm_classify(const BotDependencies& deps, std::string_view query_id, const cb::ConfirmClassify& a,
                      const std::optional<MessageRef>& pressed) {
  log_info(kTarget, "Telegram: Confirmando clasificación - {} -> {}", a.file_path, a.destination);
  (void)deps.bot->answer_callback_query(query_id, "📁 Moviendo archivo...");
  // Fetched at the press and not kept from the suggestion, so the move is confirmed against the
  // folders allowed now.
  const AllowedFolders allowed = current_allowed_folders(deps);
  const auto table = action_table(*deps.host);
  const auto moved =
      move_now(*table, allowed, fmt::format("Mover archivo a {}", a.destination), a.file_path, a.destination);
  // Two kinds of failure meet here: the confirmation itself failed and left an error, or it ran
  // and reported no success in its message. Both texts go out with ParseMode::None, so they need
  // no escaping.
  if (!moved || !moved->result.success) {
    edit(deps, pressed,
         fmt::format("❌ Error al mover:\n{}", moved ? moved->result.message : moved.error()),
         ParseMode::None);
    return;
  }
  // Prefers the place the file really took, since a name clash may have given it another name; the
  // old path serves when no place was recorded.
  const std::string shown = moved->stored ? lossy_path(*moved->stored) : a.file_path;
  edit(deps, pressed,
       fmt::format("✅ *Archivo organizado*\n\n📄 `{}`\n📁 `{}`\n\n{}",
                   escape_code_span(file_name_of(shown, "")), escape_code_span(a.destination),
                   escape_markdown_v2(moved->result.message)),
       ParseMode::MarkdownV2);
}

// Builds the session locally and stores it only after the folder has opened, so a failed open
// leaves the presser's earlier session as it was.
void open_in_explorer(const BotDependencies& deps, std::int64_t presser, const cb::OpenInExplorer& a,
                      const std::optional<MessageRef>& pressed) {
  const fs::path path(a.path);
  const AllowedFolders allowed = current_allowed_folders(deps);
  // A root (the plan's button carries the inbox) opens itself; a file opens
  // its folder with the file marked.
  const bool root = is_allowed_root(allowed, path);
  // For "/a/b.txt" this is "/a". A path without a parent stands for itself.
  const fs::path folder = root ? path : parent_folder(path).value_or(path);
  ExplorerSession session;
  // The inbox alone is the fallback; with a database the whole list, which also starts with the
  // inbox, replaces it.
  session.roots = {inbox_root(deps.config->inbox_dir)};
  if (SharedDbPtr db = deps.host->database())
    session.roots = with_db(*db, [&](Database& d) { return build_explorer_roots(d, deps.config->inbox_dir); });
  session.current_path = folder;
  if (!root) session.selected = {path};
  session.showing_roots = false;
  if (!open_directory_checked(session, folder, allowed)) {
    edit(deps, pressed, "❌ No se pudo abrir el explorador.", ParseMode::None);
    return;
  }
  // Rendered before the session is moved into the map, after which it must not be read. Sessions
  // are keyed by the presser, so a new one replaces that user's last.
  const InlineKeyboard keyboard = render_explorer_page(session);
  {
    std::lock_guard lock(deps.explorer_sessions->mutex);
    deps.explorer_sessions->sessions[presser] = std::move(session);
  }
  edit(deps, pressed,
       fmt::format("📂 *Explorador*\n\nUbicación: `{}`\n\nSelecciona una carpeta destino y pulsa Acciones → Mover",
                   escape_code_span(lossy_path(folder))),
       ParseMode::MarkdownV2, keyboard);
}

void organize_batch(const BotDependencies& deps, std::string_view query_id, const cb::OrganizeBatch& a,
                    const std::optional<MessageRef>& pressed) {
  log_info(kTarget, "Telegram: Ejecutando organización batch");
  (void)deps.bot->answer_callback_query(query_id, "📁 Organizando archivos...");
  // A plan that cannot be parsed counts as empty, and the message then reports 0 moved and 0
  // errors.
  const OrganizePlan plan = parse_organize_plan(a.plan).value_or(OrganizePlan{});
  const AllowedFolders allowed = current_allowed_folders(deps);
  const auto table = action_table(*deps.host);
  std::uint32_t moved = 0;
  std::uint32_t errors = 0;
  for (const auto& [folder, entries] : plan) {
    for (const OrganizePlanEntry& entry : entries) {
      const auto result = move_now(*table, allowed, fmt::format("Mover a {}", folder), entry.path, folder);
      if (!result) {
        // One failed entry does not stop the rest. Errors count entries while `moved` sums files:
        // three entries, of which one moves a file, one reports no success with 0 files and one
        // cannot be confirmed, give 1 moved and 2 errors.
        ++errors;
        continue;
      }
      moved += result->result.files_affected;
      if (!result->result.success) ++errors;
    }
  }
  edit(deps, pressed,
       fmt::format("✅ *Organización completada*\n\n📁 Archivos movidos: {}\n❌ Errores: {}", moved, errors),
       ParseMode::MarkdownV2);
}

}  // namespace

ToolResult run_folder_suggestion(const BotDependencies& deps, const std::string& name) {
  const ToolCall call{std::string(kSuggestTool), Json{{"available_folders", nullptr}, {"filename", name}}};
  SharedDbPtr db = deps.host->database();
  // A failed result instead of an exception, so folder_choice gives none and classify shows this
  // text like any other tool failure.
  if (!db) return {std::string(kSuggestTool), false, "Database unavailable", nullptr};
  const auto table = action_table(*deps.host);
  return with_db(*db, [&](Database& d) { return execute_tool(d, call, true, *table); });
}

std::optional<FolderChoice> folder_choice(const ToolResult& result) {
  if (!result.success) return std::nullopt;
  FolderChoice choice;
  // A success without an object as data yields the defaults, which callers read as "no folder
  // fits".
  if (!result.data.is_object()) return choice;
  const Json& data = result.data;
  // Each field is taken only when its type matches, as converting a JSON value of the wrong type
  // throws. A missing or odd field keeps its default.
  if (auto it = data.find("suggested_folder"); it != data.end() && it->is_string()) choice.folder = *it;
  if (auto it = data.find("confidence"); it != data.end() && it->is_number()) choice.confidence = *it;
  if (auto it = data.find("reasoning"); it != data.end() && it->is_string()) choice.reasoning = *it;
  return choice;
}

std::optional<bool> run_classification_action(const BotDependencies& deps, std::string_view query_id,
                                              std::int64_t presser, const CallbackAction& action,
                                              const std::optional<MessageRef>& pressed) {
  if (auto* a = std::get_if<cb::ClassifyFile>(&action)) {
    classify(deps, query_id, *a, pressed);
    return true;
  }
  if (auto* a = std::get_if<cb::ConfirmClassify>(&action)) {
    confirm_classify(deps, query_id, *a, pressed);
    return true;
  }
  // Keeping the file touches nothing on disk; only the message changes. This branch and the
  // explorer's return false, leaving the query for the caller to answer.
  if (std::holds_alternative<cb::CancelClassify>(action)) {
    edit(deps, pressed, "✅ Archivo guardado en Inbox.", ParseMode::None);
    return false;
  }
  if (auto* a = std::get_if<cb::OpenInExplorer>(&action)) {
    open_in_explorer(deps, presser, *a, pressed);
    return false;
  }
  if (auto* a = std::get_if<cb::OrganizeBatch>(&action)) {
    organize_batch(deps, query_id, *a, pressed);
    return true;
  }
  return std::nullopt;
}

}  // namespace vk::telegram
