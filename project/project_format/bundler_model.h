#pragma once

// A Bundler version 0.3 model: the bundle file ("bundle.out", or "cameras.out" on input) with its
// companion "list.txt", which names the image of each camera, one per row in camera order.
//
//   # Bundle file v0.3
//   <camera count> <point count>
//   per camera:  focal k1 k2 / rotation row 1 / row 2 / row 3 / translation
//   per point:   x y z / r g b / view count, then per view: camera index, key index, x, y
//
// After the header line the bundle file is a sequence of tokens; line breaks carry no meaning on input.
// Counts are bounded by the file's size before anything is reserved. Every error is
// std::runtime_error("Bundler model '" + path + "': " + detail).
//
//   const BundlerModel model = readBundlerModel(directory);   // validated
//   writeBundlerModel(destination, model);                    // a new directory, staged

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvestra::format {

struct BundlerCamera {
  double focal = 0.0;  // 0: a camera without a pose; its rotation is not tested and no view may use it
  double k1 = 0.0;
  double k2 = 0.0;
  std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // row-major
  std::array<double, 3> translation{0.0, 0.0, 0.0};

  bool operator==(const BundlerCamera&) const = default;
};

struct BundlerView {
  std::uint32_t cameraIndex = 0;  // into BundlerModel::cameras
  std::uint32_t keyIndex = 0;     // the keypoint in that camera's image
  double x = 0.0;                 // image coordinates, stored and written unchanged
  double y = 0.0;

  bool operator==(const BundlerView&) const = default;
};

struct BundlerPoint {
  std::array<double, 3> position{0.0, 0.0, 0.0};
  std::array<std::uint8_t, 3> color{0, 0, 0};  // r, g, b
  std::vector<BundlerView> views;

  bool operator==(const BundlerPoint&) const = default;
};

struct BundlerModel {
  std::vector<std::string> imageNames;  // name i belongs to camera i
  std::vector<BundlerCamera> cameras;
  std::vector<BundlerPoint> points;

  bool operator==(const BundlerModel&) const = default;
};

[[noreturn]] void throwBundlerModelError(const std::filesystem::path& path, std::string_view detail);

// The text without leading and trailing space, tab, carriage return and line feed.
std::string_view trimBundlerWhitespace(std::string_view text);

// All fifteen values are finite.
bool isBundlerCameraFinite(const BundlerCamera& camera);

// Rows orthonormal within 0.001 (every pairwise dot product) and a determinant within 0.001 of +1.
bool isRigidRotation(const std::array<double, 9>& rotation);

// The directory's bundle file: "cameras.out" or "bundle.out", whichever alone is a regular file (links
// followed). Both: "both cameras.out and bundle.out are present"; neither: "neither cameras.out nor
// bundle.out is present". A failing status query is filesystem_error "status".
std::filesystem::path findBundlerFile(const std::filesystem::path& directory);

// Reads the bundle file and "list.txt" and validates the model, naming the directory.
BundlerModel readBundlerModel(const std::filesystem::path& directory);

// Returns when the model is sound, else throws its first violation naming `path`: as many names as
// cameras; names non-empty, unique and free of white space; camera values finite with a focal of at
// least 0 and, for a positive focal, a rigid rotation; point positions finite; views on cameras with a
// positive focal, with finite coordinates, each camera at most once per point and each (camera, key)
// pair at most once in the model.
void validateBundlerModel(const BundlerModel& model, const std::filesystem::path& path);

// Validates the model (naming the destination) and publishes it as the new directory `destination`
// holding "bundle.out" and "list.txt", through a staging directory beside it (staged_model_directory.h).
// On any failure no staging directory remains and the destination is not created.
void writeBundlerModel(const std::filesystem::path& destination, const BundlerModel& model);

}  // namespace halvestra::format
