// Instantiates the metadata and plan readers and reads button variant names.
#include "records/translation_records.h"

namespace vk {

namespace {
// A type of its own lets `read_record_text` reach the codec below, which reads a variant name
// where a bare index would not say so.
struct CallbackActionName {
  std::size_t index = 0;
};
}  // namespace

template <>
struct JsonCodec<CallbackActionName> {
  static void read(JsonSource& s, CallbackActionName& out) {
    out.index = read_callback_action_name(s);
  }
};

Result<TranslationMeta> translation_meta_from_value(const Json& value) {
  return read_record<TranslationMeta>(value);
}

Result<OrganizePlan> parse_organize_plan(std::string_view text) {
  return read_record_text<OrganizePlan>(text);
}

std::size_t read_callback_action_name(JsonSource& s) {
  // Checked before reading, so a value of another kind is reported against "variant identifier".
  if (s.peek() != JsonKind::String) s.invalid_type("variant identifier");
  const std::string name = s.read_string();
  return s.variant_index(name, callback_action_names);
}

// The text is JSON, so the quotes belong to it: "SetPage" in quotes gives 3.
Result<std::size_t> parse_callback_action_name(std::string_view text) {
  auto r = read_record_text<CallbackActionName>(text);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->index;
}

}  // namespace vk
