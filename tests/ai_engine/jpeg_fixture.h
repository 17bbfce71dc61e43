// Small JPEG files with an EXIF block made by libexif, for the index tests.
#pragma once

#include <libexif/exif-data.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vk::test {

// Makes byte strings framed as small JPEGs, with or without EXIF data, and writes them to disk. An
// ExifSpec passes through ExifBuilder, which turns its set fields into libexif entries and
// serializes them; jpeg_with_exif then wraps the result in JPEG markers. Numbers inside the block
// are little-endian, while the segment length around it is big-endian.
struct Rational3 {
  ExifRational parts[3];
};

// An empty field adds no entry, and the fields are independent, so a latitude can be given without
// its reference.
struct ExifSpec {
  std::optional<std::string> date_time_original = {};  // EXIF form "2024:05:01 10:20:30"
  std::optional<std::string> date_time = {};
  std::optional<Rational3> latitude = {};
  std::optional<std::string> latitude_ref = {};
  std::optional<Rational3> longitude = {};
  std::optional<std::string> longitude_ref = {};
};

class ExifBuilder {
 public:
  ExifBuilder() : data_(exif_data_new()), mem_(exif_mem_new_default()) {
    // No entries beyond the ones asked for.
    exif_data_unset_option(data_, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    // Must match the order rational() writes in. It is set while there are no entries, since
    // libexif converts the ones it already holds.
    exif_data_set_byte_order(data_, EXIF_BYTE_ORDER_INTEL);
  }
  ~ExifBuilder() {
    exif_mem_unref(mem_);
    exif_data_unref(data_);
  }
  // The destructor releases both raw handles, so a copy would release them twice.
  ExifBuilder(const ExifBuilder&) = delete;
  ExifBuilder& operator=(const ExifBuilder&) = delete;

  ExifBuilder& apply(const ExifSpec& spec) {
    if (spec.date_time_original)
      ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, *spec.date_time_original);
    if (spec.date_time) ascii(EXIF_IFD_0, EXIF_TAG_DATE_TIME, *spec.date_time);
    if (spec.latitude) rational(EXIF_IFD_GPS, gps(EXIF_TAG_GPS_LATITUDE), *spec.latitude);
    if (spec.latitude_ref) ascii(EXIF_IFD_GPS, gps(EXIF_TAG_GPS_LATITUDE_REF), *spec.latitude_ref);
    if (spec.longitude) rational(EXIF_IFD_GPS, gps(EXIF_TAG_GPS_LONGITUDE), *spec.longitude);
    if (spec.longitude_ref)
      ascii(EXIF_IFD_GPS, gps(EXIF_TAG_GPS_LONGITUDE_REF), *spec.longitude_ref);
    return *this;
  }

  ExifData* data() { return data_; }

  // The block as it stands in a JPEG APP1 segment ("Exif\0\0" first).
  std::string block() {
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data_, &bytes, &size);
    // The size is passed because the block holds zero bytes, at which a plain C string would end.
    std::string out(reinterpret_cast<const char*>(bytes), size);
    std::free(bytes);
    return out;
  }

  // libexif keeps the GPS tags as macros outside the ExifTag enum, hence the cast.
  static ExifTag gps(int tag) { return static_cast<ExifTag>(tag); }

 private:
  ExifEntry* entry(ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned components) {
    ExifEntry* e = exif_entry_new_mem(mem_);
    const unsigned size = exif_format_get_size(format) * components;
    e->data = static_cast<unsigned char*>(exif_mem_alloc(mem_, size));
    e->size = size;
    e->tag = tag;
    e->format = format;
    e->components = components;
    exif_content_add_entry(data_->ifd[ifd], e);
    // The IFD holds its own reference, so the entry lives on and the returned pointer can still be
    // filled.
    exif_entry_unref(e);
    return e;
  }

  void ascii(ExifIfd ifd, ExifTag tag, const std::string& text) {
    // The terminating zero counts as a component: "2024:05:01 10:20:30" has 19 characters and
    // takes 20.
    ExifEntry* e = entry(ifd, tag, EXIF_FORMAT_ASCII, static_cast<unsigned>(text.size() + 1));
    std::memcpy(e->data, text.c_str(), text.size() + 1);
  }

  void rational(ExifIfd ifd, ExifTag tag, const Rational3& value) {
    ExifEntry* e = entry(ifd, tag, EXIF_FORMAT_RATIONAL, 3);
    // A rational is two 32-bit numbers, so the parts land at offsets 0, 8 and 16.
    for (int i = 0; i < 3; ++i)
      exif_set_rational(e->data + 8 * i, EXIF_BYTE_ORDER_INTEL, value.parts[i]);
  }

  ExifData* data_;
  ExifMem* mem_;
};

// A JPEG: SOI, an APP1 segment with the EXIF block, EOI. Enough for the
// content detector and the EXIF reader, not for a picture viewer.
inline std::string jpeg_with_exif(const ExifSpec& spec) {
  ExifBuilder builder;
  const std::string block = builder.apply(spec).block();
  std::string out = "\xFF\xD8";
  out += "\xFF\xE1";
  // The length counts its own two bytes but not the marker: a 300-byte block gives 302, written 01
  // 2E. Two bytes limit the block to 65533.
  const std::size_t length = block.size() + 2;
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xFF));
  out += block;
  out += "\xFF\xD9";
  return out;
}

// A JPEG start without any EXIF block (a JFIF APP0 segment).
inline std::string jpeg_without_exif() {
  static constexpr char kBytes[] =
      "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9";
  return std::string(kBytes, sizeof kBytes - 1);
}

inline void write_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The literal holds zero bytes, so its length is explicit: 8 for the signature and 25 for the IHDR
// chunk.
inline const std::string kPngHead = std::string(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00"
    "\x90\x77\x53\xde",
    33);

}  // namespace vk::test
