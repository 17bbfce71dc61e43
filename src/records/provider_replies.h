// The replies of the cloud AI providers as the AI engine reads them: chat
// completions and model lists of the OpenAI-style APIs, Google's
// generateContent and model list, and the error body of any of them. Only
// the members the engine uses are kept; the rest of a reply is skipped.
// Members keep the providers' key names (camelCase for Google).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_conventions.h"

// The records sit in their own namespace: names such as `Message` and
// `Usage` would otherwise collide with the Telegram client's and others'.
namespace vk::provider {

// ---- OpenAI and DeepSeek ----

struct Message {
  Json content;  // a text, an array of content parts, or null
};

struct Choice {
  Message message;
};

struct Usage {
  std::optional<std::uint32_t> completion_tokens;
};

struct ChatCompletionResponse {
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};

struct ModelEntry {
  std::string id;
};

struct ModelListResponse {
  std::vector<ModelEntry> data;
};

// ---- Google ----

struct CandidatePart {
  std::optional<std::string> text;
  bool thought = false;  // a reasoning part, not part of the answer
};

struct CandidateContent {
  std::optional<std::vector<CandidatePart>> parts;
};

struct Candidate {
  std::optional<CandidateContent> content;
};

struct UsageMetadata {
  std::optional<std::uint32_t> candidatesTokenCount;
};

struct GenerateContentResponse {
  std::optional<std::vector<Candidate>> candidates;
  std::optional<UsageMetadata> usageMetadata;
};

struct GoogleModel {
  std::string name;
  std::optional<std::string> displayName;
  std::optional<std::vector<std::string>> supportedGenerationMethods;
};

struct GoogleModelsResponse {
  std::optional<std::vector<GoogleModel>> models;
};

// ---- errors of all three ----

struct ProviderErrorPayload {
  std::optional<std::string> message;
  std::optional<std::string> status;
  std::optional<Json> code;  // a number or a text, as sent
  std::optional<std::string> type;
};

struct ProviderErrorEnvelope {
  std::optional<ProviderErrorPayload> error;
};

}  // namespace vk::provider

namespace vk {

// ---- descriptors ----

template <>
struct RecordSpec<provider::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{field("content", &provider::Message::content)};
};
template <>
struct RecordSpec<provider::Choice> {
  static constexpr std::string_view name = "Choice";
  static constexpr auto fields = std::tuple{field("message", &provider::Choice::message)};
};
template <>
struct RecordSpec<provider::Usage> {
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields =
      std::tuple{field("completion_tokens", &provider::Usage::completion_tokens)};
};
template <>
struct RecordSpec<provider::ChatCompletionResponse> {
  static constexpr std::string_view name = "ChatCompletionResponse";
  static constexpr auto fields = std::tuple{
      field("choices", &provider::ChatCompletionResponse::choices),
      field("usage", &provider::ChatCompletionResponse::usage),
  };
};
template <>
struct RecordSpec<provider::ModelEntry> {
  static constexpr std::string_view name = "ModelEntry";
  static constexpr auto fields = std::tuple{field("id", &provider::ModelEntry::id)};
};
template <>
struct RecordSpec<provider::ModelListResponse> {
  static constexpr std::string_view name = "ModelListResponse";
  static constexpr auto fields = std::tuple{field("data", &provider::ModelListResponse::data)};
};
template <>
struct RecordSpec<provider::CandidatePart> {
  static constexpr std::string_view name = "CandidatePart";
  static constexpr auto fields = std::tuple{
      field("text", &provider::CandidatePart::text),
      // Missing means false, also at the end of the array form; null is refused.
      defaulted("thought", &provider::CandidatePart::thought),
  };
};
template <>
struct RecordSpec<provider::CandidateContent> {
  static constexpr std::string_view name = "CandidateContent";
  static constexpr auto fields = std::tuple{field("parts", &provider::CandidateContent::parts)};
};
template <>
struct RecordSpec<provider::Candidate> {
  static constexpr std::string_view name = "Candidate";
  static constexpr auto fields = std::tuple{field("content", &provider::Candidate::content)};
};
template <>
struct RecordSpec<provider::UsageMetadata> {
  static constexpr std::string_view name = "UsageMetadata";
  static constexpr auto fields =
      std::tuple{field("candidatesTokenCount", &provider::UsageMetadata::candidatesTokenCount)};
};
template <>
struct RecordSpec<provider::GenerateContentResponse> {
  static constexpr std::string_view name = "GenerateContentResponse";
  static constexpr auto fields = std::tuple{
      field("candidates", &provider::GenerateContentResponse::candidates),
      field("usageMetadata", &provider::GenerateContentResponse::usageMetadata),
  };
};
template <>
struct RecordSpec<provider::GoogleModel> {
  static constexpr std::string_view name = "GoogleModel";
  static constexpr auto fields = std::tuple{
      field("name", &provider::GoogleModel::name),
      field("displayName", &provider::GoogleModel::displayName),
      field("supportedGenerationMethods", &provider::GoogleModel::supportedGenerationMethods),
  };
};
template <>
struct RecordSpec<provider::GoogleModelsResponse> {
  static constexpr std::string_view name = "GoogleModelsResponse";
  static constexpr auto fields =
      std::tuple{field("models", &provider::GoogleModelsResponse::models)};
};
template <>
struct RecordSpec<provider::ProviderErrorPayload> {
  static constexpr std::string_view name = "ProviderErrorPayload";
  static constexpr auto fields = std::tuple{
      field("message", &provider::ProviderErrorPayload::message),
      field("status", &provider::ProviderErrorPayload::status),
      field("code", &provider::ProviderErrorPayload::code),
      field("type", &provider::ProviderErrorPayload::type),
  };
};
template <>
struct RecordSpec<provider::ProviderErrorEnvelope> {
  static constexpr std::string_view name = "ProviderErrorEnvelope";
  static constexpr auto fields =
      std::tuple{field("error", &provider::ProviderErrorEnvelope::error)};
};

// Each takes the whole reply body; only white space may follow the value.
Result<provider::ChatCompletionResponse> parse_chat_completion_response(std::string_view body);
Result<provider::ModelListResponse> parse_model_list_response(std::string_view body);
Result<provider::GenerateContentResponse> parse_generate_content_response(std::string_view body);
Result<provider::GoogleModelsResponse> parse_google_models_response(std::string_view body);
Result<provider::ProviderErrorEnvelope> parse_provider_error_envelope(std::string_view body);

}  // namespace vk
