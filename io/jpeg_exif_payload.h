#pragma once

// The minimal EXIF block that written JPEGs carry: camera make and model in IFD0, the focal length
// and its 35 mm equivalent in the Exif sub-IFD, little-endian, nothing else. The JPEG writers place it
// in one APP1 segment right after the JFIF APP0 segment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvestra::io {

struct JpegCameraMetadata {
  std::optional<std::string> camera_make;              // camera maker text
  std::optional<std::string> camera_model;             // camera model text
  std::optional<double> focal_length_mm;               // physical focal length in millimetres
  std::optional<double> focal_length_35mm_equivalent;  // 35 mm-equivalent focal length in millimetres
};

// The APP1 payload ("Exif\0\0" and the TIFF structure), or empty when no field is admitted.
std::vector<std::uint8_t> makeExifPayload(const JpegCameraMetadata& metadata);

// Appends value as four bytes, least significant first.
void appendU32LittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t value);

}  // namespace halvestra::io
