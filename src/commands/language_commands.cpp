/*
 * Connects the page's language manager to the translator. Status, reading and deleting are Sync
 * and do without the AI engine; writing or completing a locale needs the engine and runs Async,
 * since it waits for the AI's replies. Arguments are read one by one, and the first that fails to
 * decode ends the command with its own error before any locale is touched.
 */
#include "commands/language_commands.h"

#include "ai_engine/engine.h"
#include "ai_engine/translator/generator.h"
#include "ai_engine/translator/translator.h"
#include "commands/app_handle.h"

namespace vk {

void register_language_commands(CommandTable& table) {
  table.add("list_language_status", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto current = c.arg<std::string>("currentLang");
    if (!current) return fail(current.error());
    return write_compact(list_language_status(*current));
  });

  table.add("read_translation_file", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto code = c.arg<std::string>("langCode");
    if (!code) return fail(code.error());
    auto content = read_translation_file(*code);
    if (!content) return fail(content.error());
    return write_compact_value(*content);
  });

  table.add("delete_translation", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto code = c.arg<std::string>("langCode");
    if (!code) return fail(code.error());
    if (auto deleted = delete_translation(*code); !deleted) return fail(deleted.error());
    return answer_null();
  });

  table.add("translate_i18n_chunked", RunMode::Async, [](const CallContext& c) -> Answer {
    // A missing engine ends the command here by exception, before the arguments are looked at.
    auto engine = c.require<AIEngine>();
    auto code = c.arg<std::string>("langCode");
    if (!code) return fail(code.error());
    auto name = c.arg<std::string>("langName");
    if (!name) return fail(name.error());
    // The driver has no window: the run goes on without progress events.
    TranslationProgress progress;
    if (auto app = c.find<AppHandle>()) {
      // The callback owns what it uses: a shared pointer keeps the window's handle alive and lang
      // is a copy of the code, so it does not depend on this body's locals.
      progress = [app, lang = *code](std::uint64_t current, std::uint64_t total,
                                     std::string_view chunk) {
        app->emit_event("translation_progress",
                        write_compact_value(translation_progress_payload(current, total, lang, chunk)));
      };
    }
    auto result = run_chunked_translation(progress, translator_ai(engine), *code, *name);
    if (!result) return fail(result.error());
    return write_compact(*result);
  });

  // Takes only the language code and sends no progress events; the page hears of the run once,
  // through the answer.
  table.add("repair_translation", RunMode::Async, [](const CallContext& c) -> Answer {
    auto engine = c.require<AIEngine>();
    auto code = c.arg<std::string>("langCode");
    if (!code) return fail(code.error());
    auto result = repair_translation(translator_ai(engine), *code);
    if (!result) return fail(result.error());
    return write_compact(*result);
  });
}

}  // namespace vk
