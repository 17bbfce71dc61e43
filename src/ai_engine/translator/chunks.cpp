/*
 * Divides a locale into chunks of whole top-level sections and merges translated chunks back into
 * one tree. Whatever is not an object counts as one leaf, an array included, and this same measure
 * sizes the chunks and counts what was merged.
 */
#include <fmt/format.h>

#include "ai_engine/translator/generator.h"

namespace vk {
namespace {

constexpr std::string_view kMetaKey = "_meta";

// Sections in key order, a new chunk opened whenever the next section would
// push a non-empty one past `max` leaves.
std::vector<TranslationChunk> pack(const Json& source, std::size_t max) {
  std::vector<TranslationChunk> chunks;
  TranslationChunk current;
  std::uint64_t count = 0;
  for (const auto& [key, value] : source.items()) {
    if (key == kMetaKey) continue;
    const std::uint64_t n = count_leaves(value);
    // With a limit of 50, sections of 30, 15 and 10 leaves give chunks of 45 and 10. The test for
    // a non-empty chunk lets an oversized section in alone.
    if (count > 0 && count + n > max) {
      chunks.push_back(std::move(current));
      current = TranslationChunk{};
      count = 0;
    }
    current.content[key] = value;
    collect_key_paths(value, key, current.keys);
    count += n;
    current.name = current.name.empty() ? key : current.name + "_" + key;
  }
  if (count > 0) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace

// {"a":{"b":"x","c":["y","z"]}} counts 2, and an empty object counts 0.
std::uint64_t count_locale_keys(const Json& value) {
  if (!value.is_object()) return 1;
  std::uint64_t n = 0;
  for (const auto& [key, child] : value.items())
    if (key != kMetaKey) n += count_locale_keys(child);
  return n;
}

std::uint64_t count_leaves(const Json& value) {
  if (!value.is_object()) return 1;
  std::uint64_t n = 0;
  for (const auto& child : value) n += count_leaves(child);
  return n;
}

// A value that is itself a leaf is recorded under the bare prefix, which covers top-level texts.
void collect_key_paths(const Json& value, const std::string& prefix, std::vector<std::string>& out) {
  if (!value.is_object()) {
    out.push_back(prefix);
    return;
  }
  for (const auto& [key, child] : value.items()) {
    std::string path = prefix + "." + key;
    if (child.is_object())
      collect_key_paths(child, path, out);
    else
      out.push_back(std::move(path));
  }
}

std::vector<TranslationChunk> split_into_chunks(const Json& source, std::size_t max) {
  if (!source.is_object()) return {};
  auto chunks = pack(source, max);
  if (chunks.size() != 1 || chunks.front().keys.size() <= max) return chunks;
  // A lone chunk above the limit holds one section, which is never divided:
  // packed again it stays whole, and is named as the first part.
  const std::string name = chunks.front().name;
  auto parts = pack(chunks.front().content, max);
  std::uint32_t number = 0;
  for (auto& part : parts) part.name = fmt::format("{}_part{}", name, ++number);
  return parts;
}

Result<std::uint64_t> merge_translated_chunk(Json& target, const Json& source) {
  if (!target.is_object() || !source.is_object()) return fail("No son objetos");
  std::uint64_t count = 0;
  for (const auto& [key, value] : source.items()) {
    if (key == kMetaKey) continue;
    count += count_leaves(value);
    auto existing = target.find(key);
    if (value.is_object() && existing != target.end()) {
      // Fails when the target holds a non-object where the source has an object; entries copied
      // before that stay in the target.
      auto inner = merge_translated_chunk(*existing, value);
      if (!inner) return fail(inner.error());
    } else {
      // Replaces whatever the target held under this key, so the later chunk wins.
      target[key] = value;
    }
  }
  return count;
}

}  // namespace vk
