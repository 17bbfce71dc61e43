/*
 * Unpacks the Brotli assets built into the program into a table in memory and turns a request
 * target into a path to look up there. All unpacking happens while the table is built, so a
 * damaged asset shows up then and `find` only hands out ready bytes.
 */
#include "platform/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace vk {

// The pointer leads into the table, so it is good only while the table lives.
const Asset* AssetTable::find(std::string_view path) const {
  auto it = by_path.find(path);
  return it == by_path.end() ? nullptr : &it->second;
}

Result<std::string> brotli_decompress(std::span<const unsigned char> data,
                                      std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t decoded = expected_size;
  // Decoding into exactly the recorded size makes a longer stream fail as
  // well as a broken or cut one.
  BrotliDecoderResult result = BrotliDecoderDecompress(
      data.size(), data.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return fail(fmt::format("datos Brotli no válidos o de más de {} bytes", expected_size));
  }
  // A valid but shorter stream also decodes with success: 80 bytes where 100 were recorded leave
  // `decoded` at 80 and fail here.
  if (decoded != expected_size) {
    return fail(fmt::format("{} bytes en lugar de {}", decoded, expected_size));
  }
  return out;
}

Result<AssetTablePtr> build_asset_table(std::span<const EmbeddedAsset> embedded) {
  auto table = std::make_shared<AssetTable>();
  for (const EmbeddedAsset& entry : embedded) {
    auto bytes = brotli_decompress(entry.compressed, entry.size);
    // One damaged asset fails the whole table, so no caller gets a partial one.
    if (!bytes) return fail(fmt::format("Recurso {} dañado: {}", entry.path, bytes.error()));
    table->by_path.insert_or_assign(std::string(entry.path),
                                    Asset{std::string(entry.content_type), std::move(*bytes)});
  }
  return AssetTablePtr(std::move(table));
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string asset_path_of(std::string_view target) {
  // Cut before decoding, so an encoded %3F stays part of the path as a question mark, and "/?x=1"
  // still leads to the index page.
  std::size_t end = target.find_first_of("?#");
  if (end != std::string_view::npos) target = target.substr(0, end);
  if (target.empty() || target == "/") return "/index.html";
  if (target.front() != '/') return {};
  std::string path;
  path.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // Both digits must be there: "/a%2" is refused, while "/a%20" gives 2 * 16 + 0 = 32, a
      // space. An empty result means the target is refused.
      if (i + 2 >= target.size()) return {};
      int high = hex_value(target[i + 1]);
      int low = hex_value(target[i + 2]);
      if (high < 0 || low < 0) return {};
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so it catches a raw zero byte and an encoded %00 alike.
    if (c == '\0') return {};
    path.push_back(c);
  }
  return path;
}

}  // namespace vk
