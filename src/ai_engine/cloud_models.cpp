// The model picker's lists: one GET to the provider's model list, filtered
// to the chat models that generate text, the provider's default first.
#include <algorithm>

#include "ai_engine/cloud.h"
#include "ai_engine/cloud_internal.h"
#include "ai_engine/model_manager.h"

namespace vk {
namespace {

constexpr std::string_view kFetchFailed = "AI_PROVIDER_MODELS_FETCH_FAILED";

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The length is part of the test: "08" passes for 2, while "8" and "008" do not.
bool digits_of_length(std::string_view piece, std::size_t length) {
  return piece.size() == length &&
         std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "…-2024-08-06": a snapshot of a model that is listed under its own name.
bool dated_snapshot(std::string_view id) {
  // Cuts three pieces off the end, last one first: "gpt-4o-2024-08-06" gives "06", "08" and
  // "2024", which is a date. "gpt-4-0613" gives "0613", "4" and "gpt", so it is none and stays in
  // the list.
  std::string_view pieces[3];
  for (int i = 2; i >= 0; --i) {
    const std::size_t dash = id.rfind('-');
    if (dash == std::string_view::npos) {
      // Running out of dashes is fine only for the first piece, when the id is the date alone;
      // otherwise there are fewer than three pieces.
      if (i != 0) return false;
      pieces[0] = id;
      break;
    }
    pieces[i] = id.substr(dash + 1);
    id = id.substr(0, dash);
  }
  return digits_of_length(pieces[0], 4) && digits_of_length(pieces[1], 2) &&
         digits_of_length(pieces[2], 2);
}

struct ListEndpoint {
  std::string url;
  std::string_view label;
  // True when the key travels in a bearer header; false when it is already encoded into `url`,
  // which must then be sent without encoding it again.
  bool bearer;
};

ListEndpoint list_endpoint(AIProvider provider, std::string_view api_key) {
  switch (provider) {
    case AIProvider::Google:
      return {join_url(google_ai_api_base(),
                       "/v1beta/models?" + form_encode({{"key", std::string(api_key)}})),
              "Google models list", false};
    case AIProvider::OpenAI: return {join_url(openai_api_base(), "/v1/models"), "OpenAI models list", true};
    case AIProvider::DeepSeek:
    // Local shares this branch only to complete the switch: list_provider_models answers for it
    // before asking for an endpoint.
    case AIProvider::Local: break;
  }
  return {join_url(deepseek_api_base(), "/models"), "DeepSeek models list", true};
}

Result<std::vector<ModelOption>> options_from(AIProvider provider, std::string_view body) {
  std::vector<ModelOption> options;
  if (provider == AIProvider::Google) {
    auto parsed = parse_google_models_response(body);
    if (!parsed || !parsed->models) return fail("AI_PROVIDER_RESPONSE_INVALID");
    for (provider::GoogleModel& model : *parsed->models) {
      // A model that does not list its methods is skipped like one that lacks generateContent,
      // since google_generate could not be expected to work with it.
      const auto& methods = model.supportedGenerationMethods;
      if (!methods || std::find(methods->begin(), methods->end(), "generateContent") == methods->end())
        continue;
      if (!google_model_filter(model.name)) continue;
      std::string label;
      if (model.displayName) {
        label = *model.displayName;
      } else {
        // Without a display name the label is the id less its prefix: "models/gemma-4-31b-it"
        // shows as "gemma-4-31b-it". The 7 is the length of "models/" and has to change with it.
        std::string_view bare = model.name;
        while (bare.starts_with("models/")) bare.remove_prefix(7);
        label = std::string(bare);
      }
      // The name is moved out only now, after the filter and the label have read it.
      options.push_back({std::move(model.name), std::move(label)});
    }
    return options;
  }
  auto parsed = parse_model_list_response(body);
  if (!parsed) return fail("AI_PROVIDER_RESPONSE_INVALID");
  for (provider::ModelEntry& entry : parsed->data) {
    // Only OpenAI's list is filtered by name; DeepSeek's entries are all kept, with the id as the
    // label.
    if (provider == AIProvider::OpenAI && !openai_model_filter(entry.id)) continue;
    options.push_back({entry.id, entry.id});
  }
  return options;
}

void sort_options(AIProvider provider, std::vector<ModelOption>& options) {
  // Lower ranks come first and labels decide within a rank. The sort is stable, so entries equal
  // in both keep the order the provider sent.
  std::stable_sort(options.begin(), options.end(), [provider](const ModelOption& a, const ModelOption& b) {
    const auto rank_a = model_sort_rank(provider, a.id);
    const auto rank_b = model_sort_rank(provider, b.id);
    if (rank_a != rank_b) return rank_a < rank_b;
    return a.label < b.label;  // byte order, a prefix first
  });
}

}  // namespace

// Takes the Gemma and Gemini families in any letter case, then drops the names that contain one of
// the excluded words: "models/gemini-embedding-001" passes the first test and fails the second.
bool google_model_filter(std::string_view name) {
  const std::string low = ascii_lowered(name);
  if (low.find("gemma") == std::string::npos && low.find("gemini") == std::string::npos) return false;
  for (std::string_view word : {"tts", "embed", "embedding", "aqa"})
    if (low.find(word) != std::string::npos) return false;
  return true;
}

bool openai_model_filter(std::string_view id) {
  const std::string low = ascii_lowered(id);
  // The check for an empty id guards front() on the next line, which is undefined on an empty
  // string.
  if (low.empty()) return false;
  if (!low.starts_with("gpt-") && low.front() != 'o') return false;
  for (std::string_view word : {"audio", "image", "realtime", "search", "transcribe", "tts", "codex"})
    if (low.find(word) != std::string::npos) return false;
  return !dated_snapshot(low);
}

// The first ranks name exact ids, and rank 0 is the same id that normalize_model_id fills in as
// the provider's default, so the two have to be changed together. For OpenAI, "gpt-4o-mini" gives
// 0, "gpt-4.1-mini" 1, another gpt- model with "mini" in its id 2, and "gpt-4o" or an id starting
// with "o" 3.
std::uint8_t model_sort_rank(AIProvider provider, std::string_view id) {
  switch (provider) {
    case AIProvider::Local: return 0;
    case AIProvider::Google:
      if (id == "models/gemma-4-26b-a4b-it") return 0;
      if (id == "models/gemma-4-31b-it") return 1;
      if (id.starts_with("models/gemma-")) return 2;
      return 10;
    case AIProvider::OpenAI:
      if (id == "gpt-4o-mini") return 0;
      if (id == "gpt-4.1-mini") return 1;
      if (id.starts_with("gpt-")) return id.find("mini") != std::string_view::npos ? 2 : 3;
      if (id.starts_with("o")) return 3;
      return 10;
    case AIProvider::DeepSeek: return id == "deepseek-chat" ? 0 : 1;
  }
  return 10;
}

Result<std::vector<ModelOption>> list_provider_models(AIProvider provider, std::string_view api_key,
                                                      const CloudWaits& waits) {
  std::vector<ModelOption> options;
  // The local list comes from the built-in catalog, with no request and no key. Every local model
  // has rank 0, so it ends up sorted by display name alone.
  if (provider == AIProvider::Local) {
    for (const ModelCatalogEntry& entry : model_catalog())
      options.push_back({entry.id, entry.display_name});
    sort_options(provider, options);
    return options;
  }
  const ListEndpoint endpoint = list_endpoint(provider, api_key);
  HttpRequest request = http_get(endpoint.url);
  if (endpoint.bearer) {
    // Checked before the request is sent, so a key that cannot stand in a header costs no network
    // call and gives the same code as a failed fetch.
    if (!valid_header_key(api_key)) return fail(std::string(kFetchFailed));
    add_bearer(request, api_key);
  } else {
    request.url_encoded = true;  // the key is encoded already
  }
  auto reply = http_send(request, cloud_detail::options_for(waits));
  if (!reply) return fail(cloud_detail::unfinished(reply.error(), endpoint.label, kFetchFailed));
  if (!reply->ok()) return fail(map_provider_error(*reply, endpoint.label, kFetchFailed));
  auto listed = options_from(provider, reply->body);
  // A reply that cannot be read is an error, but one whose models are all filtered out succeeds
  // with an empty list.
  if (!listed) return fail(listed.error());
  sort_options(provider, *listed);
  return listed;
}

}  // namespace vk
