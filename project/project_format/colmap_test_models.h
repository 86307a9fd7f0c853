#pragma once

// Models and files for the COLMAP tests: a small consistent model, and the bytes of binary files built
// field by field.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/little_endian.h"
#include "base/testing/temp_dir.h"
#include "project/project_format/colmap_model.h"

namespace halvestra::format::testing {

// Two cameras, three images (unit quaternions) and three points: image 1 sees points 5 and 7, image 2
// sees 5 and 7 and has an observation without a point, image 3 sees nothing.
inline ColmapModel smallColmapModel() {
  ColmapModel model;
  model.cameras = {{1, "PINHOLE", 640, 480, {500.0, 501.0, 320.0, 240.0}},
                   {2, "OPENCV", 1024, 768, {800.0, 800.0, 512.0, 384.0, 0.1, -0.01, 0.001, 0.0002}}};
  model.images = {
      {1, {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 1, "a.jpg", {{10.5, 20.25, 5}, {30.0, 40.0, 7}}},
      {2, {0.5, 0.5, 0.5, 0.5}, {1.0, -2.0, 0.1}, 2, "dir/b.jpg",
       {{11.0, 21.0, kColmapInvalidPoint3DId}, {12.0, 22.0, 5}, {13.0, 23.0, 7}}},
      {3, {0.0, 0.0, 1.0, 0.0}, {0.0, 1.0, 0.0}, 1, "c.png", {}},
  };
  model.points3D = {
      {5, {1.0, 2.0, 3.0}, {255, 0, 0}, 0.5, {{1, 0}, {2, 1}}},
      {7, {-1.0, 0.25, 1e-20}, {0, 128, 255}, 0.0, {{2, 2}, {1, 1}}},
      {0, {0.0, 0.0, 10.0}, {1, 2, 3}, 1.25, {}},
  };
  return model;
}

// Little-endian bytes of binary files, appended field by field.
struct BinaryBytes {
  std::vector<std::uint8_t> bytes;

  template <class T>
  BinaryBytes& add(T value) {
    base::appendLe(bytes, value);
    return *this;
  }
  BinaryBytes& addName(std::string_view name) {
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    return *this;
  }
  BinaryBytes& addZeros(std::size_t count) {
    bytes.insert(bytes.end(), count, 0);
    return *this;
  }
};

inline void writeText(const std::filesystem::path& path, std::string_view text) {
  halvestra::testing::writeFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::string readText(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> bytes = halvestra::testing::readFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

}  // namespace halvestra::format::testing
