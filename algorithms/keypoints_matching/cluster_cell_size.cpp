#include "algorithms/keypoints_matching/cluster_cell_size.h"

#include <algorithm>
#include <cmath>

namespace halvestra::algorithms {

std::int32_t clusterCellSize(std::int32_t width, std::int32_t height, std::uint64_t rows, std::int32_t configured) {
  if (configured > 0) {
    return configured;
  }
  if (rows == 0U) {
    return 32;
  }
  const double area = std::max(1.0, static_cast<double>(width) * static_cast<double>(height));
  const double per_cell = area * (20.0 / static_cast<double>(rows));
  const long side = std::lround(std::sqrt(std::max(1.0, per_cell)));
  return side < 9 ? 8 : static_cast<std::int32_t>(side);
}

}  // namespace halvestra::algorithms
