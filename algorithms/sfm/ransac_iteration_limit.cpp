#include "algorithms/sfm/ransac_iteration_limit.h"

#include <algorithm>
#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

std::int32_t reducedRansacIterationLimit(std::int32_t current_limit, std::int32_t completed_iterations,
                                         double estimated_required_iterations) {
  RASSERT(current_limit > 0 && completed_iterations > 0 && completed_iterations <= current_limit &&
              !std::isnan(estimated_required_iterations) && estimated_required_iterations >= 0.0,
          0x2f9a51c7e04b3d68ULL, current_limit, completed_iterations, estimated_required_iterations);
  const double required = std::ceil(estimated_required_iterations);
  if (required >= static_cast<double>(current_limit)) {
    return current_limit;
  }
  return std::max(completed_iterations, static_cast<std::int32_t>(required));
}

}  // namespace halvestra::algorithms::sfm
