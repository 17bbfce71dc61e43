/*
 * Turns a locale's JSON tree into sorted sets of dotted key paths, and edits such a tree in place.
 * Both set builders share one recursive walk and differ only in whether an empty text counts, so
 * the English paths minus a locale's filled paths are the keys still to translate. A repaired
 * value then goes back in by its path.
 */
#include "ai_engine/translator/translator.h"

namespace vk {
namespace {

constexpr std::string_view kMetaKey = "_meta";

void collect(const Json& object, const std::string& prefix, bool skip_empty_texts,
             std::set<std::string>& out) {
  for (const auto& [key, value] : object.items()) {
    if (key == kMetaKey) continue;
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      collect(value, path, skip_empty_texts, out);
    } else if (!(skip_empty_texts && value.is_string() && value.get_ref<const std::string&>().empty())) {
      out.insert(std::move(path));
    }
  }
}

}  // namespace

std::set<std::string> locale_key_paths(const Json& value) {
  std::set<std::string> out;
  if (value.is_object()) collect(value, "", false, out);
  return out;
}

std::set<std::string> filled_key_paths(const Json& value) {
  std::set<std::string> out;
  if (value.is_object()) collect(value, "", true, out);
  return out;
}

void remove_empty_texts(Json& value) {
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    if (it->is_string() && it->get_ref<const std::string&>().empty())
      it = value.erase(it);
    else
      ++it;
  }
  for (auto& [key, child] : value.items()) {
    (void)key;
    if (child.is_object()) remove_empty_texts(child);
  }
}

void set_value_at_path(Json& root, std::string_view path, Json value) {
  Json* current = &root;
  for (;;) {
    // Below a newly created object every segment is new, so this refusal can only come before
    // anything was added.
    if (!current->is_object()) return;
    const std::size_t dot = path.find('.');
    const std::string segment(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*current)[segment] = std::move(value);
      return;
    }
    auto it = current->find(segment);
    // For "a.b" on {}, this pass adds "a" as {} and the next one writes "b" into it.
    if (it == current->end()) it = current->emplace(segment, Json::object()).first;
    current = &*it;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace vk
