#include "io/exif_reader.h"

#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <syncstream>

namespace halvestra::io {

namespace {

constexpr std::size_t kMaximumAsciiBytes = 4096;
constexpr std::size_t kRenderedValueBytes = 256;

constexpr ExifTag kTagFocalPlaneXResolution = static_cast<ExifTag>(0xA20E);
constexpr ExifTag kTagFocalPlaneResolutionUnit = static_cast<ExifTag>(0xA210);
constexpr ExifTag kTagLensMake = static_cast<ExifTag>(0xA433);
constexpr ExifTag kTagLensModel = static_cast<ExifTag>(0xA434);

struct ExifDataReleaser {
  void operator()(ExifData* data) const noexcept { exif_data_unref(data); }
};
using ExifDataHandle = std::unique_ptr<ExifData, ExifDataReleaser>;

struct ExifLoaderReleaser {
  void operator()(ExifLoader* loader) const noexcept { exif_loader_unref(loader); }
};

// The EXIF block of the file, loaded with libexif's EXIF_DATA_OPTION_FOLLOW_SPECIFICATION off: its
// fix-ups would rewrite values (a signed FNumber becomes a huge unsigned one) and add or move tags.
// Null when the file has no EXIF block or cannot be read.
ExifDataHandle loadExifData(const std::string& path) {
  std::unique_ptr<ExifLoader, ExifLoaderReleaser> loader(exif_loader_new());
  if (!loader) {
    return nullptr;
  }
  exif_loader_write_file(loader.get(), path.c_str());
  const unsigned char* buffer = nullptr;
  unsigned int size = 0;
  exif_loader_get_buf(loader.get(), &buffer, &size);
  if (buffer == nullptr || size == 0U) {
    return nullptr;
  }
  ExifDataHandle data(exif_data_new());
  if (!data) {
    return nullptr;
  }
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data.get(), buffer, size);
  return data;
}

ExifEntry* findExifEntry(ExifData* data, ExifTag tag) {
  for (int ifd = EXIF_IFD_0; ifd < EXIF_IFD_COUNT; ++ifd) {
    if (ExifEntry* entry = exif_content_get_entry(data->ifd[ifd], tag); entry != nullptr) {
      return entry;
    }
  }
  return nullptr;
}

std::optional<double> readExifRational(ExifData* data, ExifTag tag) {
  const ExifEntry* entry = findExifEntry(data, tag);
  if (entry == nullptr || entry->components == 0U || entry->data == nullptr) {
    return std::nullopt;
  }
  const ExifByteOrder order = exif_data_get_byte_order(data);
  double value = 0.0;
  if (entry->format == EXIF_FORMAT_RATIONAL && entry->size >= exif_format_get_size(EXIF_FORMAT_RATIONAL)) {
    const ExifRational rational = exif_get_rational(entry->data, order);
    if (rational.denominator == 0U) {
      return std::nullopt;
    }
    value = static_cast<double>(rational.numerator) / static_cast<double>(rational.denominator);
  } else if (entry->format == EXIF_FORMAT_SRATIONAL &&
             entry->size >= exif_format_get_size(EXIF_FORMAT_SRATIONAL)) {
    const ExifSRational rational = exif_get_srational(entry->data, order);
    if (rational.denominator == 0) {
      return std::nullopt;
    }
    value = static_cast<double>(rational.numerator) / static_cast<double>(rational.denominator);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint16_t> readExifShort(ExifData* data, ExifTag tag) {
  const ExifEntry* entry = findExifEntry(data, tag);
  if (entry == nullptr || entry->components == 0U || entry->data == nullptr || entry->format != EXIF_FORMAT_SHORT ||
      entry->size < 2U) {
    return std::nullopt;
  }
  return exif_get_short(entry->data, exif_data_get_byte_order(data));
}

std::string trimExifText(std::string text) {
  const auto trailing = text.find_last_not_of(" \t\n\r");
  text.erase(trailing == std::string::npos ? 0 : trailing + 1);
  const auto leading = text.find_first_not_of(" \t");
  text.erase(0, leading == std::string::npos ? text.size() : leading);
  return text;
}

std::string readExifText(ExifData* data, ExifTag tag) {
  ExifEntry* entry = findExifEntry(data, tag);
  if (entry == nullptr || entry->data == nullptr || entry->size == 0U) {
    return {};
  }
  std::string text;
  if (entry->format == EXIF_FORMAT_ASCII) {
    const std::size_t limit = std::min<std::size_t>(entry->size, kMaximumAsciiBytes);
    const auto* begin = reinterpret_cast<const char*>(entry->data);
    text.assign(begin, std::find(begin, begin + limit, '\0'));
  } else {
    char rendered[kRenderedValueBytes] = {};
    if (exif_entry_get_value(entry, rendered, sizeof(rendered)) != nullptr) {
      text.assign(rendered, strnlen(rendered, sizeof(rendered)));
    }
  }
  return trimExifText(std::move(text));
}

std::optional<double> focalPlaneResolutionPerMillimetre(ExifData* data) {
  const std::optional<double> resolution = readExifRational(data, kTagFocalPlaneXResolution);
  const std::optional<std::uint16_t> unit = readExifShort(data, kTagFocalPlaneResolutionUnit);
  if (!resolution || !unit || *resolution <= 0.0) {
    return std::nullopt;
  }
  switch (*unit) {
    case 2:  // inch
      return *resolution / 25.4;
    case 3:  // centimetre
      return *resolution / 10.0;
    case 4:  // millimetre
      return *resolution;
    case 5:  // micrometre
      return *resolution * 1000.0;
    default:
      return std::nullopt;
  }
}

std::string fileNameOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void printSummaryLine(const std::string& path, const ExifMetadata& metadata) {
  std::ostringstream line;
  line << "[exif-reader] " << fileNameOf(path) << " backend=" << exifBackendName(metadata.backend)
       << " make=" << metadata.make << " model=" << metadata.model << " lens_make=" << metadata.lens_make
       << " lens_model=" << metadata.lens_model;
  if (metadata.focal_length_mm) {
    line << " fl=" << *metadata.focal_length_mm << "mm";
  }
  if (metadata.focal_plane_resolution_per_mm) {
    line << " res=" << *metadata.focal_plane_resolution_per_mm << "/mm";
  }
  if (metadata.focal_length_35mm) {
    line << " fl35=" << *metadata.focal_length_35mm << "mm";
  }
  if (metadata.digital_zoom) {
    line << " digital_zoom=" << *metadata.digital_zoom;
  }
  if (metadata.orientation) {
    line << " orientation=" << *metadata.orientation;
  }
  if (metadata.focus_distance_m) {
    line << " focus_m=" << *metadata.focus_distance_m;
  }
  if (metadata.aperture_f_number) {
    line << " aperture_f=" << *metadata.aperture_f_number;
  }
  line << '\n';
  std::osyncstream(std::cout) << line.str();
}

void logMissingMetadataOnce(const std::string& path) {
  static std::once_flag logged;
  std::call_once(logged, [&path] {
    std::ostringstream line;
    line << "[exif-reader] stage=metadata_read status=" << "native_no_metadata" << " backend=" << "libexif"
         << " reason=" << "metadata_absent_unsupported_invalid_or_unreadable"
         << " external_processes=disabled first_occurrence=1 path=" << std::quoted(path) << '\n';
    std::osyncstream(std::cerr) << line.str();
  });
}

}  // namespace

std::optional<ExifMetadata> readExifMetadata(const std::string& path, bool printSummary) {
  const ExifDataHandle data = loadExifData(path);
  if (!data) {
    logMissingMetadataOnce(path);
    return std::nullopt;
  }
  ExifData* exif = data.get();
  ExifMetadata metadata;
  metadata.focal_length_mm = readExifRational(exif, EXIF_TAG_FOCAL_LENGTH);
  metadata.focal_plane_resolution_per_mm = focalPlaneResolutionPerMillimetre(exif);
  if (const std::optional<std::uint16_t> focal35 = readExifShort(exif, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM);
      focal35 && *focal35 != 0U) {
    metadata.focal_length_35mm = static_cast<double>(*focal35);
  }
  metadata.digital_zoom = readExifRational(exif, EXIF_TAG_DIGITAL_ZOOM_RATIO);
  metadata.focus_distance_m = readExifRational(exif, EXIF_TAG_SUBJECT_DISTANCE);
  metadata.aperture_f_number = readExifRational(exif, EXIF_TAG_FNUMBER);
  if (const std::optional<std::uint16_t> orientation = readExifShort(exif, EXIF_TAG_ORIENTATION)) {
    metadata.orientation = std::to_string(*orientation);
  }
  metadata.make = readExifText(exif, EXIF_TAG_MAKE);
  metadata.model = readExifText(exif, EXIF_TAG_MODEL);
  metadata.lens_make = readExifText(exif, kTagLensMake);
  metadata.lens_model = readExifText(exif, kTagLensModel);
  if (printSummary) {
    printSummaryLine(path, metadata);
  }
  return metadata;
}

bool isNativeExifReaderAvailable() { return true; }

std::string_view exifBackendName(ExifMetadataBackend backend) {
  return backend == ExifMetadataBackend::Libexif ? "libexif" : "invalid";
}

}  // namespace halvestra::io
