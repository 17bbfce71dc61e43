// The two generation calls of the cloud providers: the OpenAI-style chat
// completion (OpenAI, DeepSeek) and Google's generateContent.
#include <cmath>

#include "ai_engine/cloud.h"
#include "ai_engine/cloud_internal.h"
#include "lib/text.h"

namespace vk {
namespace {

using cloud_detail::options_for;
using cloud_detail::unfinished;

using Clock = std::chrono::steady_clock;

// A widened float, or null when it is no finite number.
Json float_value(float value) {
  // JSON has no NaN or infinity, so such a parameter goes out as null. A finite float is widened
  // without rounding: 0.7f is sent as 0.699999988079071.
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

// Whole milliseconds, rounded down. The steady clock cannot go backwards, so the difference is not
// negative and the unsigned cast holds.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

std::string openai_api_base() { return service_url(kOpenAIUrlEnv, kDefaultOpenAIUrl); }
std::string deepseek_api_base() { return service_url(kDeepSeekUrlEnv, kDefaultDeepSeekUrl); }
std::string google_ai_api_base() { return service_url(kGoogleAIUrlEnv, kDefaultGoogleAIUrl); }

// Only the two chat-completion providers have an endpoint here; Google is called through
// google_generate, with another URL and another body.
std::optional<std::string> chat_endpoint(AIProvider provider) {
  switch (provider) {
    case AIProvider::OpenAI: return join_url(openai_api_base(), "/v1/chat/completions");
    case AIProvider::DeepSeek: return join_url(deepseek_api_base(), "/chat/completions");
    case AIProvider::Local:
    case AIProvider::Google: break;
  }
  return std::nullopt;
}

// The key is copied into a header line, which a line break inside it would end early. The loop
// reads unsigned chars so that bytes from 0x80 up pass; as signed chars they would be negative and
// fall under 0x20. An empty key passes too, so callers have to check for that themselves.
bool valid_header_key(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string chat_request_body(std::string_view model_id, std::string_view prompt,
                              const GenerationParams& params) {
  // nlohmann's object keeps its members in byte order, which is the order
  // the providers get them in.
  Json body = {
      {"max_tokens", params.max_tokens},
      {"messages", Json::array({Json::object({{"content", std::string(prompt)}, {"role", "user"}})})},
      {"model", std::string(model_id)},
      {"stream", false},
      {"temperature", float_value(params.temperature)},
      {"top_p", float_value(params.top_p)},
  };
  // With the replace handler, prompt bytes that are not valid UTF-8 become U+FFFD; by default
  // nlohmann's dump throws on them.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The content is either one string or an array of parts, whose texts are joined without a
// separator: [{"text":"a"},{"type":"image"},{"text":"b"}] gives "ab". Null or any other kind gives
// an empty string, which cloud_chat_completion turns into an error.
std::string message_content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const Json& part : content) {
    if (!part.is_object()) continue;
    auto found = part.find("text");
    if (found != part.end() && found->is_string()) text += found->get<std::string>();
  }
  return text;
}

Result<GenerationOutput> cloud_chat_completion(std::string_view endpoint_url,
                                               std::string_view api_key, std::string_view model_id,
                                               std::string_view prompt,
                                               const GenerationParams& params,
                                               const CloudWaits& waits) {
  HttpRequest request = http_json(HttpMethod::Post, std::string(endpoint_url),
                                  chat_request_body(model_id, prompt, params));
  // The clock starts before the send, so the reported time covers the wait for the provider and
  // the parsing of its reply, but not the building of the body.
  const auto start = Clock::now();
  if (!valid_header_key(api_key)) return fail("AI_PROVIDER_REQUEST_FAILED");
  add_bearer(request, api_key);
  const std::string label = "Cloud chat request (" + std::string(endpoint_url) + ")";
  auto reply = http_send(request, options_for(waits));
  if (!reply) return fail(unfinished(reply.error(), label, "AI_PROVIDER_REQUEST_FAILED"));
  if (!reply->ok()) return fail(map_provider_error(*reply, label, "AI_PROVIDER_REQUEST_FAILED"));
  auto parsed = parse_chat_completion_response(reply->body);
  // The empty check has to come before front(), which is undefined on an empty list. Only the
  // first choice is read.
  if (!parsed || parsed->choices.empty()) return fail("AI_PROVIDER_RESPONSE_INVALID");
  std::string text = message_content_text(parsed->choices.front().message.content);
  // Trimming serves the test alone: the returned text keeps its leading and trailing white space.
  if (trim(text).empty()) return fail("AI_PROVIDER_RESPONSE_INVALID");
  // A reply without a usage count still succeeds and reports 0 tokens.
  std::uint32_t tokens = 0;
  if (parsed->usage && parsed->usage->completion_tokens) tokens = *parsed->usage->completion_tokens;
  return GenerationOutput{std::move(text), tokens, elapsed_ms(start)};
}

// The model id has to bring its own "models/" prefix: "models/gemma-4-26b-a4b-it" gives the path
// /v1beta/models/gemma-4-26b-a4b-it:generateContent, followed by the key as a query parameter.
std::string google_generate_url(std::string_view model_id, std::string_view api_key) {
  return join_url(google_ai_api_base(), "/v1beta/" + std::string(model_id) + ":generateContent?" +
                                            form_encode({{"key", std::string(api_key)}}));
}

// Candidates are not merged: the first one whose joined text is more than white space wins, and
// later ones are not looked at. Parts marked as thought are left out, so a candidate made only of
// thoughts is passed over.
std::optional<std::string> join_candidate_text(const std::vector<provider::Candidate>& candidates) {
  for (const provider::Candidate& candidate : candidates) {
    if (!candidate.content || !candidate.content->parts) continue;
    std::string text;
    for (const provider::CandidatePart& part : *candidate.content->parts)
      if (!part.thought && part.text) text += *part.text;
    if (!trim(text).empty()) return text;
  }
  return std::nullopt;
}

Result<GenerationOutput> google_generate(std::string_view model_id, std::string_view api_key,
                                         std::string_view prompt, const GenerationParams& params,
                                         const CloudWaits& waits) {
  const Json body = {
      {"contents", Json::array({Json::object(
                       {{"parts", Json::array({Json::object({{"text", std::string(prompt)}})})}})})},
      {"generationConfig", Json::object({{"maxOutputTokens", params.max_tokens},
                                         {"temperature", float_value(params.temperature)},
                                         {"topP", float_value(params.top_p)}})},
  };
  const auto start = Clock::now();
  HttpRequest request = http_json(HttpMethod::Post, google_generate_url(model_id, api_key),
                                  body.dump(-1, ' ', false, Json::error_handler_t::replace));
  request.url_encoded = true;  // the key is encoded already; the model id goes as it is
  // The label ends up in the log line, while the request's URL carries the key; so the label names
  // the call without the URL.
  constexpr std::string_view label = "Google generateContent";
  auto reply = http_send(request, options_for(waits));
  if (!reply) return fail(unfinished(reply.error(), label, "AI_PROVIDER_REQUEST_FAILED"));
  if (!reply->ok()) return fail(map_provider_error(*reply, label, "AI_PROVIDER_REQUEST_FAILED"));
  auto parsed = parse_generate_content_response(reply->body);
  if (!parsed) return fail("AI_PROVIDER_RESPONSE_INVALID");
  // A reply without candidates and one whose candidates hold no usable text both leave this empty
  // and end in the same error.
  std::optional<std::string> text;
  if (parsed->candidates) text = join_candidate_text(*parsed->candidates);
  if (!text) return fail("AI_PROVIDER_RESPONSE_INVALID");
  std::uint32_t tokens = 0;
  if (parsed->usageMetadata && parsed->usageMetadata->candidatesTokenCount)
    tokens = *parsed->usageMetadata->candidatesTokenCount;
  return GenerationOutput{std::move(*text), tokens, elapsed_ms(start)};
}

}  // namespace vk
