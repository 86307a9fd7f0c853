#pragma once

// Camera facts from the EXIF block of an image file, read with libexif: focal length, focal-plane
// resolution, 35 mm equivalent, a few optics values and the camera and lens identity. A missing,
// unreadable or EXIF-less file gives an empty result, never an exception.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvestra::io {

enum class ExifMetadataBackend : std::uint8_t {
  Libexif = 0,
};

struct ExifMetadata {
  ExifMetadataBackend backend = ExifMetadataBackend::Libexif;  // reader that made the record
  std::optional<double> focal_length_mm;                        // FocalLength
  std::optional<double> focal_plane_resolution_per_mm;          // FocalPlaneXResolution in pixels per millimetre
  std::optional<double> focal_length_35mm;                      // FocalLengthIn35mmFilm; 0 counts as absent
  std::optional<double> digital_zoom;                           // DigitalZoomRatio
  std::optional<double> focus_distance_m;                       // SubjectDistance
  std::optional<double> aperture_f_number;                      // FNumber
  std::optional<std::string> orientation;                       // Orientation as decimal text, not validated
  std::string make;                                             // Make; empty when absent
  std::string model;                                            // Model; empty when absent
  std::string lens_make;                                        // LensMake; empty when absent
  std::string lens_model;                                       // LensModel; empty when absent
};

// Empty when the file yields no EXIF block; the first such file of the process is logged on standard
// error. With printSummary a one-line summary of the record goes to standard output.
std::optional<ExifMetadata> readExifMetadata(const std::string& path, bool printSummary);

// Always true: the reader is built with libexif.
bool isNativeExifReaderAvailable();

// "libexif", or "invalid" for a value outside the enumeration.
std::string_view exifBackendName(ExifMetadataBackend backend);

}  // namespace halvestra::io
