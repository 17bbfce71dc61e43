// The explorer's buttons: navigation, marks, and the actions on marked files.
// The session map's mutex and connection #2's are never held together, and
// neither across a Bot API request.
#include <fmt/format.h>

#include "inbox/telegram_adapter/handler_support.h"
#include "inbox/telegram_adapter/views.h"
#include "lib/app_paths.h"
#include "lib/path_text.h"

namespace vk::telegram {

namespace fs = std::filesystem;

namespace {

// A new text with its keyboard, or only a new keyboard.
struct Redraw {
  // Absent when a press changes buttons only, as paging and marking do; `apply` then edits the
  // keyboard and leaves the message text alone.
  std::optional<std::string> text;  // MarkdownV2
  InlineKeyboard keyboard;
};

// "Volver" is plain paging to page 0: it redraws the listing held in the session, so no listing
// has to be read again and the marks stay.
const InlineKeyboard kActionsMenu{
    {callback_button("📤 Enviar al móvil", serialize_callback_action(cb::ActionSendToPhone{})),
     callback_button("🗑 Eliminar", serialize_callback_action(cb::ActionDelete{}))},
    {callback_button("✂️ Mover", "ignore"), callback_button("📋 Copiar", "ignore")},
    {callback_button("⬅️ Volver", serialize_callback_action(cb::SetPage{0}))},
};

// The confirming button carries no file names: `confirm_delete` works on what is marked in the
// session when it is pressed.
const InlineKeyboard kDeletePrompt{
    {callback_button("⚠️ SÍ, ELIMINAR", serialize_callback_action(cb::ActionConfirmDelete{})),
     callback_button("❌ Cancelar", serialize_callback_action(cb::SetPage{0}))},
};

// The path sits in a code span, which has its own escaping, so the result must be sent as
// MarkdownV2.
std::string folder_text(const fs::path& path) {
  return fmt::format("📂 Explorador:\n`{}`", escape_code_span(lossy_path(path)));
}

std::string root_display_name(const ExplorerRoot& root) {
  if (root.is_inbox) return "📥 Inbox";
  // Strips every leading folder sign before one is put back, so a label "📁 📁 Fotos" shows as "📁
  // Fotos".
  std::string_view label = root.label;
  while (label.starts_with("📁 ")) label.remove_prefix(std::string_view("📁 ").size());
  return fmt::format("📁 {}", label);
}

// Runs `fn(session)` on the presser's session under the map's mutex; none
// when the presser has none.
template <class Fn>
auto with_session(const BotDependencies& deps, std::int64_t presser, Fn&& fn)
    -> std::optional<decltype(fn(std::declval<ExplorerSession&>()))> {
  // Held until `fn` has returned, so `fn` must neither take the database lock nor call the bot.
  // Callers read the allowed folders before coming here and edit the message afterwards, from the
  // values `fn` gave back.
  std::lock_guard lock(deps.explorer_sessions->mutex);
  auto it = deps.explorer_sessions->sessions.find(presser);
  if (it == deps.explorer_sessions->sessions.end()) return std::nullopt;
  // When `fn` itself returns an optional, the two levels stay apart: outer none means no session,
  // inner none means that `fn` chose to change nothing on screen.
  return fn(it->second);
}

void apply(const BotDependencies& deps, const std::optional<MessageRef>& pressed,
           const std::optional<std::optional<Redraw>>& redraw) {
  // Three reasons to leave the message alone: there is none to edit, the presser has no session,
  // or the action had nothing to show.
  if (!pressed || !redraw || !*redraw) return;
  const Redraw& r = **redraw;
  if (r.text)
    (void)deps.bot->edit_message_text(*pressed, *r.text, ParseMode::MarkdownV2, r.keyboard);
  else
    (void)deps.bot->edit_reply_markup(*pressed, r.keyboard);
}

// The lines that name the marked files left alone, at most ten of them.
class LeftAlone {
 public:
  void add(const fs::path& path, std::string_view why) {
    // The count goes on past the tenth file although no line is added, since `text` needs the
    // total.
    if (++count_ <= kShown) text_ += fmt::format("\n⚠️ {}: {}", lossy_path(path), why);
  }
  std::string text() const {
    if (count_ <= kShown) return text_;
    // With 13 files added, ten have their own line and this one says "… y 3 más".
    return text_ + fmt::format("\n⚠️ … y {} más", count_ - kShown);
  }

 private:
  static constexpr std::size_t kShown = 10;
  std::string text_;
  std::size_t count_ = 0;
};

void send_to_phone(const BotDependencies& deps, std::int64_t presser, const std::optional<MessageRef>& pressed) {
  // Takes the marks out of the session in one step, so a second press during a slow upload finds
  // none and sends nothing twice. The uploads then run on this private list, without the mutex.
  auto taken = with_session(deps, presser, [](ExplorerSession& s) { return std::exchange(s.selected, {}); });
  if (!taken || taken->empty() || !pressed) return;
  std::string status = fmt::format("📤 Enviando {} archivo(s)...", taken->size());
  (void)deps.bot->edit_message_text(*pressed, status, ParseMode::None, {});
  LeftAlone left;
  for (const fs::path& path : *taken) {
    // Judged as the folders are now, each sent from the place it was judged.
    auto file = open_marked_file(current_allowed_folders(deps), path);
    if (!file) {
      left.add(path, file.error());
      continue;
    }
    // Success without a file: it has vanished or is a folder, and gets no line in the answer.
    if (!*file) continue;
    if ((*file)->size > kMaxUploadBytes) {
      left.add(path.filename(), "demasiado grande para Telegram (máx. 50 MB)");
      continue;
    }
    (void)deps.bot->send_document(pressed->chat_id, (*file)->fd.get(), (*file)->name);
  }
  // An edit replaces the whole text, so the status line is sent again in front of the files left
  // alone.
  if (const std::string lines = left.text(); !lines.empty())
    (void)deps.bot->edit_message_text(*pressed, status + lines, ParseMode::None, {});
}

void confirm_delete(const BotDependencies& deps, std::int64_t presser, const std::optional<MessageRef>& pressed) {
  // Marks and folder are read under one lock, so the folder relisted below is the one shown when
  // the marks were taken.
  auto taken = with_session(deps, presser, [](ExplorerSession& s) {
    return std::pair{std::exchange(s.selected, {}), s.current_path};
  });
  // Without a session both are empty: the loop deletes nothing and the answer counts 0 of 0.
  const auto [paths, folder] = taken.value_or(std::pair<std::vector<fs::path>, fs::path>{});
  // The folders as they are now: a rule switched off since the marking
  // opens its folder no more.
  const AllowedFolders allowed = current_allowed_folders(deps);
  std::uint32_t deleted = 0;
  LeftAlone left;
  for (const fs::path& path : paths) {
    // Only a true result counts as deleted. With five marked, three removed, one already gone and
    // one a link, the answer says 3 of 5 and has a single line, for the link.
    auto removed = delete_marked_file(allowed, path);
    if (!removed)
      left.add(path, removed.error());
    else if (*removed)
      ++deleted;
  }
  // Only the report needs a message; the deletions above are done either way.
  if (!pressed) return;
  const std::string line =
      fmt::format("✅ Eliminados {} de {} archivo(s).{}", deleted, paths.size(), left.text());
  // The session is looked up afresh because the mutex was free during the deletions and it may
  // have been closed meanwhile; the answer then goes out without buttons. Listing the folder again
  // drops the deleted files from the entries.
  auto keyboard = with_session(deps, presser, [&](ExplorerSession& s) -> InlineKeyboard {
    if (!open_directory_checked(s, folder, allowed)) return {};
    return render_explorer_page(s);
  });
  (void)deps.bot->edit_message_text(*pressed, fmt::format("{}\n📂 Explorador:", line), ParseMode::None,
                                    keyboard.value_or(InlineKeyboard{}));
}

}  // namespace

AllowedFolders current_allowed_folders(const BotDependencies& deps) {
  SharedDbPtr db = deps.host->database();
  // With no database there are no rules to read, so the list of rule folders is empty.
  if (!db) return allowed_folders_from(get_data_dir(), {});
  return with_db(*db, [](Database& d) { return read_allowed_folders(d); });
}

// True means the action belongs to the explorer, even if it changed nothing, as with a stale index
// or no session; false leaves it to the caller.
bool run_explorer_action(const BotDependencies& deps, std::int64_t presser, const CallbackAction& action,
                         const std::optional<MessageRef>& pressed) {
  if (std::holds_alternative<cb::Close>(action)) {
    if (!pressed) return true;
    {
      // Scoped so that the mutex is released before the bot request.
      std::lock_guard lock(deps.explorer_sessions->mutex);
      deps.explorer_sessions->sessions.erase(presser);
    }
    (void)deps.bot->edit_message_text(*pressed, "Navegador cerrado.", ParseMode::None, {});
    return true;
  }
  if (auto* enter = std::get_if<cb::NavEnterDir>(&action)) {
    const AllowedFolders allowed = current_allowed_folders(deps);
    apply(deps, pressed, with_session(deps, presser, [&](ExplorerSession& s) -> std::optional<Redraw> {
            // The index comes from a button that may belong to an earlier listing, so both its
            // range and the entry's kind are checked against the present one.
            if (enter->index >= s.entries.size() || !s.entries[enter->index].is_dir) return std::nullopt;
            if (!open_directory_checked(s, s.entries[enter->index].path, allowed)) return std::nullopt;
            return Redraw{folder_text(s.current_path), render_explorer_page(s)};
          }));
    return true;
  }
  if (std::holds_alternative<cb::NavUp>(action)) {
    const AllowedFolders allowed = current_allowed_folders(deps);
    apply(deps, pressed, with_session(deps, presser, [&](ExplorerSession& s) -> std::optional<Redraw> {
            if (s.showing_roots) return std::nullopt;
            // Going up from a root shows the selector instead of its parent. With a root
            // /srv/docs, /srv/docs/2024 matches no root and leads to /srv/docs; from there the
            // match ends in the selector.
            for (const ExplorerRoot& root : s.roots) {
              if (root.path != s.current_path) continue;
              s.showing_roots = true;
              s.current_path.clear();
              // With no entries, a late press on an old folder or file button fails the range
              // check. The marks are kept.
              s.entries.clear();
              return Redraw{std::string(kSelectorText), render_root_selector(s.roots)};
            }
            auto parent = parent_folder(s.current_path);
            if (!parent || !open_directory_checked(s, *parent, allowed)) return std::nullopt;
            return Redraw{folder_text(s.current_path), render_explorer_page(s)};
          }));
    return true;
  }
  if (auto* page = std::get_if<cb::SetPage>(&action)) {
    apply(deps, pressed, with_session(deps, presser, [&](ExplorerSession& s) -> std::optional<Redraw> {
            s.page = page->page;
            return Redraw{std::nullopt, render_explorer_page(s)};
          }));
    return true;
  }
  if (auto* toggle = std::get_if<cb::ToggleSelect>(&action)) {
    apply(deps, pressed, with_session(deps, presser, [&](ExplorerSession& s) -> std::optional<Redraw> {
            if (toggle->index >= s.entries.size() || s.entries[toggle->index].is_dir) return std::nullopt;
            const fs::path& path = s.entries[toggle->index].path;
            // Marks are kept by path, not index, so they outlast a change of folder. Nothing
            // erased means the file was unmarked, and it joins at the end.
            if (std::erase(s.selected, path) == 0) s.selected.push_back(path);
            return Redraw{std::nullopt, render_explorer_page(s)};
          }));
    return true;
  }
  if (std::holds_alternative<cb::ClearSelection>(action)) {
    apply(deps, pressed, with_session(deps, presser, [&](ExplorerSession& s) -> std::optional<Redraw> {
            s.selected.clear();
            return Redraw{std::nullopt, render_explorer_page(s)};
          }));
    return true;
  }
  if (auto* select = std::get_if<cb::SelectRoot>(&action)) {
    const AllowedFolders allowed = current_allowed_folders(deps);
    apply(deps, pressed, with_session(deps, presser, [&](ExplorerSession& s) -> std::optional<Redraw> {
            if (select->index >= s.roots.size()) return std::nullopt;
            const ExplorerRoot root = s.roots[select->index];
            s.showing_roots = false;
            s.current_path = root.path;
            // Choosing a root starts without marks, unlike moving between folders, which keeps
            // them.
            s.selected.clear();
            if (!open_directory_checked(s, root.path, allowed)) return std::nullopt;
            return Redraw{fmt::format("📂 *{}*\n\n`{}`", escape_markdown_v2(root_display_name(root)),
                                      escape_code_span(lossy_path(s.current_path))),
                          render_explorer_page(s)};
          }));
    return true;
  }
  if (std::holds_alternative<cb::ShowActions>(action)) {
    if (pressed) (void)deps.bot->edit_reply_markup(*pressed, kActionsMenu);
    return true;
  }
  if (std::holds_alternative<cb::ActionSendToPhone>(action)) {
    send_to_phone(deps, presser, pressed);
    return true;
  }
  if (std::holds_alternative<cb::ActionDelete>(action)) {
    // Only the number leaves the lock; no session counts as zero, and then no question is asked.
    const std::size_t marked =
        with_session(deps, presser, [](ExplorerSession& s) { return s.selected.size(); }).value_or(0);
    if (marked > 0 && pressed)
      (void)deps.bot->edit_message_text(
          *pressed,
          fmt::format("⚠️ ¿Estás seguro de eliminar {} archivo(s)?\nEsta acción no se puede deshacer.", marked),
          ParseMode::None, kDeletePrompt);
    return true;
  }
  if (std::holds_alternative<cb::ActionConfirmDelete>(action)) {
    confirm_delete(deps, presser, pressed);
    return true;
  }
  return false;
}

}  // namespace vk::telegram
