// The interface assets carried inside the program: the Brotli-compressed
// table generated at build time, and the decompressed table both the window
// and the test bridge serve from.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace vk {

// One generated entry.
struct EmbeddedAsset {
  std::string_view path;          // request path, "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::span<const unsigned char> compressed;
  std::size_t size = 0;  // bytes after decompression
};

// The built web interface (the folder the build was configured with).
std::span<const EmbeddedAsset> web_assets();
// The stand-in page of resources/placeholder-web, always embedded.
std::span<const EmbeddedAsset> placeholder_assets();

struct Asset {
  std::string content_type;
  std::string bytes;
};

struct AssetTable {
  std::map<std::string, Asset, std::less<>> by_path;

  // The asset for a request path as `asset_path_of` gives it; nullptr if none.
  const Asset* find(std::string_view path) const;
};

using AssetTablePtr = std::shared_ptr<const AssetTable>;

// Decompresses every entry; an entry that does not decode to its recorded
// size fails the whole table (a broken build, not something to serve).
Result<AssetTablePtr> build_asset_table(std::span<const EmbeddedAsset> embedded);

// RFC 7932 decoding of `data`, which must give exactly `expected_size` bytes.
Result<std::string> brotli_decompress(std::span<const unsigned char> data,
                                      std::size_t expected_size);

// The table key a request target names: query and fragment dropped,
// percent-escapes decoded, "" and "/" meaning "/index.html". Empty when the
// target is not a plain absolute path (a NUL or a bad escape in it).
std::string asset_path_of(std::string_view target);

// The Content-Security-Policy every served asset carries.
inline constexpr std::string_view kAssetCsp = "default-src 'self'";

}  // namespace vk
