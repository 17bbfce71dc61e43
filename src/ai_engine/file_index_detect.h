// The file index's readers of file content: the content type from the
// leading bytes (libmagic, binary signatures only, with a table by name
// extension behind it) and the EXIF date and position (libexif).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <libexif/exif-data.h>

namespace vk {

inline constexpr std::size_t kDetectBytes = 8192;

// The standard MIME type of a format recognised in `head`, or none.
std::optional<std::string> detect_mime(std::span<const char> head);

// The type for an undetected file by its extension as written (case
// matters): txt, csv, md, htm, html, xml, json; anything else
// "application/octet-stream".
std::string mime_from_extension(std::optional<std::string_view> extension);

bool is_image_extension(std::string_view lower_extension);
bool is_document_extension(std::string_view lower_extension);

struct ExifFacts {
  std::optional<std::string> datetime;
  std::optional<double> gps_lat;
  std::optional<double> gps_lon;
};

// The EXIF block of an open file, read in 8192-byte pieces starting with
// the `head` already read; none when the file has none the reader knows.
std::optional<ExifFacts> read_exif(int fd, std::span<const char> head);

// Degrees from a three-rational coordinate and its reference (S and W
// negative); none when either is missing or malformed.
std::optional<double> read_exif_gps(ExifData* data, ExifTag value_tag, ExifTag ref_tag);

}  // namespace vk
