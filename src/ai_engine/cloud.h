// The cloud providers: which setting holds each provider's API key, and the
// look-ups of a stored key on a connection the caller holds locked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "records/ai_records.h"
#include "storage/sqlite.h"

namespace vk {

// `ai_google_api_key`, `ai_openai_api_key`, `ai_deepseek_api_key`; none for
// `local`, which needs no key.
std::optional<std::string_view> provider_api_key_setting(AIProvider provider);

// True for `local`; for a cloud provider, a stored key that is not blank.
// A database error counts as no key.
bool has_provider_api_key(Database& db, AIProvider provider);

// The stored key exactly as stored. "AI_PROVIDER_API_KEY_MISSING" for
// `local`, for no key and for a blank one; "DB read: {cause}".
Result<std::string> load_provider_api_key(Database& db, AIProvider provider);

}  // namespace vk
