// Instantiates the AI configuration and status conventions once.
#include "records/ai_records.h"

namespace vk {

Result<AIConfig> parse_ai_config(std::string_view text) { return read_record_text<AIConfig>(text); }
// Uses the same field table as parse_ai_config, so a field added to RecordSpec<AIConfig> reaches
// both readers and the writer.
Result<AIConfig> ai_config_from_value(const Json& value) { return read_record<AIConfig>(value); }
std::string serialize_ai_config(const AIConfig& config) { return write_compact(config); }

Json serialize_ai_status(const AIStatus& status) { return to_value(status); }
// A failure gives {"state":"Error","data":"message"}, because the codec for Error writes its text
// bare.
Json serialize_engine_state(const AIEngineState& state) { return to_value(state); }

Result<AIProvider> read_provider_arg(const Json& args, std::string_view command) {
  return read_arg<AIProvider>(args, "provider", command);
}

}  // namespace vk
