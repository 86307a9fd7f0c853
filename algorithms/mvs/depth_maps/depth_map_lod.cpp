#include "algorithms/mvs/depth_maps/depth_map_lod.h"

#include <sstream>
#include <utility>

#include "base/core/rassert.h"

namespace halvestra::algorithms::mvs::depth_maps {

std::uint64_t checkedPixelCount(const DepthRasterCamera& camera) {
  RASSERT(camera.width > 0U && camera.height > 0U, 0x373abc50cda4d990ULL, camera.width, camera.height);
  return format::checkedPixelCount(camera.width, camera.height);
}

void validateLevel(const DepthMapLevelView& level) {
  const std::uint64_t pixel_count = checkedPixelCount(level.camera);
  RASSERT(level.depth.size() == pixel_count, 0x87c3ce01b4b03078ULL, level.level, level.depth.size(), pixel_count);
  RASSERT(level.confidence.size() == pixel_count, 0xc12389caeeed8669ULL, level.level, level.confidence.size(), pixel_count);
  for (std::uint64_t index = 0; index < pixel_count; ++index) {
    RASSERT(isCanonicalDepth(level.depth[index]) && (isValidDepth(level.depth[index]) || level.confidence[index] == 0U),
            0x15aa28bdc74f2422ULL, level.level, index, level.depth[index], static_cast<unsigned>(level.confidence[index]));
  }
}

DepthMapLevel buildNextDepthMapLod(const DepthMapLevelView& finer, const DepthMapLodLog& log) {
  validateLevel(finer);
  RASSERT(finer.camera.width > 1U || finer.camera.height > 1U, 0x838e8d6fb17cb7e0ULL, finer.level);
  DepthMapLevel coarser;
  coarser.level = finer.level + 1U;
  coarser.camera = halveDepthRasterCamera(finer.camera);
  const std::uint64_t pixel_count = checkedPixelCount(coarser.camera);
  coarser.depth.assign(pixel_count, 0.0F);
  coarser.confidence.assign(pixel_count, 0U);

  const std::uint64_t finer_width = finer.camera.width;
  const std::uint64_t finer_height = finer.camera.height;
  const std::uint64_t width = coarser.camera.width;
  const std::uint64_t height = coarser.camera.height;
  std::uint64_t valid_pixels = 0;
  for (std::uint64_t row = 0; row < height; ++row) {
    for (std::uint64_t column = 0; column < width; ++column) {
      double depth_sum = 0.0;
      std::uint64_t confidence_sum = 0;
      std::uint64_t valid_children = 0;
      for (std::uint64_t i = 0; i < 2U; ++i) {
        const std::uint64_t child_row = 2U * row + i;
        if (child_row >= finer_height) {
          continue;
        }
        for (std::uint64_t j = 0; j < 2U; ++j) {
          const std::uint64_t child_column = 2U * column + j;
          if (child_column >= finer_width) {
            continue;
          }
          const std::uint64_t child_index = child_row * finer_width + child_column;
          RASSERT(child_index < finer.depth.size(), 0x95bfc037f50f6fe3ULL, child_index, finer.depth.size());
          const float depth = finer.depth[child_index];
          if (isValidDepth(depth)) {
            depth_sum += static_cast<double>(depth);
            confidence_sum += finer.confidence[child_index];
            ++valid_children;
          }
        }
      }
      const std::uint64_t parent_index = row * width + column;
      RASSERT(parent_index < coarser.depth.size(), 0xd07fd4550aa937b8ULL, parent_index, coarser.depth.size());
      if (valid_children > 0U) {
        coarser.depth[parent_index] = static_cast<float>(depth_sum / static_cast<double>(valid_children));
        coarser.confidence[parent_index] =
            static_cast<std::uint8_t>((confidence_sum + valid_children / 2U) / valid_children);
        ++valid_pixels;
      }
    }
  }
  if (log) {
    std::ostringstream line;
    line << "stage=depth_map_lod_build level=" << coarser.level << " finer_width=" << finer_width
         << " finer_height=" << finer_height << " width=" << width << " height=" << height
         << " valid_pixels=" << valid_pixels << " reduction=valid_arithmetic_mean_2x2";
    log(line.str());
  }
  return coarser;
}

DepthMapPyramid buildCompleteDepthMapPyramid(std::string camera_id, DepthMapLevel finest, const DepthMapLodLog& log) {
  RASSERT(!camera_id.empty(), 0x22e64f8260e43787ULL);
  validateLevel(viewOf(finest));
  RASSERT(finest.level == 0U, 0xddf896ae648eff0fULL, finest.level);
  DepthMapPyramid pyramid;
  pyramid.camera_id = std::move(camera_id);
  pyramid.levels.push_back(std::move(finest));
  while (pyramid.levels.back().camera.width > 1U || pyramid.levels.back().camera.height > 1U) {
    DepthMapLevel next = buildNextDepthMapLod(viewOf(pyramid.levels.back()), log);
    pyramid.levels.push_back(std::move(next));
  }
  validateDepthMapPyramid(pyramid);
  return pyramid;
}

void validateDepthMapPyramid(const DepthMapPyramid& pyramid) {
  RASSERT(!pyramid.camera_id.empty(), 0x96cbcbbe205f80a0ULL);
  RASSERT(!pyramid.levels.empty(), 0x4703d8ca4a40c622ULL, pyramid.camera_id);
  for (std::size_t index = 0; index < pyramid.levels.size(); ++index) {
    const DepthMapLevel& level = pyramid.levels[index];
    validateLevel(viewOf(level));
    RASSERT(level.level == index, 0xbace00608a0b38a1ULL, pyramid.camera_id, index, level.level);
    if (index == 0U) {
      continue;
    }
    const DepthRasterCamera expected = halveDepthRasterCamera(pyramid.levels[index - 1U].camera);
    RASSERT(level.camera.width == expected.width && level.camera.height == expected.height, 0x1d1aa6ae03b61096ULL, pyramid.camera_id,
            index, level.camera.width, level.camera.height, expected.width, expected.height);
    const std::array<double, 13> actual_parameters = depthRasterCameraParameters(level.camera);
    const std::array<double, 13> expected_parameters = depthRasterCameraParameters(expected);
    bool parameters_match = true;
    for (std::size_t i = 0; i < actual_parameters.size(); ++i) {
      parameters_match = parameters_match && nearlyEqual(actual_parameters[i], expected_parameters[i]);
    }
    RASSERT(level.camera.projection == expected.projection && level.camera.depth_semantics == expected.depth_semantics &&
                parameters_match,
            0xea952882442e0aedULL, pyramid.camera_id, index);
  }
  const DepthMapLevel& terminal = pyramid.levels.back();
  RASSERT(terminal.camera.width == 1U && terminal.camera.height == 1U, 0x9b93e3cb74b22df7ULL, pyramid.camera_id,
          terminal.camera.width, terminal.camera.height);
}

}  // namespace halvestra::algorithms::mvs::depth_maps
