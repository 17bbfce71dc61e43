// Instantiates the account-link readers and the token writer once.
#include "records/account_link_records.h"

namespace vk {

// The field table in RecordSpec<QuilmTokens> sets the keys, so renaming one there changes the
// stored form that parse_quilm_tokens reads.
std::string serialize_quilm_tokens(const QuilmTokens& tokens) { return write_compact(tokens); }

Result<QuilmTokens> parse_quilm_tokens(std::string_view text) {
  return read_record_text<QuilmTokens>(text);
}
Result<TokenResponse> parse_token_response(std::string_view text) {
  return read_record_text<TokenResponse>(text);
}
Result<ActiveSession> parse_active_session(std::string_view text) {
  return read_record_text<ActiveSession>(text);
}
// A command's `payload` stays unparsed JSON text, so a successful read says nothing about its
// contents.
Result<CommandQueue> parse_command_queue(std::string_view text) {
  return read_record_text<CommandQueue>(text);
}
Result<FileList> parse_file_list(std::string_view text) { return read_record_text<FileList>(text); }

// Shares its field table with parse_quilm_tokens, but starts from JSON already parsed.
Result<QuilmTokens> quilm_tokens_from_value(const Json& value) {
  return read_record<QuilmTokens>(value);
}

}  // namespace vk
