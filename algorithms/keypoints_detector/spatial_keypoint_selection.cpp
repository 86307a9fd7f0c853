#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/core/rassert.h"
#include "base/gpu/keypoint_selection.h"
#include "base/selection/priority_selection.h"

namespace halvestra::algorithms {

namespace {

// Truncation of value clamped to 0 .. last.
std::int32_t cellIndex(float value, std::int32_t last) {
  const auto cell = static_cast<std::int32_t>(std::min(value, static_cast<float>(last)));
  return std::clamp<std::int32_t>(cell, 0, last);
}

}  // namespace

std::vector<std::uint64_t> selectSpatialRows(std::span<const SiftKeypoint> keypoints, std::int32_t image_width,
                                             std::int32_t image_height, std::span<const std::uint64_t> rows,
                                             std::uint64_t keep) {
  if (rows.size() <= keep) {
    return {rows.begin(), rows.end()};
  }
  RASSERT(keypoints.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
          0x2d81f6b04e9ac357ULL, keypoints.size());
  const base::gpu::KeypointGridShape shape =
      base::gpu::keypointGridShape(image_width, image_height, base::gpu::kSiftSelectionCells);
  base::gpu::SiftDynamicBinPlan plan;
  plan.rows = shape.rows;
  plan.columns = shape.columns;
  plan.jobs.assign(static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.columns), {});
  for (const std::uint64_t row : rows) {
    const SiftKeypoint& keypoint = keypoints[row];
    RASSERT(std::isfinite(keypoint.x) && std::isfinite(keypoint.y) && std::isfinite(keypoint.scale) && std::isfinite(keypoint.response) && keypoint.x >= 0.0F && keypoint.y >= 0.0F && keypoint.x < static_cast<float>(image_width) && keypoint.y < static_cast<float>(image_height),
            0x7b3e0c95d2a16f48ULL, "row", row, "x", keypoint.x, "y", keypoint.y, "scale", keypoint.scale, "response",
            keypoint.response);
    const std::int32_t column =
        cellIndex(keypoint.x / static_cast<float>(image_width) * static_cast<float>(shape.columns), shape.columns - 1);
    const std::int32_t grid_row =
        cellIndex(keypoint.y / static_cast<float>(image_height) * static_cast<float>(shape.rows), shape.rows - 1);
    plan.jobs[static_cast<std::size_t>(grid_row) * static_cast<std::size_t>(shape.columns) +
              static_cast<std::size_t>(column)]
        .push_back(static_cast<std::int32_t>(row));
  }
  for (std::vector<std::int32_t>& cell : plan.jobs) {
    std::sort(cell.begin(), cell.end(), [&](std::int32_t a, std::int32_t b) {
      const SiftKeypoint& ka = keypoints[static_cast<std::size_t>(a)];
      const SiftKeypoint& kb = keypoints[static_cast<std::size_t>(b)];
      if (ka.scale != kb.scale) {
        return ka.scale > kb.scale;
      }
      const float response_a = std::fabs(ka.response);
      const float response_b = std::fabs(kb.response);
      if (response_a != response_b) {
        return response_a > response_b;
      }
      return a < b;
    });
  }
  base::gpu::dealBinQuotas(plan, keep);
  std::vector<std::uint64_t> selected = base::gpu::selectedIndices(plan);
  RASSERT(selected.size() == keep, 0x58c0a7e31fd49b26ULL, "selected", selected.size(), "keep", keep);
  return selected;
}

std::vector<std::uint64_t> selectSpatiallyBalancedKeypointIndices(std::span<const SiftKeypoint> keypoints,
                                                                  std::int32_t image_width,
                                                                  std::int32_t image_height, std::int32_t limit,
                                                                  std::span<const std::uint8_t> membership) {
  RASSERT(image_width > 0 && image_height > 0, 0xa6f2d3408bc1e975ULL, "image_width", image_width, "image_height",
          image_height);
  const std::size_t count = keypoints.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < count) {
    return base::selection::selectPriorityRows(
        count, static_cast<std::uint64_t>(limit), membership,
        [&](std::span<const std::uint64_t> rows, std::uint64_t remaining) {
          return selectSpatialRows(keypoints, image_width, image_height, rows, remaining);
        });
  }
  base::selection::validatePriorityMembership(membership, count);
  std::vector<std::uint64_t> all(count);
  std::iota(all.begin(), all.end(), std::uint64_t{0});
  return all;
}

std::vector<std::uint64_t> selectKeypointsByBinPlan(std::span<const SiftKeypoint> keypoints, std::int32_t width,
                                                    std::int32_t height, std::uint64_t budget,
                                                    std::span<const std::uint8_t> membership) {
  RASSERT(keypoints.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
          0x4f1c8e20b6d7a395ULL, keypoints.size());
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> scale;
  std::vector<float> response;
  for (const SiftKeypoint& keypoint : keypoints) {
    x.push_back(keypoint.x);
    y.push_back(keypoint.y);
    scale.push_back(keypoint.scale);
    response.push_back(keypoint.response);
  }
  return base::gpu::selectRowsByBinPlan(x.data(), y.data(), scale.data(), response.data(), nullptr,
                                        static_cast<std::int32_t>(keypoints.size()), width, height, budget, membership);
}

}  // namespace halvestra::algorithms
