/*
 * Works out what a file contains from its leading bytes through libmagic, and reads an image's
 * date and position from its EXIF block through libexif. `read_file_facts` passes the same head to
 * both: first to `detect_mime`, with `mime_from_extension` as the fallback when that gives no
 * answer, then to `read_exif` for files with an image extension. `read_exif` goes on reading from
 * the descriptor where the head ended, so the file offset must not move in between. The magic
 * cookie is the only state kept between calls, one per thread.
 */
#include "ai_engine/file_index_detect.h"

#include <magic.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <libexif/exif-loader.h>

namespace vk {
namespace {

// Binary signatures only: text, encodings, JSON and CSV are told apart by
// the extension table instead.
constexpr int kMagicFlags = MAGIC_MIME_TYPE | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_ENCODING |
                            MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_CSV;

// A magic cookie is not safe to share, so every reading thread loads its own.
class MagicCookie {
 public:
  // A cookie whose database fails to load is closed and left null, so `detect_mime` gives no
  // answer on that thread from then on and types come from the extension.
  MagicCookie() {
    cookie_ = magic_open(kMagicFlags);
    if (cookie_ != nullptr && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~MagicCookie() {
    if (cookie_ != nullptr) magic_close(cookie_);
  }
  MagicCookie(const MagicCookie&) = delete;
  MagicCookie& operator=(const MagicCookie&) = delete;
  magic_t get() const { return cookie_; }

 private:
  magic_t cookie_ = nullptr;
};

// Lower case and without the dot, as the lookup is an exact match. The array size must equal the
// number of entries: a spare slot would be an empty string and match files that have no extension.
constexpr std::array<std::string_view, 16> kImageExtensions = {
    "jpg", "png", "gif", "bmp", "tif", "svg", "ico", "raw",
    "cr2", "nef", "arw", "jpeg", "webp", "tiff", "heic", "heif"};

constexpr std::array<std::string_view, 15> kDocumentExtensions = {
    "pdf", "doc", "xls", "ppt", "odt", "ods", "odp", "txt",
    "rtf", "csv", "tex", "docx", "xlsx", "pptx", "md"};

// Owns the reference from `exif_data_new` and drops it on every return path of `read_exif`. A copy
// would drop it twice.
struct ExifDataRef {
  ExifData* data;
  ~ExifDataRef() {
    if (data != nullptr) exif_data_unref(data);
  }
};

struct ExifLoaderRef {
  ExifLoader* loader;
  ~ExifLoaderRef() {
    if (loader != nullptr) exif_loader_unref(loader);
  }
};

// "2024:05:01 10:20:30" as "2024-05-01 10:20:30"; other texts unchanged.
std::string date_text(std::string value) {
  // In the shape 'd' stands for a digit and any other character for itself. "2024-05-01 10:20:30"
  // has the right length but differs at index 4, so it comes back as it is.
  static constexpr std::string_view shape = "dddd:dd:dd dd:dd:dd";
  if (value.size() != shape.size()) return value;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(value[i])) != 0;
    if (shape[i] == 'd' ? !digit : value[i] != shape[i]) return value;
  }
  // Only the colons of the date change; those of the time, at 13 and 16, stay.
  value[4] = '-';
  value[7] = '-';
  return value;
}

std::optional<std::string> entry_text(ExifEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  char buffer[256] = {};
  exif_entry_get_value(entry, buffer, sizeof buffer);
  return std::string(buffer);
}

std::optional<std::string> exif_datetime(ExifData* data) {
  // The moment the picture was taken wins over the general date in the main directory, which is
  // used only when the first entry is absent.
  if (auto original = entry_text(exif_content_get_entry(data->ifd[EXIF_IFD_EXIF],
                                                        EXIF_TAG_DATE_TIME_ORIGINAL))) {
    return date_text(*original);
  }
  if (auto plain = entry_text(exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_DATE_TIME))) {
    return date_text(*plain);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> detect_mime(std::span<const char> head) {
  thread_local MagicCookie cookie;
  if (cookie.get() == nullptr || head.empty()) return std::nullopt;
  const char* answer = magic_buffer(cookie.get(), head.data(), head.size());
  if (answer == nullptr) return std::nullopt;
  const std::string_view type = answer;
  // Generic answers count as none, which lets the extension decide. With the text checks off, a
  // plain "notes.md" normally ends here and becomes "text/plain" through the table.
  if (type.empty() || type == "application/octet-stream" || type == "application/x-empty") {
    return std::nullopt;
  }
  return std::string(type);
}

std::string mime_from_extension(std::optional<std::string_view> extension) {
  if (extension) {
    const std::string_view ext = *extension;
    if (ext == "txt" || ext == "csv" || ext == "md") return "text/plain";
    if (ext == "htm" || ext == "html") return "text/html";
    if (ext == "xml") return "application/xml";
    if (ext == "json") return "application/json";
  }
  return "application/octet-stream";
}

bool is_image_extension(std::string_view lower_extension) {
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), lower_extension) !=
         kImageExtensions.end();
}

bool is_document_extension(std::string_view lower_extension) {
  return std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), lower_extension) !=
         kDocumentExtensions.end();
}

std::optional<double> read_exif_gps(ExifData* data, ExifTag value_tag, ExifTag ref_tag) {
  if (data == nullptr) return std::nullopt;
  ExifContent* gps = data->ifd[EXIF_IFD_GPS];
  ExifEntry* value = exif_content_get_entry(gps, value_tag);
  ExifEntry* ref = exif_content_get_entry(gps, ref_tag);
  if (value == nullptr || ref == nullptr) return std::nullopt;
  // The loop below reads three rationals of 8 bytes each straight from the entry, so format, count
  // and the 24 bytes of data are checked first.
  if (value->format != EXIF_FORMAT_RATIONAL || value->components < 3 || value->data == nullptr ||
      value->size < 3 * exif_format_get_size(EXIF_FORMAT_RATIONAL)) {
    return std::nullopt;
  }
  const ExifByteOrder order = exif_data_get_byte_order(data);
  double degrees = 0;
  double scale = 1;
  // Sums degrees, minutes and seconds with divisors 1, 60 and 3600: 40/1, 30/1 and 36/1 give 40 +
  // 0.5 + 0.01 = 40.51.
  for (unsigned i = 0; i < 3; ++i) {
    const ExifRational part = exif_get_rational(value->data + i * 8, order);
    // A zero denominator is a broken value, not a position at infinity.
    if (part.denominator == 0) return std::nullopt;
    degrees += static_cast<double>(part.numerator) / part.denominator / scale;
    scale *= 60;
  }
  const std::string reference = entry_text(ref).value_or("");
  // The stored parts carry no sign, so south and west become negative here: 40.51 with "S" gives
  // -40.51. That is why a missing reference entry means no position at all.
  if (reference.find_first_of("SW") != std::string::npos) degrees = -degrees;
  return degrees;
}

std::optional<ExifFacts> read_exif(int fd, std::span<const char> head) {
  ExifLoaderRef loader{exif_loader_new()};
  if (loader.loader == nullptr) return std::nullopt;
  std::vector<unsigned char> piece(head.begin(), head.end());
  bool wants_more = !piece.empty() &&
                    exif_loader_write(loader.loader, piece.data(), piece.size()) != 0;
  // The loader stops asking once it has the whole block or knows there is none.
  piece.resize(kDetectBytes);
  while (wants_more) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    // End of file and a read error both just end the feeding; whatever block the loader has
    // gathered by then is still tried.
    if (n <= 0) break;
    wants_more = exif_loader_write(loader.loader, piece.data(), static_cast<unsigned>(n)) != 0;
  }
  const unsigned char* block = nullptr;
  unsigned int block_size = 0;
  // The block belongs to the loader, which therefore has to stay alive until `exif_data_load_data`
  // has parsed it.
  exif_loader_get_buf(loader.loader, &block, &block_size);
  if (block == nullptr || block_size == 0) return std::nullopt;

  ExifDataRef data{exif_data_new()};
  if (data.data == nullptr) return std::nullopt;
  // Only reading: otherwise libexif adds, with made-up values, the entries
  // the EXIF standard requires and the file lacks.
  exif_data_unset_option(data.data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data.data, block, block_size);

  ExifFacts facts;
  // The three facts are looked up independently, so an image with a date but no GPS entries still
  // yields its date.
  facts.datetime = exif_datetime(data.data);
  // libexif gives the GPS tags as plain numbers (they share them with
  // other directories' tags).
  facts.gps_lat = read_exif_gps(data.data, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE),
                                static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF));
  facts.gps_lon = read_exif_gps(data.data, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE),
                                static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF));
  return facts;
}

}  // namespace vk
