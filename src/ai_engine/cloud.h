// The cloud providers (OpenAI, DeepSeek, Google): where each one is reached,
// the chat and generateContent calls, the provider model lists, the mapping
// of a provider's refusal to one bare code (its own words go to one WARN
// line only), and the look-ups of a stored API key on a connection the
// caller holds locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_engine/generation.h"
#include "lib/result.h"
#include "network/http_client.h"
#include "records/ai_records.h"
#include "records/app_records.h"
#include "records/provider_replies.h"
#include "storage/sqlite.h"

namespace vk {

// ---- API keys ----

// `ai_google_api_key`, `ai_openai_api_key`, `ai_deepseek_api_key`; none for
// `local`, which needs no key.
std::optional<std::string_view> provider_api_key_setting(AIProvider provider);

// True for `local`; for a cloud provider, a stored key that is not blank.
// A database error counts as no key.
bool has_provider_api_key(Database& db, AIProvider provider);

// The stored key exactly as stored. "AI_PROVIDER_API_KEY_MISSING" for
// `local`, for no key and for a blank one; "DB read: {cause}".
Result<std::string> load_provider_api_key(Database& db, AIProvider provider);

// ---- where the providers are ----

// Base addresses (scheme, host, port); each has an override in the
// environment, read on every call.
inline constexpr const char* kOpenAIUrlEnv = "VELTRIMAK_OPENAI_API_URL";
inline constexpr const char* kDeepSeekUrlEnv = "VELTRIMAK_DEEPSEEK_API_URL";
inline constexpr const char* kGoogleAIUrlEnv = "VELTRIMAK_GOOGLE_AI_API_URL";
inline constexpr std::string_view kDefaultOpenAIUrl = "https://api.openai.com";
inline constexpr std::string_view kDefaultDeepSeekUrl = "https://api.deepseek.com";
inline constexpr std::string_view kDefaultGoogleAIUrl = "https://generativelanguage.googleapis.com";

std::string openai_api_base();
std::string deepseek_api_base();
std::string google_ai_api_base();

// ".../v1/chat/completions" on the OpenAI host, ".../chat/completions" on
// DeepSeek's; none for the others.
std::optional<std::string> chat_endpoint(AIProvider provider);

// The waits of one provider call: connecting, the silence of one socket
// operation (a reply of a few thousand tokens sends nothing for tens of
// seconds, hence the long read) and the whole call, so that a provider or
// proxy that trickles bytes cannot hold a generation past it.
struct CloudWaits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds transfer = std::chrono::seconds(120);
  std::chrono::milliseconds total = std::chrono::seconds(120);
};

// A key that would be sent in a header must be a valid header value: no
// byte below 0x20 and no DEL. The library would send it as it is.
bool valid_header_key(std::string_view key);

// ---- chat and generateContent ----

// The request body of a chat completion: compact, keys in byte order, the
// floats widened to double and NaN or infinity written as null.
std::string chat_request_body(std::string_view model_id, std::string_view prompt,
                              const GenerationParams& params);

// One non-streamed chat completion against an OpenAI-style endpoint. Errors
// are bare codes: "AI_PROVIDER_REQUEST_FAILED" (not sent, no reply),
// "AI_PROVIDER_RESPONSE_INVALID" (a 2xx reply without text), or the code of
// map_provider_error for any other status.
Result<GenerationOutput> cloud_chat_completion(std::string_view endpoint_url,
                                               std::string_view api_key, std::string_view model_id,
                                               std::string_view prompt,
                                               const GenerationParams& params,
                                               const CloudWaits& waits = {});

// A string as it is; the "text" strings of an array's objects joined; any
// other value gives the empty text.
std::string message_content_text(const Json& content);

// Google's address of generateContent for a model, the key in the query
// ("key", percent-encoded); the model id is used unescaped.
std::string google_generate_url(std::string_view model_id, std::string_view api_key);

// Google's generateContent: the same result as a chat completion.
Result<GenerationOutput> google_generate(std::string_view model_id, std::string_view api_key,
                                         std::string_view prompt, const GenerationParams& params,
                                         const CloudWaits& waits = {});

// The first candidate whose non-thought parts join into a text that is not
// blank; that text untrimmed.
std::optional<std::string> join_candidate_text(const std::vector<provider::Candidate>& candidates);

// ---- provider errors ----

// A reply whose status is outside 2xx becomes the code the classification
// finds, else `fallback_code`; one WARN line under
// zadurivud_ivo::ai_engine::cloud tells the label, status, code and the
// provider's words.
std::string map_provider_error(const HttpReply& reply, std::string_view label,
                               std::string_view fallback_code);

// The body as text: a byte-order mark first, else the charset of the
// Content-Type, else UTF-8; what does not decode becomes U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

std::optional<std::string> classify_provider_error(std::uint16_t status,
                                                   const std::optional<provider::ProviderErrorPayload>& payload);
std::string provider_error_code_text(const std::optional<Json>& code);
// At most 320 characters, then "...".
std::string truncate_for_log(std::string_view text);

// ---- model lists ----

// The models a provider offers for the assistant, best first; the catalog
// for `local`, with no request. Errors are bare codes, as for the chat.
Result<std::vector<ModelOption>> list_provider_models(AIProvider provider, std::string_view api_key,
                                                      const CloudWaits& waits = {});

bool google_model_filter(std::string_view name);
bool openai_model_filter(std::string_view id);
std::uint8_t model_sort_rank(AIProvider provider, std::string_view id);

}  // namespace vk
