/*
 * Maps each cloud provider to the setting that stores its API key, and checks or loads that key,
 * treating a blank one as missing.
 */
#include "ai_engine/cloud.h"

#include "lib/text.h"
#include "storage/settings.h"

namespace vk {

std::optional<std::string_view> provider_api_key_setting(AIProvider provider) {
  switch (provider) {
    case AIProvider::Local: return std::nullopt;
    case AIProvider::Google: return "ai_google_api_key";
    case AIProvider::OpenAI: return "ai_openai_api_key";
    case AIProvider::DeepSeek: return "ai_deepseek_api_key";
  }
  return std::nullopt;
}

bool has_provider_api_key(Database& db, AIProvider provider) {
  auto key = provider_api_key_setting(provider);
  // The local model needs no key, so it counts as having one.
  if (!key) return true;
  auto value = get_setting(db, *key);
  // A failed read counts as no key here, whereas load_provider_api_key reports it as an error.
  return value && *value && !trim(**value).empty();
}

Result<std::string> load_provider_api_key(Database& db, AIProvider provider) {
  auto key = provider_api_key_setting(provider);
  if (!key) return fail("AI_PROVIDER_API_KEY_MISSING");
  auto value = get_setting(db, *key);
  if (!value) return fail("DB read: " + value.error());
  if (!*value || trim(**value).empty()) return fail("AI_PROVIDER_API_KEY_MISSING");
  return std::move(**value);
}

}  // namespace vk
