#pragma once

// The host side of the K5 grid-cluster filter: the bucketing of one side's match points into a grid of
// cells, the neighbour search that the CUDA kernels and the CPU references share, and the CPU reference
// of the support test that the Vulkan kernels run.
//
// A correspondence i is supported with one image as its own side when at least min_support of its five
// nearest correspondences there (by squared distance of their points, searched in the window of cells
// within cell_radius of its point's cell) are also among the five nearest of its partner point in the
// other image. Ties keep the earlier window row, then column, then index.

#include <math.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/gpu/libgpu/cuda/host_device.h"

namespace halvestra::base::gpu {

// "No neighbour" in a neighbour list.
inline constexpr std::uint32_t kNoClusterNeighbour = 0xFFFFFFFFU;
// The distance an empty slot of a neighbour list starts with: the Vulkan kernels' and the CUDA kernels'.
inline constexpr float kVulkanClusterEmptyDistance = 1e30F;
inline constexpr float kCudaClusterEmptyDistance = 3.4028235e38F;

// The five nearest correspondences of a point, nearest first.
struct ClusterNeighbourList {
  float distance[5];
  std::uint32_t index[5];
};

// The cell of a coordinate in the support test: the coordinate over the cell size in single precision,
// truncated toward zero and clamped to the grid; NaN goes to cell 0.
HALVESTRA_HOST_DEVICE inline std::int32_t clusterCellOf(float coordinate, float cell_size, std::int32_t cells) {
  const float scaled = coordinate / cell_size;
  if (isnan(scaled) || scaled < 0.0F) {
    return 0;
  }
  if (scaled >= static_cast<float>(cells)) {
    return cells - 1;
  }
  const std::int32_t cell = static_cast<std::int32_t>(scaled);
  return cell < cells - 1 ? cell : cells - 1;
}

// Inserts (d, j) after every entry with an equal or smaller distance; the fifth drops out. A distance
// not smaller than the fifth (also NaN) changes nothing.
HALVESTRA_HOST_DEVICE inline void offerClusterNeighbour(ClusterNeighbourList& list, float d, std::uint32_t j) {
  if (!(d < list.distance[4])) {
    return;
  }
  int k = 4;
  while (k > 0 && d < list.distance[k - 1]) {
    list.distance[k] = list.distance[k - 1];
    list.index[k] = list.index[k - 1];
    --k;
  }
  list.distance[k] = d;
  list.index[k] = j;
}

// The five nearest of (px, py) among the points ((x, y) pairs, indexed by the grid's point indices)
// bucketed in the cells within radius of its own cell: window rows top to bottom, columns left to
// right, each cell's points in stored order. Empty slots keep empty_distance and kNoClusterNeighbour.
HALVESTRA_HOST_DEVICE inline ClusterNeighbourList clusterNeighbours(const float* points, const std::uint32_t* cell_start,
                                                                    const std::uint32_t* cell_count,
                                                                    const std::uint32_t* point_indices,
                                                                    std::int32_t cols, std::int32_t rows,
                                                                    float cell_size, std::int32_t radius, float px,
                                                                    float py, float empty_distance) {
  ClusterNeighbourList list;
  for (int k = 0; k < 5; ++k) {
    list.distance[k] = empty_distance;
    list.index[k] = kNoClusterNeighbour;
  }
  const std::int32_t col = clusterCellOf(px, cell_size, cols);
  const std::int32_t row = clusterCellOf(py, cell_size, rows);
  const std::int32_t row_first = radius > row ? 0 : row - radius;
  const std::int32_t row_last = radius > rows - 1 - row ? rows - 1 : row + radius;
  const std::int32_t col_first = radius > col ? 0 : col - radius;
  const std::int32_t col_last = radius > cols - 1 - col ? cols - 1 : col + radius;
  for (std::int32_t r = row_first; r <= row_last; ++r) {
    for (std::int32_t c = col_first; c <= col_last; ++c) {
      const std::uint64_t cell = static_cast<std::uint64_t>(r) * static_cast<std::uint64_t>(cols) +
                                 static_cast<std::uint64_t>(c);
      const std::uint32_t start = cell_start[cell];
      const std::uint32_t count = cell_count[cell];
      for (std::uint32_t e = 0; e < count; ++e) {
        const std::uint32_t j = point_indices[start + e];
        const float dx = points[2 * static_cast<std::uint64_t>(j)] - px;
        const float dy = points[2 * static_cast<std::uint64_t>(j) + 1] - py;
        offerClusterNeighbour(list, dx * dx + dy * dy, j);
      }
    }
  }
  return list;
}

// The entries of the first list (empty slots left out) that also occur in the second.
HALVESTRA_HOST_DEVICE inline std::uint32_t clusterSupport(const ClusterNeighbourList& first,
                                                          const ClusterNeighbourList& second) {
  std::uint32_t support = 0;
  for (int a = 0; a < 5; ++a) {
    if (first.index[a] == kNoClusterNeighbour) {
      continue;
    }
    for (int b = 0; b < 5; ++b) {
      if (second.index[b] == first.index[a]) {
        ++support;
        break;
      }
    }
  }
  return support;
}

// The points of one side bucketed by cell.
struct ClusterGrid {
  std::int32_t cols = 0;                     // cells across: ceil(width / cell size), at least 1
  std::int32_t rows = 0;                     // cells down: ceil(height / cell size), at least 1
  std::vector<std::uint32_t> cell_start;     // per cell (row-major): first entry in point_indices
  std::vector<std::uint32_t> cell_count;     // per cell: its points
  std::vector<std::uint32_t> point_indices;  // correspondence indices grouped by cell, ascending within a cell

  std::uint64_t cellCount() const { return cell_start.size(); }
};

// The grid of match_count points ((x, y) float pairs) of an image of the given size. An empty grid
// (0 x 0) when the width, the height or the cell size is not positive or there are no points. A point's
// column is its x truncated toward zero, divided by the cell size and clamped to the grid (negative and
// NaN coordinates go to the first cell, coordinates past the image to the last); rows likewise.
ClusterGrid buildClusterGrid(const float* points, std::uint64_t match_count, std::int32_t width,
                             std::int32_t height, std::int32_t cell_size);

// The number of cells of a grid for an image of the given size (0 when a value is not positive), in
// 64 bits, without building it.
std::uint64_t clusterGridCellCount(std::int32_t width, std::int32_t height, std::int32_t cell_size);

// Writes one 0 or 1 per correspondence into output (match_count words): the support test with the own
// side's points and grid against the partner side's, by the same single-precision operations as the
// Vulkan kernels.
void referenceClusterMaskCpu(const float* own_points, const float* partner_points, std::uint64_t match_count,
                             const ClusterGrid& own_grid, const ClusterGrid& partner_grid, float own_cell_size,
                             float partner_cell_size, std::int32_t cell_radius, std::uint32_t min_support,
                             std::uint32_t* output);

// An upper bound of the loop steps one invocation of the support test takes for a correspondence of
// these grids: window rows, window cells and the most points any window holds, on both sides. The
// Vulkan filter refuses jobs above kMaximumClusterInvocationSteps.
std::uint64_t clusterInvocationSteps(const ClusterGrid& own_grid, const ClusterGrid& partner_grid,
                                     std::int32_t cell_radius);

// Loop steps one kernel invocation may take: software devices cut loops that run longer.
inline constexpr std::uint64_t kMaximumClusterInvocationSteps = 60000;

}  // namespace halvestra::base::gpu
