/*
 * Turns one chunk of the English locale into a prompt, sends it through the caller's
 * `TranslatorAI` and reads a JSON value out of the answer. A successful parse says nothing about
 * the content: the caller must next compare the value with the source through
 * `validate_translated_chunk` and only then blank the runaway texts. The comparison and the
 * blanking both walk the two trees in parallel, key by key. No state is kept between calls.
 */
#include <fmt/format.h>

#include "ai_engine/translator/generator.h"
#include "lib/text.h"
#include "network/reply_limits.h"

namespace vk {
namespace {

constexpr std::string_view kFence = "```";

}  // namespace

// Recurses through arrays and objects, so {"a":[1,null]} reads Object {"a": Array [Number(1),
// Null]}. Whole and floating-point numbers share the default case.
std::string value_notation(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::string: return "String(" + debug_quoted(value.get_ref<const std::string&>()) + ")";
    case Json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += value_notation(element);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(key) + ": " + value_notation(element);
      }
      return out + "}";
    }
    default: return "Number(" + write_compact_value(value) + ")";
  }
}

std::string chunk_prompt(std::string_view language_name, std::string_view chunk_name,
                         std::string_view chunk_json) {
  // Built by concatenation: the braces of the rules and the example are the
  // prompt's own characters.
  std::string p;
  p += "<|im_start|>system\n";
  p += "/no_think\n";
  p += "You are a professional UI translator. Translate this JSON section to ";
  p += language_name;
  p += ".\n";
  p += "Section: ";
  p += chunk_name;
  p += "\n";
  p += "\n";
  // The rules on keys are checked afterwards by `validate_translated_chunk`, and fences or prose
  // are tolerated by `extract_json_text`. Placeholders and tags are only asked for here; neither
  // function compares them.
  p += "CRITICAL RULES:\n";
  p += "1. Translate ONLY string VALUES, keep ALL keys exactly as they are\n";
  p += "2. Keep placeholders like {{variable}} or {{count}} unchanged\n";
  p += "3. Keep HTML tags, markdown, and special chars (\\n, etc.) intact\n";
  p += "4. Output MUST be valid JSON only - no markdown blocks, no comments, no explanations\n";
  p += "5. Preserve exact JSON structure: same keys, same nesting depth\n";
  p += "6. Do NOT add any keys that don't exist in the input\n";
  p += "7. Do NOT wrap response in ```json or ```\n";
  p += "\n";
  p += "Example input: {\"greeting\": \"Hello {name}\"}\n";
  p += "Example output: {\"greeting\": \"Hola {name}\"}<|im_start|>user\n";
  p += chunk_json;
  // Ends with the assistant's turn opened, so that what the model writes next is the answer
  // itself.
  p += "<|im_start|>assistant";
  return p;
}

// The longer "```json" is tried before the bare fence, which would otherwise match first and leave
// "json" in front of the object.
std::string extract_json_text(std::string_view answer) {
  std::string_view text = trim(answer);
  if (text.starts_with("```json"))
    text.remove_prefix(7);
  else if (text.starts_with(kFence))
    text.remove_prefix(kFence.size());
  if (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  text = trim(text);
  // From the first "{" to the last "}" drops prose on both sides: "Here: {"a":"b"} Done" gives
  // {"a":"b"}. Text without such a pair is passed on as it is, and the parser decides.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    text = text.substr(open, close - open + 1);
  return std::string(text);
}

Result<Json> translate_chunk(const TranslatorAI& ai, const TranslationChunk& chunk,
                             std::string_view language_name) {
  // Our own writer cannot fail on a value, so the serialising step has no
  // error of its own.
  const std::string prompt =
      chunk_prompt(language_name, chunk.name, write_compact_value(chunk.content));
  auto answer = ai.generate(prompt, kChunkParams);
  // Passed on without a prefix, because `ends_translation_run` compares the whole error text.
  if (!answer) return fail(answer.error());
  const std::string cleaned = extract_json_text(*answer);
  auto parsed = read_record_text<Json>(cleaned);
  if (!parsed) {
    // The preview is cut back to a whole character so the message stays text.
    return fail(fmt::format("JSON inválido de la IA: {} (raw: {})", parsed.error(),
                            utf8_prefix(cleaned, kRawPreviewBytes)));
  }
  return std::move(*parsed);
}

// Keys are compared in both directions before any value, so the lookup by `at` further down cannot
// miss. Only texts and objects are checked by type; a number, boolean, null or array in the source
// accepts whatever stands in its place.
Result<void> validate_translated_chunk(const Json& source, const Json& translated) {
  if (!source.is_object() || !translated.is_object()) return fail("Root debe ser objeto");
  for (const auto& [key, value] : source.items()) {
    (void)value;
    if (!translated.contains(key)) return fail(fmt::format("Key faltante: {}", key));
  }
  for (const auto& [key, value] : translated.items()) {
    (void)value;
    if (!source.contains(key)) return fail(fmt::format("Key extra inventada: {}", key));
  }
  for (const auto& [key, value] : source.items()) {
    const Json& other = translated.at(key);
    if (value.is_string() && !other.is_string())
      return fail(fmt::format("Key {}: esperado string, got {}", key, value_notation(other)));
    if (value.is_object()) {
      // An object answered with something else fails inside this call with the root message, since
      // each level is checked as a root of its own.
      if (auto inner = validate_translated_chunk(value, other); !inner) return inner;
    }
  }
  return {};
}

// Both limits must be passed. For a 10-byte source, 500 bytes are more than 16 times as long but
// under the floor and stay; 2000 bytes are a runaway. With an empty source the floor alone
// decides.
bool runaway_translation(std::string_view source, std::string_view translated) {
  return translated.size() > kTranslationFloorBytes &&
         translated.size() > kTranslationGrowthFactor * source.size();
}

void blank_runaway_texts(const Json& source, Json& translated) {
  if (!source.is_object() || !translated.is_object()) return;
  for (auto& [key, value] : translated.items()) {
    // A key without an English counterpart is left alone, as there is no length to measure it
    // against.
    auto english = source.find(key);
    if (english == source.end()) continue;
    if (value.is_object()) {
      blank_runaway_texts(*english, value);
    } else if (value.is_string() && english->is_string() &&
               runaway_translation(english->get_ref<const std::string&>(),
                                   value.get_ref<const std::string&>())) {
      // Written in place through the iterator's reference. The key stays, so the chunk keeps the
      // shape that validation accepted.
      value = "";
    }
  }
}

}  // namespace vk
