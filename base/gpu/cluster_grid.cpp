#include "base/gpu/cluster_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/core/rassert.h"

namespace halvestra::base::gpu {
namespace {

// Cells along one axis: ceil(extent / cell size), at least 1.
std::int32_t cellsAlong(std::int32_t extent, std::int32_t cell_size) {
  const std::int64_t cells = (static_cast<std::int64_t>(extent) + cell_size - 1) / cell_size;
  return static_cast<std::int32_t>(std::max<std::int64_t>(cells, 1));
}

// The bucket of a coordinate: truncated toward zero, divided by the cell size, clamped to the grid.
std::int32_t bucketOf(float coordinate, std::int32_t cell_size, std::int32_t cells) {
  if (std::isnan(coordinate) || coordinate < 0.0F) {
    return 0;
  }
  if (coordinate >= 2147483648.0F) {
    return cells - 1;
  }
  return std::min(static_cast<std::int32_t>(coordinate) / cell_size, cells - 1);
}

// The most points any window of (2 radius + 1) cells square (cut at the border) holds.
std::uint64_t largestWindowPopulation(const ClusterGrid& grid, std::int32_t radius) {
  const std::size_t cols = static_cast<std::size_t>(grid.cols);
  const std::size_t rows = static_cast<std::size_t>(grid.rows);
  // Summed-area table with a zero row and column in front.
  std::vector<std::uint64_t> sums((rows + 1) * (cols + 1), 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      sums[(r + 1) * (cols + 1) + c + 1] = grid.cell_count[r * cols + c] + sums[r * (cols + 1) + c + 1] +
                                           sums[(r + 1) * (cols + 1) + c] - sums[r * (cols + 1) + c];
    }
  }
  const std::size_t reach = static_cast<std::size_t>(radius);
  std::uint64_t largest = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t r0 = r > reach ? r - reach : 0;
    const std::size_t r1 = std::min(rows - 1, r + std::min(reach, rows)) + 1;
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t c0 = c > reach ? c - reach : 0;
      const std::size_t c1 = std::min(cols - 1, c + std::min(reach, cols)) + 1;
      const std::uint64_t inside =
          sums[r1 * (cols + 1) + c1] - sums[r0 * (cols + 1) + c1] - sums[r1 * (cols + 1) + c0] + sums[r0 * (cols + 1) + c0];
      largest = std::max(largest, inside);
    }
  }
  return largest;
}

std::uint64_t sideSteps(const ClusterGrid& grid, std::int32_t radius) {
  if (grid.cols <= 0 || grid.rows <= 0) {
    return 0;
  }
  const std::uint64_t span = 2 * static_cast<std::uint64_t>(radius) + 1;
  const std::uint64_t window_rows = std::min<std::uint64_t>(span, static_cast<std::uint64_t>(grid.rows));
  const std::uint64_t window_cols = std::min<std::uint64_t>(span, static_cast<std::uint64_t>(grid.cols));
  const std::uint64_t loops = window_rows + window_rows * window_cols;
  const std::uint64_t points = grid.point_indices.size();
  // All points in one window is the bound unless it is too high; then count exactly.
  if (loops + points <= kMaximumClusterInvocationSteps) {
    return loops + points;
  }
  return loops + largestWindowPopulation(grid, radius);
}

}  // namespace

std::uint64_t clusterGridCellCount(std::int32_t width, std::int32_t height, std::int32_t cell_size) {
  if (width <= 0 || height <= 0 || cell_size <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(cellsAlong(width, cell_size)) *
         static_cast<std::uint64_t>(cellsAlong(height, cell_size));
}

ClusterGrid buildClusterGrid(const float* points, std::uint64_t match_count, std::int32_t width,
                             std::int32_t height, std::int32_t cell_size) {
  ClusterGrid grid;
  if (width <= 0 || height <= 0 || cell_size <= 0 || match_count == 0) {
    return grid;
  }
  RASSERT(points != nullptr && match_count <= std::numeric_limits<std::uint32_t>::max(), 0x2f60c4d1e8a7935bULL,
          match_count);
  grid.cols = cellsAlong(width, cell_size);
  grid.rows = cellsAlong(height, cell_size);
  const std::size_t cells = static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows);
  grid.cell_count.assign(cells, 0);
  std::vector<std::uint32_t> cell_of(match_count);
  for (std::size_t i = 0; i < match_count; ++i) {
    const std::int32_t col = bucketOf(points[2 * i], cell_size, grid.cols);
    const std::int32_t row = bucketOf(points[2 * i + 1], cell_size, grid.rows);
    const std::size_t cell = static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.cols) +
                             static_cast<std::size_t>(col);
    cell_of[i] = static_cast<std::uint32_t>(cell);
    ++grid.cell_count[cell];
  }
  grid.cell_start.assign(cells, 0);
  std::uint32_t running = 0;
  for (std::size_t cell = 0; cell < cells; ++cell) {
    grid.cell_start[cell] = running;
    running += grid.cell_count[cell];
  }
  grid.point_indices.assign(match_count, 0);
  std::vector<std::uint32_t> next = grid.cell_start;
  for (std::size_t i = 0; i < match_count; ++i) {
    grid.point_indices[next[cell_of[i]]++] = static_cast<std::uint32_t>(i);
  }
  return grid;
}

void referenceClusterMaskCpu(const float* own_points, const float* partner_points, std::uint64_t match_count,
                             const ClusterGrid& own_grid, const ClusterGrid& partner_grid, float own_cell_size,
                             float partner_cell_size, std::int32_t cell_radius, std::uint32_t min_support,
                             std::uint32_t* output) {
  for (std::size_t i = 0; i < match_count; ++i) {
    const ClusterNeighbourList mine = clusterNeighbours(
        own_points, own_grid.cell_start.data(), own_grid.cell_count.data(), own_grid.point_indices.data(),
        own_grid.cols, own_grid.rows, own_cell_size, cell_radius, own_points[2 * i], own_points[2 * i + 1],
        kVulkanClusterEmptyDistance);
    const ClusterNeighbourList theirs = clusterNeighbours(
        partner_points, partner_grid.cell_start.data(), partner_grid.cell_count.data(),
        partner_grid.point_indices.data(), partner_grid.cols, partner_grid.rows, partner_cell_size, cell_radius,
        partner_points[2 * i], partner_points[2 * i + 1], kVulkanClusterEmptyDistance);
    output[i] = clusterSupport(mine, theirs) >= min_support ? 1U : 0U;
  }
}

std::uint64_t clusterInvocationSteps(const ClusterGrid& own_grid, const ClusterGrid& partner_grid,
                                     std::int32_t cell_radius) {
  return sideSteps(own_grid, cell_radius) + sideSteps(partner_grid, cell_radius);
}

}  // namespace halvestra::base::gpu
