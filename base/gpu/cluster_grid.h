#pragma once

// The host side of the K5 grid-cluster filter: the bucketing of one side's match points into a grid of
// cells, and the CPU reference of the support test that the Vulkan kernels run.
//
// A correspondence i is supported with one image as its own side when at least min_support of its five
// nearest correspondences there (by squared distance of their points, searched in the window of cells
// within cell_radius of its point's cell) are also among the five nearest of its partner point in the
// other image. Ties keep the earlier window row, then column, then index.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvestra::base::gpu {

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
