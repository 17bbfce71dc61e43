// The records of the translation generator (the language manager's rows,
// the "_meta" member of a generated locale file, a run's chunks and answer)
// and the readers the Telegram inbox leans on: the organisation plan that
// travels in an inbox button and the variant names of the button data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_conventions.h"

namespace vk {

// What the generator records about a locale file it wrote.
struct TranslationMeta {
  bool auto_generated = false;
  std::string generated_at;
  std::string model_used;
  std::string source_language;
  std::uint64_t key_count = 0;
  float completion_rate = 0;  // key_count / keys of the English source
  std::uint64_t chunks_total = 0;
  std::uint64_t chunks_successful = 0;
};

template <>
struct RecordSpec<TranslationMeta> {
  static constexpr std::string_view name = "TranslationMeta";
  static constexpr auto fields = std::tuple{
      field("auto_generated", &TranslationMeta::auto_generated),
      field("generated_at", &TranslationMeta::generated_at),
      field("model_used", &TranslationMeta::model_used),
      field("source_language", &TranslationMeta::source_language),
      field("key_count", &TranslationMeta::key_count),
      field("completion_rate", &TranslationMeta::completion_rate),
      field("chunks_total", &TranslationMeta::chunks_total),
      field("chunks_successful", &TranslationMeta::chunks_successful),
  };
};

// The "_meta" value of a locale file, already parsed.
Result<TranslationMeta> translation_meta_from_value(const Json& value);

// One row of the interface's language manager.
struct LanguageStatus {
  std::string code;
  std::string name;
  std::string native_name;
  bool available = false;
  bool embedded = false;
  bool downloaded = false;
  bool is_default = false;
  std::optional<TranslationMeta> meta;
  bool incomplete = false;
  std::vector<std::string> missing_keys;  // byte order
};

template <>
struct RecordSpec<LanguageStatus> {
  static constexpr std::string_view name = "LanguageStatus";
  static constexpr auto fields = std::tuple{
      field("code", &LanguageStatus::code),
      field("name", &LanguageStatus::name),
      field("native_name", &LanguageStatus::native_name),
      field("available", &LanguageStatus::available),
      field("embedded", &LanguageStatus::embedded),
      field("downloaded", &LanguageStatus::downloaded),
      field("is_default", &LanguageStatus::is_default),
      field("meta", &LanguageStatus::meta),
      field("incomplete", &LanguageStatus::incomplete),
      field("missing_keys", &LanguageStatus::missing_keys),
  };
};

enum class ChunkState { Pending, InProgress, Completed, Failed };

template <>
struct ValueSet<ChunkState> {
  static constexpr std::string_view texts[] = {"Pending", "InProgress", "Completed", "Failed"};
};

// One chunk (a group of whole sections) of a translation run.
struct ChunkStatus {
  std::uint64_t chunk_id = 0;  // from 0
  std::string section_name;
  std::uint64_t key_count = 0;
  ChunkState status = ChunkState::Pending;
  std::uint32_t retries = 0;  // number of the last attempt
  std::optional<std::string> error_message;
};

template <>
struct RecordSpec<ChunkStatus> {
  static constexpr std::string_view name = "ChunkStatus";
  static constexpr auto fields = std::tuple{
      field("chunk_id", &ChunkStatus::chunk_id),
      field("section_name", &ChunkStatus::section_name),
      field("key_count", &ChunkStatus::key_count),
      field("status", &ChunkStatus::status),
      field("retries", &ChunkStatus::retries),
      field("error_message", &ChunkStatus::error_message),
  };
};

// The answer of a translation or repair run.
struct TranslationResult {
  std::string lang_code;
  std::string lang_name;
  std::uint64_t total_keys = 0;
  std::uint64_t translated_keys = 0;
  std::vector<std::string> failed_keys;
  std::vector<ChunkStatus> chunks;
  bool success = false;
  std::optional<std::string> output_path;
  std::vector<std::string> warnings;
  std::optional<TranslationMeta> meta;
};

template <>
struct RecordSpec<TranslationResult> {
  static constexpr std::string_view name = "TranslationResult";
  static constexpr auto fields = std::tuple{
      field("lang_code", &TranslationResult::lang_code),
      field("lang_name", &TranslationResult::lang_name),
      field("total_keys", &TranslationResult::total_keys),
      field("translated_keys", &TranslationResult::translated_keys),
      field("failed_keys", &TranslationResult::failed_keys),
      field("chunks", &TranslationResult::chunks),
      field("success", &TranslationResult::success),
      field("output_path", &TranslationResult::output_path),
      field("warnings", &TranslationResult::warnings),
      field("meta", &TranslationResult::meta),
  };
};

// One inbox file of the plan, written as [path, name, confidence].
struct OrganizePlanEntry {
  std::string path;
  std::string name;
  double confidence = 0;
};

// Destination folder → the inbox files suggested for it.
using OrganizePlan = std::map<std::string, std::vector<OrganizePlanEntry>>;

template <>
struct JsonCodec<OrganizePlanEntry> {
  using Triple = std::tuple<std::string, std::string, double>;
  static void read(JsonSource& s, OrganizePlanEntry& out) {
    Triple t;
    JsonCodec<Triple>::read(s, t);
    out = {std::move(std::get<0>(t)), std::move(std::get<1>(t)), std::get<2>(t)};
  }
  static void write(JsonWriter& w, const OrganizePlanEntry& e) {
    w.begin_array();
    w.string(e.path);
    w.string(e.name);
    w.float64(e.confidence);
    w.end_array();
  }
  static Json to_value(const OrganizePlanEntry& e) {
    return JsonCodec<Triple>::to_value(Triple{e.path, e.name, e.confidence});
  }
};

// The whole plan text; a destination given twice keeps its later list.
Result<OrganizePlan> parse_organize_plan(std::string_view text);

// The variants of the inbox's button data, in declaration order; a name's
// position is its variant index.
inline constexpr std::array<std::string_view, 22> callback_action_names = {
    "Close",
    "NavEnterDir",
    "NavUp",
    "SetPage",
    "ToggleSelect",
    "ClearSelection",
    "ShowActions",
    "ActionSendToPhone",
    "ActionDelete",
    "ActionConfirmDelete",
    "ToggleSetting",
    "AdjustSetting",
    "SetSetting",
    "CycleBandwidth",
    "ConfirmPendingAction",
    "CancelPendingAction",
    "ClassifyFile",
    "ConfirmClassify",
    "CancelClassify",
    "OpenInExplorer",
    "OrganizeBatch",
    "SelectRoot",
};

// Reads the variant name that stands next in `s` (a JSON string, matched
// exactly) and gives its index. A name already taken as an object key is
// matched with `s.variant_index(key, callback_action_names)`, which fails
// the same way.
std::size_t read_callback_action_name(JsonSource& s);
// The same over a whole text that holds only the name.
Result<std::size_t> parse_callback_action_name(std::string_view text);

}  // namespace vk
