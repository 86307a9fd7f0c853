#pragma once

// The COLMAP sparse model in memory: three ordered record lists (cameras, images, 3D points) read from or
// written to a directory holding "cameras", "images" and "points3D" either as ".bin" or as ".txt" files,
// the table of the 16 camera models both forms know, the one error kind of the whole COLMAP layer, and
// the consistency check that every model read or about to be written passes.
//
// Lists keep file order. Identifiers are never list positions; uniqueness and the agreement of the links
// between observations and 3D points are the validation's business, not the readers'.
//
//   const ColmapModel model = readColmapModel(directory);       // colmap_model_files.h
//   validateColmapModel(model, destination);                   // throws the first violation

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvestra::format {

enum class ColmapStorageFormat : std::int32_t {
  Text = 0,    // "cameras.txt", "images.txt", "points3D.txt"
  Binary = 1,  // "cameras.bin", "images.bin", "points3D.bin"
};

// The point3D id of an observation without a 3D point (written "-1" in text files).
inline constexpr std::uint64_t kColmapInvalidPoint3DId = std::numeric_limits<std::uint64_t>::max();

struct ColmapCamera {
  std::uint32_t cameraId = 0;
  std::string modelName;       // a name of kColmapCameraModels
  std::uint64_t width = 0;     // pixels
  std::uint64_t height = 0;    // pixels
  std::vector<double> params;  // the model's parameterCount values, as the format defines them

  bool operator==(const ColmapCamera&) const = default;
};

struct ColmapPoint2D {
  double x = 0.0;
  double y = 0.0;
  std::uint64_t point3DId = kColmapInvalidPoint3DId;  // kColmapInvalidPoint3DId: no 3D point

  bool operator==(const ColmapPoint2D&) const = default;
};

struct ColmapImage {
  std::uint32_t imageId = 0;
  std::array<double, 4> qvec{1.0, 0.0, 0.0, 0.0};  // rotation quaternion w, x, y, z
  std::array<double, 3> tvec{0.0, 0.0, 0.0};       // translation x, y, z
  std::uint32_t cameraId = 0;
  std::string name;                      // bytes as stored in the file
  std::vector<ColmapPoint2D> points2D;   // a position in this list is the observation's point2D index

  bool operator==(const ColmapImage&) const = default;
};

struct ColmapTrackElement {
  std::uint32_t imageId = 0;
  std::uint32_t point2DIdx = 0;  // index into that image's points2D

  bool operator==(const ColmapTrackElement&) const = default;
};

struct ColmapPoint3D {
  std::uint64_t point3DId = 0;
  std::array<double, 3> xyz{0.0, 0.0, 0.0};
  std::array<std::uint8_t, 3> rgb{0, 0, 0};  // red, green, blue
  double error = 0.0;                        // finite and not negative in a valid model
  std::vector<ColmapTrackElement> track;

  bool operator==(const ColmapPoint3D&) const = default;
};

struct ColmapModel {
  ColmapStorageFormat storageFormat = ColmapStorageFormat::Text;  // the form it was read from
  std::vector<ColmapCamera> cameras;
  std::vector<ColmapImage> images;
  std::vector<ColmapPoint3D> points3D;

  bool operator==(const ColmapModel&) const = default;
};

struct ColmapCameraModelInfo {
  std::int32_t modelId = 0;
  std::string_view name;
  std::uint64_t parameterCount = 0;
};

inline constexpr std::array<ColmapCameraModelInfo, 16> kColmapCameraModels{{
    {0, "SIMPLE_PINHOLE", 3},
    {1, "PINHOLE", 4},
    {2, "SIMPLE_RADIAL", 4},
    {3, "RADIAL", 5},
    {4, "OPENCV", 8},
    {5, "OPENCV_FISHEYE", 8},
    {6, "FULL_OPENCV", 12},
    {7, "FOV", 5},
    {8, "SIMPLE_RADIAL_FISHEYE", 4},
    {9, "RADIAL_FISHEYE", 5},
    {10, "THIN_PRISM_FISHEYE", 12},
    {11, "RAD_TAN_THIN_PRISM_FISHEYE", 16},
    {12, "SIMPLE_DIVISION", 4},
    {13, "DIVISION", 5},
    {14, "SIMPLE_FISHEYE", 3},
    {15, "FISHEYE", 4},
}};

// The table row with this id; none outside 0 to 15.
std::optional<ColmapCameraModelInfo> findColmapCameraModelById(std::int32_t modelId);
// The table row with exactly this name (case matters); none otherwise.
std::optional<ColmapCameraModelInfo> findColmapCameraModelByName(std::string_view name);

// The one error of the COLMAP layer: std::runtime_error("COLMAP model '" + path + "': " + detail). The
// path is the file being read, the model directory, or the destination being written.
[[noreturn]] void throwColmapModelError(const std::filesystem::path& path, std::string_view detail);

// The key naming one observation: image id in the high 32 bits, point2D index in the low ones.
constexpr std::uint64_t packColmapImagePoint2DKey(std::uint32_t imageId, std::uint32_t point2DIdx) {
  return (static_cast<std::uint64_t>(imageId) << 32U) | point2DIdx;
}

// Returns when the model is consistent; otherwise throws the COLMAP model error of the first violation,
// naming `path`. Cameras, then images, then points with their tracks, then every linked observation back
// to its point, each in list order. Every linked observation must stand in exactly one track, that of
// the point it names; a track may name one image at several observations, as COLMAP's own models do.
// Changes nothing.
void validateColmapModel(const ColmapModel& model, const std::filesystem::path& path);

}  // namespace halvestra::format
