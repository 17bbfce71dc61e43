// Instantiates the provider-reply readers once for the AI engine.
#include "records/provider_replies.h"

namespace vk {

// Turns the text of a provider's reply into a typed record, or an error, by handing the body to
// read_record_text with the wanted type. Which members are read is set by the RecordSpec
// descriptors, so a new member is added there, not here.
Result<provider::ChatCompletionResponse> parse_chat_completion_response(std::string_view body) {
  return read_record_text<provider::ChatCompletionResponse>(body);
}
Result<provider::ModelListResponse> parse_model_list_response(std::string_view body) {
  return read_record_text<provider::ModelListResponse>(body);
}
Result<provider::GenerateContentResponse> parse_generate_content_response(std::string_view body) {
  return read_record_text<provider::GenerateContentResponse>(body);
}
Result<provider::GoogleModelsResponse> parse_google_models_response(std::string_view body) {
  return read_record_text<provider::GoogleModelsResponse>(body);
}
Result<provider::ProviderErrorEnvelope> parse_provider_error_envelope(std::string_view body) {
  return read_record_text<provider::ProviderErrorEnvelope>(body);
}

}  // namespace vk
