// The AI engine's configuration, its reported life-cycle state and the
// `get_ai_status` answer, with their JSON forms. The configuration is the
// only one read back: from the stored `ai_config` setting and from IPC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/json_conventions.h"

namespace vk {

// Numbered in this order: tables indexed by provider rely on it.
enum class AIProvider { Local, Google, OpenAI, DeepSeek };
enum class InferenceDevice { Auto, Cpu, Gpu };

// Every field has a default, so `AIConfig{}` is the default configuration and
// every key may be left out when it is read.
struct AIConfig {
  AIProvider provider = AIProvider::Local;
  // Kept as it came; a blank id is replaced by the provider's default where
  // the configuration is applied, not here.
  std::string model_id = "Qwen3-4B-Q4_K_M";
  InferenceDevice device = InferenceDevice::Auto;
  std::uint32_t n_threads = 0;   // 0: every core the system reports
  std::uint32_t n_ctx = 0;       // 0: 8192 tokens
  std::uint32_t max_tokens = 0;  // 0: 512 tokens
  std::uint64_t idle_timeout_secs = 300;
  bool require_confirmation = true;
  bool cloud_privacy_acknowledged = false;
};

// The variants of the engine's life cycle, in their numbered order.
namespace engine_state {
struct NotInstalled {};
struct Downloading {
  float progress = 0;  // percent of the file received; 0 while the total is unknown
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
};
struct Ready {};
struct Loading {};
struct Active {};
struct Unloading {};
struct Error {
  std::string message;  // such as "AI_PROVIDER_API_KEY_MISSING"
};
}  // namespace engine_state

using AIEngineState =
    std::variant<engine_state::NotInstalled, engine_state::Downloading, engine_state::Ready,
                 engine_state::Loading, engine_state::Active, engine_state::Unloading,
                 engine_state::Error>;

struct IndexStats {
  std::uint64_t total_files = 0;
  std::optional<std::string> last_update;  // newest `indexed_at`; absent for an empty index
};

// One downloadable local model as the interface sees it.
struct ModelCatalogEntry {
  std::string id;
  std::string display_name;
  std::string url;
  std::uint64_t size_approx = 0;
  std::uint32_t context_window = 0;
  std::string description;
  bool installed = false;
  std::uint64_t size_on_disk = 0;
};

struct AIStatus {
  AIEngineState engine_state;
  std::string model_id;
  bool model_installed = false;
  std::uint64_t model_size_bytes = 0;
  bool provider_has_api_key = false;
  AIConfig config;
  IndexStats index_stats;
  std::vector<ModelCatalogEntry> catalog;
};

template <>
struct ValueSet<AIProvider> {
  static constexpr std::string_view texts[] = {"local", "google", "openai", "deepseek"};
};

template <>
struct ValueSet<InferenceDevice> {
  static constexpr std::string_view texts[] = {"auto", "cpu", "gpu"};
};

template <>
struct RecordSpec<AIConfig> {
  static constexpr std::string_view name = "AIConfig";
  static constexpr bool all_defaulted = true;
  static constexpr auto fields = std::tuple{
      field("provider", &AIConfig::provider),
      field("model_id", &AIConfig::model_id),
      field("device", &AIConfig::device),
      field("n_threads", &AIConfig::n_threads),
      field("n_ctx", &AIConfig::n_ctx),
      field("max_tokens", &AIConfig::max_tokens),
      field("idle_timeout_secs", &AIConfig::idle_timeout_secs),
      field("require_confirmation", &AIConfig::require_confirmation),
      field("cloud_privacy_acknowledged", &AIConfig::cloud_privacy_acknowledged),
  };
};

template <>
struct RecordSpec<engine_state::Downloading> {
  static constexpr std::string_view name = "Downloading";
  static constexpr auto fields = std::tuple{
      field("progress", &engine_state::Downloading::progress),
      field("bytes_downloaded", &engine_state::Downloading::bytes_downloaded),
      field("total_bytes", &engine_state::Downloading::total_bytes),
  };
};

// The failure's data is the bare message, not an object around it.
template <>
struct JsonCodec<engine_state::Error> {
  static void write(JsonWriter& w, const engine_state::Error& v) { w.string(v.message); }
  static Json to_value(const engine_state::Error& v) {
    return JsonCodec<std::string>::to_value(v.message);
  }
};

template <>
struct VariantSpec<AIEngineState> {
  static constexpr std::string_view names[] = {"NotInstalled", "Downloading", "Ready", "Loading",
                                               "Active",       "Unloading",   "Error"};
  static constexpr std::string_view tag = "state";
  static constexpr std::string_view content = "data";
};

template <>
struct RecordSpec<IndexStats> {
  static constexpr std::string_view name = "IndexStats";
  static constexpr auto fields = std::tuple{
      field("total_files", &IndexStats::total_files),
      field("last_update", &IndexStats::last_update),
  };
};

template <>
struct RecordSpec<ModelCatalogEntry> {
  static constexpr std::string_view name = "ModelCatalogEntry";
  static constexpr auto fields = std::tuple{
      field("id", &ModelCatalogEntry::id),
      field("display_name", &ModelCatalogEntry::display_name),
      field("url", &ModelCatalogEntry::url),
      field("size_approx", &ModelCatalogEntry::size_approx),
      field("context_window", &ModelCatalogEntry::context_window),
      field("description", &ModelCatalogEntry::description),
      field("installed", &ModelCatalogEntry::installed),
      field("size_on_disk", &ModelCatalogEntry::size_on_disk),
  };
};

template <>
struct RecordSpec<AIStatus> {
  static constexpr std::string_view name = "AIStatus";
  static constexpr auto fields = std::tuple{
      field("engine_state", &AIStatus::engine_state),
      field("model_id", &AIStatus::model_id),
      field("model_installed", &AIStatus::model_installed),
      field("model_size_bytes", &AIStatus::model_size_bytes),
      field("provider_has_api_key", &AIStatus::provider_has_api_key),
      field("config", &AIStatus::config),
      field("index_stats", &AIStatus::index_stats),
      field("catalog", &AIStatus::catalog),
  };
};

// The stored `ai_config` setting, and the `config` argument of `save_ai_config`.
Result<AIConfig> parse_ai_config(std::string_view text);
Result<AIConfig> ai_config_from_value(const Json& value);
std::string serialize_ai_config(const AIConfig& config);

// The `get_ai_status` answer: nested records become generic values too.
Json serialize_ai_status(const AIStatus& status);
// {"state":"Name"} or {"state":"Name","data":…}
Json serialize_engine_state(const AIEngineState& state);

// The `provider` argument of the key and model-list commands; failures come
// wrapped as the IPC layer's invalid-argument error for `command`.
Result<AIProvider> read_provider_arg(const Json& args, std::string_view command);

}  // namespace vk
