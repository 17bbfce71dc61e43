#include "commands/language_commands.h"

#include "ai_engine/translator/translator.h"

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
}

}  // namespace vk
